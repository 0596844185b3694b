/*
 * Runs SEED, SHA-256, RSA and X.509 operations through OpenSSL and turns most failures into
 * exceptions. The SEED functions only choose mode and direction for one shared routine, whose
 * ciphers come from a provider set loaded on first use and kept for the process. Padding is a
 * separate step: callers bring their data to whole blocks before encrypting and strip the padding
 * after decrypting. A key object owns its OpenSSL handle and can be moved but not copied; making a
 * certificate only borrows it. A raw RSA operation that fails gives an empty optional instead of
 * throwing.
 */
#include "crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace zolav::vtoken::crypto {

namespace {

[[noreturn]] void fail(const std::string& what) {
    // This takes the oldest error in the thread's queue, usually the root cause. The rest are
    // cleared so that they do not turn up in a later, unrelated message.
    unsigned long code = ERR_get_error();
    char reason[256] = "";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error("OpenSSL: " + what + (code ? std::string(": ") + reason : ""));
}

// SEED lives in OpenSSL's legacy provider; the default one stays loaded for RSA and X.509.
// Both, and the two SEED ciphers, are held for the life of the process and given back at
// its end, so that a leak checker sees nothing left behind.
struct Providers {
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
    EVP_CIPHER* ecb = nullptr;
    EVP_CIPHER* cbc = nullptr;
    Providers() {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so
        // it has to be named here too.
        standard = OSSL_PROVIDER_load(nullptr, "default");
        // Without the legacy provider both ciphers stay null. That is not an error yet:
        // seed_cipher reports it when SEED is first asked for, and RSA goes on working.
        if (legacy) {
            ecb = EVP_CIPHER_fetch(nullptr, "SEED-ECB", nullptr);
            cbc = EVP_CIPHER_fetch(nullptr, "SEED-CBC", nullptr);
        }
    }
    ~Providers() {
        // The ciphers belong to the legacy provider, so they are released before it is unloaded.
        EVP_CIPHER_free(ecb);
        EVP_CIPHER_free(cbc);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (standard) OSSL_PROVIDER_unload(standard);
    }
};

const Providers& providers() {
    static const Providers p;
    return p;
}

// Checks the default provider only, so that random bytes and RSA keys do not depend on SEED being
// available.
void load_providers() {
    if (!providers().standard) fail("cannot load the default provider");
}

const EVP_CIPHER* seed_cipher(bool cbc) {
    const EVP_CIPHER* c = cbc ? providers().cbc : providers().ecb;
    if (!c) fail("SEED is not available (no legacy provider)");
    return c;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Bytes seed_run(bool cbc, bool encrypt, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> data) {
    if (key.size() != 16) throw std::invalid_argument("SEED needs a 16-byte key");
    if (data.size() % 16 != 0) throw std::invalid_argument("SEED runs on whole 16-byte blocks");
    // Each CBC call starts a new chain from this IV and none carries over, so a message must be
    // passed whole, from its first block, in one call.
    static const std::uint8_t zero_iv[16] = {};
    CipherCtx c;
    if (!c.ctx) fail("no cipher context");
    if (!EVP_CipherInit_ex2(c.ctx, seed_cipher(cbc), key.data(), cbc ? zero_iv : nullptr,
                            encrypt ? 1 : 0, nullptr))
        fail("SEED init");
    // OpenSSL's own padding is on by default; left on, it would add a block when encrypting and
    // reject other endings when decrypting. With it off, the output is as long as the input.
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    if (!EVP_CipherUpdate(c.ctx, out.data(), &n, data.data(), static_cast<int>(data.size())))
        fail("SEED update");
    if (!EVP_CipherFinal_ex(c.ctx, out.data() + n, &tail)) fail("SEED final");
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

struct Bio {
    BIO* bio = BIO_new(BIO_s_mem());
    ~Bio() { BIO_free(bio); }
    std::string text() const {
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        // The pointer refers to memory the BIO owns, so the text is copied out before the
        // destructor frees it.
        return std::string(data, static_cast<std::size_t>(len));
    }
};

}  // namespace

Bytes random_bytes(std::size_t count) {
    load_providers();
    Bytes out(count);
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("no random bytes");
    return out;
}

Bytes seed_ecb_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks) {
    return seed_run(false, true, key, blocks);
}
Bytes seed_ecb_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks) {
    return seed_run(false, false, key, blocks);
}
Bytes seed_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks) {
    return seed_run(true, true, key, blocks);
}
Bytes seed_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks) {
    return seed_run(true, false, key, blocks);
}

Bytes pad_one_and_zeros(std::span<const std::uint8_t> data) {
    Bytes out(data.begin(), data.end());
    bool pad = true;
    // Whole blocks are left alone unless their last nonzero byte, sought in the last 16 only, is
    // 0x80. A block ending in 41 stays 16 bytes; one ending in 80 00 00 grows to 32, so that
    // unpadding removes the added block and not real data. A last block of zeros alone is not
    // padded, and unpadding leaves it alone too.
    if (!data.empty() && data.size() % 16 == 0) {
        pad = false;
        for (std::size_t i = data.size(); i > data.size() - 16; --i) {
            if (data[i - 1] == 0) continue;
            pad = data[i - 1] == 0x80;
            break;
        }
    }
    // Five bytes become 16, with 0x80 and ten zeros. Empty input becomes one full block of
    // padding.
    if (pad) {
        out.push_back(0x80);
        while (out.size() % 16 != 0) out.push_back(0);
    }
    return out;
}

Bytes unpad_one_and_zeros(std::span<const std::uint8_t> data) {
    Bytes out(data.begin(), data.end());
    // The search stays within the last 16 bytes, or within all of them if there are fewer. If the
    // last nonzero byte there is not 0x80, the data come back unchanged.
    std::size_t block_start = out.size() >= 16 ? out.size() - 16 : 0;
    for (std::size_t i = out.size(); i > block_start; --i) {
        if (out[i - 1] == 0) continue;
        if (out[i - 1] == 0x80) out.resize(i - 1);
        break;
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr)) fail("SHA-256");
    return to_hex(std::span<const std::uint8_t>(md, len));
}

RsaKey::~RsaKey() { EVP_PKEY_free(key_); }
// The source is left null, so the handle has one owner and is freed once. A moved-from key tests
// false.
RsaKey::RsaKey(RsaKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
    // Without this test, moving a key onto itself would free the handle and then keep it.
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

RsaKey RsaKey::generate(int bits) {
    load_providers();
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key) fail("RSA key generation");
    return RsaKey(key);
}

RsaKey RsaKey::load_private_pem(const std::filesystem::path& path) {
    load_providers();
    BIO* bio = BIO_new_file(path.string().c_str(), "r");
    if (!bio) fail("cannot open " + path.string());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    // Released before the result is checked, so both outcomes free it.
    BIO_free(bio);
    if (!key) fail("cannot read the key " + path.string());
    return RsaKey(key);
}

int RsaKey::bits() const { return key_ ? EVP_PKEY_get_bits(key_) : 0; }

std::string RsaKey::private_pem() const {
    Bio b;
    if (!PEM_write_bio_PrivateKey(b.bio, key_, nullptr, nullptr, 0, nullptr, nullptr))
        fail("writing a private key");
    return b.text();
}

std::string RsaKey::public_pem() const {
    Bio b;
    if (!PEM_write_bio_PUBKEY(b.bio, key_)) fail("writing a public key");
    return b.text();
}

Bytes RsaKey::public_der() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it is copied and then returned
    // with OPENSSL_free.
    int len = i2d_PUBKEY(key_, &der);
    if (len <= 0) fail("encoding a public key");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::optional<Bytes> RsaKey::raw_private(std::span<const std::uint8_t> block) const {
    // The block must have exactly the modulus length, 256 bytes for a 2048-bit key; shorter input
    // is not filled up here.
    if (block.size() != size_bytes()) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    if (!ctx) fail("no key context");
    std::optional<Bytes> result;
    Bytes out(size_bytes());
    std::size_t out_len = out.size();
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, out.data(), &out_len, block.data(), block.size()) == 1) {
        // The raw operation keeps the leading zero bytes: the result is always modulus-sized.
        Bytes full(size_bytes() - out_len, 0);
        full.insert(full.end(), out.begin(), out.begin() + static_cast<long>(out_len));
        result = std::move(full);
    }
    // A refused block is not thrown, so its errors are removed here; otherwise the next call to
    // fail would report them as its own cause.
    ERR_clear_error();
    EVP_PKEY_CTX_free(ctx);
    return result;
}

Certificate make_self_signed(const RsaKey& key, const std::string& subject, long serial) {
    X509* cert = X509_new();
    if (!cert) fail("no certificate");
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert, key.get());
    // This is the certificate's own name object, not a copy, so the entries added below go
    // straight into the subject.
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](const std::string& field, const std::string& value) {
        if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
            fail("subject field " + field);
    };
    auto trim = [](std::string s) {
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    // A subject without an equals sign is one common name, commas included.
    if (subject.find('=') == std::string::npos) {
        add("CN", subject);
    } else {
        // For "CN=A, O=B" the first comma is at 4, giving "CN=A"; the search goes on at 5 and the
        // trimmed rest is "O=B". A part without an equals sign is skipped, and a comma inside a
        // value would split it.
        std::size_t start = 0;
        while (start <= subject.size()) {
            std::size_t comma = subject.find(',', start);
            std::string part = trim(subject.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            std::size_t eq = part.find('=');
            if (eq != std::string::npos) add(trim(part.substr(0, eq)), trim(part.substr(eq + 1)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // The issuer is copied from the subject, so it is set once all entries are in. Signing follows
    // last, because the signature covers every field set before it.
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key.get(), EVP_sha256())) {
        X509_free(cert);
        fail("signing a certificate");
    }
    Certificate out;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) {
        X509_free(cert);
        fail("encoding a certificate");
    }
    out.der.assign(der, der + len);
    OPENSSL_free(der);
    Bio b;
    PEM_write_bio_X509(b.bio, cert);
    out.pem = b.text();
    X509_free(cert);
    return out;
}

}  // namespace zolav::vtoken::crypto
