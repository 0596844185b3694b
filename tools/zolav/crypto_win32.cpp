// The crypto of zolav on Windows' own CNG and certificate functions, so that
// zolav.exe needs nothing beside the system's DLLs.

#include <windows.h>
// windows.h first: the others need its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <iterator>
#include <vector>

#include "crypto.h"

namespace zolav::cli {
namespace {

// Names match exactly, in lower case. A null result is how KnownDigest, Hasher and VerifyHash tell
// that a digest is not supported, so a new digest needs only a row here.
const wchar_t* Algorithm(const std::string& name) {
    if (name == "sha1") return BCRYPT_SHA1_ALGORITHM;
    if (name == "sha256") return BCRYPT_SHA256_ALGORITHM;
    if (name == "sha384") return BCRYPT_SHA384_ALGORITHM;
    if (name == "sha512") return BCRYPT_SHA512_ALGORITHM;
    return nullptr;
}

// An NTSTATUS carries its severity in the top bits: errors and warnings are negative, while
// success and informational codes are not.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// The certificate's public key as a CNG key; nullptr when it cannot be read.
BCRYPT_KEY_HANDLE CngPublicKey(const Bytes& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    // A failed import is turned into a null key, so callers have a single value to test.
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, &key))
        key = nullptr;
    // The imported key does not depend on the certificate context, which can go now. The key
    // itself passes to the caller, who must end it with BCryptDestroyKey.
    CertFreeCertificateContext(cert);
    return key;
}

std::string Utf8(const wchar_t* text) {
    // The length -1 makes the count include the terminator: "abc" gives n = 4, and the final
    // resize cuts the string to 3. Empty text (n = 1) and a failed conversion (n = 0) both return
    // an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// The name's RDNs in their order in the certificate: dotted OIDs, values in UTF-8.
std::vector<std::vector<NameAttribute>> Rdns(const CERT_NAME_BLOB& name) {
    std::vector<std::vector<NameAttribute>> rdns;
    DWORD size = 0;
    // Called twice: first with no buffer to learn the size, then to decode. A name that does not
    // decode gives an empty list, not an error.
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, 0, nullptr, &size)) return rdns;
    std::vector<BYTE> buffer(size);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, 0, buffer.data(), &size)) return rdns;
    // The decoded structure points into the same buffer, so the buffer must live until the loops
    // have copied each value out.
    const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
    for (DWORD r = 0; r < info->cRDN; ++r) {
        // Attributes that share one RDN stay together in one inner vector, since joining or
        // splitting them would make a different name.
        rdns.emplace_back();
        const CERT_RDN& rdn = info->rgRDN[r];
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
            wchar_t value[1024] = {};
            CertRDNValueToStrW(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value), value,
                               static_cast<DWORD>(std::size(value)));
            rdns.back().emplace_back(attribute.pszObjId, Utf8(value));
        }
    }
    return rdns;
}

}  // namespace

bool KnownDigest(const std::string& name) { return Algorithm(name) != nullptr; }

// The hash is destroyed before the provider it was created from. Either handle may still be null
// when the constructor stopped half way.
struct Hasher::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD size = 0;
    bool ok = false;
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Hasher::Hasher(const std::string& name) : state_(std::make_unique<State>()) {
    DWORD got = 0;
    State& s = *state_;
    // Each call needs the result of the one before, so the chain stops at the first failure and
    // leaves ok false. The size comes from the provider, 32 bytes for sha256 for example.
    s.ok = Algorithm(name) != nullptr && Succeeded(BCryptOpenAlgorithmProvider(&s.algorithm, Algorithm(name), nullptr, 0)) &&
           Succeeded(BCryptGetProperty(s.algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&s.size), sizeof s.size, &got, 0)) &&
           Succeeded(BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0));
}
Hasher::~Hasher() = default;

void Hasher::Update(const std::uint8_t* data, std::size_t size) {
    State& s = *state_;
    while (s.ok && size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5. The first failure clears ok, which ends the loop and makes Finish
        // return nothing.
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        s.ok = Succeeded(BCryptHashData(s.hash, const_cast<PUCHAR>(data), piece, 0));
        data += piece;
        size -= piece;
    }
}

Bytes Hasher::Finish() {
    State& s = *state_;
    Bytes out(s.size);
    if (!s.ok || !Succeeded(BCryptFinishHash(s.hash, out.data(), s.size, 0))) out.clear();
    // A hasher finishes once. After this, Update does nothing and another Finish returns empty
    // bytes, the same answer as for a failure.
    s.ok = false;
    return out;
}

std::optional<Certificate> ParseCertificate(const Bytes& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return std::nullopt;
    Certificate c;
    // The encoded certificate is kept because Pem, VerifyHash and Encrypt start from it again; no
    // Windows handle outlives this function.
    c.der = der;
    c.subject = Rfc4514(Rdns(cert->pCertInfo->Subject));
    c.keyBits = static_cast<int>(CertGetPublicKeyLength(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo));
    CertFreeCertificateContext(cert);
    return c;
}

std::string Certificate::Pem() const { return PemOf(der); }

bool Certificate::VerifyHash(const std::string& digest, const Bytes& hash, const Bytes& signature) const {
    BCRYPT_KEY_HANDLE key = CngPublicKey(der);
    if (key == nullptr || Algorithm(digest) == nullptr) return false;
    // The padding info names the digest, because a PKCS #1 v1.5 signature holds the digest's
    // identifier beside the hash. The hash must therefore come from that same digest.
    BCRYPT_PKCS1_PADDING_INFO padding{Algorithm(digest)};
    const bool ok = Succeeded(BCryptVerifySignature(key, &padding, const_cast<PUCHAR>(hash.data()), static_cast<ULONG>(hash.size()),
                                                    const_cast<PUCHAR>(signature.data()),
                                                    static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1));
    BCryptDestroyKey(key);
    return ok;
}

namespace {

std::optional<Bytes> PublicEncrypt(const Bytes& der, const Bytes& message, ULONG padding) {
    BCRYPT_KEY_HANDLE key = CngPublicKey(der);
    if (key == nullptr) return std::nullopt;
    // 512 bytes hold the result of an RSA key of up to 4096 bits; a larger key makes the call
    // fail. The resize then cuts to the real length, 256 bytes for a 2048-bit key.
    Bytes out(512);
    ULONG n = 0;
    const bool ok = Succeeded(BCryptEncrypt(key, const_cast<PUCHAR>(message.data()), static_cast<ULONG>(message.size()),
                                            nullptr, nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n,
                                            padding));
    BCryptDestroyKey(key);
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace

std::optional<Bytes> Certificate::Encrypt(const Bytes& message) const {
    return PublicEncrypt(der, message, BCRYPT_PAD_PKCS1);
}

struct PublicKey::State {
    BCRYPT_KEY_HANDLE key = nullptr;
    ~State() {
        if (key != nullptr) BCryptDestroyKey(key);
    }
};

// An unreadable certificate still gives a PublicKey, one without state, and Raw answers nullopt
// for it. The state is shared, so the handle is destroyed with its last owner.
PublicKey PublicKey::Read(const Bytes& der) {
    PublicKey out;
    if (BCRYPT_KEY_HANDLE key = CngPublicKey(der); key != nullptr) {
        auto state = std::make_shared<State>();
        state->key = key;
        out.state_ = std::move(state);
    }
    return out;
}

std::optional<Bytes> PublicKey::Raw(const Bytes& block) const {
    if (!state_) return std::nullopt;
    Bytes out(512);
    ULONG n = 0;
    // Without padding the block must be as long as the modulus and, read as a number, smaller than
    // it. A result of another length than the block counts as a failure.
    if (!Succeeded(BCryptEncrypt(state_->key, const_cast<PUCHAR>(block.data()), static_cast<ULONG>(block.size()), nullptr,
                                 nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n, BCRYPT_PAD_NONE)) ||
        n != block.size())
        return std::nullopt;
    out.resize(n);
    return out;
}

bool FillRandomPart(std::uint8_t* out, std::size_t n) {
    // The null algorithm handle is valid only together with the flag that picks the system's
    // preferred generator.
    return Succeeded(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace zolav::cli
