// Framing, time-outs, the answer-code judgement and the lock rules of one
// exchange, against an in-memory bus.

#include "link/exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_bus.h"
#include "link/exchange_lock.h"
#include "link/link_state.h"

namespace zolav::link {
namespace {

using testing::Bytes;

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = bus_.Add();
        SetUsbBackendForTesting(&bus_);
        ASSERT_TRUE(UsbConnect());
        token_->writes.clear();
        token_->readRequests.clear();
        LinkState().currentTimeout = 5000;
        ExchangeLockRelease();
    }
    void TearDown() override {
        UsbDisconnect();
        SetUsbBackendForTesting(nullptr);
        ExchangeLockRelease();
    }

    std::int32_t Exchange(std::uint32_t command, const Bytes& data = {}) {
        answer_.assign(AnswerBufferSize, 0xEE);
        answerLength_ = -1;
        return TokenExchange(0, command, data.data(), static_cast<std::int32_t>(data.size()), answer_.data(),
                             answer_.size(), answerLength_);
    }

    testing::FakeBus bus_;
    std::shared_ptr<testing::FakeToken> token_;
    Bytes answer_;
    std::int32_t answerLength_ = -1;
};

TEST_F(ExchangeTest, MessagesGoOutInPacketsOfAtMost64Bytes) {
    struct Case {
        std::size_t data;
        std::vector<std::size_t> writes;
    } cases[] = {{0, {3}}, {1, {4}}, {61, {64}}, {62, {64, 1}}, {125, {64, 64}}, {130, {64, 64, 5}}, {509, {64, 64, 64, 64, 64, 64, 64, 64}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        token_->writes.clear();
        Bytes data(c.data);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        token_->Answer(165, {0x90, 0x00});
        ASSERT_EQ(Exchange(165, data), ExchangeOk);
        EXPECT_EQ(token_->WriteSizes(), c.writes);
        Bytes frame = {165, static_cast<std::uint8_t>(c.data >> 8), static_cast<std::uint8_t>(c.data & 0xFF)};
        frame.insert(frame.end(), data.begin(), data.end());
        EXPECT_EQ(token_->Written(), frame);
    }
}

TEST_F(ExchangeTest, AnswersAreReadAsAHeaderThenTheAnnouncedData) {
    struct Case {
        std::size_t data;
        std::vector<std::size_t> reads;
    } cases[] = {{0, {3}}, {2, {3, 2}}, {64, {3, 64}}, {130, {3, 64, 64, 2}}, {1024, {3, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        token_->readRequests.clear();
        Bytes data(c.data, 0x5A);
        token_->Answer(163, data);
        ASSERT_EQ(Exchange(163), ExchangeOk);
        EXPECT_EQ(token_->readRequests, c.reads);
        EXPECT_EQ(answerLength_, static_cast<std::int32_t>(c.data));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), answer_.begin()));
    }
}

TEST(ExchangeTimeout, FollowsTheCommandAndItsFirstTwoBytes) {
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
        EXPECT_EQ(ExchangeTimeout(c.command, c.first, c.second), c.ms) << c.command << " " << int(c.first) << " " << int(c.second);
}

TEST_F(ExchangeTest, AnswerCodesAreJudgedAndMarked) {
    struct Case {
        std::uint32_t command;
        std::uint8_t code;
        std::int32_t result;
        int byte2;         // expected byte 2 of the delivered answer, -1: the token's
        bool lockAfter;
    } cases[] = {
        {165, 165, ExchangeOk, -1, false},
        {163, 164, ExchangeMismatch, -1, false},  // delivered for the caller
        {161, 168, ExchangeOk, 168, false},
        {161, 169, ExchangeOk, 169, false},
        {161, 170, ExchangeOk, 170, false},
        {169, 255, ExchangeOk, 255, true},        // an event keeps the token
        {165, 0, ExchangeLinkLost, -1, false},
        {165, 210, ExchangeMismatch, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << " answered " << int(c.code));
        ExchangeLockRelease();
        token_->Answer(c.code, {0x12, 0x00, 0x34, 0x56});
        EXPECT_EQ(Exchange(c.command), c.result);
        if (c.result != ExchangeLinkLost) {
            EXPECT_EQ(answerLength_, 4);
            EXPECT_EQ(answer_[2], c.byte2 < 0 ? 0x34 : c.byte2);
        }
        EXPECT_EQ(ExchangeLockTaken(), c.lockAfter);
    }
}

TEST_F(ExchangeTest, AScanKeepsTheLockUntilAPollEndsIt) {
    token_->Answer(255, {18, 0x01});
    ASSERT_EQ(Exchange(169), ExchangeOk);
    EXPECT_EQ(answer_[2], 0xFF);  // written even past a 2-byte answer
    EXPECT_TRUE(ExchangeLockTaken());

    // The poll sends nothing and does not wait for the lock it finds taken.
    token_->writes.clear();
    token_->Answer(255, {19});
    ASSERT_EQ(Exchange(255), ExchangeOk);
    EXPECT_TRUE(ExchangeLockTaken());
    token_->Answer(169, {0x04, 0x00, 0x00});
    ASSERT_EQ(Exchange(255), ExchangeOk);
    EXPECT_EQ(answer_[2], 169);
    EXPECT_FALSE(ExchangeLockTaken());
    EXPECT_TRUE(token_->writes.empty());
}

TEST_F(ExchangeTest, CancelIsOneWriteWithNoAnswerAndFreesTheLock) {
    ExchangeLockTake();  // as a running scan holds it
    ASSERT_EQ(Exchange(171), ExchangeOk);
    EXPECT_EQ(token_->Written(), (Bytes{0xAB, 0x00, 0x00}));
    EXPECT_TRUE(token_->readRequests.empty());
    EXPECT_EQ(answerLength_, 0);
    EXPECT_FALSE(ExchangeLockTaken());
}

TEST_F(ExchangeTest, Command167PassesATakenLock) {
    ExchangeLockTake();
    token_->Answer(167, {});
    EXPECT_EQ(Exchange(167), ExchangeOk);
    EXPECT_FALSE(ExchangeLockTaken());
}

TEST_F(ExchangeTest, AWaitingExchangeGoesOnWhenTheLockIsReleased) {
    ExchangeLockTake();
    token_->Answer(165, {0x90, 0x00});
    std::int32_t result = -1;
    std::thread waiter([&] { result = Exchange(165, {0x00, 0xA4}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(token_->writes.empty());  // still waiting
    ExchangeLockRelease();
    waiter.join();
    EXPECT_EQ(result, ExchangeOk);
}

TEST_F(ExchangeTest, LostLinksFreeTheLock) {
    // No answer in time.
    EXPECT_EQ(Exchange(165, {0x00, 0xA4}), ExchangeLinkLost);
    EXPECT_EQ(answerLength_, 0);
    EXPECT_FALSE(ExchangeLockTaken());
    // A short header.
    token_->packets.push_back({165, 0});
    EXPECT_EQ(Exchange(165), ExchangeLinkLost);
    // Data announced but not all sent.
    token_->Answer(165, {1, 2, 3}, 70);
    EXPECT_EQ(Exchange(165), ExchangeLinkLost);
    EXPECT_EQ(answerLength_, 0);
    // A failed write.
    token_->unplugged = true;
    EXPECT_EQ(Exchange(165), ExchangeLinkLost);
    EXPECT_FALSE(ExchangeLockTaken());
}

TEST_F(ExchangeTest, OversizedMessagesAndAnswersAreRefusedCleanly) {
    // 510 data bytes do not fit the 512-byte frame: nothing is sent.
    EXPECT_EQ(Exchange(165, Bytes(510, 1)), ExchangeRefused);
    EXPECT_TRUE(token_->writes.empty());
    EXPECT_FALSE(ExchangeLockTaken());

    // An answer longer than the buffer is drained, not written past it.
    Bytes big(2000, 0x77);
    token_->Answer(165, big);
    Bytes small(64, 0xEE);
    std::int32_t length = -1;
    EXPECT_EQ(TokenExchange(0, 165, nullptr, 0, small.data(), 16, length), ExchangeRefused);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(std::all_of(small.begin() + 16, small.end(), [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(token_->packets.empty());  // drained
    // The next exchange starts clean.
    token_->Answer(165, {0x90, 0x00});
    EXPECT_EQ(Exchange(165), ExchangeOk);
    EXPECT_EQ(answerLength_, 2);
}

TEST_F(ExchangeTest, ProtectedMessagesNeedTheChannel) {
    SetProtectedChannel(nullptr);
    EXPECT_EQ(Exchange(182, {0x00, 0x20, 0x00, 0x01, 0x08}), ExchangeEncryptFailed);
    EXPECT_TRUE(token_->writes.empty());
    EXPECT_EQ(answerLength_, 0);
    EXPECT_FALSE(ExchangeLockTaken());
}

TEST_F(ExchangeTest, StatusAnswersShowTheirPrompt) {
    static std::vector<std::pair<int, std::string>> shown;
    shown.clear();
    SetStatusWindow([](int status, const char* text) { shown.emplace_back(status, text ? text : ""); });
    token_->Answer(255, {19});
    EXPECT_EQ(Exchange(169), ExchangeOk);
    SetStatusWindow(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, 19);
    EXPECT_EQ(shown[0].second, "손가락을 천천히 스캔해주세요.\r\n지문을 다시 인증해주세요.");
}

}  // namespace
}  // namespace zolav::link

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zolav::link::testing::PrivateExchangeLock);
    return RUN_ALL_TESTS();
}
