// Framing, time-outs, the answer-code judgement and the lock rules of one
// exchange, against an in-memory bus.

#include "link/usb_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_bus.h"
#include "private_exchange_lock.h"
#include "link/exchange_lock.h"
#include "link/link_context.h"
#include "link/session.h"
#include "protocol/com_result.h"

namespace zolav::link {
namespace {

using testing::Bytes;

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = bus_.Add();
        ASSERT_TRUE(UsbConnect());
        token_->writes.clear();
        token_->readRequests.clear();
        CurrentExchangeLock().ReleaseAny();
    }
    void TearDown() override {
        CurrentExchangeLock().ReleaseAny();  // the token's, while it is current
        UsbDisconnect();
    }

    LinkResult Exchange(std::uint32_t command, const Bytes& data = {}) {
        answer_.assign(AnswerBufferSize, 0xEE);
        const LinkAnswer got = usb_.Exchange(command, data.data(), static_cast<std::int32_t>(data.size()),
                                             answer_.data(), answer_.size(), 5000);
        answerLength_ = got.length;
        code_ = got.code;
        return got.result;
    }

    testing::FakeBus bus_;
    LinkProcess process_{bus_};  // a process state of the test's own on this bus
    LinkProcess::StandIn standing_{process_};
    std::shared_ptr<testing::FakeToken> token_;
    Bytes answer_;
    std::int32_t answerLength_ = -1;
    std::uint8_t code_ = 0;
    UsbTransport usb_;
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
        ASSERT_EQ(Exchange(165, data), LinkResult::Ok);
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
        token_->readTimeouts.clear();
        Bytes data(c.data, 0x5A);
        token_->Answer(163, data);
        ASSERT_EQ(Exchange(163), LinkResult::Ok);
        // First a sweep of what has already arrived, without waiting; then the answer.
        ASSERT_FALSE(token_->readRequests.empty());
        EXPECT_EQ(token_->readTimeouts.front(), 0);
        EXPECT_EQ(std::vector<std::size_t>(token_->readRequests.begin() + 1, token_->readRequests.end()), c.reads);
        EXPECT_EQ(answerLength_, static_cast<std::int32_t>(c.data));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), answer_.begin()));
    }
}

TEST_F(ExchangeTest, AnswerCodesAreJudgedAndTheAnswerLeftAsItCame) {
    struct Case {
        std::uint32_t command;
        std::uint8_t code;
        LinkResult result;
        bool lockAfter;
    } cases[] = {
        {165, 165, LinkResult::Ok, false},
        {163, 164, LinkResult::Mismatch, false},  // delivered for the caller
        {161, 168, LinkResult::Ok, false},
        {161, 169, LinkResult::Ok, false},
        {161, 170, LinkResult::Ok, false},
        {169, 255, LinkResult::Ok, true},        // an event keeps the token
        {165, 0, LinkResult::Lost, false},       // delivered all the same
        {165, 210, LinkResult::Mismatch, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << " answered " << int(c.code));
        CurrentExchangeLock().ReleaseAny();
        token_->Answer(c.code, {0x12, 0x00, 0x34, 0x56});
        EXPECT_EQ(Exchange(c.command), c.result);
        EXPECT_EQ(code_, c.code);
        EXPECT_EQ(answerLength_, 4);
        EXPECT_EQ(Bytes(answer_.begin(), answer_.begin() + 4), (Bytes{0x12, 0x00, 0x34, 0x56}));
        EXPECT_EQ(CurrentExchangeLock().Taken(), c.lockAfter);
    }
}

TEST_F(ExchangeTest, AScanKeepsTheLockUntilAPollEndsIt) {
    token_->Answer(255, {18, 0x01});
    ASSERT_EQ(Exchange(169), LinkResult::Ok);
    EXPECT_EQ(code_, 0xFF);
    EXPECT_TRUE(CurrentExchangeLock().Taken());

    // The poll sends nothing and does not wait for the lock it finds taken.
    token_->writes.clear();
    token_->Answer(255, {19});
    ASSERT_EQ(Exchange(255), LinkResult::Ok);
    EXPECT_TRUE(CurrentExchangeLock().Taken());
    token_->Answer(169, {0x04, 0x00, 0x00});
    ASSERT_EQ(Exchange(255), LinkResult::Ok);
    EXPECT_EQ(code_, 169);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
    EXPECT_TRUE(token_->writes.empty());
}

// Scans on two tokens at once: each poll's end frees its own token's lock,
// never the other's.
TEST_F(ExchangeTest, ScansOnTwoTokensEachKeepTheirOwnLock) {
    std::shared_ptr<testing::FakeToken> tokens[2] = {token_, bus_.Add()};
    ASSERT_TRUE(UsbDisconnect());
    ExchangeLock* locks[2] = {};
    for (int member : {0, 1}) {
        ASSERT_EQ(SelectDevice(member), ComOk);
        ASSERT_EQ(ConnectDevice(0), ComOk);
        locks[member] = &CurrentExchangeLock();
        tokens[member]->Answer(255, {18});
        ASSERT_EQ(Exchange(169), LinkResult::Ok);  // the scan keeps the token
    }
    ASSERT_NE(locks[0], locks[1]);
    for (int member : {0, 1}) {
        SCOPED_TRACE(member);
        SelectDevice(member);
        tokens[member]->Answer(169, {0x04, 0x00, 0x00});
        ASSERT_EQ(Exchange(255), LinkResult::Ok);  // the poll that ends the scan
        EXPECT_FALSE(locks[member]->Taken());
        if (member == 0) {
            EXPECT_TRUE(locks[1]->Taken());
        }
    }
    for (int member : {0, 1}) {
        SelectDevice(member);
        EXPECT_EQ(DisconnectDevice(0), ComOk);
    }
    SelectDevice(-1);
    ASSERT_TRUE(UsbConnect());  // as the fixture leaves it
}

TEST_F(ExchangeTest, CancelIsOneWriteWithNoAnswerAndFreesTheLock) {
    CurrentExchangeLock().Take();  // as a running scan holds it
    ASSERT_EQ(Exchange(171), LinkResult::Ok);
    EXPECT_EQ(token_->Written(), (Bytes{0xAB, 0x00, 0x00}));
    EXPECT_TRUE(token_->readRequests.empty());
    EXPECT_EQ(answerLength_, 0);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
}

TEST_F(ExchangeTest, Command167PassesATakenLockAndLeavesItToItsHolder) {
    const std::uint64_t ticket = CurrentExchangeLock().Take();
    token_->Answer(167, {});
    EXPECT_EQ(Exchange(167), LinkResult::Ok);
    EXPECT_TRUE(CurrentExchangeLock().HeldBy(ticket));
    CurrentExchangeLock().Release(ticket);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
}

TEST_F(ExchangeTest, AScansNextStartGoesOnUnderTheHoldItsLastStartKept) {
    // A start answered by another event than 17 keeps the lock, and the
    // retry's start must not wait for it. A short wait makes a self-wait
    // show as a failure, not a hang.
    SetExchangeLockWaitForTesting(2000);
    token_->Answer(255, {18});
    ASSERT_EQ(Exchange(169), LinkResult::Ok);
    EXPECT_TRUE(CurrentExchangeLock().Taken());
    token_->Answer(255, {17, 0x01});
    EXPECT_EQ(Exchange(169), LinkResult::Ok);
    EXPECT_EQ(answer_[0], 17);
    token_->Answer(169, {0x04, 0x00, 0x00});
    EXPECT_EQ(Exchange(255), LinkResult::Ok);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
    SetExchangeLockWaitForTesting(LongestHoldMs);
}

TEST_F(ExchangeTest, APollThatEndsAfterACancelLeavesTheNextHoldersLock) {
    token_->Answer(255, {17, 0x01});
    ASSERT_EQ(Exchange(169), LinkResult::Ok);
    // Cancel frees the scan's hold; another exchange takes the lock...
    ASSERT_EQ(Exchange(171), LinkResult::Ok);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
    std::uint64_t other = 0;
    std::thread([&] { other = CurrentExchangeLock().Take(); }).join();
    ASSERT_NE(other, 0u);
    // ...and then the break-off answer to the scan's poll arrives.
    token_->Answer(169, {0x04, 0x00, 0x0A});
    EXPECT_EQ(Exchange(255), LinkResult::Ok);
    EXPECT_TRUE(CurrentExchangeLock().HeldBy(other));
    CurrentExchangeLock().Release(other);
}

TEST_F(ExchangeTest, AWaiterGivesUpWithAClearResultAfterTheLongestHold) {
    SetExchangeLockWaitForTesting(300);
    const std::uint64_t ticket = CurrentExchangeLock().Take();  // an owner that never lets go
    token_->Answer(165, {0x90, 0x00});
    LinkResult result = LinkResult::Ok;
    std::thread([&] { result = Exchange(165, {0x00, 0xA4}); }).join();
    EXPECT_EQ(result, LinkResult::Failed);
    EXPECT_TRUE(token_->writes.empty());  // nothing went to the token unguarded
    EXPECT_TRUE(CurrentExchangeLock().HeldBy(ticket));
    CurrentExchangeLock().Release(ticket);
    SetExchangeLockWaitForTesting(LongestHoldMs);
}

TEST_F(ExchangeTest, AWaitingExchangeGoesOnWhenTheLockIsReleased) {
    CurrentExchangeLock().Take();
    token_->Answer(165, {0x90, 0x00});
    LinkResult result = LinkResult::Failed;
    std::thread waiter([&] { result = Exchange(165, {0x00, 0xA4}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(token_->writes.empty());  // still waiting
    CurrentExchangeLock().ReleaseAny();
    waiter.join();
    EXPECT_EQ(result, LinkResult::Ok);
}

TEST_F(ExchangeTest, LostLinksFreeTheLock) {
    // No answer in time.
    EXPECT_EQ(Exchange(165, {0x00, 0xA4}), LinkResult::Lost);
    EXPECT_EQ(answerLength_, 0);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
    // A short header.
    token_->packets.push_back({165, 0});
    EXPECT_EQ(Exchange(165), LinkResult::Lost);
    // Data announced but not all sent.
    token_->Answer(165, {1, 2, 3}, 70);
    EXPECT_EQ(Exchange(165), LinkResult::Lost);
    EXPECT_EQ(answerLength_, 0);
    // A failed write.
    token_->unplugged = true;
    EXPECT_EQ(Exchange(165), LinkResult::Lost);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
}

TEST_F(ExchangeTest, OversizedMessagesAndAnswersAreRefusedCleanly) {
    // 510 data bytes do not fit the 512-byte frame: nothing is sent.
    EXPECT_EQ(Exchange(165, Bytes(510, 1)), LinkResult::Refused);
    EXPECT_TRUE(token_->writes.empty());
    EXPECT_FALSE(CurrentExchangeLock().Taken());

    // An answer longer than the buffer is drained, not written past it.
    Bytes big(2000, 0x77);
    token_->Answer(165, big);
    Bytes small(64, 0xEE);
    const LinkAnswer got = usb_.Exchange(165, nullptr, 0, small.data(), 16, 5000);
    EXPECT_EQ(got.result, LinkResult::Refused);
    EXPECT_EQ(got.length, 0);
    EXPECT_TRUE(std::all_of(small.begin() + 16, small.end(), [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(token_->packets.empty());  // drained
    // The next exchange starts clean.
    token_->Answer(165, {0x90, 0x00});
    EXPECT_EQ(Exchange(165), LinkResult::Ok);
    EXPECT_EQ(answerLength_, 2);
}

TEST_F(ExchangeTest, Message182GoesAsItIsGiven) {
    // Sealing is the commands' business: the link frames the bytes it gets.
    token_->Answer(182, {0x01, 0x02});
    EXPECT_EQ(Exchange(182, {0xA1, 0xB2, 0xC3}), LinkResult::Ok);
    EXPECT_EQ(token_->Written(), (Bytes{0xB6, 0x00, 0x03, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(answerLength_, 2);
}

}  // namespace
}  // namespace zolav::link

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zolav::link::testing::PrivateExchangeLock);
    return RUN_ALL_TESTS();
}
