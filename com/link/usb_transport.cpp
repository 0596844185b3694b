// Framing, the answer-code judgement and the lock rules of one exchange.

#include "link/usb_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "cipher/secure_zero.h"
#include "link/exchange_lock.h"
#include "link/link_context.h"
#include "link/pipe_channel.h"

namespace zolav::link {
namespace {

using protocol::AnswerEvent;
using protocol::CommandCancelScan;
using protocol::CommandNoLock;
using protocol::CommandPoll;
using protocol::CommandReadOnly;
using protocol::CommandScanStart;

constexpr int kMaxStalePackets = 2048;  // more than the longest answer has

// Nothing on the in-pipe before a message goes out can be its answer: the
// rest of an answer an exchange gave up on (a garbled or late one), or
// packets a token sent after an answer that was already whole (a duplicate).
// Both are dropped, so that no answer is ever taken for the next message's.
// What has already arrived is taken without waiting; a pipe marked stale gets
// the same sweep. The receive is spared only where it could find nothing:
// the last exchange on this connection took its whole answer, nothing else
// has used the pipes since, and nothing has arrived that no read took (a
// duplicate that came with its answer shows there).
void DropStaleAnswers(DeviceRecord& record, UsbDevice& device) {
    const bool stale = record.staleIn.exchange(false);
    const bool clean = record.inClean.exchange(false);
    if (clean && !stale && device.InPipeQuiet()) return;
    std::array<std::uint8_t, MaxPipeRead> scratch;  // read and dropped
    std::size_t got = 0;
    for (int i = 0; i < kMaxStalePackets && PipeRead(device, scratch.data(), scratch.size(), got, 0); ++i) {
    }
}

// The lock of the record's token, found once per record.
ExchangeLock& LockOf(DeviceRecord* record) {
    if (record == nullptr) return ExchangeLock::ForToken(std::string());
    ExchangeLock* lock = record->lock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        lock = &ExchangeLock::ForToken(record->lockKey);
        record->lock.store(lock, std::memory_order_release);
    }
    return *lock;
}

using Take = LockTake;

// Where the calling thread's exchanges stand with their token's lock. A
// thread's record is Free, Held or HeldForScan; an exchange of a thread that
// is Free finds its token ScanKept while a scan's event answer keeps the lock.
//
//   Free --hold--> Held --event answer to a scan's start or poll--> HeldForScan
//   Held, HeldForScan --outermost release--> Free (Held frees its take,
//       HeldForScan leaves it to the scan: the token is ScanKept)
//   HeldForScan --any other answer within the hold--> Held
//   Free --event answer to a scan's start or poll--> ScanKept
//   ScanKept --an answer of another kind, or a cancel--> Free
//   a cancel within a hold frees its take: the hold stays, and the exchanges
//       that own the token fail until its release
enum class HoldState : std::uint8_t {
    Free,         // each exchange that owns the token takes the lock and frees it
    ScanKept,     // a scan's polls, and its next start, go on under the take it kept
    Held,         // every exchange goes under the hold's take; the outermost release frees it
    HeldForScan,  // as Held, but the last exchange left the take to a scan
};

// One thread's record, made at its first hold or first turn at the gate.
struct ThreadHold {
    HoldState state = HoldState::Free;  // never ScanKept: a scan's take is kept with its token
    // Held and HeldForScan: the holds' nesting, and the take of their lock
    // (kept, and freed, whatever device is current meanwhile).
    int depth = 0;
    Take take;
    // Whatever the state: what the thread took through USB_HoldExchange.
    CallerTakes caller;

    bool InHold() const { return state == HoldState::Held || state == HoldState::HeldForScan; }
};

// The token the calling thread exchanges with: the scan's hold is kept with it.
LinkContext& Token() { return LinkProcess::Get().Caller(); }

Take ScanHold() {
    LinkContext& token = Token();
    support::MutexLock guard(token.scanLock);
    return token.scanHold;
}

void KeepForScan(const Take& take) {
    LinkContext& token = Token();
    support::MutexLock guard(token.scanLock);
    token.scanHold = take;
}

// Forgets the token's scan hold if it is `take` (or, with no ticket, any of
// this lock's).
void ForgetScanHold(const Take& take) {
    LinkContext& token = Token();
    support::MutexLock guard(token.scanLock);
    if (token.scanHold == take || (take.ticket == 0 && token.scanHold.lock == take.lock)) token.scanHold = Take{};
}

// Frees `take` if it still holds its lock, and forgets it as the scan's.
void Release(const Take& take) {
    if (take.lock == nullptr || take.ticket == 0) return;
    ForgetScanHold(take);
    take.lock->Release(take.ticket);
}

// A thread that ends within a hold ends the hold: no other thread could.
// The end is told the hold itself, for a thread's other variables (its
// choice of token among them) may be gone by then: a scan hold of its token
// that names this take is left, and no longer holds.
void EndAtThreadExit(void* context) {
    auto* hold = static_cast<ThreadHold*>(context);
    if (hold->state == HoldState::Held && hold->take.lock != nullptr && hold->take.ticket != 0)
        hold->take.lock->Release(hold->take.ticket);
    delete hold;
}

// This thread's record, or none before its first hold.
thread_local ThreadHold* ThisThreadsHold = nullptr;

ThreadHold& Hold() {
    if (ThisThreadsHold == nullptr) {
        ThisThreadsHold = new ThreadHold;
        AtThisThreadsExit(EndAtThreadExit, ThisThreadsHold);
    }
    return *ThisThreadsHold;
}

// This thread's hold, or null when it is within none.
ThreadHold* HoldIfAny() {
    return ThisThreadsHold != nullptr && ThisThreadsHold->InHold() ? ThisThreadsHold : nullptr;
}

#ifndef _WIN32
// A child made by fork starts with no hold: the forking thread's holds, and
// a scan's, are its parent's.
void ForgetHoldsInChild() {
    if (ThisThreadsHold != nullptr) *ThisThreadsHold = ThreadHold{};
    LinkProcess::Get().ForgetScanHoldsInChild();
}
const bool kWatchingForks = pthread_atfork(nullptr, nullptr, ForgetHoldsInChild) == 0;
#endif

bool PassesLock(std::uint8_t command) {
    return command == CommandNoLock || command == CommandCancelScan || command == CommandPoll;
}

}  // namespace

namespace {

template <class Write>
bool SendFrameBy(Write&& write, std::uint32_t command, const std::uint8_t* data, std::int32_t n) {
    if (n < 0) n = 0;
    if (n > MaxMessageData) return false;
    std::array<std::uint8_t, FrameBufferSize> frame;  // only its first `total` bytes are written and sent
    frame[0] = static_cast<std::uint8_t>(command & 0xFF);
    frame[1] = static_cast<std::uint8_t>(n >> 8);
    frame[2] = static_cast<std::uint8_t>(n & 0xFF);
    if (n > 0) std::memcpy(frame.data() + 3, data, static_cast<std::size_t>(n));
    const std::size_t total = static_cast<std::size_t>(n) + 3;
    // Every packet but the last is 64 bytes; the last is not padded.
    const bool written = write(frame.data(), total);
    // A plain message may carry a PIN (setting a new one is not protected).
    cipher::SecureZero(frame.data(), total);
    return written;
}

// `read` reads one packet as PipeRead does; `waiting` tells whether one has
// already arrived, so that its read needs no look at the clock.
template <class Read, class Waiting>
Receive ReceiveFrameBy(Read&& read, Waiting&& waiting, std::uint8_t& code, std::uint8_t* answer,
                       std::size_t capacity, std::int32_t& length, std::int32_t timeoutMs) {
    // One deadline for the whole answer: a token that sends a byte at a time
    // gets the time-out once, not once for each of its packets.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    auto left = [&]() -> std::int32_t {
        if (timeoutMs <= 0) return 0;  // only what has arrived already
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return static_cast<std::int32_t>(std::max<long long>(ms, 0));
    };
    std::uint8_t header[3];
    std::size_t got = 0;
    if (!read(header, 3, got, timeoutMs) || got != 3) return Receive::Failed;
    const std::size_t n = static_cast<std::size_t>(header[1]) << 8 | header[2];
    const std::size_t reads = (n + PacketSize - 1) / PacketSize;

    // An answer too long for the caller's buffer goes to a scratch packet,
    // read as far as the token sends it, and is dropped.
    const bool fits = n <= capacity;
    std::array<std::uint8_t, PacketSize> scratch{};
    std::size_t received = 0;
    for (std::size_t i = 0; i < reads; ++i) {
        const std::size_t ask = std::min(PacketSize, n - received);
        std::uint8_t* into = fits ? answer + received : scratch.data();
        std::size_t delivered = 0;
        std::int32_t wait = 0;
        if (!waiting()) {
            wait = left();
            if (timeoutMs > 0 && wait == 0) return Receive::Failed;
        }
        if (!read(into, ask, delivered, wait)) return Receive::Failed;
        received += delivered;  // a short read still counts as one of the reads
    }
    if (!fits) return Receive::TooLong;
    code = header[0];
    length = static_cast<std::int32_t>(received);
    return Receive::Ok;
}

}  // namespace

bool SendFrame(std::uint32_t command, const std::uint8_t* data, std::int32_t n) {
    return SendFrameBy([](const std::uint8_t* frame, std::size_t total) {
        return PipeWritePackets(frame, total, PacketSize);
    }, command, data, n);
}

Receive ReceiveFrame(std::uint8_t& code, std::uint8_t* answer, std::size_t capacity, std::int32_t& length,
                     std::int32_t timeoutMs) {
    return ReceiveFrameBy(
        [](std::uint8_t* into, std::size_t ask, std::size_t& delivered, std::int32_t wait) {
            return PipeRead(into, ask, delivered, wait);
        },
        [] { return false; }, code, answer, capacity, length, timeoutMs);
}

ExchangeLock& CurrentExchangeLock() { return LockOf(LinkProcess::Get().Caller().PinDevice().get()); }

void ExchangeHoldTake() {
#ifndef _WIN32
    (void)kWatchingForks;
#endif
    ThreadHold& hold = Hold();
    if (hold.depth++ == 0) {
        ExchangeLock& lock = CurrentExchangeLock();
        hold.take = Take{&lock, lock.Take()};
        hold.state = HoldState::Held;
    }
}

void ExchangeHoldRelease() {
    ThreadHold* const hold = HoldIfAny();
    if (hold == nullptr || --hold->depth > 0) return;
    if (hold->state == HoldState::Held) Release(hold->take);
    hold->take = Take{};
    hold->state = HoldState::Free;
}

void ReleaseOwnExchangeLock() {
    ThreadHold* const hold = HoldIfAny();
    if (hold != nullptr && hold->take.lock != nullptr) hold->take.lock->ReleaseOwn();
    CurrentExchangeLock().ReleaseOwn();
}

CallerTakes& CallersTakes() {
#ifndef _WIN32
    (void)kWatchingForks;
#endif
    return Hold().caller;
}

LinkAnswer UsbTransport::Exchange(std::uint32_t command, const std::uint8_t* data, std::int32_t n,
                                  std::uint8_t* answer, std::size_t capacity, std::int32_t timeoutMs) {
    const auto cmd = static_cast<std::uint8_t>(command & 0xFF);
    const bool owns = !PassesLock(cmd);
    ThreadHold* const hold = HoldIfAny();
    // One pin of the device for the whole exchange, and its lock found once.
    const std::shared_ptr<DeviceRecord> record = LinkProcess::Get().Caller().PinDevice();
    ExchangeLock& lock = LockOf(record.get());
    const Take scan = hold != nullptr ? Take{} : ScanHold();
    const HoldState state = hold != nullptr ? hold->state
                            : scan.ticket != 0 ? HoldState::ScanKept
                                               : HoldState::Free;

    // The take this exchange goes under, and whether the exchange frees it
    // when it ends. A release by an exchange whose take has ended since (a
    // cancel freed it) frees nothing.
    Take take;
    bool frees = true;
    switch (state) {
    case HoldState::Held:
    case HoldState::HeldForScan:
        // Within a hold the lock is the hold's to take and to free. The hold
        // found no lock, or lost it since (a cancel ended it), or holds
        // another token's than the one now current: nothing goes to the
        // token unguarded.
        if (owns && (hold->take.lock != &lock || !lock.HeldBy(hold->take.ticket)))
            return LinkAnswer{LinkResult::Failed};
        take = hold->take;
        frees = false;
        break;
    case HoldState::ScanKept:
        // The messages that pass the lock go on under the scan's take, and
        // free it unless they keep it again. A scan's next start goes on
        // under the take its last start kept: waiting for it would be
        // waiting for ourselves.
        if (!owns || (cmd == CommandScanStart && scan.lock == &lock && lock.HeldBy(scan.ticket))) {
            take = scan;
            break;
        }
        [[fallthrough]];
    case HoldState::Free:
        if (owns) {
            take = Take{&lock, lock.Take()};
            // No lock (still taken after the longest hold, or no shared lock
            // to be had): nothing goes to the token unguarded.
            if (take.ticket == 0) return LinkAnswer{LinkResult::Failed};
        }
        break;
    }
    auto release = [&] {
        if (frees) Release(take);
    };
    auto fail = [&](LinkResult result) {
        release();
        return LinkAnswer{result};
    };

    const std::int32_t length = n < 0 ? 0 : n;
    if (length > MaxMessageData) return fail(LinkResult::Refused);  // does not fit the frame

    // The transfers of one exchange keep its device open (a disconnect on
    // another thread waits for them) and find it once.
    LinkAnswer got;
    const auto transfer = [&]() -> std::optional<LinkResult> {
        if (record == nullptr) return LinkResult::Lost;
        support::ReaderLock use(record->use);
        if (record->device == nullptr) return LinkResult::Lost;
        UsbDevice& device = *record->device;
        // Only an exchange that owns the token may clear its in-pipe: the ones
        // that pass the lock run beside a scan whose answers are still due,
        // and leave the pipe to the next sweep.
        if (owns)
            DropStaleAnswers(*record, device);
        else
            record->inClean.store(false);
        if (cmd != CommandPoll && cmd != CommandReadOnly) {
            const bool sent = SendFrameBy(
                [&](const std::uint8_t* frame, std::size_t total) {
                    return device.WritePackets(frame, total, PacketSize) == UsbOk;
                },
                cmd, data, length);
            if (!sent) return LinkResult::Lost;
        }
        if (cmd == CommandCancelScan) return std::nullopt;
        const Receive received = ReceiveFrameBy(
            [&](std::uint8_t* into, std::size_t ask, std::size_t& delivered, std::int32_t wait) {
                return PipeRead(device, into, ask, delivered, wait);
            },
            [&] { return device.InPacketWaiting(); }, got.code, answer, capacity, got.length, timeoutMs);
        switch (received) {
        case Receive::Failed:
            record->staleIn.store(true);
            return LinkResult::Lost;
        case Receive::TooLong:
            return LinkResult::Refused;
        case Receive::Ok:
            break;
        }
        // A whole answer leaves nothing of its own behind; what passes the
        // lock vouches for nothing.
        record->inClean.store(owns);
        return std::nullopt;
    };
    if (const std::optional<LinkResult> failed = transfer()) return fail(*failed);
    if (cmd == CommandCancelScan) {
        // A cancel frees this process's hold of the token, whoever took it.
        ForgetScanHold(Take{&lock, 0});
        lock.ReleaseAny();
        return LinkAnswer{LinkResult::Ok};
    }
    got.answered = true;

    if (protocol::IsScanAnswer(got.code) || got.code == AnswerEvent || got.code == cmd) {
        // An event answer keeps the token: the scan goes on with polls,
        // which pass the lock, until an answer of another kind. Only a scan
        // has one to keep; an event answering any other message is out of
        // turn, and keeping the lock for it would leave this process waiting
        // for itself at its next exchange.
        const bool keepsForScan = got.code == AnswerEvent && (cmd == CommandScanStart || cmd == CommandPoll);
        if (!keepsForScan)
            release();
        else
            KeepForScan(take);
        if (hold != nullptr) hold->state = keepsForScan ? HoldState::HeldForScan : HoldState::Held;
        got.result = LinkResult::Ok;
        return got;
    }
    release();
    got.result = got.code == protocol::AnswerLost ? LinkResult::Lost : LinkResult::Mismatch;
    return got;
}

}  // namespace zolav::link
