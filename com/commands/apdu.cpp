#include "commands/apdu.h"

#include <array>
#include <cstring>
#include <optional>

#include "cipher/secure_zero.h"
#include "commands/channel.h"
#include "commands/message.h"
#include "export_guard.h"
#include "link/session.h"
#include "protocol/com_result.h"
#include "protocol/messages.h"

namespace zolav::commands {
namespace {

using protocol::AnswerBufferSize;

// The follow-ups that fetch a 61 xx answer's data, in order.
constexpr std::uint8_t kFollowUps[] = {protocol::kInsGetResponse, protocol::kInsGetRest};

void Deliver(std::uint8_t* to, std::int32_t* toLength, const std::uint8_t* from, std::int32_t length,
             std::int32_t at = 0) {
    if (length > 0) std::memcpy(to + at, from, static_cast<std::size_t>(length));
    *toLength = at + length;
}

// The challenge exchange and the session key; 0, or the transmit's result.
std::int32_t OpenProtectedChannel(std::int32_t timeoutMs, std::optional<ChannelKey>& master) {
    // No master key: nothing is sent at all.
    if (!master) return ComNoSessionKey;
    const Reply challenge = SendOver(link::ChallengeTransport(), protocol::CommandChallenge, nullptr, 0, timeoutMs);
    std::int32_t result = ComOk;
    if (challenge.result != Sent::Ok || challenge.length <= 0)
        result = ComFailed;  // also an empty challenge; the transport stays as it is
    else if (!DeriveSessionKey(challenge.answer.data(), challenge.length, *master))
        result = ComNoSessionKey;
    cipher::SecureZero(master->data(), master->size());
    ShowWorkingBuffer("master key", master->data(), master->size());
    return result;
}

}  // namespace

std::int32_t ScardTransmit(std::int32_t /*device*/, const std::uint8_t* apdu, std::int32_t apduLength,
                           std::uint8_t* answer, std::int32_t* answerLength) {
    // The working copy holds 1024 bytes; a longer or negative length is refused.
    if (apdu == nullptr || apduLength < 1 || apduLength > MaxApduLength) return ComFailed;
    std::array<std::uint8_t, MaxApduLength> command{};
    std::memcpy(command.data(), apdu, static_cast<std::size_t>(apduLength));
    const std::uint8_t cla = command[0];
    const std::uint8_t ins = apduLength >= 2 ? command[1] : 0;
    const std::int32_t timeoutMs = protocol::ResponseTimeoutMs(protocol::CommandApdu, cla, ins);
    const bool sensitive = IsProtectedApdu(command.data(), apduLength);
    // The key file is read before the lock is taken: however slow it is to
    // open, no other process waits for it.
    std::optional<ChannelKey> master;
    if (sensitive) master = ReadChannelMasterKey();

    // No other process's message may come between the exchanges of one APDU
    // on a shared token: it keeps one session key and one waiting chained
    // answer for all of them. The challenge always needs the lock.
    const link::ApduHold hold(sensitive);

    std::uint8_t message = protocol::CommandApdu;
    if (sensitive) {
        InstallProtectedChannel();
        if (const std::int32_t result = OpenProtectedChannel(timeoutMs, master); result != ComOk) {
            cipher::SecureZero(command.data(), command.size());
            ShowWorkingBuffer("APDU copy", command.data(), command.size());
            return result;
        }
        message = protocol::CommandProtected;
    }

    // The APDU, then up to two follow-ups for the data a 61 xx announces.
    // Only the APDU's own answer is handed on when the link fails at it; the
    // data of a follow-up that announces more is kept in front of the next.
    std::int32_t kept = 0;
    std::uint8_t announced = 0;
    for (std::size_t step = 0;; ++step) {
        const bool first = step == 0;
        Reply reply;
        if (first) {
            reply = Send(message, command.data(), apduLength, timeoutMs);
            cipher::SecureZero(command.data(), command.size());  // it may have held a PIN
            ShowWorkingBuffer("APDU copy", command.data(), command.size());
        } else {
            const auto followUp = protocol::FollowUp(kFollowUps[step - 1], announced);
            reply = Send(message, followUp.data(), static_cast<std::int32_t>(followUp.size()), timeoutMs);
        }
        if (reply.result == Sent::NoEntryPoint) return ComMissingEntryPoint;
        if (reply.result != Sent::Ok) {
            if (!first) return ComResultOf(reply.result);
            Deliver(answer, answerLength, reply.answer.data(), reply.length);
            return reply.result == Sent::Lost ? ComLinkLost : MapTokenErrorText(reply.answer.data(), reply.length);
        }
        const auto sw = protocol::TrailingStatusWord(reply.answer.data(), reply.length);
        if (!sw) return ComFailed;  // no whole status word: nothing more handed over
        switch (protocol::Judge(*sw)) {
        case protocol::Status::Done:
            Deliver(answer, answerLength, reply.answer.data(), reply.length, kept);
            return ComOk;
        case protocol::Status::MoreData:
            if (step < std::size(kFollowUps)) {
                if (!first) {
                    Deliver(answer, answerLength, reply.answer.data(), reply.length - 2, kept);
                    kept += reply.length - 2;
                }
                announced = sw->sw2;
                continue;
            }
            [[fallthrough]];  // more than the follow-ups fetch
        case protocol::Status::Refused:
            Deliver(answer, answerLength, reply.answer.data(), reply.length);
            return ComTokenRefused;
        }
    }
}

std::int32_t ScardConnect(std::int32_t /*device*/, std::uint8_t* answer, std::int32_t* answerLength) {
    const Reply open = Send(protocol::CommandOpenApplet, nullptr, 0, protocol::DefaultTimeoutMs);
    if (open.result != Sent::Ok) return ComResultOf(open.result);

    std::array<std::uint8_t, TransmitAnswerSize> select{};
    std::int32_t length = 0;
    const std::int32_t result =
        ScardTransmit(0, protocol::kSelectApplet.data(), protocol::kSelectApplet.size(), select.data(), &length);
    // A failed SELECT is the applet's absence, whatever the reason: only a
    // token error text in its answer is reported as such.
    if (result != ComOk) return MapTokenErrorText(select.data(), length);
    // The caller gave 1024 bytes.
    return WriteOutput(answer, AnswerBufferSize, select.data(), length, answerLength) ? ComOk : ComFailed;
}

std::int32_t ScardDisconnect(std::int32_t /*device*/, std::int32_t notify) {
    if (notify == 0) return ComOk;
    return ComResultOf(Send(protocol::CommandCloseApplet, nullptr, 0, protocol::DefaultTimeoutMs).result);
}

}  // namespace zolav::commands
