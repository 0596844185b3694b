// The crypto computed on the host, for the tool and the PKCS#11 module alike:
// hashing, random bytes, certificates and their public keys, PKCS#1 v1.5
// signature blocks and PEM, on OpenSSL (Linux) or CNG and crypt32 (Windows).
//
// Every call can fail, and says so in its result: an empty optional, false or
// an empty key; never bytes that were not computed. A random generator that
// fails is such a failure, never zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolav::crypto {

using Bytes = std::vector<std::uint8_t>;

// Digest names: sha1, sha256, sha384, sha512.
bool KnownDigest(const std::string& name);
// The digest's length in bytes; 0 for an unknown name.
std::size_t DigestLength(const std::string& name);
// Nothing for an unknown name or when the platform's hash failed.
std::optional<Bytes> Digest(const std::string& name, const Bytes& data);

// A digest taken piece by piece, in constant memory. A failure at any step
// (or an unknown name) makes Finish give nothing.
class Hasher {
public:
    explicit Hasher(const std::string& name);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void Update(const std::uint8_t* data, std::size_t size);
    std::optional<Bytes> Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The PKCS#1 v1.5 signature block (type 1, DigestInfo) of keyBytes bytes.
std::optional<Bytes> SignatureBlock(const std::string& digest, const Bytes& hash, std::size_t keyBytes);

// The message inside a PKCS#1 v1.5 encryption block (type 2), if well formed.
std::optional<Bytes> StripEncryptionPadding(const Bytes& block);

// A certificate's public key, read once for many raw RSA operations.
class PublicKey {
public:
    // An empty key when the certificate's key cannot be read.
    static PublicKey Read(const Bytes& der);
    explicit operator bool() const { return state_ != nullptr; }
    // The key's raw RSA of a block of its size; nothing for a block not
    // below the modulus, or without a key.
    std::optional<Bytes> Raw(const Bytes& block) const;

private:
    struct State;
    std::shared_ptr<const State> state_;
};

struct Certificate {
    Bytes der;
    std::string subject;
    int keyBits = 0;
    std::string Pem() const;
    bool Verify(const std::string& digest, const Bytes& data, const Bytes& signature) const;
    // The same check against the data's digest.
    bool VerifyHash(const std::string& digest, const Bytes& hash, const Bytes& signature) const;
    std::optional<Bytes> Encrypt(const Bytes& message) const;  // PKCS#1 v1.5 to its key
    // The key's raw RSA of a block of its size (PublicKey::Raw).
    std::optional<Bytes> RawPublic(const Bytes& block) const { return PublicKey::Read(der).Raw(block); }
};
std::optional<Certificate> ParseCertificate(const Bytes& der);

// The fields of an RSA certificate as DER and numbers, for objects that
// describe it; nothing for another key type or a certificate that cannot be read.
struct CertificateFields {
    Bytes subject;  // DER of the names
    Bytes issuer;
    Bytes serial;   // DER INTEGER
    Bytes modulus;  // big-endian, no leading zero
    Bytes exponent;
    Bytes publicKeyInfo;  // DER SubjectPublicKeyInfo
    std::size_t bits = 0;
};
std::optional<CertificateFields> ReadCertificate(const Bytes& der);

// Nothing when the system's generator fails: never bytes it did not fill.
std::optional<Bytes> RandomBytes(std::size_t n);
// The platform's generator for at most kLargestRandomPart bytes; false when it failed.
inline constexpr std::size_t kLargestRandomPart = std::size_t{1} << 30;
bool FillRandomPart(std::uint8_t* out, std::size_t n);

// DER Digest prefix of a digest name; empty for an unknown one.
Bytes DigestInfoPrefix(const std::string& name);

// The certificate in PEM.
std::string PemOf(const Bytes& der);

// A distinguished name as RFC 4514 writes it: the last RDN first, commas
// between RDNs, '+' within one, special characters escaped. Each RDN is a
// list of (dotted OID, UTF-8 value); the types RFC 4514 names are written by
// their names (CN, O, C ...), the others as their OID.
using NameAttribute = std::pair<std::string, std::string>;
std::string Rfc4514(const std::vector<std::vector<NameAttribute>>& rdns);

}  // namespace zolav::crypto
