// What the module computes on the host around the token's raw RSA: hashes,
// the padding of PKCS#1 v1.5, PSS and OAEP, and the fields of a certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../tools/zolav/crypto.h"

namespace zolav::pkcs11 {

using Bytes = std::vector<std::uint8_t>;

// Digest names as the tool's crypto knows them: sha1, sha256, sha384, sha512.
Bytes Hash(const std::string& name, const Bytes& data);
std::size_t HashLength(const std::string& name);
// Nothing when the system's generator fails.
std::optional<Bytes> HostRandom(std::size_t n);
// Thrown where a computation needed random bytes and the generator failed.
struct RandomFailure {};

// The DER DigestInfo of a hash.
Bytes DigestInfo(const std::string& name, const Bytes& hash);

// Type 1 block of keyBytes around data (a DigestInfo for CKM_RSA_PKCS).
std::optional<Bytes> SignaturePadding(const Bytes& data, std::size_t keyBytes);

// EMSA-PSS encoding of mHash for a key of modBits bits (a whole number of bytes).
std::optional<Bytes> PssEncode(const std::string& hash, const std::string& mgfHash, const Bytes& mHash,
                               std::size_t saltLength, std::size_t modBits);

// EMSA-PSS verification of em (the signature's block) for mHash.
bool PssVerify(const std::string& hash, const std::string& mgfHash, const Bytes& mHash, std::size_t saltLength,
               std::size_t modBits, const Bytes& em);

// Type 2 block of keyBytes around a message (random padding); nothing when
// it does not fit. Throws RandomFailure.
std::optional<Bytes> EncryptionPadding(const Bytes& message, std::size_t keyBytes);

// OAEP encoding of a message for a key of keyBytes bytes; nothing when it
// does not fit. Throws RandomFailure.
std::optional<Bytes> OaepEncode(const std::string& hash, const std::string& mgfHash, const Bytes& label,
                                const Bytes& message, std::size_t keyBytes);

// A certificate's public key, read once: its raw RSA checks signatures and encrypts.
using PublicKey = cli::PublicKey;

// OAEP decoding; nothing when the block is malformed.
std::optional<Bytes> OaepDecode(const std::string& hash, const std::string& mgfHash, const Bytes& label,
                                const Bytes& block);

// PKCS#1 v1.5 type 2 decoding with implicit rejection: a malformed block
// gives a message derived from the ciphertext and a secret of the process,
// the same each time, in the same time as a well-formed one, so that neither
// the result nor its timing tells whether the padding was right.
Bytes DecryptionPaddingRemoved(const Bytes& block, const Bytes& ciphertext, const Bytes& secret);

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

}  // namespace zolav::pkcs11
