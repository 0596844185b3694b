// The APDU transport and the biometric messages against an in-memory token
// that answers exactly as scripted.

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "commands/apdu.h"
#include "cipher/modes.h"
#include "commands/biometric.h"
#include "commands/channel.h"
#include "commands/message.h"
#include "fake_bus.h"
#include "link/exchange_lock.h"
#include "link/link_context.h"
#include "link/usb_transport.h"
#include "link/pipe_channel.h"
#include "private_exchange_lock.h"
#include "protocol/com_result.h"

namespace zolav::commands {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes are taken up to the terminating zero, which is left out, so Text("NO AUTH") is seven
// bytes, as the token would send them.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives a test one connected in-memory token. A test queues answers with token_->Answer(code,
// data), makes a call, then checks the result, the bytes handed back through Answer() and the
// bytes sent through Messages(). Answers are scripted in the order in which the call will read
// them.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = bus_.Add();
        ASSERT_TRUE(link::UsbConnect());
        // Whatever connecting wrote is dropped here, so that Messages() starts with the first
        // message the test itself causes.
        token_->writes.clear();
        link::CurrentExchangeLock().ReleaseAny();
    }
    void TearDown() override {
        link::CurrentExchangeLock().ReleaseAny();  // the token's, while it is current
        link::UsbDisconnect();
    }
    // The messages the token received: command byte and data, from the writes.
    std::vector<Bytes> Messages() {
        // A message is a command byte, a two-byte length with the high byte first, and the data.
        // The bytes A5 00 05 00 C0 00 00 10 give n = 5, so one entry of 8 bytes is stored and the
        // next header is looked for at 8. The entries keep their headers, which is why the
        // expected values in the tests begin with command and length.
        std::vector<Bytes> out;
        Bytes all = token_->Written();
        for (std::size_t at = 0; at + 3 <= all.size();) {
            const std::size_t n = static_cast<std::size_t>(all[at + 1] << 8 | all[at + 2]);
            out.push_back(Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + 3 + n)));
            at += 3 + n;
        }
        return out;
    }
    // Resets both outputs before the call: the buffer to EE and the length to -1. A length still
    // at -1 afterwards means that the call handed nothing back, and no test sees the answer of an
    // earlier call.
    std::int32_t Transmit(const Bytes& apdu) {
        answer_.assign(TransmitAnswerSize, 0xEE);
        length_ = -1;
        return ScardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()), answer_.data(), &length_);
    }
    // A refused call and an empty answer both come out as an empty vector here; a test that must
    // tell them apart looks at length_ for -1.
    Bytes Answer() const { return length_ < 0 ? Bytes{} : Bytes(answer_.begin(), answer_.begin() + length_); }

    // The order of these three members matters: process_ is built on bus_ and standing_ on
    // process_, and destruction runs the other way, so neither outlives what it refers to.
    link::testing::FakeBus bus_;
    link::LinkProcess process_{bus_};  // a process state of the test's own on this bus
    link::LinkProcess::StandIn standing_{process_};
    std::shared_ptr<link::testing::FakeToken> token_;
    Bytes answer_;
    std::int32_t length_ = -1;
};

// The rows that are not protected are mostly near misses of those that are, so that every compared
// byte counts: 00 B2 01 0C with 15 is protected and with 14 is not, and DC needs class 04, not 00.
// The VERIFY header cut to four bytes, without its length byte, does not match either.
TEST(ProtectedApdus, AreTheRowsOfTheTableOnly) {
    struct Case {
        Bytes apdu;
        bool protectedApdu;
    } cases[] = {
        {{0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'}, true},
        {{0x00, 0x20, 0x00, 0x01}, false},  // 4 bytes
        {{0x00, 0x20, 0x00, 0x02, 0x08}, false},
        {{0x00, 0xB2, 0x01, 0x0C, 0x15}, true},
        {{0x00, 0xB2, 0x01, 0x0C, 0x14}, false},
        {{0x00, 0xB2, 0x02, 0x0C, 0x15}, false},
        {{0x04, 0xDC, 0x01, 0x05, 0x15}, true},
        {{0x00, 0xDC, 0x01, 0x05, 0x15}, false},
        {{0x90, 0x2A, 0x00, 0x00, 0x80}, true},
        {{0x90, 0x2E, 0x13, 0x44, 0xFF}, true},
        {{0x90, 0x24, 0x01, 0x01, 0x08}, false},
        {{0x00, 0xA4, 0x04, 0x00, 0x07}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsProtectedApdu(c.apdu.data(), static_cast<std::int32_t>(c.apdu.size())), c.protectedApdu)
            << testing::PrintToString(c.apdu);
}

// A text matches when the answer begins with the whole of it, in the same case. "NO CONNECTION
// LOST" therefore gives 141 through "NO CONNECT", while "NO AU" and "no auth" fall to 103, as does
// an empty answer. FPAE_ER_CERTIFY and FPAE_ER_BREAK share 133, so the code alone does not tell a
// failed match from a break.
TEST(TokenErrorTexts, MapInOrderAndOnlyWhenWhole) {
    struct Case {
        const char* answer;
        std::int32_t code;
    } cases[] = {
        {"FPAE_ER_EMPTY", 131},   {"FPAE_ER_TIMEOUT", 132}, {"FPAE_ER_CERTIFY", 133}, {"FPAE_ER_NO_ID", 134},
        {"FPAE_ER_NG", 135},      {"FPAE_ER_SYSTEM", 136},  {"FPAE_ER_BREAK", 133},   {"NO CONNECT", 141},
        {"NO AUTH", 142},         {"NO CONNECTION LOST", 141}, {"NO AU", 103},        {"FPAE_ER_N", 103},
        {"no auth", 103},         {"", 103},
    };
    for (const auto& c : cases) {
        // The buffer is zero-filled and larger than the text, but the length passed is the text's
        // own, so a match has to come from those bytes.
        Bytes buffer(1024, 0);
        std::memcpy(buffer.data(), c.answer, std::strlen(c.answer));
        EXPECT_EQ(MapTokenErrorText(buffer.data(), static_cast<std::int32_t>(std::strlen(c.answer))), c.code) << c.answer;
    }
}

// SW1 alone separates success from refusal: 90 01 is still ComOk. A refusal such as 6A 82 is
// handed back with its status word so that the caller can read the reason, whereas an answer too
// short to hold a status word leaves the caller's length untouched.
TEST_F(CommandsTest, StatusWordsDecideTheResult) {
    struct Case {
        Bytes answer;
        std::int32_t result;
        bool handedBack;
    } cases[] = {
        {{0x90, 0x00}, ComOk, true},
        {{0x01, 0x02, 0x90, 0x01}, ComOk, true},  // SW2 is not looked at
        {{0x6A, 0x82}, ComTokenRefused, true},
        {{0x90}, ComFailed, false},               // no whole status word
        {{}, ComFailed, false},
    };
    for (const auto& c : cases) {
        token_->Answer(165, c.answer);
        EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x11, 0x08}), c.result) << testing::PrintToString(c.answer);
        if (c.handedBack)
            EXPECT_EQ(Answer(), c.answer);
        else
            EXPECT_EQ(length_, -1);
    }
}

// An answer under code 210 is text, not data with a status word. The second text shows that what
// follows a known text does not disturb the match, the third that a text broken off early ("NO
// CONN") is a plain failure.
TEST_F(CommandsTest, ErrorTextsBecomeTheirCodesWithTheTextHandedBack) {
    token_->Answer(210, Text("NO AUTH"));
    EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x11, 0x08}), 142);
    EXPECT_EQ(Answer(), Text("NO AUTH"));
    token_->Answer(210, Text("FPAE_ER_BREAK and more"));
    EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x11, 0x08}), 133);
    token_->Answer(210, Text("NO CONN"));
    EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x11, 0x08}), ComFailed);
}

// The channel master key in a file of this test's own, only its owner's.
class ChannelKeyFile {
public:
    explicit ChannelKeyFile(const char* key) {
        namespace fs = std::filesystem;
        // The time stamp in the name keeps the directories of separate runs apart, so that one
        // run's destructor does not remove another's key.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("zolav-key-" + std::to_string(stamp));
        fs::create_directories(dir_);
        const fs::path file = dir_ / "channel.key";
        // The stream is a temporary and closes at the end of this statement, so the key is on disk
        // before the permissions are narrowed and before the variable names the file.
        std::ofstream(file, std::ios::binary) << key;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        const std::string path = file.string();
#ifdef _WIN32
        _putenv_s("ZOLAV_CHANNEL_KEY_FILE", path.c_str());
#else
        setenv("ZOLAV_CHANNEL_KEY_FILE", path.c_str(), 1);
#endif
    }
    ~ChannelKeyFile() {
#ifdef _WIN32
        _putenv_s("ZOLAV_CHANNEL_KEY_FILE", "");
#else
        unsetenv("ZOLAV_CHANNEL_KEY_FILE");
#endif
        // With an error code given, remove_all reports a failure instead of throwing; an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::filesystem::path dir_;
};

TEST_F(CommandsTest, AProtectedApduGoesSealedAfterTheChallengeAndItsAnswerIsOpened) {
    // Master key "QWERTYUIOPASDFGH", challenge 00 11 .. FF: the session key is
    // C3 AB F6 E5 34 FA 80 0E 9B 4C 23 EE 22 22 0B D1, and under it (SEED-CBC,
    // zero IV, one-and-zeros padding) VERIFY 00 20 00 01 08 "11111111" and
    // the answer 90 00 are the blocks below.
    ChannelKeyFile key("QWERTYUIOPASDFGH");
    const Bytes challenge = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // VERIFY is 13 bytes, so padding fills it to one block of 16, the length that the header 182,
    // 0, 16 announces further down.
    const Bytes sealedVerify = {0x29, 0xAF, 0xA6, 0x3B, 0xFF, 0xDB, 0x34, 0xAE,
                                0x5B, 0x43, 0x35, 0x6F, 0x2F, 0xAE, 0x2F, 0x15};
    const Bytes sealedAnswer = {0x4D, 0x0C, 0xA0, 0x93, 0x38, 0x66, 0x25, 0x05,
                                0xD4, 0x21, 0x76, 0xDB, 0x20, 0xF6, 0xFC, 0x9C};
    const Bytes verify = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'};
    struct Case {
        const char* what;
        std::uint8_t code;
        Bytes answer;
        std::int32_t result;
        Bytes delivered;
    } cases[] = {
        {"a sealed answer", 182, sealedAnswer, ComOk, {0x90, 0x00}},
        {"a plain answer (210) is not opened", 210, Text("NO AUTH"), ComNoAuth, Text("NO AUTH")},
    };
    // Both passes expect a challenge request (174) in front of the sealed message, so a challenge
    // is fetched for each protected APDU and not kept from the one before. The code of the answer
    // decides how it is treated: 182 is opened with the session key, 210 is passed on as it came.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        token_->writes.clear();
        token_->Answer(174, challenge);
        token_->Answer(c.code, c.answer);
        EXPECT_EQ(Transmit(verify), c.result);
        EXPECT_EQ(Answer(), c.delivered);
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], (Bytes{174, 0, 0}));
        EXPECT_EQ(messages[1], Cat({182, 0, 16}, sealedVerify));
    }
}

// In ECB the first block depends on nothing after it. For 1 and 15 bytes that block includes
// padding; for 16, 17 and 40 it is the first 16 bytes of the challenge, and the rest has no
// influence on the key.
TEST(Channel, TheSessionKeyIsTheFirstBlockOfTheOneShotEcbOfTheChallenge) {
    const ChannelKey master = {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 'A', 'S', 'D', 'F', 'G', 'H'};
    for (std::int32_t n : {1, 15, 16, 17, 40}) {
        SCOPED_TRACE(n);
        Bytes challenge(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(13 * i + 5);
        // The one-shot call gets its own copy of the challenge, with 16 bytes of room behind the
        // data for padding; n still tells it the true length.
        Bytes padded = challenge, expected(challenge.size() + 32);
        padded.resize(challenge.size() + 16);
        std::int32_t length = 0;
        ASSERT_EQ(cipher::SeedEncryptBuffer(padded.data(), n, cipher::OneAndZerosPadding, cipher::ModeECB, nullptr,
                                            master.data(), expected.data(), length),
                  1);
        ASSERT_TRUE(DeriveSessionKey(challenge.data(), n, master));
        const ChannelKey session = SessionKeyForTesting();
        EXPECT_EQ(Bytes(session.begin(), session.end()), Bytes(expected.begin(), expected.begin() + 16));
    }
}

TEST(Channel, SealsAsTheOneShotCbcDoesAndOpensWhatItSealed) {
    // Every padding case: part blocks, whole blocks, and whole blocks that
    // end like padding and so take a block more.
    const ChannelKey master = {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 'A', 'S', 'D', 'F', 'G', 'H'};
    const std::uint8_t challenge[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    ASSERT_TRUE(DeriveSessionKey(challenge, 16, master));
    InstallProtectedChannel();
    // The key is read back after it was derived, so that the one-shot call below works with the
    // same key as SealMessage.
    const ChannelKey session = SessionKeyForTesting();
    const std::uint8_t zeroIv[16] = {};
    for (std::int32_t n : {0, 1, 15, 16, 17, 32, 47, 300, 1008}) {
        for (bool endsLikePadding : {false, true}) {
            // The ending that looks like padding is of interest just for whole blocks, so of the
            // lengths listed it is tried with 16, 32 and 1008 and skipped for 0 and the part
            // blocks.
            if (endsLikePadding && (n == 0 || n % 16 != 0)) continue;
            SCOPED_TRACE(::testing::Message() << n << (endsLikePadding ? " ending in 80 00" : ""));
            Bytes data(static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(7 * i + 1);
            if (endsLikePadding) {
                // Unpadding could not tell a real 80 00 at the end of a full block from padding,
                // so sealing has to add a block: 16 bytes ending like this seal to 32.
                data[data.size() - 2] = 0x80;
                data.back() = 0;
            }
            Bytes padded = data, expected(data.size() + 32);
            padded.resize(data.size() + 16);
            std::int32_t expectedLength = 0;
            ASSERT_EQ(cipher::SeedEncryptBuffer(padded.data(), n, cipher::OneAndZerosPadding, cipher::ModeCBC, zeroIv,
                                                session.data(), expected.data(), expectedLength),
                      1);
            expected.resize(static_cast<std::size_t>(expectedLength));

            // One block more than the data is the most that sealing adds, as in the case of whole
            // blocks ending in 80 00.
            Bytes sealed(data.size() + 16, 0xEE);
            std::int32_t length = -1;
            ASSERT_TRUE(SealMessage(data.data(), n, sealed.data(), length));
            sealed.resize(static_cast<std::size_t>(length));
            EXPECT_EQ(sealed, expected);
            std::int32_t openedLength = -1;
            // OpenAnswer works in place: the plain bytes replace the sealed ones at the front of
            // the same buffer. That is why the sealed bytes are compared with the expected ones
            // before this call.
            ASSERT_TRUE(OpenAnswer(sealed.data(), length, openedLength));
            EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + openedLength), data);
        }
    }
}

TEST_F(CommandsTest, AnnouncedDataIsFetchedWithAtMostTwoFollowUps) {
    // A status word 61 xx says that xx more bytes are waiting. The transport fetches them itself
    // and hands the caller one joined answer.
    const Bytes sixteen(16, 0x16), five(5, 0x05);
    // 61 10, then the rest at once.
    token_->Answer(165, {0x61, 0x10});
    token_->Answer(165, Cat(sixteen, {0x90, 0x00}));
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x00}), ComOk);
    EXPECT_EQ(Answer(), Cat(sixteen, {0x90, 0x00}));
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    // The first follow-up is 00 C0 00 00 with the announced count, here 10, as its last byte.
    EXPECT_EQ(messages[1], (Bytes{165, 0, 5, 0x00, 0xC0, 0x00, 0x00, 0x10}));

    // 61 10, 16 bytes and 61 05, then 5 bytes and 90 00: 23 bytes in all.
    token_->writes.clear();
    token_->Answer(165, {0x61, 0x10});
    token_->Answer(165, Cat(sixteen, {0x61, 0x05}));
    token_->Answer(165, Cat(five, {0x90, 0x00}));
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x00}), ComOk);
    // 16 and 5 data bytes and the final 90 00 make 23; the 61 10 and 61 05 in between are left out
    // of the joined answer.
    EXPECT_EQ(length_, 23);
    EXPECT_EQ(Answer(), Cat(Cat(sixteen, five), {0x90, 0x00}));
    messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    // The second follow-up uses instruction F0 where the first used C0; the count is again the
    // last byte.
    EXPECT_EQ(messages[2], (Bytes{165, 0, 5, 0x00, 0xF0, 0x00, 0x00, 0x05}));

    // A second 61 xx is not followed again: 104 with that answer over the kept bytes.
    token_->writes.clear();
    token_->Answer(165, {0x61, 0x10});
    token_->Answer(165, Cat(sixteen, {0x61, 0x05}));
    token_->Answer(165, {0x61, 0x02});
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x00}), ComTokenRefused);
    EXPECT_EQ(Answer(), (Bytes{0x61, 0x02}));
    EXPECT_EQ(Messages().size(), 3u);
}

// The export writes at most the 1024 bytes its callers give; a joined answer
// longer than that is refused, with nothing written, and the library's own
// callers take it whole.
TEST_F(CommandsTest, AJoinedAnswerBeyond1024BytesIsRefusedByTheExport) {
    // The final status word counts towards the limit: 600 + 422 + 2 is 1024 and fits, 600 + 423 +
    // 2 is 1025 and does not.
    struct Case {
        std::size_t first, second;  // data bytes of the two follow-ups (0: none)
        std::int32_t result;
    } cases[] = {{1000, 0, ComOk}, {1022, 0, ComOk}, {600, 422, ComOk}, {600, 423, ComFailed}, {1022, 1022, ComFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        // The same script runs through both entry points: ScardTransmit, which is given no buffer
        // size, and ScardTransmitInto, which is told it. The second accepts all five cases, up to
        // 1022 + 1022 + 2 = 2046 bytes.
        for (const bool internal : {false, true}) {
            // One byte cannot announce such lengths, so just the low byte is sent: 1000 becomes
            // E8, which is 232. The answer is still expected whole, so what arrives decides the
            // length and not what was announced.
            token_->Answer(165, {0x61, static_cast<std::uint8_t>(c.first & 0xFF)});
            if (c.second == 0) {
                token_->Answer(165, Cat(Bytes(c.first, 0x11), {0x90, 0x00}));
            } else {
                token_->Answer(165, Cat(Bytes(c.first, 0x11), {0x61, static_cast<std::uint8_t>(c.second & 0xFF)}));
                token_->Answer(165, Cat(Bytes(c.second, 0x22), {0x90, 0x00}));
            }
            Bytes out(TransmitAnswerSize, 0xEE);
            std::int32_t length = -1;
            const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x00};
            const std::int32_t result =
                internal ? ScardTransmitInto(0, apdu.data(), 5, out.data(), out.size(), &length)
                         : ScardTransmit(0, apdu.data(), 5, out.data(), &length);
            const std::size_t whole = c.first + c.second + 2;
            EXPECT_EQ(result, internal ? ComOk : c.result) << (internal ? "internal" : "export");
            if (result == ComOk) {
                EXPECT_EQ(length, static_cast<std::int32_t>(whole));
            } else {
                // Refused: nothing of it is left in the caller's buffer.
                EXPECT_EQ(length, -1);
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
            }
            // Past the room that the entry point may use, the EE filling must be intact. For the
            // export that is everything from ExportAnswerSize on, even when the call succeeds.
            const std::size_t room = internal ? out.size() : ExportAnswerSize;
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(room), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
            // Drops any answer that the call did not read, so that the next pass cannot take it
            // for its own.
            token_->packets.clear();
        }
    }
}

TEST_F(CommandsTest, ALostLinkDuringAFollowUpKeepsWhatWasHandedOver) {
    token_->Answer(165, {0x61, 0x10});
    token_->Answer(165, Cat(Bytes(16, 0x16), {0x61, 0x05}));
    // no answer to the second follow-up
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x00}), ComLinkLost);
    // The 16 bytes of the first follow-up stay with the caller although the call fails. They carry
    // no status word, since the 61 05 behind them was an announcement and was taken off.
    EXPECT_EQ(Answer(), Bytes(16, 0x16));
}

// The same 6A 82 that Transmit reports as ComTokenRefused becomes ComFailed here, and the length
// stays at -1, so a caller of ScardConnect does not learn the token's reason.
TEST_F(CommandsTest, ConnectReportsAFailedSelectAs103) {
    token_->Answer(163, {});
    token_->Answer(165, {0x6A, 0x82});
    Bytes answer(1024);
    std::int32_t length = -1;
    EXPECT_EQ(ScardConnect(0, answer.data(), &length), ComFailed);
    EXPECT_EQ(length, -1);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    // The SELECT that follows the opening message 163: five header bytes and a name of seven make
    // the length of 12.
    EXPECT_EQ(messages[1], (Bytes{165, 0, 12, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50}));
}

// Without the notify flag the call succeeds with no word to the token; with it, one message goes
// out and is answered under 164.
TEST_F(CommandsTest, DisconnectWithoutNotifySendsNothing) {
    EXPECT_EQ(ScardDisconnect(0, 0), ComOk);
    EXPECT_TRUE(token_->writes.empty());
    token_->Answer(164, {});
    EXPECT_EQ(ScardDisconnect(0, 1), ComOk);
    EXPECT_EQ(Messages().size(), 1u);
}

// An event (255) is rebuilt as FF, a two-byte length and the data: 11 05 becomes FF 00 02 11 05. A
// second byte of zero is not passed on, so 13 00 becomes FF 00 01 13 with length 1. A final answer
// keeps its own bytes except byte 2, which takes the answer's code.
TEST_F(CommandsTest, EventAnswersAreHandedOnInTheEventForm) {
    struct Case {
        std::uint8_t code;
        Bytes answer;
        Bytes expected;
    } cases[] = {
        {255, {0x11, 0x05}, {0xFF, 0x00, 0x02, 0x11, 0x05}},
        {255, {0x13, 0x00}, {0xFF, 0x00, 0x01, 0x13}},
        {169, {0x04, 0x00, 0x00}, {0x04, 0x00, 169}},  // a final answer, marked and copied
    };
    for (const auto& c : cases) {
        token_->Answer(c.code, c.answer);
        Bytes answer(1024, 0xEE);
        EXPECT_EQ(FpCertEvent(0, nullptr, 10, answer.data(), 169), ComOk);
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), answer.begin())) << testing::PrintToString(c.answer);
        // The byte behind the expected ones still holds the filling, so nothing was written past
        // the answer.
        EXPECT_EQ(answer[c.expected.size()], 0xEE);
        link::CurrentExchangeLock().ReleaseAny();
    }
    // A null data pointer sends no data, whatever the length says.
    for (const auto& m : Messages()) EXPECT_EQ(m, (Bytes{169, 0, 0}));
}

// The same text under 210 gives two results: FpCertEvent maps it to 133 and copies it to the
// caller, BioHsmMsg returns ComFailed and leaves the length at -1.
TEST_F(CommandsTest, ErrorTextsReachTheFingerprintExchangeButNotRawMessages) {
    token_->Answer(210, Text("FPAE_ER_CERTIFY"));
    Bytes answer(1024, 0);
    EXPECT_EQ(FpCertEvent(0, nullptr, 0, answer.data(), 255), 133);
    EXPECT_EQ(std::memcmp(answer.data(), "FPAE_ER_CERTIFY", 15), 0);

    token_->Answer(210, Text("FPAE_ER_CERTIFY"));
    std::int32_t length = -1;
    EXPECT_EQ(BioHsmMsg(0, 183, nullptr, 0, answer.data(), &length), ComFailed);
    EXPECT_EQ(length, -1);

    EXPECT_EQ(EventMsg(answer.data(), 2), ComFailed);  // an unknown request sends nothing
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(CommandsTest, AScanThatNeverStopsSendingEventsEndsAtItsDeadlineOrSoonAfterACancel) {
    // The first limit bounds the whole scan, the second the wait after a cancel. They are
    // shortened so that both cases end quickly.
    SetScanLimitsForTesting(400, 300);
    struct Case {
        const char* what;
        bool cancel;
        std::int32_t result;
        const char* text;
    } cases[] = {
        {"its deadline passes", false, ComScanTimedOut, "FPAE_ER_TIMEOUT"},
        {"a cancel the token ignores", true, 133, "FPAE_ER_BREAK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Events left over from the pass before would be read first in this one, so they are
        // removed together with the recorded writes.
        token_->packets.clear();
        token_->writes.clear();
        token_->Answer(255, {17, 0x01});
        // 200 events are more than the 150 polls allowed below, so the scan cannot end because the
        // token fell silent.
        for (int i = 0; i < 200; ++i) token_->Answer(255, {18});  // events without end
        Bytes answer(1024, 0);
        ASSERT_EQ(EventMsg(answer.data(), 0), ComOk);
        if (c.cancel) {
            std::int32_t length = 0;
            // The cancel's own result is not checked; what matters is how the polls after it end.
            BioHsmMsg(0, 171, nullptr, 0, answer.data(), &length);
        }
        std::int32_t result = ComOk;
        // Polling stops at the first result other than ComOk. The cap of 150 keeps the test from
        // hanging if the scan does not end, and the comparison below then fails on ComOk.
        int polls = 0;
        while (result == ComOk && polls++ < 150) result = EventMsg(answer.data(), 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::memcmp(answer.data(), c.text, std::strlen(c.text)), 0);
        // In the first case the test sends no cancel, so this 171 comes from the library when the
        // deadline passes.
        EXPECT_EQ(Messages().back(), (Bytes{171, 0, 0}));  // the token is told to stop
        EXPECT_FALSE(link::CurrentExchangeLock().Taken());
        EXPECT_TRUE(link::TakeInPipeStale());  // what it still sends is dropped, not taken as an answer
    }
    // The limits outlive this test, so the normal ones are put back for the tests that follow.
    SetScanLimitsForTesting(protocol::ScanTimeoutMs, 3000);
}

// Message 179 is preceded by a log-out APDU, 90 DE, sent under 165. A refusal with 69 85 still
// lets the closing go ahead, but 6A 82 stops it and the caller gets ComLinkLost.
TEST_F(CommandsTest, ClosingFollowsALogOutThatTheTokenAnswered) {
    Bytes answer(1024);
    std::int32_t length = -1;
    token_->Answer(165, {0x69, 0x85});
    token_->Answer(179, {});
    EXPECT_EQ(BioHsmMsg(0, 179, nullptr, 0, answer.data(), &length), ComOk);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (Bytes{165, 0, 5, 0x90, 0xDE, 0x00, 0x00, 0x00}));
    EXPECT_EQ(messages[1], (Bytes{179, 0, 0}));

    token_->writes.clear();
    token_->Answer(165, {0x6A, 0x82});
    EXPECT_EQ(BioHsmMsg(0, 179, nullptr, 0, answer.data(), &length), ComLinkLost);
    EXPECT_EQ(Messages().size(), 1u);  // the closing message is not sent
}

TEST_F(CommandsTest, MessagesWaitForTheirAnswerAsLongAsTheirKindTakes) {
    // The time-out of every read of the answer, in ms.
    Bytes answer(1024);
    std::int32_t length = -1;
    const std::uint8_t one[] = {0x90};
    const std::uint8_t two[] = {0x90, 0x46};
    // The wait is chosen by command and, for 165, by the first two APDU bytes: 90 46 gets 600000
    // ms, another 90 xx 20000, 00 B0 10000. A lone 90 has no second byte to go by and gets 5000,
    // not the 20000 of its class.
    struct Case {
        const char* what;
        std::function<void()> send;
        std::uint8_t code;
        int timeout;
    } cases[] = {
        {"raw 165 with one byte: as for 00 00", [&] { BioHsmMsg(0, 165, one, 1, answer.data(), &length); }, 165, 5000},
        {"raw 165 with 90 46", [&] { BioHsmMsg(0, 165, two, 2, answer.data(), &length); }, 165, 600000},
        {"READ BINARY", [&] { Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}); }, 165, 10000},
        {"GENERATE KEY PAIR", [&] { Transmit({0x90, 0x46, 0x00, 0x00, 0x00}); }, 165, 600000},
        {"another 90 xx", [&] { Transmit({0x90, 0x24, 0x00, 0x00, 0x00}); }, 165, 20000},
        {"the scan's start", [&] { FpCertEvent(0, nullptr, 0, answer.data(), 169); }, 169, 25000},
        {"a poll", [&] { BioHsmMsg(0, 255, nullptr, 0, answer.data(), &length); }, 255, 25000},
        {"the applet's opening", [&] { Bytes a(1024); ScardConnect(0, a.data(), &length); }, 163, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        token_->readTimeouts.clear();
        token_->Answer(c.code, {0x90, 0x00});
        c.send();
        // The first read that waits is the answer's (a sweep of what has
        // already arrived goes before a message, without waiting).
        const auto waited = std::find_if(token_->readTimeouts.begin(), token_->readTimeouts.end(),
                                         [](int t) { return t != 0; });
        ASSERT_NE(waited, token_->readTimeouts.end());
        EXPECT_EQ(*waited, c.timeout);
        // Some calls go on after the answer scripted here; ScardConnect, for one, sends its SELECT
        // after 163. The first real wait is all that is compared, and the queue is emptied before
        // the next case.
        token_->packets.clear();
        link::CurrentExchangeLock().ReleaseAny();
    }
}

TEST_F(CommandsTest, AnswersOfAScanAreMarkedInByte2AndEventsShowTheirPrompt) {
    // Static, so that the lambda below can reach it without a capture. It is cleared because a
    // static keeps its content when the tests are repeated in one process.
    static std::vector<std::pair<int, std::string>> shown;
    shown.clear();
    SetStatusWindow([](int status, const char* text) { shown.emplace_back(status, text ? text : ""); });
    struct Case {
        std::uint8_t code;
        std::uint8_t byte2;
    } cases[] = {{165, 0x34}, {168, 168}, {169, 169}, {170, 170}, {255, 0xFF}};
    // The command sent is 165 in every pass; it is the code of the answer that decides the mark.
    // Codes 168, 169, 170 and 255 overwrite byte 2 with themselves, while a 165 answer keeps its
    // 34.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        token_->Answer(c.code, {0x13, 0x00, 0x34, 0x56});
        Bytes answer(1024, 0xEE);
        std::int32_t length = -1;
        EXPECT_EQ(BioHsmMsg(0, 165, nullptr, 0, answer.data(), &length), ComOk);
        EXPECT_EQ(length, 4);
        EXPECT_EQ(answer[2], c.byte2);
        link::CurrentExchangeLock().ReleaseAny();
    }
    // Takes the callback out again, so that later tests do not add to the list.
    SetStatusWindow(nullptr);
    // All five answers begin with 13, but one prompt was shown: that of the event, code 255. The
    // status passed on is the event's first byte.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, 0x13);
    EXPECT_EQ(shown[0].second, "손가락을 천천히 스캔해주세요.\r\n지문을 다시 인증해주세요.");
}

// An APDU of 1025 bytes, an empty APDU and a raw message of 1025 bytes are all turned down. The
// writes are checked once, after the three calls, so none of them may have reached the token.
TEST_F(CommandsTest, OverlongInputIsRefusedBeforeAnythingIsSent) {
    Bytes apdu(1025, 0);
    EXPECT_EQ(Transmit(apdu), ComFailed);
    EXPECT_EQ(Transmit({}), ComFailed);
    Bytes answer(1024);
    std::int32_t length = -1;
    EXPECT_EQ(BioHsmMsg(0, 161, apdu.data(), 1025, answer.data(), &length), ComFailed);
    EXPECT_TRUE(token_->writes.empty());
}

}  // namespace
}  // namespace zolav::commands

// The environment has to be added before RUN_ALL_TESTS, which sets it up ahead of the first test
// and takes it down after the last. GoogleTest owns the object made with new and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zolav::link::testing::PrivateExchangeLock);
    return RUN_ALL_TESTS();
}
