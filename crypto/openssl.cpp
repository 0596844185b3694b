// The host crypto on OpenSSL (Linux).

#include "host_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zolav::crypto {
namespace {

// Maps digest names to OpenSSL's EVP digests and runs hashing, certificate parsing and RSA
// public-key operations on them. A Certificate holds DER, which its methods parse again on each
// call, while PublicKey parses once and shares the key among its copies. Hasher carries one
// success flag from its constructor through Update to Finish. OpenSSL results are compared with 1,
// since some of these calls report errors as negative numbers that would otherwise count as true.
const EVP_MD* Md(const std::string& name) {
    if (name == "sha1") return EVP_sha1();
    if (name == "sha256") return EVP_sha256();
    if (name == "sha384") return EVP_sha384();
    if (name == "sha512") return EVP_sha512();
    return nullptr;
}

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> Parse(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy. A null
    // result means the DER did not parse, and callers test for it.
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The name's RDNs in their order in the certificate: dotted OIDs, values in UTF-8.
std::vector<std::vector<NameAttribute>> Rdns(const X509_NAME* name) {
    std::vector<std::vector<NameAttribute>> rdns;
    // OpenSSL keeps a name as one flat list and numbers the RDN each entry belongs to. Entries
    // numbered 0, 1, 1 become two RDNs, the second with two attributes.
    int set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[128] = {};
        // The final 1 asks for the dotted number even where OpenSSL knows a name, because
        // AttributeType compares dotted text.
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        // A negative length means the conversion failed; the attribute is then kept with an empty
        // value. On success the buffer belongs to this code, so it is copied and then freed.
        std::string value = length >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) : "";
        OPENSSL_free(utf8);
        if (rdns.empty() || X509_NAME_ENTRY_set(entry) != set) rdns.emplace_back();
        set = X509_NAME_ENTRY_set(entry);
        rdns.back().emplace_back(oid, value);
    }
    return rdns;
}

}  // namespace

bool KnownDigest(const std::string& name) { return Md(name) != nullptr; }

struct Hasher::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Hasher::Hasher(const std::string& name) : state_(std::make_unique<State>()) {
    State& s = *state_;
    // The flag becomes true only if the context exists, the name is known and the digest has
    // started. The later methods touch the context only while it is true.
    s.ok = s.context != nullptr && Md(name) != nullptr && EVP_DigestInit_ex(s.context, Md(name), nullptr) == 1;
}
// Defined here because destroying state_ needs the complete State type, which the header only
// declares.
Hasher::~Hasher() = default;

void Hasher::Update(const std::uint8_t* data, std::size_t size) {
    State& s = *state_;
    // Once false, the flag stays false, so one failed piece spoils the whole digest and later
    // pieces are not hashed.
    s.ok = s.ok && EVP_DigestUpdate(s.context, data, size) == 1;
}

std::optional<Bytes> Hasher::Finish() {
    State& s = *state_;
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    const bool ok = s.ok && EVP_DigestFinal_ex(s.context, out.data(), &n) == 1 && n > 0;
    // The context is used up by finalising, so the flag is cleared: a second Finish gives nothing,
    // and so does one after further updates.
    s.ok = false;
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

std::optional<Certificate> ParseCertificate(const Bytes& der) {
    auto x = Parse(der);
    if (!x) return std::nullopt;
    Certificate c;
    c.der = der;
    c.subject = Rfc4514(Rdns(X509_get_subject_name(x.get())));
    // X509_get_pubkey hands over a reference that must be freed, unlike the subject name above,
    // which belongs to the certificate. An unreadable key leaves keyBits at 0 and the certificate
    // is still returned.
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(x.get()));
    c.keyBits = key ? EVP_PKEY_get_bits(key.get()) : 0;
    return c;
}

std::string Certificate::Pem() const { return PemOf(der); }

bool Certificate::VerifyHash(const std::string& digest, const Bytes& hash, const Bytes& signature) const {
    auto x = Parse(der);
    if (!x || Md(digest) == nullptr) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(x.get()));
    if (!key) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, Md(digest)) == 1 &&
                    EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

namespace {

std::optional<Bytes> PublicEncrypt(const Bytes& der, const Bytes& message, int padding) {
    auto x = Parse(der);
    if (!x) return std::nullopt;
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(x.get()));
    if (!key) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    // n goes in as the room in out and comes back as the number of bytes written, to which out is
    // then cut.
    std::size_t n = out.size();
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &n, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace

std::optional<Bytes> Certificate::Encrypt(const Bytes& message) const {
    return PublicEncrypt(der, message, RSA_PKCS1_PADDING);
}

struct PublicKey::State {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
};

PublicKey PublicKey::Read(const Bytes& der) {
    PublicKey out;
    auto x = Parse(der);
    std::unique_ptr<EVP_PKEY, KeyFree> key(x ? X509_get_pubkey(x.get()) : nullptr);
    // State is created only around a real key, so a non-null state_ means there is a key to use.
    if (key) out.state_ = std::make_shared<const State>(State{std::move(key)});
    return out;
}

std::optional<Bytes> PublicKey::Raw(const Bytes& block) const {
    if (!state_) return std::nullopt;
    EVP_PKEY* key = state_->key.get();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t n = out.size();
    // Without padding the block must fill the key's size exactly: a 2048-bit key takes 256 bytes.
    // OpenSSL itself refuses a block that is not below the modulus.
    const bool ok = ctx && block.size() == out.size() && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

// The cast to int holds because n is at most kLargestRandomPart, 2^30.
bool FillRandomPart(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace zolav::crypto
