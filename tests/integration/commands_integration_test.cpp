// APDUs, the protected channel and biometric messages through ZOLAV_com's
// exports against the software token, whose SEED is OpenSSL's, not ours.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "signing.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace fs = std::filesystem;
namespace vt = zolav::vtoken;

// The fifth byte, 0x08, counts the eight PIN digits behind it, 13 bytes in all. The tests below
// expect this APDU to travel protected, so sending it depends on a usable channel key.
const Bytes kVerify = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'};
const Bytes kLogOut = {0x90, 0xDE, 0x00, 0x00, 0x00};
// The last byte asks for 0x12 = 18 bytes, a length the chaining test counts on.
const Bytes kOwnerTable = {0x00, 0xCA, 0x01, 0x92, 0x12};


// Each test gets its own directory tree, with a bus, a key file and an empty folder that stands
// for a bus without a token. The library under test is steered through environment variables,
// which outlive a test, so SetUp and TearDown both put them in a known state.
class CommandsOnToken : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "empty");
        zolav::testing::WriteKeyFile(dir_.path() / "channel.key", "QWERTYUIOPASDFGH\n");  // the key the test tokens hold
        SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "channel.key");
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
    }
    // The device is disconnected while its bus is still the current one. Only then does the bus
    // variable move to the empty folder, so that the last listing finds nothing from this test.
    void TearDown() override {
        USB_DisconnectDevice(0);
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "empty");
        std::int32_t count = 0;
        std::uint8_t names[512];
        USB_ListDevices(&count, names);  // back to idle on USB
    }
    void Open(std::optional<vt::Profile> profile = std::nullopt) {
        device_ = std::make_unique<TokenOnBus>(dir_.path(), "t", "bus", profile);
        Connect();
    }
    // Listing comes first because the connection is made by index, here the first token. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void Connect() {
        std::int32_t count = 0;
        std::uint8_t names[512];
        ASSERT_EQ(USB_ListDevices(&count, names), 0);
        ASSERT_EQ(USB_ConnectDevice(0), 0);
    }
    vt::Token& token() { return *device_->token; }

    // The APDU is taken by value, so the call gets a writable buffer and the shared constants stay
    // as they are. Answer and length are cleared first, so that an earlier answer can't pass for
    // this one.
    std::int32_t Transmit(Bytes apdu) {
        answer_.assign(ZOLAV_TRANSMIT_ANSWER_SIZE, 0);
        length_ = 0;
        return USB_SCardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()), answer_.data(), &length_);
    }
    // The two status bytes are part of the result: a bare success is 90 00 with length_ 2.
    Bytes Answer() const { return Bytes(answer_.begin(), answer_.begin() + length_); }

    // The message commands the token received since the log was last read.
    std::vector<int> Messages() {
        std::vector<int> commands;
        for (const auto& e : token().log())
            if (e.kind == "message" && e.seq > seen_) commands.push_back(e.command);
        // The mark moves past entries of every kind, not just messages, so the next call reports
        // only what came later. Tests call Messages() once and drop the result to forget the
        // traffic of connecting.
        for (const auto& e : token().log()) seen_ = std::max(seen_, e.seq);
        return commands;
    }

    // Slot 1 reads slot01.cert.pem from the token's state directory. The key holds its own
    // reference, so it outlives the certificate freed here, and the caller must free it. A missing
    // or unreadable certificate gives null.
    EVP_PKEY* SlotKey(int slot) {
        char name[32];
        std::snprintf(name, sizeof name, "slot%02d.cert.pem", slot);
        std::FILE* f = std::fopen((token().state_dir() / name).c_str(), "r");
        if (f == nullptr) return nullptr;
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
        X509_free(cert);
        return key;
    }

    vt::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
    Bytes answer_;
    std::int32_t length_ = 0;
    std::uint64_t seen_ = 0;
};

TEST_F(CommandsOnToken, ProtectedApdusGoAsAChallengeThenMessage182) {
    Open();
    Messages();
    // The cases sit close together to pin down where protection starts. Reading record 1 with
    // length 0x15 goes protected, while length 0x14 or record 2 goes plain as 165. The verify
    // command without its PIN is plain too.
    struct Case {
        Bytes apdu;
        std::vector<int> messages;
    } cases[] = {
        {kVerify, {174, 182}},
        {{0x00, 0x20, 0x00, 0x01}, {165}},
        {{0x00, 0xB2, 0x01, 0x0C, 0x15}, {174, 182}},
        {{0x00, 0xB2, 0x01, 0x0C, 0x14}, {165}},
        {{0x00, 0xB2, 0x02, 0x0C, 0x15}, {165}},
        {{0x00, 0xDC, 0x01, 0x05, 0x15}, {165}},
        {kOwnerTable, {165}},
    };
    for (const auto& c : cases) {
        // The return value is left unchecked, since only the route of each APDU matters here, not
        // whether the token accepts it.
        Transmit(c.apdu);
        EXPECT_EQ(Messages(), c.messages) << testing::PrintToString(c.apdu);
    }
    // The token saw the protected APDU in the clear, after its own decryption.
    bool verified = false;
    for (const auto& e : token().log())
        if (e.kind == "apdu" && e.channel == "protected" && e.data == kVerify) verified = true;
    EXPECT_TRUE(verified);
}

TEST_F(CommandsOnToken, ASignatureAfterVerifyChecksOutAgainstTheCertificate) {
    Open();
    ASSERT_EQ(Transmit(kVerify), 0);
    EXPECT_EQ(Answer(), (Bytes{0x90, 0x00}));

    // A PKCS#1 v1.5 SHA-256 block for slot 1's 2048-bit key.
    const std::string message = "the mission";
    const Bytes block = zolav::testing::Sha256SignatureBlock(message);

    // A one-byte length can't say 256, so the block's first byte rides in the fourth header byte
    // and the other 255 (0xFF) follow as data: 5 + 255 = 260 bytes.
    Bytes apdu = {0x90, 0x2A, 0x10, block[0], 0xFF};
    apdu.insert(apdu.end(), block.begin() + 1, block.end());
    ASSERT_EQ(apdu.size(), 260u);
    ASSERT_EQ(Transmit(apdu), 0);
    // 256 bytes of signature and two status bytes.
    ASSERT_EQ(length_, 258);
    const Bytes signature(answer_.begin(), answer_.begin() + 256);

    EVP_PKEY* key = SlotKey(1);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(zolav::testing::VerifiesSha256(key, message, signature));

    // And a block encrypted to the same key decrypts on the token.
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc), 1);
    EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING);
    Bytes sealed(256);
    // OpenSSL reads this as the room in the buffer and writes back the length used, so it must be
    // set before the call.
    std::size_t sealedLength = sealed.size();
    ASSERT_EQ(EVP_PKEY_encrypt(enc, sealed.data(), &sealedLength,
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_PKEY_CTX_free(enc);
    // The ciphertext is split just like the block to sign, with its first byte in the header.
    Bytes decrypt = {0x90, 0x2E, 0x10, sealed[0], 0xFF};
    decrypt.insert(decrypt.end(), sealed.begin() + 1, sealed.end());
    ASSERT_EQ(Transmit(decrypt), 0);
    ASSERT_EQ(length_, 258);
    // The token answers with a full 256-byte block and the message stands at its end: "the
    // mission" has 11 characters, so it fills bytes 245 to 255.
    EXPECT_EQ(std::string(answer_.begin() + 256 - static_cast<long>(message.size()), answer_.begin() + 256), message);
    EVP_PKEY_free(key);
}

TEST_F(CommandsOnToken, ASignatureWithoutLoginIsRefusedWithTheTokensText) {
    Open();
    Transmit(kLogOut);
    Bytes apdu = {0x90, 0x2A, 0x01, 0x00, 0x80};
    // Five header bytes and 0x80 = 128 of data make 133. The content is arbitrary, because the
    // refusal must come from the missing login.
    apdu.resize(133, 0x11);
    EXPECT_EQ(Transmit(apdu), 142);  // "NO AUTH"
}

TEST_F(CommandsOnToken, ChainedAnswersAreFetchedWithC0ThenF0) {
    // A token whose answers above 16 bytes come in parts.
    vt::Profile profile = vt::default_profile();
    // The limit must lie below the 18 bytes of the owner table, or the answer would come whole and
    // no further command would be sent.
    profile.chaining_limit = 16;
    Open(profile);

    ASSERT_EQ(Transmit(kOwnerTable), 0);
    EXPECT_EQ(length_, 18 + 2);
    EXPECT_EQ(answer_[18], 0x90);
    std::vector<Bytes> apdus;
    for (const auto& e : token().log())
        if (e.kind == "apdu") apdus.push_back(e.data);
    // One call from the test becomes three APDUs: the command itself, C0 asking for 0x12 = 18
    // bytes, then F0 for the 2 that exceed the limit of 16. The caller sees one joined answer of
    // 18 bytes and a status.
    ASSERT_EQ(apdus.size(), 3u);
    EXPECT_EQ(apdus[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x12}));
    EXPECT_EQ(apdus[2], (Bytes{0x00, 0xF0, 0x00, 0x00, 0x02}));
}

TEST_F(CommandsOnToken, AWrongOrMissingChannelKeyNeverGivesASuccess) {
    Open();
    zolav::testing::WriteKeyFile(dir_.path() / "other.key", "ASDFGHJKLQWERTYU");
    // The variable changes after Open, so this relies on the key being looked up when a protected
    // APDU is sent, not when the token is connected.
    SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "other.key");
    const std::int32_t wrong = Transmit(kVerify);
    EXPECT_NE(wrong, 0);
    EXPECT_NE(wrong, 104);

    // No key: nothing at all is sent.
    Messages();
    // The rejected contents are empty, 5 characters, 17 characters, and 16 with two line ends.
    // SetUp's file shows that 16 characters with a single line end are accepted.
    for (const char* content : {"", "SHORT", "QWERTYUIOPASDFGHJ", "QWERTYUIOPASDFGH\n\n"}) {
        zolav::testing::WriteKeyFile(dir_.path() / "bad.key", content);
        SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "bad.key");
        EXPECT_EQ(Transmit(kVerify), 161) << content;
    }
    SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "absent.key");
    EXPECT_EQ(Transmit(kVerify), 161);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CommandsOnToken, OverBluetoothOnlyProtectedApdusStopAtTheChallenge) {
    // Listing finds the token only through the module.
    device_ = std::make_unique<TokenOnBus>(dir_.path(), "t", "bluetooth");
    SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "empty");
    SetBus("ZOLAV_BLUETOOTH_BUS", dir_.path() / "bluetooth");
    Connect();
    Messages();

    EXPECT_EQ(Transmit(kVerify), 103);
    // The log shows no message at all, so the refusal comes before even the challenge 174 is sent.
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(Transmit(kOwnerTable), 0);
    EXPECT_EQ(Messages(), std::vector<int>{165});
}

TEST_F(CommandsOnToken, ClosingLogsOutFirst) {
    Open();
    Messages();
    std::uint8_t answer[1024];
    std::int32_t length = 0;
    EXPECT_EQ(USB_BIOHSMMSG(0, 179, nullptr, 0, answer, &length), 0);
    // One call for 179 puts two messages on the wire: a plain APDU under 165 goes ahead of the
    // closing itself.
    EXPECT_EQ(Messages(), (std::vector<int>{165, 179}));
}

TEST_F(CommandsOnToken, TheFingerprintExchangeAnswersInTheEventForm) {
    Open();
    vt::ScanScript scan;
    scan.events = {vt::ScanScript::Event{19, 10}};
    scan.finger = 3;
    // The scan is queued before the exchange starts, so that the token has its events ready when
    // polled.
    token().queue_scan(scan);
    std::uint8_t answer[1024] = {};
    // A second argument of 0 starts the exchange and 1 polls it. Events come as FF 00, a count and
    // that many bytes; the outcome has the finger first and 169 in the third byte.
    ASSERT_EQ(EventMSG(answer, 0), 0);
    EXPECT_EQ(answer[0], 0xFF);
    EXPECT_EQ(answer[2], 2);
    EXPECT_EQ(answer[3], 17);  // the start event, with its further byte
    ASSERT_EQ(EventMSG(answer, 1), 0);
    EXPECT_EQ((Bytes{answer[0], answer[1], answer[2], answer[3]}), (Bytes{0xFF, 0x00, 0x01, 19}));
    ASSERT_EQ(EventMSG(answer, 1), 0);
    EXPECT_EQ(answer[0], 3);  // the finger
    EXPECT_EQ(answer[2], 169);
}

// These exports need no token, so the test uses no fixture. Values are preset to 7 or 0xEE to tell
// an output that was written from one left alone.
TEST(FixedAnswers, SendNothingAndAnswerTheSame) {
    std::uint8_t byte = 0xEE;
    std::int32_t value = 7;
    // Above 5 the call fails and leaves the byte untouched. At 5 or below it succeeds, accepts a
    // null pointer, and clears the byte if there is one.
    EXPECT_EQ(USB_ResetFPAuth(6, &byte), 101);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(USB_ResetFPAuth(5, nullptr), 0);
    EXPECT_EQ(USB_ResetFPAuth(-3, &byte), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(USB_SetUserIndex(-1), 106);
    EXPECT_EQ(USB_SetUserIndex(7), 0);
    // The 7 accepted just above is not kept: reading still fails and gives -1.
    EXPECT_EQ(USB_GetUserIndex(&value), 106);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(USB_SetTokenVer(3), 0);
    value = 7;
    EXPECT_EQ(USB_GetTokenVer(&value), 0);
    EXPECT_EQ(value, 0);
    value = 7;
    EXPECT_EQ(USB_GetFPAuthStatus(&value), 0);
    EXPECT_EQ(value, 0);
    // Both names must resolve to one and the same function, which is why addresses are compared
    // and not just answers.
    EXPECT_EQ(reinterpret_cast<void*>(&USB_GetFPAuthStatus), reinterpret_cast<void*>(&USB_GetTokenVer));
}

}  // namespace
