// The RSA paddings around a raw private-key operation done elsewhere (on the
// token): PKCS#1 v1.5, PSS and OAEP, on the platform's hash and generator.
//
// A block that cannot be made (a message too long, a key too small) is an
// empty optional; a hash or random generator that fails throws Failure, so
// that neither is ever mistaken for the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host_crypto.h"

namespace zolav::crypto {

// The platform's hash or random generator failed.
struct Failure {};

// The digest of a known name; throws Failure when it cannot be computed.
Bytes HashOf(const std::string& name, const Bytes& data);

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
// it does not fit.
std::optional<Bytes> EncryptionPadding(const Bytes& message, std::size_t keyBytes);

// OAEP encoding of a message for a key of keyBytes bytes; nothing when it
// does not fit.
std::optional<Bytes> OaepEncode(const std::string& hash, const std::string& mgfHash, const Bytes& label,
                                const Bytes& message, std::size_t keyBytes);

// OAEP decoding; nothing when the block is malformed.
std::optional<Bytes> OaepDecode(const std::string& hash, const std::string& mgfHash, const Bytes& label,
                                const Bytes& block);

// PKCS#1 v1.5 type 2 decoding with implicit rejection: a malformed block
// gives a message derived from the ciphertext and a secret of the process,
// the same each time, in the same time as a well-formed one, so that neither
// the result nor its timing tells whether the padding was right.
Bytes DecryptionPaddingRemoved(const Bytes& block, const Bytes& ciphertext, const Bytes& secret);

}  // namespace zolav::crypto
