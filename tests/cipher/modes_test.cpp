/*
 * Tests the SEED modes at two levels: the one-shot buffer functions, run through Encrypt and
 * Decrypt, and the streaming calls, run on a context from Started. A streaming run goes init, key
 * expansion, start, any number of updates, finish. Padding is made visible by decrypting with
 * NoPadding, which shows the plaintext as it was really encrypted. The last test ties the levels
 * together: data fed in random pieces must give the bytes of the one-shot run. Every run uses the
 * fixed kKey and, where the mode takes one, kIv.
 */
#include "cipher/modes.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace zolav::cipher {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

const Bytes kKey = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Bytes kIv = FromHex("00112233445566778899AABBCCDDEEFF");

struct Outcome {
    std::int32_t result = 0;
    Bytes out;
};

// The one-shot encryption, with the 16 spare bytes it needs after the input.
Outcome Encrypt(const Bytes& in, std::uint32_t padding, std::uint32_t mode, const Bytes& key = kKey) {
    Bytes buffer = in;
    buffer.resize(in.size() + 16);
    Outcome run;
    run.out.resize(in.size() + 16);
    // A length no successful run can report: if the call returned 1 without setting it, the cast
    // below would ask resize for a huge size and throw.
    std::int32_t length = -7;
    run.result = SeedEncryptBuffer(buffer.data(), static_cast<std::int32_t>(in.size()), padding, mode, kIv.data(),
                                   key.data(), run.out.data(), length);
    // A refused run ends with an empty output, so comparing it with expected data fails instead of
    // matching leftovers.
    run.out.resize(run.result == 1 ? static_cast<std::size_t>(length) : 0);
    return run;
}

Outcome Decrypt(const Bytes& in, std::uint32_t padding, std::uint32_t mode) {
    Bytes buffer = in;
    buffer.resize(in.size() + 16);  // room for the rounding of a partial block
    Outcome run;
    run.out.resize(in.size() + 16);
    std::int32_t length = -7;
    run.result = SeedDecryptBuffer(buffer.data(), static_cast<std::int32_t>(in.size()), padding, mode, kIv.data(),
                                   kKey.data(), run.out.data(), length);
    run.out.resize(run.result == 1 ? static_cast<std::size_t>(length) : 0);
    return run;
}

// Gives a context that is ready for updates. Mode and padding are not vetted on the way: tests
// pass mode 7 or padding 5 and expect the refusal only from update or finish. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
CipherContext Started(std::uint32_t mode, std::uint32_t padding) {
    CipherContext ctx;
    CipherInit(mode, padding, kIv.data(), ctx);
    EXPECT_EQ(SeedExpandKey(kKey.data(), 16, ctx), CipherOk);
    EXPECT_EQ(CipherStart(ctx), CipherOk);
    return ctx;
}

// Counts up from first and wraps at 256. Seq(16) is 01 to 10 in hex, so its last byte is also a
// valid length byte; Seq(20) ends in 14.
Bytes Seq(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kPadBlock = FromHex("80000000000000000000000000000000");

// A whole block is padded only if it ends in 0x80 followed by zero or more zeros, since decryption
// would take that ending for padding. Part blocks and empty input are padded in any case. Sixteen
// zeros hold no 0x80, so they stay as they are.
TEST(OneAndZerosPadding, PadsOnlyWhereDecryptionCouldNotTellDataFromPadding) {
    Bytes endsIn10 = Seq(16);
    endsIn10[15] = 0x10;
    Bytes endsIn80 = Seq(16);
    endsIn80[15] = 0x80;
    Bytes endsIn80Zeros = Seq(16);
    // 0x80 in byte 12 with three zeros after it: the marker is found only by looking back past the
    // zeros, not at the last byte alone.
    endsIn80Zeros[12] = 0x80;
    endsIn80Zeros[13] = endsIn80Zeros[14] = endsIn80Zeros[15] = 0;
    Bytes middle80 = Seq(16);
    middle80[7] = 0x80;

    struct Case {
        const char* name;
        Bytes data;
        Bytes padded;  // the plaintext that is encrypted
    } cases[] = {
        {"20 bytes", Seq(20), Cat(Seq(20), FromHex("800000000000000000000000"))},
        {"whole block ending in 0x10", endsIn10, endsIn10},
        {"whole block ending in 0x80", endsIn80, Cat(endsIn80, kPadBlock)},
        {"whole block ending in 0x80 and zeros", endsIn80Zeros, Cat(endsIn80Zeros, kPadBlock)},
        {"sixteen zeros", Bytes(16, 0), Bytes(16, 0)},
        {"0x80 inside, non-zero last byte", middle80, middle80},
        {"two blocks ending in 0x80", Cat(Seq(16), endsIn80), Cat(Cat(Seq(16), endsIn80), kPadBlock)},
        {"empty", Bytes{}, kPadBlock},
    };
    for (const auto& c : cases) {
        for (std::uint32_t mode : {ModeECB, ModeCBC}) {
            SCOPED_TRACE(std::string(c.name) + (mode == ModeECB ? " ECB" : " CBC"));
            const Outcome enc = Encrypt(c.data, OneAndZerosPadding, mode);
            ASSERT_EQ(enc.result, 1);
            // For example, 20 bytes take 12 bytes of padding and give 32, while a block ending in
            // 0x10 stays at 16.
            EXPECT_EQ(enc.out.size(), c.padded.size());
            // What was encrypted: the ciphertext taken apart without padding rules.
            EXPECT_EQ(ToHex(Decrypt(enc.out, NoPadding, mode).out), ToHex(c.padded));
            // And the padded decryption gives back exactly the data.
            const Outcome dec = Decrypt(enc.out, OneAndZerosPadding, mode);
            ASSERT_EQ(dec.result, 1);
            EXPECT_EQ(ToHex(dec.out), ToHex(c.data));
        }
    }
}

TEST(OneAndZerosPadding, EcbOfOneWholeBlockIsTheBlockCipher) {
    Bytes data = Seq(16);
    data[15] = 0x10;
    const Outcome enc = Encrypt(data, OneAndZerosPadding, ModeECB);
    CipherContext ctx;
    ASSERT_EQ(SeedExpandKey(kKey.data(), 16, ctx), CipherOk);
    // Works in place, so data turns from the plaintext into the expected ciphertext. Key expansion
    // is the only preparation, as the block function takes nothing but round keys.
    SeedEncryptBlock(ctx.roundKeys.data(), data.data());
    EXPECT_EQ(enc.out, data);
}

// Length-byte padding is added to whole blocks too, so that the last byte can be read as a count
// from 1 to 16. Here 16 data bytes become 32, the second block being sixteen times 0x10.
TEST(LengthBytePadding, AddsAWholeBlockToWholeBlocksAndChecksItOnDecryption) {
    const Outcome enc = Encrypt(Seq(16), LengthBytePadding, ModeCBC);
    ASSERT_EQ(enc.out.size(), 32u);
    EXPECT_EQ(Decrypt(enc.out, NoPadding, ModeCBC).out, Cat(Seq(16), Bytes(16, 0x10)));
    EXPECT_EQ(Decrypt(enc.out, LengthBytePadding, ModeCBC).out, Seq(16));

    // Last plaintext bytes that are no length padding.
    for (const char* last : {"00", "11", "0303FF03"}) {
        // 00 and 11 (17) lie outside the counts 1 to 16. 0303FF03 claims three bytes of padding,
        // but the last three are 03 FF 03, so checking the last byte alone would accept it.
        SCOPED_TRACE(last);
        Bytes block = Cat(Seq(16 - FromHex(last).size()), FromHex(last));
        // NoPadding lets the bad ending be encrypted exactly as written.
        const Outcome raw = Encrypt(block, NoPadding, ModeECB);
        ASSERT_EQ(raw.result, 1);
        CipherContext ctx = Started(ModeECB, LengthBytePadding);
        Bytes out(32);
        std::uint32_t n = 0;
        // The update succeeds because the latest whole block is held back; its padding is judged
        // only by finish.
        ASSERT_EQ(CipherDecryptUpdate(ctx, raw.out.data(), 16, out.data(), n), CipherOk);
        EXPECT_EQ(CipherDecryptFinish(ctx, out.data(), n), CipherBadPadding);
        EXPECT_EQ(Decrypt(raw.out, LengthBytePadding, ModeECB).result, -1);
        // The refused block does not stay in the one-shot's output.
        Bytes refused(16, 0xEE);
        std::int32_t length = 0;
        // The output was filled with 0xEE beforehand, so the zeros found afterwards must have been
        // written by this call.
        EXPECT_EQ(SeedDecryptBuffer(raw.out.data(), 16, LengthBytePadding, ModeECB, kIv.data(), kKey.data(),
                                    refused.data(), length),
                  -1);
        EXPECT_EQ(refused, Bytes(16, 0));
    }
}

// Results up to 16 are the number of bytes to take off; 0x1003 and 0x1001 are error codes far
// above that range. For example, 80 and seven zeros at the end give 8. One-and-zeros padding
// without its 0x80 gives 0 and no error, whereas a wrong length byte is an error.
TEST(MeasurePadding, TakesOffWhatThePaddingAdded) {
    struct Case {
        std::uint32_t type;
        const char* block;
        std::uint32_t expected;
    } cases[] = {
        {NoPadding, "0102030405060708090A0B0C0D0E0F80", 0},
        {OneAndZerosPadding, "0102030405060708090A0B0C0D0E0F80", 1},
        {OneAndZerosPadding, "80000000000000000000000000000000", 16},
        {OneAndZerosPadding, "01020304050607088000000000000000", 8},
        {OneAndZerosPadding, "01020304050607080900000000000000", 0},
        {OneAndZerosPadding, "00000000000000000000000000000000", 0},
        {LengthBytePadding, "01020304050607080910111213140303", 0x1003},
        {LengthBytePadding, "01020304050607080910111213030303", 3},
        {LengthBytePadding, "10101010101010101010101010101010", 16},
        {LengthBytePadding, "01020304050607080910111213141500", 0x1003},
        {LengthBytePadding, "01020304050607080910111213141511", 0x1003},
        {9, "01020304050607080910111213141501", 0x1001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MeasurePadding(c.type, FromHex(c.block).data()), c.expected) << c.type << " " << c.block;
}

// The streaming calls name each error and report it at the step that meets it, while the one-shot
// functions turn all of them into -1.
TEST(CipherErrors, AreReportedWhereTheyArise) {
    // Ciphertext that is not whole blocks.
    EXPECT_EQ(Decrypt(Seq(20), OneAndZerosPadding, ModeCBC).result, -1);
    {
        CipherContext ctx = Started(ModeCBC, OneAndZerosPadding);
        Bytes in = Seq(20), out(48);
        std::uint32_t n = 0;
        ASSERT_EQ(CipherDecryptUpdate(ctx, in.data(), 20, out.data(), n), CipherOk);
        // Of 20 bytes the first 16 are released, since the four after them prove that this block
        // is not the last. Those four can never become a block, which only finish can know.
        EXPECT_EQ(n, 16u);
        EXPECT_EQ(CipherDecryptFinish(ctx, out.data(), n), CipherBadLength);
    }
    // A partial block left without padding.
    {
        CipherContext ctx = Started(ModeCBC, NoPadding);
        Bytes in = Seq(20), out(48);
        std::uint32_t n = 0;
        // One block is written and four bytes wait for more data; without padding nothing can fill
        // them up at the end.
        ASSERT_EQ(CipherEncryptUpdate(ctx, in.data(), 20, out.data(), n), CipherOk);
        EXPECT_EQ(CipherEncryptFinish(ctx, out.data(), n), CipherPartialBlock);
        EXPECT_EQ(Encrypt(Seq(20), NoPadding, ModeCBC).result, -1);
    }
    // Unknown mode and padding type.
    {
        // An unknown mode passes init and start, then is refused by the updates and by finish.
        CipherContext ctx = Started(7, OneAndZerosPadding);
        Bytes in = Seq(32), out(48);
        std::uint32_t n = 0;
        EXPECT_EQ(CipherEncryptUpdate(ctx, in.data(), 32, out.data(), n), CipherBadArgument);
        EXPECT_EQ(CipherDecryptUpdate(ctx, in.data(), 32, out.data(), n), CipherBadArgument);
        EXPECT_EQ(CipherEncryptFinish(ctx, out.data(), n), CipherBadArgument);
        EXPECT_EQ(Encrypt(Seq(32), OneAndZerosPadding, 7).result, -1);
        EXPECT_EQ(Decrypt(Seq(32), OneAndZerosPadding, 0).result, -1);
    }
    {
        CipherContext ctx = Started(ModeECB, 5);
        Bytes in = Seq(16), out(48);
        std::uint32_t n = 0;
        // An unknown padding type does no harm until padding is needed, so updates accept it and
        // finish refuses.
        ASSERT_EQ(CipherEncryptUpdate(ctx, in.data(), 5, out.data(), n), CipherOk);
        EXPECT_EQ(CipherEncryptFinish(ctx, out.data(), n), CipherBadArgument);
        CipherContext dec = Started(ModeECB, 5);
        ASSERT_EQ(CipherDecryptUpdate(dec, in.data(), 16, out.data(), n), CipherOk);
        EXPECT_EQ(CipherDecryptFinish(dec, out.data(), n), CipherBadArgument);
    }
    // Negative lengths never reach the layer.
    Bytes buffer(32), out(32);
    std::int32_t n = 0;
    EXPECT_EQ(SeedEncryptBuffer(buffer.data(), -1, OneAndZerosPadding, ModeCBC, kIv.data(), kKey.data(), out.data(), n), -1);
    // -16 is a multiple of the block size, so a test for whole blocks would let it through; the
    // sign itself has to be checked.
    EXPECT_EQ(SeedDecryptBuffer(buffer.data(), -16, OneAndZerosPadding, ModeCBC, kIv.data(), kKey.data(), out.data(), n), -1);
}

TEST(CipherUpdate, RefusesToWriteOverItsOwnInputOnlyWhenItWrites) {
    Bytes buffer = Seq(40);
    // Starts at 99 so that the zeros below show that the update sets the count even when it writes
    // nothing.
    std::uint32_t n = 99;
    {
        CipherContext ctx = Started(ModeCBC, NoPadding);
        // 15 bytes are only collected, so the shared buffer does not matter. The next byte
        // completes a block, which would have to be written over the input.
        EXPECT_EQ(CipherEncryptUpdate(ctx, buffer.data(), 15, buffer.data(), n), CipherOk);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(CipherEncryptUpdate(ctx, buffer.data(), 1, buffer.data(), n), CipherBadArgument);
    }
    {
        CipherContext ctx = Started(ModeCBC, NoPadding);
        // Decryption holds back a complete block even with NoPadding, so 16 bytes write nothing;
        // the 17th would release that block.
        EXPECT_EQ(CipherDecryptUpdate(ctx, buffer.data(), 16, buffer.data(), n), CipherOk);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(CipherDecryptUpdate(ctx, buffer.data(), 1, buffer.data(), n), CipherBadArgument);
    }
}

// 20 bytes stay 20, as these modes need no whole blocks. One-and-zeros padding is left out because
// the one-shot encryption does add it here and decryption does not remove it.
TEST(StreamModes, KeepTheLengthWhateverThePaddingType) {
    for (std::uint32_t mode : {ModeOFB, ModeCFB}) {
        for (std::uint32_t padding : {NoPadding, LengthBytePadding}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " padding " << padding);
            const Outcome enc = Encrypt(Seq(20), padding, mode);
            ASSERT_EQ(enc.result, 1);
            EXPECT_EQ(enc.out.size(), 20u);
            const Outcome dec = Decrypt(enc.out, padding, mode);
            ASSERT_EQ(dec.result, 1);
            EXPECT_EQ(dec.out, Seq(20));
        }
    }
}

TEST(CipherRoundTrip, EveryModeAndPaddingGivesBackTheData) {
    // The fixed seed makes a failing length repeat with the same data.
    std::mt19937 rng(11);
    for (std::uint32_t mode : {ModeECB, ModeCBC, ModeOFB, ModeCFB}) {
        for (std::uint32_t padding : {NoPadding, LengthBytePadding, OneAndZerosPadding}) {
            for (std::size_t length = 0; length <= 130; ++length) {
                const bool stream = mode == ModeOFB || mode == ModeCFB;
                // The block modes cannot finish a part block without padding, so only multiples of
                // 16 remain for them.
                if (padding == NoPadding && !stream && length % 16 != 0) continue;
                // The stream modes take no padding off: one-and-zeros padding
                // added by the one-shot encryption stays in their plaintext.
                if (padding == OneAndZerosPadding && stream) continue;
                Bytes data(length);
                for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                SCOPED_TRACE(::testing::Message() << "mode " << mode << " padding " << padding << " length " << length);
                const Outcome enc = Encrypt(data, padding, mode);
                ASSERT_EQ(enc.result, 1);
                const Outcome dec = Decrypt(enc.out, padding, mode);
                ASSERT_EQ(dec.result, 1);
                ASSERT_EQ(dec.out, data);

                // The same run in pieces of any size gives the same bytes.
                if (padding == OneAndZerosPadding) continue;  // padded by the one-shot only
                CipherContext ctx = Started(mode, padding);
                Bytes pieces(length + 32);
                std::size_t at = 0, written = 0;
                while (at < length) {
                    // Steps run from 0 to 39 bytes, so empty updates, part blocks and several
                    // blocks at once all occur.
                    const std::size_t step = std::min<std::size_t>(length - at, rng() % 40);
                    std::uint32_t n = 0;
                    ASSERT_EQ(CipherEncryptUpdate(ctx, data.data() + at, static_cast<std::uint32_t>(step),
                                                  pieces.data() + written, n),
                              CipherOk);
                    at += step;
                    written += n;
                }
                std::uint32_t n = 0;
                // Writes what was still held, and the padding if there is any, directly behind the
                // bytes written so far.
                ASSERT_EQ(CipherEncryptFinish(ctx, pieces.data() + written, n), CipherOk);
                pieces.resize(written + n);
                ASSERT_EQ(pieces, enc.out);
            }
        }
    }
}

}  // namespace
}  // namespace zolav::cipher
