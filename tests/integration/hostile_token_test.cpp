// The token link against a software token that misbehaves on the wire: an
// answer sent twice, floods of records nobody asked for, a peer that never
// stops sending. Each answer must stay the answer of its own message, memory
// must stay bounded and every read must end at its deadline.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "link/exchange_lock.h"
#include "link/pipe_channel.h"
#include "link/usb_transport.h"
#include "token_on_bus.h"

namespace zolav::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Kind = vtoken::Fault::Kind;

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
const Bytes kSerial = {0x00, 0xCA, 0x01, 0x11, 0x08};
const Bytes kSerialAnswer = {'Z', 'V', '2', '6', '0', '0', '0', '1', 0x90, 0x00};

std::string& LockName() {
    static std::string name = "/zolav-test-lock-" + std::to_string(getpid());
    return name;
}

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class HostileToken : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = std::make_unique<testing::TokenOnBus>(dir_.path());
        zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        SetUsbBackendForTesting(nullptr);
        int count = 0;
        ASSERT_TRUE(CountTokens(count));
        ASSERT_TRUE(UsbConnect());
        ExchangeLockRelease();
    }
    void TearDown() override {
        UsbDisconnect();
        ExchangeLockRelease();
    }
    LinkResult Exchange(const Bytes& apdu, std::int32_t timeout = 60000) {
        answer_.assign(AnswerBufferSize, 0);
        const LinkAnswer got = UsbTransport().Exchange(165, apdu.data(), static_cast<std::int32_t>(apdu.size()),
                                                       answer_.data(), answer_.size(), timeout);
        answer_.resize(static_cast<std::size_t>(got.length));
        return got.result;
    }
    void Fault(Kind kind, char record = 's', int records = 0) {
        vtoken::Fault f;
        f.kind = kind;
        f.record = record;
        f.records = records;
        device_->token->set_fault(f);
    }

    vtoken::test::TempDir dir_;
    std::unique_ptr<testing::TokenOnBus> device_;
    Bytes answer_;
};

// After an answer that came twice, every later message still gets its own.
TEST_F(HostileToken, ADuplicatedAnswerIsNeverTakenForTheNextOne) {
    ASSERT_EQ(Exchange(kSelect), LinkResult::Ok);
    const Bytes selectAnswer = answer_;
    ASSERT_NE(selectAnswer, kSerialAnswer);

    Fault(Kind::Duplicate);
    ASSERT_EQ(Exchange(kSerial), LinkResult::Ok);
    EXPECT_EQ(answer_, kSerialAnswer);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Exchange(kSelect), LinkResult::Ok);
        EXPECT_EQ(answer_, selectAnswer);
        ASSERT_EQ(Exchange(kSerial), LinkResult::Ok);
        EXPECT_EQ(answer_, kSerialAnswer);
    }
}

// Tens of megabytes of control and descriptor records while an answer is
// awaited: they are not kept, and the answer behind them still arrives.
TEST_F(HostileToken, AFloodOfRecordsKeepsMemoryBounded) {
    constexpr int kRecords = 60000;  // of 1 KiB each
    for (const char record : {'s', 'x', 'D'}) {
        SCOPED_TRACE(record);
        const long before = PeakRssKb();
        Fault(Kind::Flood, record, kRecords);
        ASSERT_EQ(Exchange(kSerial), LinkResult::Ok);
        EXPECT_EQ(answer_, kSerialAnswer);
        const long grownKb = PeakRssKb() - before;
        std::printf("flood of %d '%c' records: peak memory grew by %ld KiB\n", kRecords, record, grownKb);
        EXPECT_LT(grownKb, 24 * 1024);
    }
}

// A peer that never stops sending ends a read at its deadline all the same.
TEST_F(HostileToken, AnEndlessFloodEndsTheReadAtItsDeadline) {
    Fault(Kind::Flood, 's', 0);
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(kSerial, 1500), LinkResult::Lost);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 20000);  // a bound for a loaded machine, not a speed
}

}  // namespace
}  // namespace zolav::link

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zolav::link::SetExchangeLockNameForTesting(zolav::link::LockName().c_str());
    const int result = RUN_ALL_TESTS();
    shm_unlink(zolav::link::LockName().c_str());
    return result;
}
