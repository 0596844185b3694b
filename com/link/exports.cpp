// The session exports and the raw pipe exports of ZOLAV_com.

#include <array>
#include <cstring>

#include "commands/channel.h"

#include "export_guard.h"
#include "link/call_gate.h"
#include "link/exchange_lock.h"
#include "link/pipe_channel.h"
#include "link/session.h"
#include "link/usb_transport.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;
using namespace zolav::link;

extern "C" {

namespace {
// What USB_HoldExchange takes besides a hold (0 ends one, any other value
// takes one): ZOLAV_api's turn for a bio call, at the call gate.
constexpr std::int32_t kEnterCallGate = 2;
constexpr std::int32_t kLeaveCallGate = 3;

}  // namespace

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_HoldExchange(std::int32_t hold) {
    return GuardExport([&] {
        CallerTakes& taken = CallersTakes();
        if (hold == kEnterCallGate) {
            // Without a gate, ZOLAV_api keeps its calls in turn by itself.
            if (!CallGateEnter()) return ComFailed;
            ++taken.turns;
        } else if (hold == kLeaveCallGate) {
            if (taken.turns > 0) {
                --taken.turns;
                CallGateLeave();
            }
        } else if (hold != 0) {
            // The gate first, as a bio call takes it, then the lock: this
            // thread's bio calls inside the hold go through, another
            // thread's wait at the gate with nothing taken.
            (void)CallGateEnter();
            // The hold's protected APDUs share one read of the key file.
            if (taken.holds == 0) commands::BeginHoldKey();
            ExchangeHoldTake();
            ++taken.holds;
        } else if (taken.holds > 0) {
            --taken.holds;
            ExchangeHoldRelease();
            if (taken.holds == 0) commands::EndHoldKey();
            CallGateLeave();
        }
        return ComOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_ListDevices(std::int32_t* deviceCount, std::uint8_t* deviceNames) {
    return GuardExport([&] { return ListDevices(deviceCount, deviceNames); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_ConnectDevice(std::int32_t device) {
    return GuardExport([&] { return ConnectDevice(device); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_SelectDevice(std::int32_t device) {
    return GuardExport([&] { return SelectDevice(device); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_DisconnectDevice(std::int32_t device) {
    return GuardExport([&] { return DisconnectDevice(device); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_RCVMSG(std::int32_t /*device*/, std::uint8_t* data, std::int32_t dataLength,
                                                 std::uint8_t* answer, std::int32_t* answerLength,
                                                 std::int32_t timeout) {
    return GuardExport([&] {
        // One unframed write and one read; the exchange lock is neither
        // awaited nor taken, but a failure frees this thread's hold (never
        // another thread's).
        std::array<std::uint8_t, MaxPipeRead> work{};
        std::size_t received = 0;
        if (dataLength < 0 || !PipeWrite(data, static_cast<std::size_t>(dataLength)) ||
            !PipeRead(work.data(), work.size(), received, timeout)) {
            MarkInPipeStale();
            ReleaseOwnExchangeLock();
            return ComLinkLost;
        }
        std::memcpy(answer, work.data(), received);
        *answerLength = static_cast<std::int32_t>(received);
        MarkInPipeStale();  // one packet taken: the rest of that answer may follow
        return ComOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_TESTSEND(std::int32_t /*device*/, std::uint8_t* data, std::int32_t dataLength,
                                                   std::int32_t /*reserved*/) {
    return GuardExport([&] {
        // Whatever it left, or its answer if any (the caller's to take with
        // USB_TESTRECV): an exchange that comes first drops it.
        if (dataLength < 0 || !PipeWrite(data, static_cast<std::size_t>(dataLength))) {
            MarkInPipeStale();
            ReleaseOwnExchangeLock();
            return ComLinkLost;
        }
        MarkInPipeStale();
        return ComOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_TESTRECV(std::int32_t /*device*/, std::uint8_t* answer,
                                                   std::int32_t* answerLength, std::int32_t /*reserved*/) {
    return GuardExport([&] {
        // Only what the token has sent already: time-out 0 for every read.
        std::array<std::uint8_t, AnswerBufferSize> work{};
        std::uint8_t code = 0;
        std::int32_t length = 0;
        if (ReceiveFrame(code, work.data(), work.size(), length, 0) != Receive::Ok) {
            MarkInPipeStale();
            ReleaseOwnExchangeLock();
            return ComLinkLost;
        }
        std::memcpy(answer, work.data(), static_cast<std::size_t>(length));
        *answerLength = length;
        MarkInPipeStale();  // a raw read vouches for nothing after the frame it took
        return ComOk;
    });
}

}  // extern "C"
