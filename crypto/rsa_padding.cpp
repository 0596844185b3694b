// The RSA paddings around a raw private-key operation, on the platform's hash.

#include "rsa_padding.h"

#include <algorithm>

namespace zolav::crypto {
namespace {

// Builds and takes apart the PKCS#1 v1.5, PSS and OAEP blocks that surround RSA, without doing the
// RSA itself. Sizes that do not fit and unknown digest names come back as an empty result or
// false, while a failing hash or random generator throws Failure. PSS and OAEP share Mgf1, which
// stretches a seed into a mask by hashing it with a counter, and each decoder undoes its encoder's
// steps in reverse. The two decryption decoders fold their checks into masks instead of stopping
// at the first mismatch.
Bytes Mgf1(const std::string& hash, const Bytes& seed, std::size_t length) {
    Bytes mask;
    for (std::uint32_t counter = 0; mask.size() < length; ++counter) {
        Bytes input = seed;
        // Appends the counter as four bytes, highest first, as MGF1 defines it; another order
        // would give masks that no other implementation shares.
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(counter >> shift));
        const Bytes block = HashOf(hash, input);
        mask.insert(mask.end(), block.begin(), block.end());
    }
    // Whole hashes overshoot the length: 223 bytes with sha256 take seven rounds, 224 bytes, and
    // the last one is dropped.
    mask.resize(length);
    return mask;
}

// All ones when a equals b, else zero; no branch on the values.
std::uint32_t EqualMask(std::uint32_t a, std::uint32_t b) {
    // For equal values d is 0, and 0 - 1 in 64 bits has all its upper bits set. Any other d leaves
    // d - 1 below 2^32, so the shift gives zero.
    const std::uint32_t d = a ^ b;
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(d) - 1) >> 32);
}
// All ones when a < b (both below 2^31).
std::uint32_t LessMask(std::uint32_t a, std::uint32_t b) { return 0u - ((a - b) >> 31); }

}  // namespace

Bytes HashOf(const std::string& name, const Bytes& data) {
    std::optional<Bytes> hash = Digest(name, data);
    if (!hash) throw Failure();
    // The move is needed because *hash is not itself a local variable, so a plain return would
    // copy the bytes.
    return std::move(*hash);
}

Bytes DigestInfo(const std::string& name, const Bytes& hash) {
    Bytes info = DigestInfoPrefix(name);
    info.insert(info.end(), hash.begin(), hash.end());
    return info;
}

std::optional<Bytes> SignaturePadding(const Bytes& data, std::size_t keyBytes) {
    // The 11 bytes are 00 01, at least eight FF and the closing 00.
    if (keyBytes < data.size() + 11) return std::nullopt;
    Bytes block(keyBytes, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // With 256 key bytes and a 51-byte sha256 DigestInfo the separator falls at index 204, leaving
    // 202 bytes of FF before it.
    block[keyBytes - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
    return block;
}

std::optional<Bytes> PssEncode(const std::string& hash, const std::string& mgfHash, const Bytes& mHash,
                               std::size_t saltLength, std::size_t modBits) {
    const std::size_t hLen = DigestLength(hash);
    const std::size_t emLen = modBits / 8;  // emBits = modBits - 1 of a whole-byte modulus
    // The salt length is the caller's: compared so that no sum can wrap.
    if (hLen == 0 || DigestLength(mgfHash) == 0 || mHash.size() != hLen || emLen < hLen + 2 ||
        saltLength > emLen - hLen - 2)
        return std::nullopt;
    std::optional<Bytes> drawn = RandomBytes(saltLength);
    if (!drawn) throw Failure();
    const Bytes salt = std::move(*drawn);
    // PSS hashes eight zero bytes, the message hash and the salt together; PssVerify must rebuild
    // exactly this sequence.
    Bytes prime(8, 0x00);
    prime.insert(prime.end(), mHash.begin(), mHash.end());
    prime.insert(prime.end(), salt.begin(), salt.end());
    const Bytes h = HashOf(hash, prime);

    // For 2048 bits, sha256 and a 32-byte salt, db has 223 bytes: 190 zeros, the 01 at index 190,
    // then the salt. With the 32-byte hash and the final BC that makes 256.
    Bytes db(emLen - hLen - 1, 0x00);
    db[db.size() - saltLength - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<long>(saltLength));
    const Bytes mask = Mgf1(mgfHash, h, db.size());
    for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
    db[0] &= 0x7F;  // the top bit lies above emBits

    Bytes em = db;
    em.insert(em.end(), h.begin(), h.end());
    em.push_back(0xBC);
    return em;
}

bool PssVerify(const std::string& hash, const std::string& mgfHash, const Bytes& mHash, std::size_t saltLength,
               std::size_t modBits, const Bytes& em) {
    const std::size_t hLen = DigestLength(hash);
    const std::size_t emLen = modBits / 8;
    // The size checks stand before em.back() and em[0], so an empty em is refused before either is
    // read.
    if (hLen == 0 || DigestLength(mgfHash) == 0 || mHash.size() != hLen || em.size() != emLen || emLen < hLen + 2 ||
        saltLength > emLen - hLen - 2 || em.back() != 0xBC || (em[0] & 0x80))
        return false;
    Bytes db(em.begin(), em.begin() + static_cast<long>(emLen - hLen - 1));
    const Bytes h(em.begin() + static_cast<long>(db.size()), em.end() - 1);
    const Bytes mask = Mgf1(mgfHash, h, db.size());
    for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
    // The encoder cleared this bit after masking, so unmasking leaves the mask's own bit here, and
    // it must go before the zero check.
    db[0] &= 0x7F;
    // The caller's saltLength fixes where the 01 must stand; a signature made with another salt
    // length fails here.
    const std::size_t one = db.size() - saltLength - 1;
    if (!std::all_of(db.begin(), db.begin() + static_cast<long>(one), [](std::uint8_t b) { return b == 0; }) ||
        db[one] != 0x01)
        return false;
    Bytes prime(8, 0x00);
    prime.insert(prime.end(), mHash.begin(), mHash.end());
    prime.insert(prime.end(), db.end() - static_cast<long>(saltLength), db.end());
    return HashOf(hash, prime) == h;
}

std::optional<Bytes> EncryptionPadding(const Bytes& message, std::size_t keyBytes) {
    // Testing keyBytes first keeps the subtraction from wrapping below zero.
    if (keyBytes < 11 || message.size() > keyBytes - 11) return std::nullopt;
    Bytes block{0x00, 0x02};
    // Nonzero random padding: each zero drawn is drawn again.
    while (block.size() < keyBytes - message.size() - 1) {
        // Asks only for the bytes still missing, so the block never overshoots. For 256 key bytes
        // and a 100-byte message the loop ends at 155 bytes, 153 of them padding.
        std::optional<Bytes> drawn = RandomBytes(keyBytes - message.size() - 1 - block.size());
        if (!drawn) throw Failure();
        for (std::uint8_t b : *drawn)
            if (b != 0) block.push_back(b);
    }
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    return block;
}

std::optional<Bytes> OaepEncode(const std::string& hash, const std::string& mgfHash, const Bytes& label,
                                const Bytes& message, std::size_t keyBytes) {
    const std::size_t hLen = DigestLength(hash);
    if (hLen == 0 || DigestLength(mgfHash) == 0 || keyBytes < 2 * hLen + 2 || message.size() > keyBytes - 2 * hLen - 2)
        return std::nullopt;
    Bytes db = HashOf(hash, label);
    // Grows the label's hash with zeros. The length check above keeps the new size at hLen or
    // more, so the hash is never cut: a 190-byte message with 256 key bytes and sha256 gives
    // exactly 32 and no zeros.
    db.resize(keyBytes - message.size() - hLen - 2, 0x00);
    db.push_back(0x01);
    db.insert(db.end(), message.begin(), message.end());
    std::optional<Bytes> seed = RandomBytes(hLen);
    if (!seed) throw Failure();
    const Bytes dbMask = Mgf1(mgfHash, *seed, db.size());
    for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
    // The seed's mask comes from db after masking, so db has to be finished first. OaepDecode
    // relies on this order to recover the seed.
    const Bytes seedMask = Mgf1(mgfHash, db, hLen);
    for (std::size_t i = 0; i < hLen; ++i) (*seed)[i] ^= seedMask[i];
    Bytes em{0x00};
    em.insert(em.end(), seed->begin(), seed->end());
    em.insert(em.end(), db.begin(), db.end());
    return em;
}

std::optional<Bytes> OaepDecode(const std::string& hash, const std::string& mgfHash, const Bytes& label,
                                const Bytes& block) {
    const std::size_t hLen = DigestLength(hash);
    const std::size_t k = block.size();
    if (hLen == 0 || DigestLength(mgfHash) == 0 || k < 2 * hLen + 2) return std::nullopt;
    const Bytes lHash = HashOf(hash, label);
    const Bytes maskedSeed(block.begin() + 1, block.begin() + 1 + static_cast<long>(hLen));
    Bytes db(block.begin() + 1 + static_cast<long>(hLen), block.end());
    // db must still be masked here, since the seed was masked with a hash of that form; only then
    // can the seed unmask db.
    Bytes seed = Mgf1(mgfHash, db, hLen);
    for (std::size_t i = 0; i < hLen; ++i) seed[i] ^= maskedSeed[i];
    const Bytes dbMask = Mgf1(mgfHash, seed, db.size());
    for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];

    // One pass over the whole block, whatever it holds: the checks are
    // folded into one mask and the result is decided once, at the end.
    std::uint32_t good = EqualMask(block[0], 0);
    for (std::size_t i = 0; i < hLen; ++i) good &= EqualMask(db[i], lHash[i]);
    std::uint32_t looking = ~0u, index = 0;
    for (std::size_t i = hLen; i < db.size(); ++i) {
        const std::uint32_t isOne = EqualMask(db[i], 1), isZero = EqualMask(db[i], 0);
        // looking is all ones until the first 01 has been seen, so index records that position
        // alone and later 01 bytes in the message change nothing.
        index |= looking & isOne & static_cast<std::uint32_t>(i);
        // Before the 01 only zeros may stand; any other byte clears good for the rest of the pass.
        good &= ~(looking & ~isOne & ~isZero);
        looking &= ~isOne;
    }
    // Still looking at the end means there was no 01 at all.
    good &= ~looking;
    if (good == 0) return std::nullopt;
    return Bytes(db.begin() + static_cast<long>(index) + 1, db.end());
}

Bytes DecryptionPaddingRemoved(const Bytes& block, const Bytes& ciphertext, const Bytes& secret) {
    const std::size_t k = block.size();
    if (k < 11) return {};

    // The stand-in message: its bytes and its length from a keyed hash of
    // the ciphertext.
    Bytes synthetic;
    // The first k bytes serve as content and the next two choose the length. A 256-byte block
    // needs 260 bytes, so nine sha256 rounds.
    for (std::uint8_t counter = 0; synthetic.size() < k + 4; ++counter) {
        Bytes input = secret;
        input.insert(input.end(), ciphertext.begin(), ciphertext.end());
        input.push_back(counter);
        const Bytes part = HashOf("sha256", input);
        synthetic.insert(synthetic.end(), part.begin(), part.end());
    }
    const std::uint32_t maxLength = static_cast<std::uint32_t>(k - 11);
    const std::uint32_t random = static_cast<std::uint32_t>(synthetic[k]) << 8 | synthetic[k + 1];
    const std::uint32_t syntheticLength = random % (maxLength + 1);

    std::uint32_t good = EqualMask(block[0], 0x00) & EqualMask(block[1], 0x02);
    std::uint32_t looking = ~0u, zeroIndex = 0;
    for (std::size_t i = 2; i < k; ++i) {
        const std::uint32_t isZero = EqualMask(block[i], 0);
        // Records only the first zero after the type bytes, as looking drops to zero once it is
        // found.
        zeroIndex |= looking & isZero & static_cast<std::uint32_t>(i);
        looking &= ~isZero;
    }
    good &= ~looking;
    good &= ~LessMask(zeroIndex, 10);  // at least eight bytes of padding
    // A separator at index 10 of a 256-byte block leaves 245 bytes. With no separator the value is
    // meaningless, but good is already zero and masks it out.
    const std::uint32_t messageLength = static_cast<std::uint32_t>(k) - zeroIndex - 1;
    const std::uint32_t length = (good & messageLength) | (~good & syntheticLength);

    // Both candidates are read for each byte and one is kept by mask. Either message ends at the
    // block's end, so taking the last length bytes suits both.
    Bytes chosen(k);
    for (std::size_t i = 0; i < k; ++i)
        chosen[i] = static_cast<std::uint8_t>((good & block[i]) | (~good & synthetic[i]));
    return Bytes(chosen.end() - static_cast<long>(length), chosen.end());
}

}  // namespace zolav::crypto
