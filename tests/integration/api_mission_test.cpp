// The mission through ZOLAV_api and ZOLAV_com against the software token:
// open, PIN login, a signature that verifies against the certificate the
// token hands out, a decryption, close.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "signing.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zolav::testing::TokenOnBus;
namespace fs = std::filesystem;

std::uint8_t kPin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};

class Mission : public ::testing::Test {
protected:
    void SetUp() override {
        zolav::testing::UseTokenBus(dir_.path());
        device_ = std::make_unique<TokenOnBus>(dir_.path());
        std::int32_t session = -1;
        ASSERT_EQ(bioOpenin(&session), 0);
        EXPECT_GE(session, 0);
        EXPECT_LT(session, 10000);
    }
    void TearDown() override { bioCloseOut(); }

    // The holder's certificate as the token hands it out, parsed.
    X509* Certificate(std::int32_t holder, std::int32_t index, Bytes* der = nullptr) {
        std::vector<std::uint8_t> out(2048);
        std::int32_t length = 0;
        EXPECT_EQ(bioGetCertificate(0, holder, index, out.data(), &length), 0);
        out.resize(static_cast<std::size_t>(length));
        if (der != nullptr) *der = out;
        const unsigned char* p = out.data();
        return d2i_X509(nullptr, &p, length);
    }

    zolav::vtoken::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
};

TEST_F(Mission, SignDecryptAndCloseAsAnApplicationWould) {
    std::uint8_t serial[8];
    std::int32_t length = 0;
    ASSERT_EQ(bioGetCSN(0, serial, &length), 0);
    EXPECT_EQ(length, 8);

    // A wrong PIN says how many tries remain; the right one logs in.
    std::uint8_t wrong[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(bioLoginSC(0, wrong), 0x63C2);
    ASSERT_EQ(bioLoginSC(0, kPin), 0);

    // The company's 2048-bit certificate, byte for byte as stored.
    Bytes der;
    X509* cert = Certificate(1, 1, &der);
    ASSERT_NE(cert, nullptr);
    std::ifstream stored(device_->token->state_dir() / "slot01.cert.der", std::ios::binary);
    EXPECT_EQ(der, Bytes(std::istreambuf_iterator<char>(stored), {}));
    EVP_PKEY* key = X509_get_pubkey(cert);
    ASSERT_EQ(EVP_PKEY_get_bits(key), 2048);

    // A SHA-256 PKCS#1 v1.5 block, signed by the token.
    const std::string message = "a contract, signed";
    Bytes block = zolav::testing::Sha256SignatureBlock(message);
    Bytes signature(256);
    ASSERT_EQ(bioGetSign(0, 1, 1, signature.data(), block.data(), 256), 0);
    EXPECT_TRUE(zolav::testing::VerifiesSha256(key, message, signature));
    EVP_PKEY_free(key);
    X509_free(cert);

    // A block encrypted to the person's key, decrypted by the token.
    ASSERT_EQ(bioSetUserID(0), 0);
    X509* personal = Certificate(2, 1);
    ASSERT_NE(personal, nullptr);
    EVP_PKEY* personKey = X509_get_pubkey(personal);
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(personKey, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc), 1);
    EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING);
    const std::string secret = "for the person only";
    Bytes sealed(static_cast<std::size_t>(EVP_PKEY_get_size(personKey)));
    std::size_t sealedLength = sealed.size();
    ASSERT_EQ(EVP_PKEY_encrypt(enc, sealed.data(), &sealedLength, reinterpret_cast<const unsigned char*>(secret.data()),
                               secret.size()),
              1);
    EVP_PKEY_CTX_free(enc);
    Bytes plain(256);
    ASSERT_EQ(bioRSAPriDec(0, 2, 1, plain.data(), sealed.data(), static_cast<std::int32_t>(sealedLength)), 0);
    plain.resize(sealedLength);
    EXPECT_EQ(std::string(plain.end() - static_cast<long>(secret.size()), plain.end()), secret);
    EVP_PKEY_free(personKey);
    X509_free(personal);

    // Logged out, the token refuses to sign.
    ASSERT_EQ(bioLogoutSC(), 0);
    EXPECT_EQ(bioGetSign(0, 1, 1, signature.data(), block.data(), 256), 105);

    ASSERT_EQ(bioCloseOut(), 0);
    std::vector<int> last;
    for (const auto& e : device_->token->log())
        if (e.kind == "message") last.push_back(e.command);
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last.back(), 179);
}

TEST_F(Mission, TheTokensOwnDataAsTheApiReadsIt) {
    std::uint8_t info[6];
    ASSERT_EQ(bioGetTokenInfo(0, 1, info), 0);
    EXPECT_EQ(info[0], 2);  // the company's slots 1 and 2
    ASSERT_EQ(bioSetUserID(0), 0);
    ASSERT_EQ(bioGetTokenInfo(0, 2, info), 0);
    EXPECT_EQ(info[0], 2);  // user 0's slots 3 and 4

    std::uint8_t random[20];
    EXPECT_EQ(bioGetRandom(0, 1, 1, random), 0);
    std::uint8_t finger[2];
    std::int32_t length = 0;
    EXPECT_EQ(bioGetFinger(finger, &length), 0);
    EXPECT_EQ(bioGetFWVersion(), 0);
    EXPECT_EQ(bioGetFPState(), 0);
    Bytes challenge(16, 0x42), answer(256);
    EXPECT_EQ(bioGenDevAuth(0, 1, challenge.data(), 16, answer.data(), &length), 0);
    EXPECT_EQ(length, 16);
}

}  // namespace

namespace {

TEST_F(Mission, AFingerprintLoginNamesTheUserAndThePinCanBeChanged) {
    // Headless, the dialog is the terminal view; the software token matches
    // a finger of user 0 after one feedback event.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    EXPECT_EQ(bioGetBioAuthStatus(), -1);
    ASSERT_EQ(bioLoginBioAuth(0), 0);
    std::int32_t user = -1;
    bioGetUserID(&user);
    EXPECT_EQ(user, 0);
    EXPECT_EQ(bioGetBioAuthStatus(), 0);
    std::uint8_t info[6];
    ASSERT_EQ(bioGetTokenInfo(0, 2, info), 0);
    EXPECT_EQ(info[0], 2);

    std::uint8_t fresh[8] = {'7', '7', '7', '7', '7', '7', '7', '7'};
    ASSERT_EQ(bioChangePIN(kPin, fresh), 0);
    EXPECT_EQ(bioLoginSC(0, kPin), 0x63C2);
    EXPECT_EQ(bioLoginSC(0, fresh), 0);
    // And back, through a fingerprint and the new PIN.
    ASSERT_EQ(bioSetPIN(0, fresh, kPin), 0);
    EXPECT_EQ(bioLoginSC(0, kPin), 0);
}

}  // namespace

namespace {

// The serial of the token that bioOpenin opens now, or the result that failed.
std::string OpenedSerial() {
    std::int32_t session = 0;
    if (const std::int32_t r = bioOpenin(&session); r != 0) return "result " + std::to_string(r);
    std::uint8_t serial[8] = {};
    std::int32_t length = 0;
    const std::int32_t r = bioGetCSN(session, serial, &length);
    bioCloseOut();
    return r != 0 ? "result " + std::to_string(r) : std::string(reinterpret_cast<char*>(serial), 8);
}

// Two tokens on one bus: bioOpenin opens the one USB_SelectDevice names, and
// the first that opens until a choice is made and again after -1.
TEST(TokenChoice, BioOpeninOpensTheChosenToken) {
    zolav::vtoken::test::TempDir dir;
    zolav::testing::UseTokenBus(dir.path());
    zolav::vtoken::Profile second = zolav::vtoken::default_profile();
    second.serial = {'Z', 'V', '2', '6', '0', '0', '0', '2'};
    TokenOnBus a(dir.path(), "a"), b(dir.path(), "b", "bus", second);

    EXPECT_EQ(OpenedSerial(), "ZV260001");
    struct Case {
        std::int32_t device, result;
        std::string serial;
    };
    const Case cases[] = {
        {1, 0, "ZV260002"}, {0, 0, "ZV260001"}, {1, 0, "ZV260002"},
        {2, 0, "result 102"},               // no third token
        {-2, 101, "result 102"},            // refused: the choice of 2 stands
        {256, 101, "result 102"},
        {-1, 0, "ZV260001"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(USB_SelectDevice(c.device), c.result) << c.device;
        EXPECT_EQ(OpenedSerial(), c.serial) << c.device;
    }
    // The token of index 1 comes first once the first is gone.
    a.token.reset();
    EXPECT_EQ(USB_SelectDevice(1), 0);
    EXPECT_EQ(OpenedSerial(), "result 102");
    EXPECT_EQ(USB_SelectDevice(0), 0);
    EXPECT_EQ(OpenedSerial(), "ZV260002");
    USB_SelectDevice(-1);
}

}  // namespace
