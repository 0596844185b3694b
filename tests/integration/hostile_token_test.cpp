// The token link against a software token that misbehaves on the wire: an
// answer sent twice, floods of records nobody asked for, a peer that never
// stops sending. Each answer must stay the answer of its own message, memory
// must stay bounded and every read must end at its deadline.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's runtime
#endif

#include "link/exchange_lock.h"
#include "link/link_context.h"
#include "link/pipe_channel.h"
#include "link/usb_transport.h"
#include "private_exchange_lock.h"
#include "token_on_bus.h"

namespace zolav::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Kind = vtoken::Fault::Kind;

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
const Bytes kSerial = {0x00, 0xCA, 0x01, 0x11, 0x08};
const Bytes kSerialAnswer = {'Z', 'V', '2', '6', '0', '0', '0', '1', 0x90, 0x00};

// The bytes the heap holds for the process now. Under the address sanitizer
// freed memory sits in its quarantine, so only its count of live bytes says
// what the program keeps.
std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The most the heap held beyond its level at the start, sampled while it runs.
class HeapWatch {
public:
    HeapWatch() : base_(LiveHeapBytes()), sampler_([this] {
        while (!done_.load()) {
            peak_.store(std::max(peak_.load(), LiveHeapBytes()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }) {}
    ~HeapWatch() { Stop(); }
    std::size_t GrownKb() {
        Stop();
        return peak_.load() > base_ ? (peak_.load() - base_) / 1024 : 0;
    }

private:
    void Stop() {
        done_.store(true);
        if (sampler_.joinable()) sampler_.join();
    }
    const std::size_t base_;
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// A lock of this program's own: its floods must not stall other test programs.
const auto* const kPrivateLock = ::testing::AddGlobalTestEnvironment(new zolav::link::testing::PrivateExchangeLock);

class HostileToken : public ::testing::Test {
protected:
    // A process state of the test's own: the bus is the one its setting names.
    LinkProcess process_;
    LinkProcess::StandIn standing_{process_};
    void SetUp() override {
        device_ = std::make_unique<zolav::testing::TokenOnBus>(dir_.path());
        zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        int count = 0;
        ASSERT_TRUE(CountTokens(count));
        ASSERT_TRUE(UsbConnect());
        CurrentExchangeLock().ReleaseAny();
    }
    void TearDown() override {
        CurrentExchangeLock().ReleaseAny();  // the token's, while it is current
        UsbDisconnect();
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
    std::unique_ptr<zolav::testing::TokenOnBus> device_;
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
        Fault(Kind::Flood, record, kRecords);
        HeapWatch heap;
        ASSERT_EQ(Exchange(kSerial), LinkResult::Ok);
        EXPECT_EQ(answer_, kSerialAnswer);
        const std::size_t grownKb = heap.GrownKb();
        std::printf("flood of %d '%c' records: the heap grew by at most %zu KiB\n", kRecords, record, grownKb);
        EXPECT_LT(grownKb, 8 * 1024u);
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
