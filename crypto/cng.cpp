// The host crypto on Windows' own CNG and certificate functions, so that
// zolav.exe and the PKCS#11 module need nothing beside the system's DLLs.

#include <windows.h>
// windows.h first: the others need its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "host_crypto.h"

namespace zolav::crypto {
namespace {

// The names must match exactly, in lower case. nullptr marks an unknown digest, which the callers
// test for.
const wchar_t* Algorithm(const std::string& name) {
    if (name == "sha1") return BCRYPT_SHA1_ALGORITHM;
    if (name == "sha256") return BCRYPT_SHA256_ALGORITHM;
    if (name == "sha384") return BCRYPT_SHA384_ALGORITHM;
    if (name == "sha512") return BCRYPT_SHA512_ALGORITHM;
    return nullptr;
}

// Negative NTSTATUS values are warnings and errors; zero and above are success and information.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// The certificate's public key as a CNG key; nullptr when it cannot be read.
BCRYPT_KEY_HANDLE CngPublicKey(const Bytes& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, &key))
        key = nullptr;
    // The imported key does not depend on the context, so the context can go. The caller has to
    // destroy the key.
    CertFreeCertificateContext(cert);
    return key;
}

std::string Utf8(const wchar_t* text) {
    // With length -1 the count includes the terminator, so 1 means an empty text and 0 a failure.
    // The text is converted with its terminator, which the last resize cuts off.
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
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, 0, nullptr, &size)) return rdns;
    // The decoded structure's pointers lead into this same buffer, so it must live until the loops
    // are done. A failed decoding gives an empty list.
    std::vector<BYTE> buffer(size);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, 0, buffer.data(), &size)) return rdns;
    const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
    for (DWORD r = 0; r < info->cRDN; ++r) {
        // One RDN can hold several attributes, so each gets an inner list that keeps them
        // together.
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

struct Hasher::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD size = 0;
    bool ok = false;
    // The hash goes before the provider it was created from. Either may be null when the
    // constructor stopped early.
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

// The steps run in order and stop at the first failure, leaving ok false. The object still exists
// then; Update does nothing and Finish gives nullopt.
Hasher::Hasher(const std::string& name) : state_(std::make_unique<State>()) {
    DWORD got = 0;
    State& s = *state_;
    s.ok = Algorithm(name) != nullptr && Succeeded(BCryptOpenAlgorithmProvider(&s.algorithm, Algorithm(name), nullptr, 0)) &&
           Succeeded(BCryptGetProperty(s.algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&s.size), sizeof s.size, &got, 0)) &&
           Succeeded(BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0));
}
Hasher::~Hasher() = default;

void Hasher::Update(const std::uint8_t* data, std::size_t size) {
    State& s = *state_;
    while (s.ok && size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three calls. A failed piece ends the loop and is reported by Finish.
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        s.ok = Succeeded(BCryptHashData(s.hash, const_cast<PUCHAR>(data), piece, 0));
        data += piece;
        size -= piece;
    }
}

std::optional<Bytes> Hasher::Finish() {
    State& s = *state_;
    Bytes out(s.size);
    const bool ok = s.ok && s.size > 0 && Succeeded(BCryptFinishHash(s.hash, out.data(), s.size, 0));
    // A hasher finishes once: after this, Update ignores its data and a second Finish gives
    // nullopt.
    s.ok = false;
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Certificate> ParseCertificate(const Bytes& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return std::nullopt;
    Certificate c;
    // The whole DER is kept because VerifyHash and Encrypt import the key from it anew at each
    // call.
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
    // The signature's padding names the digest, so hash must already be the output of that same
    // algorithm; nothing is hashed here.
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
    // Room for the output of a key of up to 4096 bits. With a longer key the encryption fails and
    // the result is nullopt.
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

// The raw RSA of a public key, computed here: CNG's BCryptEncrypt without
// padding is not there everywhere (wine lacks it). Montgomery arithmetic on
// 32-bit limbs, least significant first; the exponent is public, so nothing
// needs to run in constant time.
struct PublicKey::State {
    std::vector<std::uint32_t> n, rr;  // the modulus, and R^2 mod n (R = 2^(32 * limbs))
    std::uint32_t n0 = 0;              // -n^-1 mod 2^32
    std::uint32_t e = 0;
    std::size_t bytes = 0;             // of the modulus

    // Gives a * b / R mod n. Both inputs need as many limbs as n and must be below it; the result
    // is below n again, so calls can be chained.
    std::vector<std::uint32_t> Multiply(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) const {
        const std::size_t l = n.size();
        std::vector<std::uint64_t> t(l + 2, 0);
        for (std::size_t i = 0; i < l; ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < l; ++j) {
                // This cannot overflow: with every part at 2^32 - 1 the sum is exactly 2^64 - 1.
                const std::uint64_t v = t[j] + static_cast<std::uint64_t>(a[j]) * b[i] + carry;
                t[j] = v & 0xFFFFFFFFu;
                carry = v >> 32;
            }
            std::uint64_t v = t[l] + carry;
            t[l] = v & 0xFFFFFFFFu;
            t[l + 1] = v >> 32;
            // m is chosen so that adding m * n makes the lowest limb zero. With n[0] = 0xFFFFFFFF,
            // n0 is 1; t[0] = 5 gives m = 5, and the sum 5 * 2^32 leaves limb 0 and carry 5.
            const std::uint32_t m = static_cast<std::uint32_t>(t[0]) * n0;
            carry = (t[0] + static_cast<std::uint64_t>(m) * n[0]) >> 32;
            // The zero limb is dropped by storing each limb one place lower, which is the division
            // by 2^32 of this round.
            for (std::size_t j = 1; j < l; ++j) {
                v = t[j] + static_cast<std::uint64_t>(m) * n[j] + carry;
                t[j - 1] = v & 0xFFFFFFFFu;
                carry = v >> 32;
            }
            v = t[l] + carry;
            t[l - 1] = v & 0xFFFFFFFFu;
            t[l] = t[l + 1] + (v >> 32);
        }
        std::vector<std::uint32_t> r(l);
        for (std::size_t j = 0; j < l; ++j) r[j] = static_cast<std::uint32_t>(t[j]);
        // The sum is below 2n, so one subtraction is enough. If t[l] is set, r lacks that top
        // limb, and the borrow Subtract drops at the end cancels it.
        if (t[l] != 0 || !Below(r, n)) Subtract(r, n);
        return r;
    }
    // Compares from the most significant limb down. Equal numbers are not below, so a result equal
    // to n is reduced to zero.
    static bool Below(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
        for (std::size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
    // The last borrow is discarded, so the result wraps at the vector's width.
    static void Subtract(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::int64_t v = static_cast<std::int64_t>(a[i]) - b[i] - borrow;
            a[i] = static_cast<std::uint32_t>(v);
            borrow = v < 0;
        }
    }
};

// Every failure returns a key without state, for which Raw gives nullopt.
PublicKey PublicKey::Read(const Bytes& der) {
    PublicKey out;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return out;
    // The key as a CryptoAPI blob: header, RSAPUBKEY, the modulus least significant byte first.
    const CERT_PUBLIC_KEY_INFO& spki = cert->pCertInfo->SubjectPublicKeyInfo;
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    const bool decoded = CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, spki.PublicKey.pbData,
                                             spki.PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize);
    CertFreeCertificateContext(cert);
    if (!decoded) return out;
    const std::size_t header = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    RSAPUBKEY key{};
    if (blobSize >= header) std::memcpy(&key, blob + sizeof(BLOBHEADER), sizeof key);
    const std::size_t bytes = key.bitlen / 8;
    // The arithmetic needs whole 32-bit limbs and an odd modulus, since an even one has no inverse
    // mod 2^32. The size tests come first so that blob[header] is within the blob.
    if (blobSize >= header && key.bitlen % 32 == 0 && bytes > 0 && blobSize >= header + bytes && (blob[header] & 1)) {
        auto state = std::make_shared<State>();
        state->bytes = bytes;
        state->e = key.pubexp;
        state->n.assign(bytes / 4, 0);
        // Four bytes make a limb, lowest first: 01 02 03 04 becomes 0x04030201.
        for (std::size_t i = 0; i < bytes; ++i) state->n[i / 4] |= static_cast<std::uint32_t>(blob[header + i]) << (8 * (i % 4));
        std::uint32_t inverse = 1;  // Newton's steps double the bits of n^-1 mod 2^32
        // 1 is the right inverse of an odd number to one bit, and five doublings reach 2, 4, 8, 16
        // and 32 bits.
        for (int i = 0; i < 5; ++i) inverse *= 2 - state->n[0] * inverse;
        state->n0 = 0u - inverse;
        // R^2 mod n, by doubling 1 as often as R^2 has bits.
        std::vector<std::uint32_t> x(state->n.size(), 0);
        x[0] = 1;
        // R^2 is 2^(64 * limbs), so a 2048-bit modulus with its 64 limbs takes 4096 doublings.
        for (std::size_t i = 0; i < 64 * state->n.size(); ++i) {
            std::uint32_t carry = 0;
            for (std::uint32_t& limb : x) {
                const std::uint32_t next = limb >> 31;
                limb = limb << 1 | carry;
                carry = next;
            }
            // x was below n, so its double is below 2n and one subtraction brings it back. A carry
            // means the double no longer fits the limbs and is surely above n.
            if (carry != 0 || !State::Below(x, state->n)) State::Subtract(x, state->n);
        }
        state->rr = std::move(x);
        out.state_ = std::move(state);
    }
    LocalFree(blob);
    return out;
}

std::optional<Bytes> PublicKey::Raw(const Bytes& block) const {
    // The block must have exactly the modulus's length, leading zeros included. An exponent of
    // zero has no top bit for the search below to find.
    if (!state_ || block.size() != state_->bytes || state_->e == 0) return std::nullopt;
    const State& k = *state_;
    std::vector<std::uint32_t> base(k.n.size(), 0);
    for (std::size_t i = 0; i < block.size(); ++i)
        base[i / 4] |= static_cast<std::uint32_t>(block[block.size() - 1 - i]) << (8 * (i % 4));
    // Multiply relies on inputs below n, so a larger block is refused rather than reduced.
    if (!State::Below(base, k.n)) return std::nullopt;
    const std::vector<std::uint32_t> b = k.Multiply(base, k.rr);  // in Montgomery form
    std::vector<std::uint32_t> acc = b;
    int top = 31;
    while (!(k.e >> top & 1)) --top;
    // The top bit is covered by starting from b; each lower bit squares, and a set bit also
    // multiplies. For 65537 that is sixteen squarings and one multiplication.
    for (int bit = top - 1; bit >= 0; --bit) {
        acc = k.Multiply(acc, acc);
        if (k.e >> bit & 1) acc = k.Multiply(acc, b);
    }
    std::vector<std::uint32_t> one(k.n.size(), 0);
    one[0] = 1;
    // Multiplying by a plain 1 divides by R, which takes the result out of Montgomery form.
    acc = k.Multiply(acc, one);
    Bytes out(k.bytes);
    // Written most significant byte first at the full modulus length, so leading zeros stay.
    for (std::size_t i = 0; i < k.bytes; ++i) out[k.bytes - 1 - i] = static_cast<std::uint8_t>(acc[i / 4] >> (8 * (i % 4)));
    return out;
}

bool FillRandomPart(std::uint8_t* out, std::size_t n) {
    // The system-preferred flag requires the null algorithm handle, so no provider has to be
    // opened or closed.
    return Succeeded(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace zolav::crypto
