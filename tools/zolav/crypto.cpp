/*
 * Does the tool's RSA, hashing and certificate work on OpenSSL: digests, the layout and removal of
 * PKCS#1 v1.5 padding, and checking signatures or encrypting with the key in a certificate. A
 * Certificate keeps the DER and a few values read while parsing; Pem, Verify and Encrypt decode
 * the DER again through Parse, so no OpenSSL object outlives a call. Digest names are resolved by
 * Md, and a name should pass KnownDigest before it is given to Digest.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zolav::cli {
namespace {

// DER of the DigestInfo prefix that a PKCS#1 v1.5 signature carries before the hash.
Bytes DigestInfoPrefix(const std::string& name) {
    if (name == "sha1") return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    if (name == "sha256")
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    if (name == "sha384")
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    if (name == "sha512")
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    // Empty marks an unknown name; SignatureBlock tests for it.
    return {};
}

const EVP_MD* Md(const std::string& name) {
    if (name == "sha1") return EVP_sha1();
    if (name == "sha256") return EVP_sha256();
    if (name == "sha384") return EVP_sha384();
    if (name == "sha512") return EVP_sha512();
    return nullptr;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// d2i_X509 advances the pointer it is given, hence the local p. A null result means the bytes did
// not decode, which callers test before use.
std::unique_ptr<X509, X509Free> Parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

bool KnownDigest(const std::string& name) { return Md(name) != nullptr; }

Bytes Digest(const std::string& name, const Bytes& data) {
    // Sized for the longest digest, then cut to the length OpenSSL reports, such as 32 for sha256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, Md(name), nullptr);
    out.resize(n);
    return out;
}

std::optional<Bytes> SignatureBlock(const std::string& digest, const Bytes& hash, std::size_t keyBytes) {
    const Bytes prefix = DigestInfoPrefix(digest);
    const std::size_t t = prefix.size() + hash.size();
    // The 11 bytes are 00 01, at least eight FF and the 00 separator. For sha256 t is 19 + 32 =
    // 51, so the key needs 62 bytes or more.
    if (prefix.empty() || keyBytes < t + 11) return std::nullopt;
    Bytes block(keyBytes, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // With a 256-byte key and sha256 the separator lands at 204, the prefix at 205 to 223 and the
    // hash at 224 to 255; FF stays in 2 to 203.
    block[keyBytes - t - 1] = 0x00;
    std::copy(prefix.begin(), prefix.end(), block.begin() + static_cast<long>(keyBytes - t));
    std::copy(hash.begin(), hash.end(), block.begin() + static_cast<long>(keyBytes - hash.size()));
    return block;
}

std::optional<Bytes> StripEncryptionPadding(const Bytes& block) {
    // 00 02, at least eight non-zero padding bytes, 00, the message.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return std::nullopt;
    std::size_t i = 2;
    while (i < block.size() && block[i] != 0x00) ++i;
    // No separator, or one that comes too early. With exactly eight padding bytes i is 10, and the
    // message starts at 11; it may be empty.
    if (i == block.size() || i - 2 < 8) return std::nullopt;
    return Bytes(block.begin() + static_cast<long>(i + 1), block.end());
}

std::optional<Certificate> ParseCertificate(const Bytes& der) {
    auto x = Parse(der);
    if (!x) return std::nullopt;
    Certificate c;
    c.der = der;
    char subject[512] = {};
    // Writes at most the buffer size, terminator included, so a long subject is cut short.
    X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
    c.subject = subject;
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(x.get()));
    c.keyBits = key ? EVP_PKEY_get_bits(key.get()) : 0;
    return c;
}

std::string Certificate::Pem() const {
    auto x = Parse(der);
    if (!x) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x.get());
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    // The text belongs to the BIO, so it is copied before BIO_free.
    std::string pem(text, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

bool Certificate::Verify(const std::string& digest, const Bytes& data, const Bytes& signature) const {
    auto x = Parse(der);
    if (!x || Md(digest) == nullptr) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(x.get()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL can also report errors as negative values, which would count
    // as true.
    const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, Md(digest), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::optional<Bytes> Certificate::Encrypt(const Bytes& message) const {
    auto x = Parse(der);
    if (!x) return std::nullopt;
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(x.get()));
    if (!key) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // The key size is the room needed for the RSA result; n passes that room in and brings the
    // written length back.
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    std::size_t n = out.size();
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &n, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

Bytes RandomBytes(std::size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

}  // namespace zolav::cli
