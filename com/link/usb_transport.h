// The USB transport: a message is a command byte, a 16-bit length and the
// data, written in packets of at most 64 bytes and answered the same way,
// under the exchange lock that every process on the machine shares.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Keeps the exchange lock across several exchanges of this thread, so that no
// other process's message comes between them: a protected APDU's challenge,
// the APDU and its follow-ups share one session key on the token, and the
// parts of a chained answer wait there for whoever asks next. Takes the lock
// (waiting without limit) unless this thread holds it already; the outermost
// hold frees it, unless its last exchange left it to a scan (an event answer
// to a scan's start or poll). Holds nest; each take has its release.
void ExchangeHoldTake();
void ExchangeHoldRelease();

}  // namespace zolav::link
