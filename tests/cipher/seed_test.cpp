/*
 * Tests the SEED block functions on their own, without the modes' padding and buffering. The RFC
 * vectors first establish the one-block functions, which then serve as the reference for the
 * batched ECB and CBC functions. Tests that encrypt take their round keys from Expanded and pass
 * them to the block functions.
 */
#include "cipher/seed.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace zolav::cipher {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
};

// RFC 4269, Appendix B.
const KnownAnswer kRfcVectors[] = {
    {"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F", "5EBAC6E0054E166819AFF1CC6D346CDB"},
    {"000102030405060708090A0B0C0D0E0F", "00000000000000000000000000000000", "C11F22F20140505084483597E4370F43"},
    {"4706480851E61BE85D74BFB3FD956185", "83A2F8A288641FB9A4E9A5CC2F131C7D", "EE54D13EBCAE706D226BC3142CD40D4A"},
    {"28DBC3BC49FFD87DCFA509B11D422BE7", "B41E6BE2EBA84A148E2EED84593C5EC7", "9B9B7BFCD1813CB95D0B3618F40F5122"},
};

CipherContext Expanded(const Bytes& key) {
    CipherContext ctx;
    EXPECT_EQ(SeedExpandKey(key.data(), static_cast<std::uint32_t>(key.size()), ctx), CipherOk);
    return ctx;
}

TEST(SeedBlock, MatchesTheRfcKnownAnswers) {
    for (const auto& v : kRfcVectors) {
        const CipherContext ctx = Expanded(FromHex(v.key));
        Bytes block = FromHex(v.plain);
        SeedEncryptBlock(ctx.roundKeys.data(), block.data());
        EXPECT_EQ(ToHex(block), v.cipher) << "key " << v.key;
        // The block functions work in place: block holds the ciphertext just checked, and
        // decrypting it must bring back the plaintext.
        SeedDecryptBlock(ctx.roundKeys.data(), block.data());
        EXPECT_EQ(ToHex(block), v.plain) << "key " << v.key;

        // The key expanded as the rounds go gives the same block.
        block = FromHex(v.plain);
        SeedEncryptBlockWithKey(FromHex(v.key).data(), block.data());
        EXPECT_EQ(ToHex(block), v.cipher) << "key " << v.key;
    }
}

TEST(SeedBlock, KeyOfAnotherLengthIsRefusedAndLeavesTheContext) {
    // 32 bytes long, so that even the longest refused length stays within the key.
    const Bytes key(32, 0x5A);
    CipherContext ctx;
    ctx.roundKeys.fill(0xDEADBEEF);
    for (std::uint32_t length : {0u, 8u, 15u, 17u, 32u}) {
        EXPECT_EQ(SeedExpandKey(key.data(), length, ctx), CipherBadKeyLength) << length;
        // The marker must survive in every word: a refused key may not leave the context partly
        // expanded.
        for (auto word : ctx.roundKeys) ASSERT_EQ(word, 0xDEADBEEFu);
    }
}

TEST(SeedBlock, BatchedBlocksAgreeWithSingleBlocks) {
    // The batched paths interleave several blocks; every count around the
    // batch width must give what the one-block functions give.
    std::mt19937 rng(7);
    Bytes key(16);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const CipherContext ctx = Expanded(key);
    const std::uint32_t* rk = ctx.roundKeys.data();

    // Zero blocks is a valid count and must write nothing.
    for (std::uint32_t blocks = 0; blocks <= 13; ++blocks) {
        Bytes in(16 * blocks), iv(16);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        for (auto& b : iv) b = static_cast<std::uint8_t>(rng());

        Bytes ecb(in.size()), ecbRef = in;
        SeedEncryptBlocks(rk, in.data(), ecb.data(), blocks);
        for (std::uint32_t i = 0; i < blocks; ++i) SeedEncryptBlock(rk, ecbRef.data() + 16 * i);
        EXPECT_EQ(ecb, ecbRef) << blocks;

        Bytes back(in.size());
        SeedDecryptBlocks(rk, ecb.data(), back.data(), blocks);
        EXPECT_EQ(back, in) << blocks;

        // CBC: reference chain built from the one-block function.
        Bytes cbc(in.size()), chain = iv, cbcRef = in, prev = iv;
        for (std::uint32_t i = 0; i < blocks; ++i) {
            // CBC mixes the previous ciphertext block, or the IV for the first one, into the
            // plaintext before encrypting.
            for (int j = 0; j < 16; ++j) cbcRef[16 * i + j] ^= prev[j];
            SeedEncryptBlock(rk, cbcRef.data() + 16 * i);
            prev.assign(cbcRef.begin() + 16 * i, cbcRef.begin() + 16 * i + 16);
        }
        SeedCbcEncryptBlocks(rk, chain.data(), in.data(), cbc.data(), blocks);
        EXPECT_EQ(cbc, cbcRef) << blocks;
        // The chain value is left at the last ciphertext block, so a following call can continue
        // the message; with no blocks it stays the IV.
        EXPECT_EQ(chain, blocks ? prev : iv) << blocks;
        // In place too, both directions.
        Bytes sealedInPlace = in, schain = iv;
        SeedCbcEncryptBlocks(rk, schain.data(), sealedInPlace.data(), sealedInPlace.data(), blocks);
        EXPECT_EQ(sealedInPlace, cbcRef) << blocks;

        Bytes plain(in.size()), dchain = iv;
        SeedCbcDecryptBlocks(rk, dchain.data(), cbc.data(), plain.data(), blocks);
        EXPECT_EQ(plain, in) << blocks;
        // Decryption must leave the same chain value as encryption, namely the last ciphertext
        // block and not the last plaintext.
        EXPECT_EQ(dchain, chain) << blocks;

        Bytes inPlace = cbc, ichain = iv;
        // In place, each ciphertext block is overwritten by its plaintext although the next block
        // still needs it, so the function has to keep a copy.
        SeedCbcDecryptBlocks(rk, ichain.data(), inPlace.data(), inPlace.data(), blocks);
        EXPECT_EQ(inPlace, in) << blocks;
    }
}

}  // namespace
}  // namespace zolav::cipher
