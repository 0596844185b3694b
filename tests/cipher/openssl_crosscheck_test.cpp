// Our SEED against OpenSSL's, byte for byte, on random keys, IVs and lengths.

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <random>

#include "cipher/modes.h"
#include "test_util.h"

namespace zolav::cipher {
namespace {

using testing::Bytes;

// Runs the same input through OpenSSL (Theirs) and through the one-shot functions (Ours) so that
// tests can compare the bytes. The providers are loaded once for the whole suite because every
// fetch depends on them.
class OpenSslSeed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // SEED lives in OpenSSL 3's legacy provider.
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        // Once a provider has been loaded by hand, OpenSSL no longer loads the default one by
        // itself, so it is asked for as well.
        default_ = OSSL_PROVIDER_load(nullptr, "default");
        ASSERT_NE(legacy_, nullptr) << "OpenSSL legacy provider not available";
    }
    static void TearDownTestSuite() {
        OSSL_PROVIDER_unload(legacy_);
        OSSL_PROVIDER_unload(default_);
    }

    // SEED-CFB is OpenSSL's name for feedback of the full 128-bit block. Any mode not listed also
    // ends there, so a new mode needs its own case.
    static const char* Name(std::uint32_t mode) {
        switch (mode) {
        case ModeECB: return "SEED-ECB";
        case ModeCBC: return "SEED-CBC";
        case ModeOFB: return "SEED-OFB";
        default: return "SEED-CFB";
        }
    }

    // OpenSSL's run; pkcs7 selects its own padding (ECB/CBC only).
    static Bytes Theirs(bool encrypt, std::uint32_t mode, bool pkcs7, const Bytes& key, const Bytes& iv,
                        const Bytes& in) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, Name(mode), nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int n = 0, tail = 0;
        // The chain stops at the first failure. Padding is set after the init, on a context that
        // already has its cipher, and the final call writes behind the n bytes of the update.
        bool ok = cipher != nullptr && ctx != nullptr &&
                  EVP_CipherInit_ex2(ctx, cipher, key.data(), mode == ModeECB ? nullptr : iv.data(), encrypt ? 1 : 0,
                                     nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, pkcs7 ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
        // Both free functions accept null, so a failed fetch or allocation needs no path of its
        // own.
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        EXPECT_TRUE(ok) << Name(mode);
        out.resize(ok ? static_cast<std::size_t>(n + tail) : 0);
        return out;
    }

    static Bytes Ours(bool encrypt, std::uint32_t mode, std::uint32_t padding, const Bytes& key, const Bytes& iv,
                      const Bytes& in) {
        // The one-shot functions get a writable copy with 16 spare bytes, which leaves the
        // caller's data unchanged for later comparisons.
        Bytes buffer = in;
        buffer.resize(in.size() + 16);
        Bytes out(in.size() + 16);
        std::int32_t n = 0;
        const std::int32_t r =
            encrypt ? SeedEncryptBuffer(buffer.data(), static_cast<std::int32_t>(in.size()), padding, mode, iv.data(),
                                        key.data(), out.data(), n)
                    : SeedDecryptBuffer(buffer.data(), static_cast<std::int32_t>(in.size()), padding, mode, iv.data(),
                                        key.data(), out.data(), n);
        EXPECT_EQ(r, 1);
        out.resize(r == 1 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    // The one-and-zeros rule as it reads, independently of our padding code.
    static Bytes PadOneAndZeros(Bytes data) {
        // Part blocks and empty data are padded at once, so the subtraction of 16 below is reached
        // only with at least one whole block.
        bool pad = data.size() % 16 != 0 || data.empty();
        if (!pad) {
            std::size_t i = data.size();
            const std::size_t stop = data.size() - 16;
            while (i > stop && data[i - 1] == 0) --i;
            // Zeros are skipped backwards within the last block only. With 48 bytes ending in 80
            // 00, i goes from 48 to 47, data[46] is 0x80, and the result is 64 bytes. A last block
            // of zeros stops at i == stop and is not padded.
            pad = i > stop && data[i - 1] == 0x80;
        }
        if (pad) {
            data.push_back(0x80);
            while (data.size() % 16 != 0) data.push_back(0);
        }
        return data;
    }

    // GoogleTest builds a new fixture for each test, so each starts the same random sequence from
    // this fixed seed.
    std::mt19937 rng_{20261222};

    Bytes Random(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return b;
    }

private:
    static inline OSSL_PROVIDER* legacy_ = nullptr;
    static inline OSSL_PROVIDER* default_ = nullptr;
};

TEST_F(OpenSslSeed, AgreesOnEveryModeAndLength) {
    for (std::size_t length = 0; length <= 1100; ++length) {
        const Bytes key = Random(16), iv = Random(16);
        Bytes data = Random(length);
        // Now and then data that ends like padding, so that both branches of
        // the one-and-zeros rule are crossed.
        if (length % 16 == 0 && length > 0 && length % 48 == 0) {
            // Happens at lengths 48, 96, 144 and so on; the other whole-block lengths keep their
            // random ending.
            data[length - 1] = 0;
            data[length - 2] = 0x80;
        }
        SCOPED_TRACE(::testing::Message() << "length " << length);

        for (std::uint32_t mode : {ModeOFB, ModeCFB}) {
            const Bytes theirs = Theirs(true, mode, false, key, iv, data);
            ASSERT_EQ(Ours(true, mode, NoPadding, key, iv, data), theirs) << Name(mode);
            // Our decryption is given OpenSSL's ciphertext, so an error that cancels out between
            // our own two directions would still show.
            ASSERT_EQ(Ours(false, mode, NoPadding, key, iv, theirs), data) << Name(mode);
        }
        for (std::uint32_t mode : {ModeECB, ModeCBC}) {
            // Length-byte padding is PKCS#7 on 16-byte blocks.
            const Bytes theirs = Theirs(true, mode, true, key, iv, data);
            ASSERT_EQ(Ours(true, mode, LengthBytePadding, key, iv, data), theirs) << Name(mode);
            ASSERT_EQ(Ours(false, mode, LengthBytePadding, key, iv, theirs), data) << Name(mode);

            const Bytes padded = PadOneAndZeros(data);
            // The padding is already in the data, so OpenSSL's own is switched off; otherwise it
            // would add another block.
            const Bytes theirsPadded = Theirs(true, mode, false, key, iv, padded);
            ASSERT_EQ(Ours(true, mode, OneAndZerosPadding, key, iv, data), theirsPadded) << Name(mode);
            ASSERT_EQ(Ours(false, mode, OneAndZerosPadding, key, iv, theirsPadded), data) << Name(mode);

            if (length % 16 == 0) {
                ASSERT_EQ(Ours(true, mode, NoPadding, key, iv, data), Theirs(true, mode, false, key, iv, data))
                    << Name(mode);
                // With no padding to check, random bytes serve as ciphertext just as well, as long
                // as they are whole blocks.
                ASSERT_EQ(Ours(false, mode, NoPadding, key, iv, data), Theirs(false, mode, false, key, iv, data))
                    << Name(mode);
            }
        }
    }
}

}  // namespace
}  // namespace zolav::cipher
