#include "commands/biometric.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "commands/apdu.h"
#include "commands/message.h"
#include "link/link_context.h"
#include "link/pipe_channel.h"
#include "protocol/apdu.h"
#include "protocol/com_result.h"
#include "protocol/messages.h"

namespace zolav::commands {
namespace {

using protocol::AnswerBufferSize;

// The message data in a working buffer of 1024 bytes; longer data is refused.
bool CopyData(const std::uint8_t* data, std::int32_t length, std::array<std::uint8_t, AnswerBufferSize>& work,
              std::int32_t& n) {
    n = data == nullptr || length < 0 ? 0 : length;
    if (static_cast<std::size_t>(n) > work.size()) return false;
    if (n > 0) std::memcpy(work.data(), data, static_cast<std::size_t>(n));
    return true;
}

using Clock = std::chrono::steady_clock;

// The calling thread's token's scan (LinkContext::scanStartedMs, cancelSentMs).
link::LinkContext& Token() { return link::LinkProcess::Get().Caller(); }
std::atomic<std::int32_t> ScanDeadlineMs{protocol::ScanTimeoutMs};
std::atomic<std::int32_t> CancelGraceMs{3000};  // a token answers a cancel at once

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() + 1;
}

bool IsEventForm(const std::uint8_t* answer) { return answer[0] == 0xFF && answer[1] == 0x00; }

// A token that goes on with events past the end of its scan is told to stop
// (which frees the lock), and what it still sends is not taken for the next
// exchange's answer.
std::int32_t AbandonScan(std::uint8_t* answer, std::int32_t result, const char* text) {
    std::array<std::uint8_t, AnswerBufferSize> ignored{};
    std::int32_t length = 0;
    BioHsmMsg(0, protocol::CommandCancelScan, nullptr, 0, ignored.data(), &length);
    link::MarkInPipeStale();
    Token().scanStartedMs.store(0);
    Token().cancelSentMs.store(0);
    std::memcpy(answer, text, std::strlen(text));
    return result;
}

}  // namespace

void SetScanLimitsForTesting(std::int32_t deadlineMs, std::int32_t cancelGraceMs) {
    ScanDeadlineMs.store(deadlineMs);
    CancelGraceMs.store(cancelGraceMs);
}

std::int32_t BioHsmMsg(std::int32_t /*device*/, std::uint32_t command, const std::uint8_t* data,
                       std::int32_t dataLength, std::uint8_t* answer, std::int32_t* answerLength) {
    const bool twoBytes = data != nullptr && dataLength >= 2;
    const std::int32_t timeoutMs =
        protocol::ResponseTimeoutMs(command, twoBytes ? data[0] : 0, twoBytes ? data[1] : 0);

    if ((command & 0xFF) == protocol::CommandCancelScan) Token().cancelSentMs.store(NowMs());

    if ((command & 0xFF) == protocol::CommandClose) {
        // Closing goes after a log-out; a token that neither did it (90) nor
        // had nothing to log out (69) is not sent the closing message.
        std::array<std::uint8_t, TransmitAnswerSize> reply{};
        std::int32_t length = 0;
        ScardTransmitInto(0, protocol::kLogOut.data(), protocol::kLogOut.size(), reply.data(), reply.size(), &length);
        const bool answered = length <= static_cast<std::int32_t>(reply.size());
        const auto sw = answered ? protocol::TrailingStatusWord(reply.data(), length) : std::nullopt;
        if (!sw || !protocol::LoggedOut(*sw)) return ComLinkLost;
    }

    std::array<std::uint8_t, AnswerBufferSize> work{};
    std::int32_t n = 0;
    if (!CopyData(data, dataLength, work, n)) return ComFailed;
    const Reply reply = Send(command, work.data(), n, timeoutMs);
    if (reply.result != Sent::Ok) return ComResultOf(reply.result);
    if (reply.length > 0) std::memcpy(answer, reply.answer.data(), static_cast<std::size_t>(reply.length));
    *answerLength = reply.length;
    return ComOk;
}

std::int32_t FpCertEvent(std::int32_t /*device*/, const std::uint8_t* data, std::int32_t dataLength,
                         std::uint8_t* answer, std::uint32_t command) {
    std::array<std::uint8_t, AnswerBufferSize> work{};
    std::int32_t n = 0;
    if (!CopyData(data, dataLength, work, n)) return ComFailed;
    // The Bluetooth module keeps its own time limits.
    const Reply reply = Send(command, work.data(), n, protocol::ScanTimeoutMs);
    switch (reply.result) {
    case Sent::Ok:
        if (reply.IsEvent()) {
            // The event form: FF 00, the count of bytes that follow, the status [extra].
            const bool start = reply.answer[0] == protocol::EventScanStarted;  // carries one more byte
            answer[0] = 0xFF;
            answer[1] = 0x00;
            answer[2] = start ? 2 : 1;
            answer[3] = reply.answer[0];
            if (start) answer[4] = reply.answer[1];
        } else if (reply.length > 0) {
            std::memcpy(answer, reply.answer.data(), static_cast<std::size_t>(reply.length));
        }
        return ComOk;
    case Sent::Mismatch:
        if (reply.length > 0) std::memcpy(answer, reply.answer.data(), static_cast<std::size_t>(reply.length));
        return MapTokenErrorText(reply.answer.data(), reply.length);
    default:
        return ComResultOf(reply.result);
    }
}

std::int32_t EventMsg(std::uint8_t* answer, std::int32_t request) {
    if (request == 0) {
        // The deadline runs from the start's answer: waiting for the lock
        // is no part of the scan.
        Token().cancelSentMs.store(0);
        const std::int32_t result = FpCertEvent(0, nullptr, 0, answer, protocol::CommandScanStart);
        Token().scanStartedMs.store(result == ComOk && IsEventForm(answer) ? NowMs() : 0);
        return result;
    }
    if (request == 1) {
        const std::int32_t result = FpCertEvent(0, nullptr, 0, answer, protocol::CommandPoll);
        if (result != ComOk || !IsEventForm(answer)) {
            Token().scanStartedMs.store(0);
            Token().cancelSentMs.store(0);
            if (result == ComOk) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return result;
        }
        const std::int64_t now = NowMs();
        const std::int64_t cancelled = Token().cancelSentMs.load();
        const std::int64_t started = Token().scanStartedMs.load();
        if (cancelled != 0 && now - cancelled >= CancelGraceMs.load())
            return AbandonScan(answer, ComNotCertified, "FPAE_ER_BREAK");
        if (started != 0 && now - started >= ScanDeadlineMs.load())
            return AbandonScan(answer, ComScanTimedOut, "FPAE_ER_TIMEOUT");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return result;
    }
    return ComFailed;  // nothing is sent for any other request
}

}  // namespace zolav::commands
