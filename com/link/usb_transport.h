// The USB transport: a message is a command byte, a 16-bit length and the
// data, written in packets of at most 64 bytes and answered the same way,
// under the token's exchange lock, which every process on the machine shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/exchange_lock.h"
#include "link/transport.h"
#include "protocol/messages.h"

namespace zolav::link {

using protocol::AnswerBufferSize;
using protocol::FrameBufferSize;
using protocol::MaxMessageData;
using protocol::PacketSize;

// Frames and writes one message. n must be 0 to 509.
bool SendFrame(std::uint32_t command, const std::uint8_t* data, std::int32_t n);

enum class Receive { Ok, Failed, TooLong };

// Reads one answer: a 3-byte header, then its data in reads of at most 64
// bytes. An answer announcing more than `capacity` bytes is read to its end
// and dropped (TooLong), so that the next exchange starts clean.
Receive ReceiveFrame(std::uint8_t& code, std::uint8_t* answer, std::size_t capacity, std::int32_t& length,
                     std::int32_t timeoutMs);

// One exchange waits for and takes the exchange lock (except 167, 171 and
// 255), sends, reads the answer, judges its code and releases the lock
// (except after an event answer, code 255, to the start of a scan or to a
// poll). Message 171 is only sent; its result is Ok once written.
class UsbTransport final : public Transport {
public:
    LinkAnswer Exchange(std::uint32_t command, const std::uint8_t* data, std::int32_t n, std::uint8_t* answer,
                        std::size_t capacity, std::int32_t timeoutMs) override;
    bool SealsProtectedMessages() const override { return true; }
    bool SharedWithOtherProcesses() const override { return true; }
    bool SendsWhileAnswerAwaited() const override { return true; }
};

// One take of one token's lock.
struct LockTake {
    ExchangeLock* lock = nullptr;
    std::uint64_t ticket = 0;
    bool operator==(const LockTake&) const = default;
};

// The exchange lock of the current device (the empty key's while none is open).
ExchangeLock& CurrentExchangeLock();

// Keeps the exchange lock across several exchanges of this thread, so that no
// other process's message comes between them: a protected APDU's challenge,
// the APDU and its follow-ups share one session key on the token, and the
// parts of a chained answer wait there for whoever asks next. Takes the lock
// (waiting without limit) unless this thread holds it already; the outermost
// hold frees it, unless its last exchange left it to a scan (an event answer
// to a scan's start or poll). Holds nest; each take has its release.
// The lock a hold takes is the current device's; the hold keeps that one,
// and frees it, even if another device is made current meanwhile (an
// exchange with that device within the hold then fails).
void ExchangeHoldTake();
void ExchangeHoldRelease();

// What this thread took through USB_HoldExchange: its holds and its turns at
// the call gate, counted apart from the library's own holds, so that a stray
// release or leave frees nothing, and a leave never opens the gate under a
// hold. Kept with the thread's hold; a child made by fork has none.
struct CallerTakes {
    int holds = 0;
    int turns = 0;
};
CallerTakes& CallersTakes();

// Frees the lock that a take of this thread holds: its hold's, and the
// current device's. A failure of one thread never frees another's hold.
void ReleaseOwnExchangeLock();

}  // namespace zolav::link
