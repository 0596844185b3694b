/*
 * Turns a command into one exchange on a transport and a Reply that the commands can read.
 * SendOver does the work: it seals into a local buffer if the transport wants that, makes the
 * exchange, then opens and marks the answer by its code. Send runs it on the current transport and
 * reports a lost link to the session. The prompt sink is the state that calls share, an atomic
 * because it may be set while another thread sends.
 */
#include "commands/message.h"

#include <atomic>
#include <optional>

#include "commands/channel.h"
#include "protocol/com_result.h"
#include "link/session.h"
#include "log/exchange_log.h"
#include "protocol/prompts.h"
#include "zolav_support/secure_zero.h"

namespace zolav::commands {
namespace {

std::atomic<StatusWindowSink> StatusWindow{nullptr};

Sent FromLinkResult(link::LinkResult result) {
    switch (result) {
    case link::LinkResult::Ok: return Sent::Ok;
    case link::LinkResult::Lost: return Sent::Lost;
    case link::LinkResult::Mismatch: return Sent::Mismatch;
    case link::LinkResult::NoEntryPoint: return Sent::NoEntryPoint;
    case link::LinkResult::Refused:
    case link::LinkResult::Failed: break;
    }
    return Sent::Failed;
}

const char* SentText(Sent result) {
    switch (result) {
    case Sent::Ok: return "ok";
    case Sent::Lost: return "link lost";
    case Sent::Mismatch: return "an answer of another kind";
    case Sent::Failed: return "failed";
    case Sent::NoEntryPoint: return "no entry point";
    }
    return "failed";
}

// One line for the log: the command, the lengths on the wire, the answer's
// code, the result and the time. The data of a message never appear.
void LogMessage(std::uint32_t command, std::int32_t outLength, const link::LinkAnswer& got, Sent result,
                const log::Stopwatch& took) {
    // Only the low byte names the message: 0x1B6 is logged as 182.
    std::string text = "message " + std::to_string(command & 0xFF) + ": " + std::to_string(outLength) + " bytes out, ";
    text += got.answered ? "answer " + std::to_string(got.code) + " with " + std::to_string(got.length) + " bytes, "
                         : std::string("no answer, ");
    log::Write("ZOLAV_com", text + SentText(result) + ", " + took.Elapsed());
}

void ShowScanPrompt(std::uint8_t status) {
    // Loaded once, so the sink that is tested is the one called, even if SetStatusWindow clears it
    // in between.
    if (StatusWindowSink sink = StatusWindow.load()) sink(status, protocol::ScanPromptText(status));
}

}  // namespace

Reply SendOver(link::Transport& way, std::uint32_t command, const std::uint8_t* data, std::int32_t n,
               std::int32_t timeoutMs) {
    Reply reply;
    const bool sealed = (command & 0xFF) == protocol::CommandProtected && way.SealsProtectedMessages();
    std::array<std::uint8_t, protocol::AnswerBufferSize + 16> message;  // the sealed message, when there is one
    const std::uint8_t* out = data;
    std::int32_t outLength = n < 0 ? 0 : n;
    if (sealed) {
        outLength = 0;
        // With no data nothing is sealed and the message goes out empty. If sealing fails nothing
        // is sent, and the untouched reply already says Failed with length 0.
        if (n > 0 && !SealMessage(data, n, message.data(), outLength)) return reply;
        out = message.data();
    }

    // The clock is read for the log alone.
    std::optional<log::Stopwatch> took;
    if (log::Enabled()) took.emplace();
    const link::LinkAnswer got =
        way.Exchange(command, out, outLength, reply.answer.data(), reply.answer.size(), timeoutMs);
    // Not before the exchange, which reads the message from this buffer.
    if (sealed) support::SecureZero(message.data(), static_cast<std::size_t>(outLength));
    reply.result = FromLinkResult(got.result);
    reply.length = got.length;
    if (took) LogMessage(command, outLength, got, reply.result, *took);
    if (!got.answered) return reply;

    if (sealed && got.code != protocol::AnswerPlain) {
        std::int32_t opened = 0;
        if (!OpenAnswer(reply.answer.data(), got.length, opened)) {
            reply.result = Sent::Failed;
            reply.length = 0;
            return reply;
        }
        // An answer of another kind is handed on at the length it came with.
        if (got.result != link::LinkResult::Mismatch) reply.length = opened;
    }
    if (got.code == protocol::AnswerEvent) {
        // The status is byte 0 and the mark goes to another byte, whatever the length: a one-byte
        // event is still marked, past its length, and IsEvent finds it there.
        ShowScanPrompt(reply.answer[0]);
        reply.answer[protocol::AnswerMarkIndex] = protocol::AnswerEvent;
    } else if (protocol::IsScanAnswer(got.code)) {
        reply.answer[protocol::AnswerMarkIndex] = got.code;
    }
    return reply;
}

Reply Send(std::uint32_t command, const std::uint8_t* data, std::int32_t n, std::int32_t timeoutMs) {
    Reply reply = SendOver(link::CurrentTransport(), command, data, n, timeoutMs);
    // The reply still says Lost: the message is not sent again over another transport.
    if (reply.result == Sent::Lost) link::OnLinkLost();
    return reply;
}

std::int32_t ComResultOf(Sent result) {
    switch (result) {
    case Sent::Ok: return ComOk;
    case Sent::Lost: return ComLinkLost;
    case Sent::NoEntryPoint: return ComMissingEntryPoint;
    case Sent::Mismatch:
    case Sent::Failed: break;
    }
    return ComFailed;
}

// Null turns the prompts off. A thread that has already loaded the old sink may still call it, so
// that function must stay callable.
void SetStatusWindow(StatusWindowSink sink) { StatusWindow.store(sink); }

}  // namespace zolav::commands
