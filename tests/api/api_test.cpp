// The bio functions against a scripted stand-in for ZOLAV_com: every byte of
// every command, every result and every output rule.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "api_core.h"
#include "busy_window.h"
#include "fake_com.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::api {
namespace {

using testing::Bytes;
using testing::Com;
using testing::Reply;

// Takes the first operand by value, so the join grows a private copy and neither argument is
// changed. Calls nest, as in Cat(Cat({13}, digits), padding).
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A successful exchange: result 0, with the status word 90 00 still at the end of the data. The
// bio functions have to strip those two bytes, so Ok of 128 bytes hands them 130.
Reply Ok(const Bytes& data) { return Reply{0, Cat(data, {0x90, 0x00})}; }
// Builds an 18-byte slot table from {position, value} pairs and leaves the rest 0, which is the
// code of a free slot. Position 0 is the count, 1 to 16 are the slots, and 17 belongs to no slot.
// Table({{0, 3}, {4, 0x10}}) has count 3 and slot 4 owned by code 0x10.
Bytes Table(std::initializer_list<std::pair<int, int>> bytes) {
    Bytes t(18, 0);
    for (auto [at, value] : bytes) t[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value);
    return t;
}

// GET DATA for object 01 92, the owner table. The last byte asks for 0x12 = 18 bytes, the size
// Table builds.
const Bytes kOwnerTable = {0x00, 0xCA, 0x01, 0x92, 0x12};
// The same command for object 01 91, which holds one information byte per slot at the slot's own
// position.
const Bytes kInfoTable = {0x00, 0xCA, 0x01, 0x91, 0x12};

// A token as the fake answers it: slot tables, identification records and
// certificates, with READ BINARY served from the selected object's offset.
struct ScriptedToken {
    // Both tables start as 18 zero bytes: no slot owned and a count of 0. A test replaces only
    // what it needs.
    Bytes owners = Bytes(18, 0), info = Bytes(18, 0);
    std::map<int, Bytes> records;        // P2 of READ RECORD -> answer data
    std::map<int, Bytes> certificates;   // slot -> certificate
    // Lets the announced length disagree with the stored certificate, for instance 500 announced
    // with 450 stored, so that the reads run short.
    std::map<int, int> lengths;          // slot -> announced length, where it differs
    // State kept between commands: the first READ BINARY of a certificate sets it and the
    // following ones rely on it. Two certificate reads that interleave would therefore mix their
    // bytes.
    int object = 0;                      // certificate object being read
    Reply fail{0, {}};                   // when set, the reply to READ BINARY

    // The tests of the fields run from top to bottom and the first match answers. Being a
    // callable, the struct serves directly as Com().onApdu, and a test can wrap it to change one
    // answer and pass the other commands on.
    Reply operator()(const Bytes& a) {
        if (a == kOwnerTable) return Ok(owners);
        if (a == kInfoTable) return Ok(info);
        if (a.size() == 5 && a[0] == 0x00 && a[1] == 0xB2) {
            auto r = records.find(a[3]);
            // A record that was not scripted is answered as "not found": code 104 with status word
            // 6A 82.
            return r == records.end() ? Reply{104, {0x6A, 0x82}} : Ok(r->second);
        }
        // The length of a slot's certificate: P2 is 0x50 plus the slot, so 0x55 asks for slot 5.
        // The answer is two bytes, high byte first: 1234 goes out as 04 D2.
        if (a.size() == 5 && a[0] == 0x00 && a[1] == 0xCA && a[3] > 0x50 && a[3] <= 0x60) {
            const int slot = a[3] - 0x50;
            // A slot without a certificate gets an empty entry here and so announces length 0,
            // which the API takes as an empty certificate and not as an error.
            const int n = lengths.count(slot) ? lengths[slot] : static_cast<int>(certificates[slot].size());
            return Ok({static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)});
        }
        // P2 from 0x41 to 0x50 asks for the random value of slots 1 to 16. As many bytes come back
        // as the command's last byte asks for.
        if (a.size() == 5 && a[0] == 0x00 && a[1] == 0xCA && a[3] > 0x40 && a[3] <= 0x50)
            return Ok(Bytes(a[4], 0x52));  // a slot's random value
        // The two private key commands, signing (2A) and decrypting (2E). A reversed block depends
        // on each byte sent, so a lost or misplaced byte shows up in the answer.
        if (a[0] == 0x90 && (a[1] == 0x2A || a[1] == 0x2E)) {
            // The block's result: the block reversed, as long as the block.
            Bytes block = a.size() == 133 ? Bytes(a.begin() + 5, a.end()) : Cat({a[3]}, Bytes(a.begin() + 5, a.end()));
            // A 128-byte block follows a 5-byte header, 133 bytes in all. A 256-byte block does
            // not fit a one-byte length, so its first byte travels in P2 and the other 255 follow
            // the header; the block is put together again from both before it is reversed.
            return Ok(Bytes(block.rbegin(), block.rend()));
        }
        if (a.size() == 5 && a[0] == 0x00 && a[1] == 0xB0) {
            if (fail.result != 0) return fail;
            int offset = 0;
            // With the top bit of P1 set, the low seven bits select an object and reading starts
            // at its beginning: A3 selects object 0x23, the certificate of slot 5. Without it, P1
            // and P2 are an offset into the object selected before: 01 90 is offset 400.
            if (a[2] & 0x80) {
                object = a[2] & 0x7F;
            } else {
                offset = a[2] << 8 | a[3];
            }
            // The certificate object (the third) of slots 1 to 16: four slots
            // of four objects to a block of 32.
            static const int kCertificateObject[17] = {0,    0x03, 0x07, 0x0B, 0x0F, 0x23, 0x27, 0x2B, 0x2F,
                                                       0x43, 0x47, 0x4B, 0x4F, 0x63, 0x67, 0x6B, 0x6F};
            // An object that is no certificate leaves slot 0, whose certificate is empty, so the
            // read delivers no data.
            int slot = 0;
            for (int s = 1; s <= 16; ++s)
                if (kCertificateObject[s] == object) slot = s;
            const Bytes& cert = certificates[slot];
            // Delivers no more than is left: with 450 bytes stored, a request for 100 at offset
            // 400 gets 50. Past the end the count is negative and is raised to 0 below.
            const int n = std::min<int>(a[4], static_cast<int>(cert.size()) - offset);
            return Ok(Bytes(cert.begin() + offset, cert.begin() + offset + std::max(0, n)));
        }
        // The remaining commands, such as VERIFY, delete and PUT DATA, are accepted without any
        // effect on the tables. A test that needs their effect carries it out in its own callback.
        return Ok({});
    }
};

// Counts the calls only. A bio function that shows the window has to hide it once on each way out,
// so the two counts must agree.
struct CountingBusyWindow : BusyWindowView {
    int shown = 0, hidden = 0;
    void Show() override { ++shown; }
    void Hide() override { ++hidden; }
};

// The fake ZOLAV_com and the API state belong to the process and outlive a test, so SetUp puts
// both back to a known start before each one.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetCom();
        // -2 is the user before a fingerprint login. Tests that need a person's slots set another
        // user themselves.
        ApiState().currentUserId = -2;
        ApiState().bioAuthFlag = false;
        // The callback reads token_ at the time of each command, so a test may change the tables
        // between two calls without installing it again.
        Com().onApdu = [this](const Bytes& a) { return token_(a); };
        SetBusyWindowForTesting(&busy_);
    }
    // busy_ ends with the fixture, so the API must not keep its address.
    void TearDown() override { SetBusyWindowForTesting(nullptr); }

    // The APDUs sent, from the n-th on.
    std::vector<Bytes> Sent(std::size_t from = 0) const {
        // The start is held to the number of commands recorded, so an n beyond the end gives an
        // empty list and not an invalid range.
        return std::vector<Bytes>(Com().apdus.begin() + static_cast<long>(std::min(from, Com().apdus.size())),
                                  Com().apdus.end());
    }

    ScriptedToken token_;
    CountingBusyWindow busy_;
};

// ---- token information ---------------------------------------------------------------

TEST_F(Api, TokenInfoListsAHoldersSlotsWithTheirInformationBytes) {
    // Holder type 1 owns the slots marked 0x10, here 1 and 4. Type 2 is the logged-in person,
    // whose code is the user plus 1: user 0 owns the slots marked 0x01, here slot 2.
    token_.owners = Table({{0, 3}, {1, 0x10}, {2, 0x01}, {4, 0x10}});
    token_.info = Table({{0, 3}, {1, 0xA1}, {2, 0xB2}, {4, 0xC3}});
    std::uint8_t info[6];
    ASSERT_EQ(bioGetTokenInfo(0, 1, info), 0);
    // The answer is the number of slots found, then their information bytes in slot order, then
    // zeros up to six bytes. The count in byte 0 of the table is not used: it says 3, the answer
    // 2.
    EXPECT_EQ(Bytes(info, info + 6), (Bytes{0x02, 0xA1, 0xC3, 0, 0, 0}));
    ApiState().currentUserId = 0;
    ASSERT_EQ(bioGetTokenInfo(0, 2, info), 0);
    EXPECT_EQ(Bytes(info, info + 6), (Bytes{0x01, 0xB2, 0, 0, 0, 0}));
}

// No user (before a fingerprint login, -2, or -1) owns no slot, neither the
// free ones (code 0) nor any marked 0xFF: the answer says 0 slots, not 201.
TEST_F(Api, TokenInfoGivesThePersonOfNoUserNoSlots) {
    // The code user + 1 would be -1, as a byte 0xFF, for user -2, and 0 for user -1. The table
    // holds both values, so a lookup by that sum alone would find slots for either.
    token_.owners = Table({{0, 4}, {1, 0xFF}, {2, 0x00}, {3, 0x10}, {4, 0xFF}});
    token_.info = Table({{0, 4}, {1, 0xA1}, {2, 0xB2}, {3, 0xC3}, {4, 0xD4}});
    for (std::int32_t user : {-2, -1}) {
        SCOPED_TRACE(user);
        ApiState().currentUserId = user;
        // The fill value shows that all six bytes are written, zeros included, even when no slot
        // is found.
        std::uint8_t info[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(bioGetTokenInfo(0, 2, info), 0);
        EXPECT_EQ(Bytes(info, info + 6), (Bytes{0, 0, 0, 0, 0, 0}));
        // The slot functions still find none to use.
        std::uint8_t out[256];
        std::int32_t length = 0;
        EXPECT_EQ(bioGetCertificate(0, 2, 1, out, &length), 201);
    }
}

// Bytes 0 and 17 of the owner table are no slots. Holding the holder's code must not make them
// count.
TEST_F(Api, TheHolderLookupStopsAtFourSlotsAndNeverReadsBytes0And17) {
    // Five slots carry the code but the answer has room for four: one count and the information
    // bytes of a holder, which the lookup limits to 4.
    token_.owners = Table({{2, 0x10}, {4, 0x10}, {6, 0x10}, {8, 0x10}, {10, 0x10}});
    std::uint8_t info[6];
    ASSERT_EQ(bioGetTokenInfo(0, 1, info), 0);
    EXPECT_EQ(info[0], 4);
    token_.owners = Table({{0, 0x10}, {17, 0x10}});
    ASSERT_EQ(bioGetTokenInfo(0, 1, info), 0);
    EXPECT_EQ(info[0], 0);
}

// The holder type is checked only after the table has been read, so one command goes out even for
// a type that does not exist. The caller's buffer stays as it was.
TEST_F(Api, AnUnknownHolderTypeIsRefusedAfterTheOwnerTable) {
    std::uint8_t info[6] = {0xEE};
    EXPECT_EQ(bioGetTokenInfo(0, 3, info), 4000);
    EXPECT_EQ(Sent(), std::vector<Bytes>{kOwnerTable});
    EXPECT_EQ(info[0], 0xEE);
}

// Ten bytes instead of 18 give 103 before any byte is looked up. Otherwise slots 10 to 16 would be
// read from beyond the answer.
TEST_F(Api, AShortSlotTableIsRefused) {
    Com().onApdu = [](const Bytes&) { return Ok(Bytes(10, 0x10)); };
    std::uint8_t info[6] = {0xEE};
    EXPECT_EQ(bioGetTokenInfo(0, 1, info), 103);
    EXPECT_EQ(info[0], 0xEE);
}

TEST_F(Api, IdentificationNumbersAreReadFromTheHoldersRecord) {
    const Bytes digits = {'8', '8', '0', '1', '0', '1', '1', '2', '3', '4', '5', '6', '7'};
    // A record starts with the number of digits, then come the digits and padding. The FF bytes
    // after the 13 digits must not reach the caller.
    token_.records[0x0C] = Cat(Cat({13}, digits), Bytes(7, 0xFF));
    token_.records[0x1C] = Cat({2}, {'4', '2'});
    std::uint8_t number[20];
    std::int32_t length = -1;
    ASSERT_EQ(bioGetIDN(0, 1, number, &length), 0);
    EXPECT_EQ(Bytes(number, number + length), digits);

    ApiState().currentUserId = 1;
    ASSERT_EQ(bioGetIDN(0, 2, number, &length), 0);
    // P2 selects the holder's record: 0x0C for type 1, 0x1C for user 1. The command asks for 0x15
    // = 21 bytes, yet the shorter record of three is accepted, because its length byte of 2 is
    // covered by what arrived.
    EXPECT_EQ(Sent().back(), (Bytes{0x00, 0xB2, 0x01, 0x1C, 0x15}));

    // Without a user, or with an unknown holder type, the record cannot be chosen, so the call is
    // refused with 4000 before any exchange, unlike the slot functions, which read the owner table
    // first.
    const std::size_t before = Com().apdus.size();
    ApiState().currentUserId = -2;
    EXPECT_EQ(bioGetIDN(0, 2, number, &length), 4000);
    EXPECT_EQ(bioGetIDN(0, 5, number, &length), 4000);
    EXPECT_EQ(Com().apdus.size(), before);  // nothing sent

    // A length byte beyond what was delivered.
    token_.records[0x0C] = Cat({13}, {'1', '2', '3'});
    // The record announces 13 digits and delivers 3. The call must neither read past the answer
    // nor store a length.
    length = -1;
    EXPECT_EQ(bioGetIDN(0, 1, number, &length), 103);
    EXPECT_EQ(length, -1);
}

// The answer to a message carries no status word, so six bytes are the least that hold positions 4
// and 5. Five bytes give 103.
TEST_F(Api, FingerDataTakesBytes4And5OfADeliveredAnswer) {
    Com().onMessage = [](int) { return Reply{0, {1, 2, 3, 4, 0x12, 0x34}}; };
    std::uint8_t finger[2] = {};
    std::int32_t length = 0;
    ASSERT_EQ(bioGetFinger(finger, &length), 0);
    EXPECT_EQ(Bytes(finger, finger + 2), (Bytes{0x12, 0x34}));
    EXPECT_EQ(length, 2);
    EXPECT_EQ(Com().messages, std::vector<int>{172});
    Com().onMessage = [](int) { return Reply{0, {1, 2, 3, 4, 5}}; };
    EXPECT_EQ(bioGetFinger(finger, &length), 103);
}

// Code 142 comes back unchanged from the state query, whereas the key, PIN and login functions
// turn it into 105. The manufacturer code is answered without sending a command.
TEST_F(Api, MessagesAndFixedAnswers) {
    Com().onMessage = [](int) { return Reply{100, {}}; };
    EXPECT_EQ(bioGetFWVersion(), 100);
    Com().onMessage = [](int) { return Reply{142, {}}; };
    EXPECT_EQ(bioGetFPState(), 142);  // not mapped
    EXPECT_EQ(Com().messages, (std::vector<int>{161, 183}));
    std::uint8_t code[3];
    std::int32_t length = 0;
    EXPECT_EQ(bioGetManufacture(0, code, &length), 0);
    EXPECT_EQ(Bytes(code, code + 3), (Bytes{'J', 'X', 'W'}));
    EXPECT_EQ(length, 3);
    EXPECT_TRUE(Com().apdus.empty());
}

// ---- keys ----------------------------------------------------------------------------

TEST_F(Api, PrivateKeyCommandsCarryTheBlockAsTheLayoutSays) {
    // Slot index 2 of this holder is the second slot found, which is slot 7. The key commands
    // number slots from 0, so P1 is 6.
    token_.owners = Table({{3, 0x10}, {7, 0x10}});
    Bytes block128(128), block256(256);
    // The first byte is 1 and the values differ along the block, so the byte that moves into P2
    // can be told from the unused 0 of the short form.
    for (std::size_t i = 0; i < 256; ++i) block256[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < 128; ++i) block128[i] = static_cast<std::uint8_t>(0x80 + i);
    std::uint8_t out[256];

    ASSERT_EQ(bioGetSign(0, 1, 2, out, block128.data(), 128), 0);
    EXPECT_EQ(Sent().back(), Cat({0x90, 0x2A, 0x06, 0x00, 0x80}, block128));
    ASSERT_EQ(bioGetSign(0, 1, 2, out, block256.data(), 256), 0);
    // For 256 bytes P1 gains 0x10 (0x06 becomes 0x16), P2 is the first block byte and the length
    // 0xFF covers the other 255. The command is 5 + 255 = 260 bytes long.
    EXPECT_EQ(Sent().back(), Cat({0x90, 0x2A, 0x16, block256[0], 0xFF}, Bytes(block256.begin() + 1, block256.end())));
    EXPECT_EQ(Sent().back().size(), 260u);
    ASSERT_EQ(bioRSAPriDec(0, 1, 0, out, block128.data(), 128), 0);  // index 0 is the first slot
    const Bytes decrypt = Sent().back();
    EXPECT_EQ(Bytes(decrypt.begin(), decrypt.begin() + 5), (Bytes{0x90, 0x2E, 0x02, 0x00, 0x80}));
    ASSERT_EQ(bioRSAPriDec(0, 1, 1, out, block128.data(), 128), 0);
    EXPECT_EQ(Sent().back()[2], 0x02);

    const std::size_t before = Com().apdus.size();
    // Index 3 of two slots and a block of 255 bytes are both refused with 4000. The owner table
    // has been read by then, but the key command must not follow.
    EXPECT_EQ(bioGetSign(0, 1, 3, out, block128.data(), 128), 4000);
    EXPECT_EQ(bioGetSign(0, 1, 1, out, block128.data(), 255), 4000);
    EXPECT_EQ(Sent(before), (std::vector<Bytes>{kOwnerTable, kOwnerTable}));  // no key command

    // A holder without slots gets 201, and this is decided before the block length: a length of
    // 100 does not turn it into 4000.
    token_.owners = Table({});
    EXPECT_EQ(bioRSAPriDec(0, 1, 1, out, block128.data(), 128), 201);
    EXPECT_EQ(bioRSAPriDec(0, 1, 1, out, block128.data(), 100), 201);
}

// The callbacks replace only the answers to class 0x90 and leave the owner table to token_, so
// each call gets as far as the key command.
TEST_F(Api, KeyAnswersAreCopiedWithoutTheirStatusWordAndOnlyWhenTheyFit) {
    token_.owners = Table({{1, 0x10}});
    Bytes block(128, 1);
    std::uint8_t out[300];
    std::fill(std::begin(out), std::end(out), 0xEE);
    Com().onApdu = [this](const Bytes& a) { return a[0] == 0x90 ? Ok(Bytes(128, 0x5A)) : token_(a); };
    // The token delivers 130 bytes, of which 128 are the result. Byte 128 of the buffer keeping
    // its fill value shows that the status word was not copied.
    ASSERT_EQ(bioGetSign(0, 1, 1, out, block.data(), 128), 0);
    EXPECT_EQ(out[127], 0x5A);
    EXPECT_EQ(out[128], 0xEE);
    // A hostile token's 300 bytes would overrun the caller's 256.
    std::fill(std::begin(out), std::end(out), 0xEE);
    Com().onApdu = [this](const Bytes& a) { return a[0] == 0x90 ? Ok(Bytes(300, 0x5A)) : token_(a); };
    EXPECT_EQ(bioGetSign(0, 1, 1, out, block.data(), 128), 103);
    EXPECT_EQ(out[0], 0xEE);
    Com().onApdu = [this](const Bytes& a) { return a[0] == 0x90 ? Reply{142, {'N', 'O', ' ', 'A', 'U', 'T', 'H'}} : token_(a); };
    // 142 arrives with text in place of a status word and is reported as 105. A refusal with a
    // real status word, 69 82 below, stays 104 here; only the PIN functions hand the status word
    // itself to the caller.
    EXPECT_EQ(bioGetSign(0, 1, 1, out, block.data(), 128), 105);
    Com().onApdu = [this](const Bytes& a) { return a[0] == 0x90 ? Reply{104, {0x69, 0x82}} : token_(a); };
    EXPECT_EQ(bioGetSign(0, 1, 1, out, block.data(), 128), 104);
}

// Index 0 is refused here, although the key functions take it as the first slot.
TEST_F(Api, RandomValuesAndDeviceAuthentication) {
    token_.owners = Table({{3, 0x10}});
    std::uint8_t random[20];
    EXPECT_EQ(bioGetRandom(0, 1, 0, random), 4000);
    ASSERT_EQ(bioGetRandom(0, 1, 1, random), 0);
    // P2 is 0x40 plus the slot, 0x43 for slot 3, and 0x14 asks for the 20 bytes that the caller's
    // buffer holds.
    EXPECT_EQ(Sent().back(), (Bytes{0x00, 0xCA, 0x01, 0x43, 0x14}));

    Bytes challenge(16);
    for (std::size_t i = 0; i < 16; ++i) challenge[i] = static_cast<std::uint8_t>(i);
    std::uint8_t answer[256];
    std::int32_t length = -1;
    Com().onApdu = [](const Bytes&) { return Ok(Bytes(16, 0xA5)); };
    ASSERT_EQ(bioGenDevAuth(0, 0x105, challenge.data(), 16, answer, &length), 0);
    // Only the low byte of the second argument goes out: 0x105 becomes P2 05. The challenge has to
    // be 16 bytes; with 15 nothing is sent.
    EXPECT_EQ(Sent().back(), Cat({0x94, 0xED, 0x00, 0x05, 0x10}, challenge));
    EXPECT_EQ(length, 16);
    const std::size_t before = Com().apdus.size();
    EXPECT_EQ(bioGenDevAuth(0, 1, challenge.data(), 15, answer, &length), 4000);
    EXPECT_EQ(Com().apdus.size(), before);
}

// ---- certificates --------------------------------------------------------------------

TEST_F(Api, ACertificateIsReadIn200ByteBlocks) {
    // Index 2 is slot 5, the first slot of the second group of four, so its certificate object is
    // 0x23 and does not simply continue the numbering of slot 4.
    token_.owners = Table({{1, 0x10}, {5, 0x10}});
    Bytes cert(1234);
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so 200-byte blocks that
    // are swapped or repeated cannot pass for the right ones.
    for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 7);
    token_.certificates[5] = cert;
    std::vector<std::uint8_t> out(2048);
    std::int32_t length = -1;
    ASSERT_EQ(bioGetCertificate(0, 1, 2, out.data(), &length), 0);
    EXPECT_EQ(length, 1234);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 1234), cert);
    const auto sent = Sent();
    // Nine exchanges: the owner table, the length, and seven reads, since 1234 = 6 * 200 + 34.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[1], (Bytes{0x00, 0xCA, 0x01, 0x55, 0x02}));
    // The first read selects the object (80 + 23 = A3) and starts at 0. The others give the offset
    // in steps of 200: 00 C8, 01 90 and so on up to 04 B0 = 1200, where the remaining 0x22 = 34
    // bytes are asked for.
    const std::vector<Bytes> reads = {{0x00, 0xB0, 0xA3, 0x00, 0xC8}, {0x00, 0xB0, 0x00, 0xC8, 0xC8},
                                      {0x00, 0xB0, 0x01, 0x90, 0xC8}, {0x00, 0xB0, 0x02, 0x58, 0xC8},
                                      {0x00, 0xB0, 0x03, 0x20, 0xC8}, {0x00, 0xB0, 0x03, 0xE8, 0xC8},
                                      {0x00, 0xB0, 0x04, 0xB0, 0x22}};
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + 2, sent.end()), reads);
    EXPECT_EQ(busy_.shown, 1);
    EXPECT_EQ(busy_.hidden, 1);
}

// A certificate shorter than a block is read with its exact length, 0x96 = 150. A length of 0 is a
// success that needs no read.
TEST_F(Api, ShortAndEmptyCertificates) {
    token_.owners = Table({{1, 0x10}, {2, 0x10}});
    token_.certificates[1] = Bytes(150, 0x31);
    std::vector<std::uint8_t> out(2048, 0xEE);
    std::int32_t length = -1;
    ASSERT_EQ(bioGetCertificate(0, 1, 1, out.data(), &length), 0);
    EXPECT_EQ(length, 150);
    EXPECT_EQ(Sent().back(), (Bytes{0x00, 0xB0, 0x83, 0x00, 0x96}));
    EXPECT_EQ(out[149], 0x31);
    EXPECT_EQ(out[150], 0xEE);  // no status word

    const std::size_t before = Com().apdus.size();
    ASSERT_EQ(bioGetCertificate(0, 1, 2, out.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Com().apdus.size(), before + 2);  // owner table and length only

    // A length no certificate of the token has: refused before any read.
    token_.lengths[2] = 2049;
    EXPECT_EQ(bioGetCertificate(0, 1, 2, out.data(), &length), 103);
    EXPECT_EQ(Sent().back()[1], 0xCA);
}

// Five calls that fail at different depths: two on their arguments, one without a slot, one in the
// middle of the reads and one at the first exchange. Each must show and hide the window once.
TEST_F(Api, TheBusyWindowGoesAwayOnEveryPath) {
    token_.owners = Table({{1, 0x10}});
    token_.certificates[1] = Bytes(500, 1);
    std::vector<std::uint8_t> out(2048);
    std::int32_t length = 0;
    EXPECT_EQ(bioGetCertificate(0, 3, 1, out.data(), &length), 4000);   // holder type
    EXPECT_EQ(bioGetCertificate(0, 1, 2, out.data(), &length), 4000);   // slot index
    EXPECT_EQ(bioGetCertificate(0, 2, 1, out.data(), &length), 201);    // no slot
    token_.fail = Reply{100, {}};
    // Still -1 after the failure, which shows that the length is written only on success.
    length = -1;
    EXPECT_EQ(bioGetCertificate(0, 1, 1, out.data(), &length), 100);    // lost in a block
    EXPECT_EQ(length, -1);
    Com().onApdu = [](const Bytes&) { return Reply{100, {}}; };
    EXPECT_EQ(bioGetCertificate(0, 1, 1, out.data(), &length), 100);    // lost at once
    EXPECT_EQ(busy_.shown, 5);
    EXPECT_EQ(busy_.hidden, 5);
}

// The objects go first and the owner table last, so that a clear cut short
// leaves the slots the holder's and the next clear finishes it.
TEST_F(Api, ClearingDeletesEverySlotsObjectsThenFreesBothTablesOwnerTableLast) {
    // Slot n has four objects, and each group of four slots starts a new block of 32: slot 2 has 5
    // to 8, slot 6 has 32 + 5 = 37 to 40. Slot 3 belongs to another owner and stays out of the
    // deletions.
    token_.owners = Table({{0, 3}, {2, 0x10}, {3, 0x01}, {6, 0x10}});
    token_.info = Table({{0, 3}, {2, 0xAA}, {3, 0xBB}, {6, 0xCC}, {17, 0x77}});
    // In both tables the count falls by the two slots freed, 3 to 1, and their bytes become 0.
    // Slot 3 and byte 17, which is no slot, are written back as they were read.
    ASSERT_EQ(bioClearCertificate(0, 1), 0);
    const std::vector<Bytes> expected = {
        kOwnerTable,
        {0x90, 0x0C, 5, 0, 0},  {0x90, 0x0C, 6, 0, 0},  {0x90, 0x0C, 7, 0, 0},  {0x90, 0x0C, 8, 0, 0},
        {0x90, 0x0C, 37, 0, 0}, {0x90, 0x0C, 38, 0, 0}, {0x90, 0x0C, 39, 0, 0}, {0x90, 0x0C, 40, 0, 0},
        kInfoTable,
        Cat({0x00, 0xDA, 0x01, 0x91, 0x12}, Table({{0, 1}, {3, 0xBB}, {17, 0x77}})),
        Cat({0x00, 0xDA, 0x01, 0x92, 0x12}, Table({{0, 1}, {3, 0x01}})),
    };
    EXPECT_EQ(Sent(), expected);
}

// The limit of four slots in bioGetTokenInfo does not hold here; a fifth slot left out would stay
// owned after a successful clear.
TEST_F(Api, ClearingFiveSlotsFreesAndDeletesAllFive) {
    token_.owners = Table({{0, 1}, {1, 0x10}, {2, 0x10}, {3, 0x10}, {9, 0x10}, {16, 0x10}});
    ASSERT_EQ(bioClearCertificate(0, 1), 0);
    const auto sent = Sent();
    // Four table commands (owner read, information read, two writes) and 5 * 4 deletions. With
    // slots 1, 2, 3, 9 and 16 in order, the deletions of slot 9 end at position 16.
    ASSERT_EQ(sent.size(), 4u + 20u);
    EXPECT_EQ(sent[1], (Bytes{0x90, 0x0C, 1, 0, 0}));
    EXPECT_EQ(sent[16], (Bytes{0x90, 0x0C, 68, 0, 0}));  // slot 9, object 4
    EXPECT_EQ(sent[20], (Bytes{0x90, 0x0C, 112, 0, 0}));  // slot 16, object 4
    EXPECT_EQ(sent[23], Cat({0x00, 0xDA, 0x01, 0x92, 0x12}, Table({{0, 1}})));  // byte 0 kept: 1 < 5

    // Resetting empties the command log and drops the callback, so the token has to be installed
    // again before the next call.
    testing::ResetCom();
    Com().onApdu = [this](const Bytes& a) { return token_(a); };
    token_.owners = Table({});
    EXPECT_EQ(bioClearCertificate(0, 1), 0);  // no slot: tables written back, nothing deleted
    EXPECT_EQ(Sent().size(), 4u);
}

// A run cut at any exchange leaves the slots the holder's; the next run
// deletes what is left (an object already gone is no failure), frees each
// table entry once and reports success only then.
TEST_F(Api, AClearCutShortAtAnyExchangeIsFinishedByTheNext) {
    // A full run takes 12 exchanges: owner table, eight deletions, information table and two
    // writes. The loop cuts after each of them in turn.
    for (std::size_t cut = 0; cut < 12; ++cut) {
        SCOPED_TRACE(cut);
        testing::ResetCom();
        token_.owners = Table({{0, 3}, {2, 0x10}, {3, 0x01}, {6, 0x10}});
        token_.info = Table({{0, 3}, {2, 0xAA}, {3, 0xBB}, {6, 0xCC}});
        // The objects that exist on the token: four for slot 2 and four for slot 6.
        std::set<int> objects = {5, 6, 7, 8, 37, 38, 39, 40};
        std::size_t exchanges = 0;
        bool gone = false;
        // The token carries the command out; then, at the cut, it is gone.
        Com().onApdu = [&](const Bytes& a) -> Reply {
            Reply reply = Ok({});
            if (gone) return Reply{100, {}};
            // erase returns 0 for an object already deleted. The 6A 82 that follows is what the
            // second run meets after a cut, and it must go on regardless.
            if (a.size() == 5 && a[0] == 0x90 && a[1] == 0x0C)
                reply = objects.erase(a[2]) ? Ok({}) : Reply{104, {0x6A, 0x82}};
            else if (a.size() == 23 && a[3] == 0x92) token_.owners.assign(a.begin() + 5, a.end());
            else if (a.size() == 23 && a[3] == 0x91) token_.info.assign(a.begin() + 5, a.end());
            else reply = token_(a);
            // The command has taken effect but its answer is lost, so the API cannot tell that it
            // succeeded. Cut 10 leaves the information table written and the owner table not; the
            // next run then finds freed information bytes and must not lower that count again.
            if (exchanges++ == cut) {
                gone = true;
                return Reply{100, {}};
            }
            return reply;
        };
        EXPECT_EQ(bioClearCertificate(0, 1), 100);
        gone = false;
        exchanges = 100;  // no more cuts
        ASSERT_EQ(bioClearCertificate(0, 1), 0);
        EXPECT_TRUE(objects.empty());
        // The same end state for each cut: the count went from 3 to 1 once, and the other owner's
        // slot 3 is intact.
        EXPECT_EQ(token_.owners, Table({{0, 1}, {3, 0x01}}));
        EXPECT_EQ(token_.info, Table({{0, 1}, {3, 0xBB}}));
    }
}

// ---- PIN and login -------------------------------------------------------------------

TEST_F(Api, ARefusedPinReportsTheTokensStatusWord) {
    const std::uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    struct Case {
        Reply reply;
        std::int32_t result;
    } cases[] = {
        {{0, {0x90, 0x00}}, 0},
        {{104, {0x63, 0xC1}}, 25537},
        {{104, {0x69, 0x83}}, 27011},
        {{142, {'N', 'O', ' ', 'A', 'U', 'T', 'H'}}, 105},  // no status word: the code, mapped
        {{100, {}}, 100},
    };
    // A refusal with a status word returns that word as a number: 63 C1 is 0x63C1 = 25537 and 69
    // 83 is 27011. Without a status word the code from ZOLAV_com is returned, 142 as 105.
    for (const auto& c : cases) {
        Com().onApdu = [&](const Bytes&) { return c.reply; };
        EXPECT_EQ(bioLoginSC(0, const_cast<std::uint8_t*>(pin)), c.result);
    }
    EXPECT_EQ(Sent().front(), Cat({0x00, 0x20, 0x00, 0x01, 0x08}, Bytes(pin, pin + 8)));
}

// The user and the flag change only on a successful login, whose answer's first byte is the user.
// The failures before it leave the status at -1.
TEST_F(Api, FingerprintLoginSetsTheUserAndTheFlag) {
    EXPECT_EQ(bioGetBioAuthStatus(), -1);
    std::int32_t user = 0;
    bioGetUserID(&user);
    EXPECT_EQ(user, -2);

    Com().fingerprint = Reply{133, {}};
    EXPECT_EQ(bioLoginBioAuth(0), 133);
    EXPECT_EQ(bioGetBioAuthStatus(), -1);
    Com().fingerprint = Reply{142, {}};
    EXPECT_EQ(bioLoginBioAuth(0), 105);

    Com().fingerprint = Reply{0, {2}};
    EXPECT_EQ(bioLoginBioAuth(0), 0);
    bioGetUserID(&user);
    EXPECT_EQ(user, 2);
    EXPECT_EQ(bioGetBioAuthStatus(), 0);
    // A PIN log-out leaves it.
    EXPECT_EQ(bioLogoutSC(), 0);
    EXPECT_EQ(Sent().back(), (Bytes{0x90, 0xDE, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bioGetBioAuthStatus(), 0);
    // The number is stored as given, even one that no owner code belongs to; the slot functions
    // check it when they use it.
    EXPECT_EQ(bioSetUserID(7), 0);
    bioGetUserID(&user);
    EXPECT_EQ(user, 7);
}

// The order is fingerprint, VERIFY with the old PIN, then the new PIN, and a failure at one step
// keeps the later ones from being sent.
TEST_F(Api, SetPinStopsAtTheFirstRefusal) {
    std::uint8_t pin[8] = {'1'}, newPin[8] = {'9'};
    Com().fingerprint = Reply{132, {}};
    EXPECT_EQ(bioSetPIN(0, pin, newPin), 132);
    EXPECT_TRUE(Com().apdus.empty());

    Com().fingerprint = Reply{0, {0}};
    Com().onApdu = [](const Bytes&) { return Reply{104, {0x63, 0xC0}}; };
    // 25536 is the status word 63 C0 of the refused VERIFY, handed through as bioLoginSC does.
    EXPECT_EQ(bioSetPIN(0, pin, newPin), 25536);
    EXPECT_EQ(Sent().size(), 1u);  // VERIFY only, no new PIN

    Com().onApdu = [](const Bytes&) { return Reply{0, {0x90, 0x00}}; };
    EXPECT_EQ(bioSetPIN(0, pin, newPin), 0);
    EXPECT_EQ(Sent().back(), Cat({0x90, 0x24, 0x01, 0x01, 0x08}, Bytes(newPin, newPin + 8)));
    // ZOLAV_com's "done" for any 90 xx is no changed PIN.
    Com().onApdu = [](const Bytes& a) { return Reply{0, {0x90, static_cast<std::uint8_t>(a[1] == 0x24)}}; };
    EXPECT_EQ(bioSetPIN(0, pin, newPin), 104);
}

// A change selects the applet, reads object 01 11, verifies the old PIN twice and then sets the
// new one.
TEST_F(Api, ChangePinSendsItsCommandsInOrder) {
    std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'}, newPin[8] = {'2', '2', '2', '2', '2', '2', '2', '2'};
    Com().fingerprint = Reply{0, {2}};
    ASSERT_EQ(bioChangePIN(pin, newPin), 0);
    const Bytes verify = Cat({0x00, 0x20, 0x00, 0x01, 0x08}, Bytes(pin, pin + 8));
    const std::vector<Bytes> expected = {
        {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50},
        {0x00, 0xCA, 0x01, 0x11, 0x08},
        verify,
        verify,
        Cat({0x90, 0x24, 0x01, 0x01, 0x08}, Bytes(newPin, newPin + 8)),
    };
    EXPECT_EQ(Sent(), expected);

    // A failed SELECT is followed by GET RESPONSE; a refused PIN is 104 here,
    // and the fingerprint login stays.
    testing::ResetCom();
    Com().fingerprint = Reply{0, {2}};
    ApiState().currentUserId = -2;
    // SELECT and VERIFY are refused and the rest is accepted. The failed SELECT does not end the
    // call; the refused PIN does.
    Com().onApdu = [](const Bytes& a) {
        if (a[1] == 0xA4) return Reply{104, {0x6A, 0x82}};
        if (a[1] == 0x20) return Reply{104, {0x63, 0xC2}};
        return Reply{0, {0x90, 0x00}};
    };
    // bioSetPIN would return the status word 63 C2 as 25538; this function returns the plain code
    // 104.
    EXPECT_EQ(bioChangePIN(pin, newPin), 104);
    EXPECT_EQ(Sent()[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x1B}));
    std::int32_t user = 0;
    bioGetUserID(&user);
    EXPECT_EQ(user, 2);
    EXPECT_EQ(bioGetBioAuthStatus(), 0);
}

// The fingerprint answer decides the file to select, F5 40 for user 1, so a user outside the known
// ones is refused with 4000 before a command goes out.
TEST_F(Api, InitPinSelectsTheUsersPinFileThenSends176) {
    Com().fingerprint = Reply{0, {1}};
    ASSERT_EQ(bioInitPIN(), 0);
    EXPECT_EQ(Sent(), std::vector<Bytes>{(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0xF5, 0x40})});
    EXPECT_EQ(Com().messages, std::vector<int>{176});

    testing::ResetCom();
    Com().fingerprint = Reply{0, {7}};  // no such user
    EXPECT_EQ(bioInitPIN(), 4000);
    EXPECT_TRUE(Com().apdus.empty());
}

// ---- answers and state taken at their word ---------------------------------------------

// Each case: a token, a user, one call. A failing call writes nothing to the
// token (no PUT DATA, no delete, no new PIN) and nothing to the caller.
TEST_F(Api, NoCallTrustsAnOwnerCodeAStatusWordOrAnAnswerItShouldNot) {
    const Bytes block(128, 0x11);
    struct Case {
        const char* name;
        // Set directly in the API state, so the cases can use users that a login would not give.
        std::int32_t user;
        // Runs after the standard callback is installed and may replace it, for the cases that
        // need a different answer to one command.
        std::function<void(ScriptedToken&)> arrange;
        std::function<std::int32_t(std::uint8_t* out)> call;
        std::int32_t result;
    } cases[] = {
        // Owner codes: only users 0 to 2 own one.
        {"user 255 owns no free slot", 255, [](ScriptedToken& t) { t.owners = Table({{0, 2}, {1, 0x10}, {2, 0x01}}); },
         [](std::uint8_t* out) {
             // User 255 has code 256, which is 0 when cut to a byte, the mark of a free slot. User
             // -1 below reaches the same 0, and user -2 reaches 0xFF.
             std::int32_t n = 0;
             return bioGetCertificate(0, 2, 1, out, &n);
         },
         201},
        {"user -1 clears no free slot", -1, [](ScriptedToken& t) { t.owners = Table({{0, 10}, {1, 0x10}}); },
         [](std::uint8_t*) { return bioClearCertificate(0, 2); }, 201},
        {"no user signs with no 0xFF slot", -2, [](ScriptedToken& t) { t.owners = Bytes(18, 0xFF); },
         [&](std::uint8_t* out) { return bioGetSign(0, 2, 1, out, const_cast<std::uint8_t*>(block.data()), 128); }, 201},
        {"no user clears no 0xFF slot", -2, [](ScriptedToken& t) { t.owners = Bytes(18, 0xFF); },
         [](std::uint8_t*) { return bioClearCertificate(0, 2); }, 201},
        {"user 3 has no certificate", 3, [](ScriptedToken& t) { t.owners = Bytes(18, 0x04); },
         [](std::uint8_t* out) {
             // Code 4 would be the sum for user 3 and each byte of the table holds it, yet only
             // users 0 to 2 can own slots.
             std::int32_t n = 0;
             return bioGetCertificate(0, 2, 1, out, &n);
         },
         201},
        // Status words: only 90 00 verifies a PIN, and none passes for another code.
        {"VERIFY answered 00 00", 0, [](ScriptedToken&) { Com().onApdu = [](const Bytes&) { return Reply{104, {0, 0}}; }; },
         [](std::uint8_t*) { return bioLoginSC(0, const_cast<std::uint8_t*>(Bytes(8, '1').data())); }, 104},
        {"VERIFY answered 00 8E", 0,
         [](ScriptedToken&) { Com().onApdu = [](const Bytes&) { return Reply{104, {0x00, 0x8E}}; }; },
         [](std::uint8_t*) { return bioLoginSC(0, const_cast<std::uint8_t*>(Bytes(8, '1').data())); }, 104},
        {"VERIFY answered 90 01", 0,
         [](ScriptedToken&) { Com().onApdu = [](const Bytes&) { return Reply{0, {0x90, 0x01}}; }; },
         [](std::uint8_t*) { return bioLoginSC(0, const_cast<std::uint8_t*>(Bytes(8, '1').data())); }, 104},
        {"no new PIN after VERIFY 00 00", 0,
         [](ScriptedToken&) {
             // The fingerprint step succeeds, so the refusal has to come from VERIFY.
             Com().fingerprint = Reply{0, {0}};
             Com().onApdu = [](const Bytes&) { return Reply{104, {0, 0}}; };
         },
         [](std::uint8_t*) {
             Bytes pin(8, '1'), fresh(8, '2');
             return bioSetPIN(0, pin.data(), fresh.data());
         },
         104},
        // Answers of any other length than asked.
        {"a short certificate block", 0,
         [](ScriptedToken& t) {
             // Blocks of 200 and 200 arrive whole; the third asks for 100 and gets 50. The
             // caller's buffer must stay untouched even so, which means the good blocks may not be
             // copied before the last one has been checked.
             t.owners = Table({{1, 0x10}});
             t.certificates[1] = Bytes(450, 0x31);
             t.lengths[1] = 500;
         },
         [](std::uint8_t* out) {
             std::int32_t n = 0;
             return bioGetCertificate(0, 1, 1, out, &n);
         },
         103},
        {"a certificate above 2048 bytes", 0,
         [](ScriptedToken& t) {
             t.owners = Table({{1, 0x10}});
             t.lengths[1] = 2049;
         },
         [](std::uint8_t* out) {
             std::int32_t n = 0;
             return bioGetCertificate(0, 1, 1, out, &n);
         },
         103},
        {"a short signature", 0,
         [](ScriptedToken& t) {
             t.owners = Table({{1, 0x10}});
             // One byte less than the 128-byte block. A result must be as long as its block, not
             // merely fit the buffer.
             Com().onApdu = [&t](const Bytes& a) { return a[0] == 0x90 ? Ok(Bytes(127, 0x5A)) : t(a); };
         },
         [&](std::uint8_t* out) { return bioGetSign(0, 1, 1, out, const_cast<std::uint8_t*>(block.data()), 128); }, 103},
        {"a short decryption", 0,
         [](ScriptedToken& t) {
             t.owners = Table({{1, 0x10}});
             Com().onApdu = [&t](const Bytes& a) { return a[0] == 0x90 ? Ok(Bytes(2, 0x5A)) : t(a); };
         },
         [&](std::uint8_t* out) { return bioRSAPriDec(0, 1, 1, out, const_cast<std::uint8_t*>(block.data()), 128); },
         103},
        {"a short random value", 0,
         [](ScriptedToken& t) {
             t.owners = Table({{1, 0x10}});
             // P2 0x41 is the random value of slot 1. Only this answer is replaced; the owner
             // table still comes from the token. Lengths 19 and 21 lie on either side of the 20
             // expected.
             Com().onApdu = [&t](const Bytes& a) { return a[1] == 0xCA && a[3] == 0x41 ? Ok(Bytes(19, 0x5A)) : t(a); };
         },
         [](std::uint8_t* out) { return bioGetRandom(0, 1, 1, out); }, 103},
        {"a long random value", 0,
         [](ScriptedToken& t) {
             t.owners = Table({{1, 0x10}});
             Com().onApdu = [&t](const Bytes& a) { return a[1] == 0xCA && a[3] == 0x41 ? Ok(Bytes(21, 0x5A)) : t(a); };
         },
         [](std::uint8_t* out) { return bioGetRandom(0, 1, 1, out); }, 103},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ResetCom();
        // A new token drops the tables, certificates and announced lengths of the case before.
        token_ = ScriptedToken{};
        Com().onApdu = [this](const Bytes& a) { return token_(a); };
        c.arrange(token_);
        ApiState().currentUserId = c.user;
        std::vector<std::uint8_t> out(2048, 0xEE);
        EXPECT_EQ(c.call(out.data()), c.result);
        // The whole buffer is compared, so a single byte written by a failing call is found
        // wherever it lands.
        EXPECT_EQ(out, std::vector<std::uint8_t>(2048, 0xEE));
        for (const Bytes& a : Com().apdus) {
            EXPECT_NE(a[1], 0xDA) << "PUT DATA";
            EXPECT_NE(a[1], 0x24) << "new PIN";
            EXPECT_FALSE(a[0] == 0x90 && a[1] == 0x0C) << "delete";
        }
    }

    // The person of users 0 to 2: owner codes 1 to 3.
    for (std::int32_t user = 0; user <= 2; ++user) {
        testing::ResetCom();
        token_ = ScriptedToken{};
        // One slot for each user at a different position: user 0 has slot 5 with code 1, user 2
        // has slot 7 with code 3.
        token_.owners = Table({{0, 1}, {static_cast<int>(5 + user), user + 1}});
        Com().onApdu = [this](const Bytes& a) { return token_(a); };
        ApiState().currentUserId = user;
        std::uint8_t info[6];
        ASSERT_EQ(bioGetTokenInfo(0, 2, info), 0);
        EXPECT_EQ(info[0], 1) << "user " << user;
    }
}

// The login ends whatever the outcome of closing. The connection is another matter: it is closed
// after success and after 100, token gone, but kept when closing is refused with 103.
TEST_F(Api, ClosingAndResettingEndTheFingerprintLogin) {
    struct Case {
        const char* name;
        Reply closing;
        std::function<std::int32_t()> call;
        std::int32_t result;
        int disconnects;
    } cases[] = {
        {"closed", {0, {}}, [] { return bioCloseOut(); }, 0, 1},
        {"closed after the token is gone", {100, {}}, [] { return bioCloseOut(); }, 100, 1},
        {"closing refused", {103, {}}, [] { return bioCloseOut(); }, 103, 0},
        {"reset", {0, {}}, [] { return bioResetAuthStatus(); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ResetCom();
        Com().fingerprint = Reply{0, {1}};
        ASSERT_EQ(bioLoginBioAuth(0), 0);
        ASSERT_EQ(bioGetBioAuthStatus(), 0);
        Com().onMessage = [&](int) { return c.closing; };
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(Com().disconnects, c.disconnects);
        std::int32_t user = 0;
        bioGetUserID(&user);
        EXPECT_EQ(user, -2);
        EXPECT_EQ(bioGetBioAuthStatus(), -1);
        // The person's slots are nobody's now.
        token_.owners = Table({{3, 2}});
        Com().onApdu = [this](const Bytes& a) { return token_(a); };
        std::uint8_t info[6];
        EXPECT_EQ(bioGetTokenInfo(0, 2, info), 0);
        EXPECT_EQ(info[0], 0);
    }
}

// ---- threads -------------------------------------------------------------------------

// A busy window that counts, and sees whether two calls ever share it.
struct SharedBusyWindow : BusyWindowView {
    // The counters are atomic because the calls come from several threads. open is the number of
    // windows shown at this moment.
    std::atomic<int> shown{0}, hidden{0}, open{0}, overlaps{0};
    void Show() override {
        ++shown;
        // A second window shown before the first is hidden raises open to 2 and counts as an
        // overlap, which means that two certificate reads ran at once.
        if (++open > 1) ++overlaps;
    }
    void Hide() override {
        // open falls as soon as the window is hidden; the call's Hide has to come before the next
        // call's Show for overlaps to stay 0.
        --open;
        ++hidden;
    }
};

// The scripted token keeps one selected object, as the device does: two
// certificates read at once would splice into each other.
TEST_F(Api, ThreadsOfOneProcessRunEachCallWhole) {
    token_.owners = Table({{1, 0x10}, {2, 0x10}, {3, 0x01}});
    token_.certificates[1] = Bytes(1100, 0xA1);
    token_.certificates[2] = Bytes(900, 0xB2);
    // Every seventh byte varies with its position, so a block that lands at the wrong offset
    // shows, as do bytes of the other certificate.
    for (std::size_t i = 0; i < 1100; i += 7) token_.certificates[1][i] = static_cast<std::uint8_t>(i);
    ApiState().currentUserId = 0;
    SharedBusyWindow busy;
    SetBusyWindowForTesting(&busy);

    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    auto reader = [&](int slot) {
        std::vector<std::uint8_t> out(2048);
        for (int i = 0; i < kRounds; ++i) {
            std::int32_t n = 0;
            // The content is compared as well as the result, since a mixed read could still report
            // success. at() looks up the expected certificate without inserting into the map the
            // fake uses.
            if (bioGetCertificate(0, 1, slot, out.data(), &n) != 0 ||
                Bytes(out.begin(), out.begin() + n) != token_.certificates.at(slot))
                ++wrong;
        }
    };
    // With user 0, holder 1 signs with slot 1 and holder 2 with slot 3. The block changes with
    // each round, so an answer left from an earlier round does not match.
    auto signer = [&](std::int32_t holder) {
        Bytes block(256), signature(256);
        for (int i = 0; i < kRounds; ++i) {
            for (std::size_t k = 0; k < 256; ++k) block[k] = static_cast<std::uint8_t>(i + k);
            if (bioGetSign(0, holder, 1, signature.data(), block.data(), 256) != 0 ||
                signature != Bytes(block.rbegin(), block.rend()))
                ++wrong;
        }
    };
    {
        // The threads are joined at the end of this scope, so the counters below are final and
        // none of them can still use busy.
        std::jthread a(reader, 1), b(reader, 2), c(signer, 1), d(signer, 2);
    }
    // busy is local to the test and must be taken out of the API before it ends.
    SetBusyWindowForTesting(&busy_);
    EXPECT_EQ(wrong.load(), 0);
    // Only the two readers show the window, 200 times each; signing does not.
    EXPECT_EQ(busy.shown.load(), 2 * kRounds);
    EXPECT_EQ(busy.hidden.load(), 2 * kRounds);
    EXPECT_EQ(busy.overlaps.load(), 0);
}

// ---- session -------------------------------------------------------------------------

TEST_F(Api, OpeningAndClosing) {
    std::int32_t session = -1;
    ASSERT_EQ(bioOpenin(&session), 0);
    // The session number lies between 0 and 9999, so -1 serves below as a value that was not
    // written.
    EXPECT_GE(session, 0);
    EXPECT_LT(session, 10000);
    EXPECT_EQ(Com().listings, 1);

    session = -1;
    // When connecting fails, its code is returned and the session is left alone. When the applet
    // cannot be selected, the session has been written already, so a caller has to go by the
    // result and not by the number.
    Com().connect = 102;
    EXPECT_EQ(bioOpenin(&session), 102);
    EXPECT_EQ(session, -1);  // untouched
    Com().connect = 0;
    Com().selectApplet = 142;
    EXPECT_EQ(bioOpenin(&session), 105);
    EXPECT_NE(session, -1);  // written before the applet session failed

    Com().onMessage = [](int) { return Reply{100, {}}; };
    EXPECT_EQ(bioCloseOut(), 100);
    EXPECT_EQ(Com().disconnects, 1);  // a token that is gone is closed all the same
    Com().onMessage = [](int) { return Reply{0, {}}; };
    // If the closing message succeeds, the result of the disconnect becomes the result of the
    // call.
    Com().disconnect = 1;
    EXPECT_EQ(bioCloseOut(), 1);
    EXPECT_EQ(Com().messages, (std::vector<int>{179, 179}));
}

}  // namespace
}  // namespace zolav::api
