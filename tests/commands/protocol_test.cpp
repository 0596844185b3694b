// The token's protocol as the host speaks it: time-outs, status words, the
// fixed APDUs and the prompts, each against the values the protocol gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/apdu.h"
#include "protocol/messages.h"
#include "protocol/prompts.h"

namespace zolav::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the array into a vector, so APDUs of different N compare with one kind of literal and a
// wrong length fails just as a wrong byte does.
template <std::size_t N>
Bytes Of(const Apdu<N>& apdu) {
    return Bytes(apdu.begin(), apdu.end());
}

// The bytes 0x90 0x46 give ten minutes under command 165 but 5000 ms under 169. The row 0x1A5 has
// the low byte 0xA5, which is 165, and must get the same 600000 ms as 165 does.
TEST(ResponseTimeouts, FollowTheCommandAndItsFirstTwoBytes) {
    struct Case {
        std::uint32_t command;
        std::uint8_t first, second;
        std::int32_t ms;
    } cases[] = {
        {165, 0x00, 0xB0, 10000},  {165, 0x00, 0xA4, 5000},   {165, 0x90, 0x46, 600000},
        {165, 0x90, 0x0C, 10000},  {165, 0x90, 0x2A, 20000},  {165, 0x80, 0xB0, 5000},
        {255, 0x00, 0x00, 25000},  {169, 0x90, 0x46, 5000},   {0x1A5, 0x90, 0x46, 600000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResponseTimeoutMs(c.command, c.first, c.second), c.ms)
            << c.command << " " << int(c.first) << " " << int(c.second);
}

// The status word is the last two bytes of the answer: 01 90 12 yields 90 12, and SW1 0x90 alone
// makes it Done, whatever SW2 holds.
TEST(StatusWords, AreJudgedBySw1) {
    struct Case {
        Bytes answer;
        // False when the answer is shorter than two bytes; the row's status is then not compared.
        bool whole;
        Status status;
    } cases[] = {
        {{0x90, 0x00}, true, Status::Done},       {{0x01, 0x90, 0x12}, true, Status::Done},
        {{0x61, 0x1B}, true, Status::MoreData},   {{0x69, 0x82}, true, Status::Refused},
        {{0x63, 0xC2}, true, Status::Refused},    {{0x6A, 0x82}, true, Status::Refused},
        {{0x90}, false, Status::Refused},         {{}, false, Status::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answer));
        const auto sw = TrailingStatusWord(c.answer.data(), static_cast<std::int32_t>(c.answer.size()));
        ASSERT_EQ(sw.has_value(), c.whole);
        if (sw) {
            EXPECT_EQ(Judge(*sw), c.status);
        }
    }
    // SW1 is the high byte: 0x63 * 256 + 0xC2 = 0x63C2. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ((StatusWord{0x63, 0xC2}.Value()), 0x63C2);
}

TEST(FixedApdus, AreTheProtocolsBytes) {
    EXPECT_EQ(Of(kSelectApplet), (Bytes{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50}));
    EXPECT_EQ(Of(kLogOut), (Bytes{0x90, 0xDE, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Of(kGetSerialNumber), (Bytes{0x00, 0xCA, 0x01, 0x11, 0x08}));
    // The two-byte tag goes big-endian into P1 and P2, and the table size, 0x12 or 18 bytes, is
    // the expected length at the end.
    EXPECT_EQ(Of(GetData(kSlotOwnerTable, kSlotTableSize)), (Bytes{0x00, 0xCA, 0x01, 0x92, 0x12}));
    EXPECT_EQ(Of(FollowUp(kInsGetResponse, 0x1B)), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x1B}));
    EXPECT_EQ(Of(FollowUp(kInsGetRest, 0x40)), (Bytes{0x00, 0xF0, 0x00, 0x00, 0x40}));
    EXPECT_EQ(Of(SelectPinFile(0x40)), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0xF5, 0x40}));
}

TEST(ScanPrompts, JoinTheirTwoLinesForAStatusWindow) {
    EXPECT_EQ(std::string(ScanPromptText(18)), "1초에서 2초사이에 손가락을 스캔해주세요.");
    EXPECT_EQ(std::string(ScanPromptText(19)), "손가락을 천천히 스캔해주세요.\r\n지문을 다시 인증해주세요.");
    EXPECT_EQ(std::string(ScanPromptText(20)), "손가락의 끝까지 스캔해주세요.\r\n지문을 다시 인증해주세요.");
    EXPECT_EQ(std::string(ScanPromptText(21)), "지문 상태가 좋지 않습니다. \r\n지문을 다시 인증해주세요.");
    // 17 and 22 lie just outside the range 18 to 21. The pointer is compared directly, because a
    // std::string must not be built from null.
    EXPECT_EQ(ScanPromptText(17), nullptr);
    EXPECT_EQ(ScanPromptText(22), nullptr);
}

}  // namespace
}  // namespace zolav::protocol
