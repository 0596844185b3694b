// The host crypto's answers, and its failures said as failures.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_crypto.h"
#include "rsa_padding.h"
#include "zolav_support/hex.h"

namespace crypto = zolav::crypto;
using crypto::Bytes;

namespace {

std::string Hex(const Bytes& bytes) {
    return zolav::support::Hex(bytes.data(), bytes.size(), zolav::support::HexLetters::Lower);
}

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// FIPS 180's "abc" vectors; a digest the platform does not know, or a
// hash that failed, is nothing rather than empty bytes taken for a hash.
TEST(HostCrypto, DigestsMatchTheirVectorsAndAnUnknownOneIsNothing) {
    struct Case {
        const char* name;
        const char* digest;
    };
    const Case cases[] = {
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        const std::optional<Bytes> whole = crypto::Digest(c.name, Of("abc"));
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ(Hex(*whole), c.digest) << c.name;
        EXPECT_EQ(whole->size(), crypto::DigestLength(c.name)) << c.name;
        crypto::Hasher pieces(c.name);
        for (const char* part : {"a", "", "bc"}) pieces.Update(reinterpret_cast<const std::uint8_t*>(part), std::strlen(part));
        EXPECT_EQ(pieces.Finish(), whole) << c.name;
    }
    EXPECT_FALSE(crypto::Digest("md5", Of("abc")));
    crypto::Hasher unknown("sha3");
    unknown.Update(nullptr, 0);
    EXPECT_FALSE(unknown.Finish());
    EXPECT_THROW(crypto::HashOf("md5", Of("abc")), crypto::Failure);
}

// The tool's signature block and the module's padding of a DigestInfo are
// one block: 00 01 FF.. 00, the DigestInfo of SHA-256, the hash.
TEST(HostCrypto, SignatureBlockIsTheDigestInfoPadded) {
    const Bytes hash(32, 0xAB);
    const std::optional<Bytes> block = crypto::SignatureBlock("sha256", hash, 128);
    ASSERT_TRUE(block);
    EXPECT_EQ(Hex(*block), "0001" + Repeat("ff", 128 - 3 - 19 - 32) + "00" + "3031300d060960864801650304020105000420" +
                               Repeat("ab", 32));
    EXPECT_EQ(block, crypto::SignaturePadding(crypto::DigestInfo("sha256", hash), 128));
    EXPECT_FALSE(crypto::SignatureBlock("sha512", Bytes(64, 1), 64));  // no room for the padding
    EXPECT_FALSE(crypto::SignatureBlock("md5", Bytes(16, 1), 128));
}

// Each encoding comes back through its own decoding, and a block changed
// on the way, or checked against other parameters, does not.
TEST(HostCrypto, PaddingsComeBackAndRefuseAChangedBlock) {
    const Bytes message = Of("for the holder's eyes only"), label = Of("label");

    const std::optional<Bytes> oaep = crypto::OaepEncode("sha256", "sha256", label, message, 256);
    ASSERT_TRUE(oaep);
    ASSERT_EQ(oaep->size(), 256u);
    EXPECT_EQ(crypto::OaepDecode("sha256", "sha256", label, *oaep), message);
    EXPECT_FALSE(crypto::OaepDecode("sha256", "sha256", Of("other"), *oaep));
    Bytes changed = *oaep;
    changed[100] ^= 1;
    EXPECT_FALSE(crypto::OaepDecode("sha256", "sha256", label, changed));
    EXPECT_FALSE(crypto::OaepEncode("sha256", "sha256", label, Bytes(256 - 2 * 32 - 1, 0), 256));  // too long

    const Bytes mHash(32, 0x5A);
    const std::optional<Bytes> pss = crypto::PssEncode("sha256", "sha256", mHash, 32, 2048);
    ASSERT_TRUE(pss);
    EXPECT_TRUE(crypto::PssVerify("sha256", "sha256", mHash, 32, 2048, *pss));
    EXPECT_FALSE(crypto::PssVerify("sha256", "sha256", Bytes(32, 0x5B), 32, 2048, *pss));
    EXPECT_FALSE(crypto::PssVerify("sha256", "sha256", mHash, 20, 2048, *pss));
    EXPECT_FALSE(crypto::PssEncode("sha256", "sha256", mHash, 256, 2048));  // a salt with no room

    const std::optional<Bytes> type2 = crypto::EncryptionPadding(message, 128);
    ASSERT_TRUE(type2);
    EXPECT_EQ(crypto::StripEncryptionPadding(*type2), message);
    const Bytes secret(32, 7), ciphertext(128, 9);
    EXPECT_EQ(crypto::DecryptionPaddingRemoved(*type2, ciphertext, secret), message);
    EXPECT_FALSE(crypto::EncryptionPadding(Bytes(128 - 10, 1), 128));
}

// A malformed type 2 block gives a stand-in message: the same for the same
// ciphertext, another for another secret, and never longer than a message can be.
TEST(HostCrypto, AMalformedDecryptionGivesItsStandIn) {
    Bytes block(128, 0x11);
    block[0] = 0x00;
    block[1] = 0x01;  // a signature's type, not an encryption's
    const Bytes ciphertext(128, 3);
    const Bytes first = crypto::DecryptionPaddingRemoved(block, ciphertext, Bytes(32, 1));
    EXPECT_EQ(crypto::DecryptionPaddingRemoved(block, ciphertext, Bytes(32, 1)), first);
    EXPECT_LE(first.size(), 128u - 11);
    EXPECT_NE(crypto::DecryptionPaddingRemoved(block, ciphertext, Bytes(32, 2)), first);
    EXPECT_FALSE(crypto::StripEncryptionPadding(block));
}

TEST(HostCrypto, RandomBytesAreDrawn) {
    const std::optional<Bytes> a = crypto::RandomBytes(32), b = crypto::RandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(crypto::RandomBytes(0), Bytes());
}

}  // namespace
