#include "commands/apdu.h"

#include <array>
#include <cstring>
#include <optional>

#include "commands/channel.h"
#include "commands/message.h"
#include "export_guard.h"
#include "link/session.h"
#include "log/exchange_log.h"
#include "protocol/com_result.h"
#include "protocol/messages.h"
#include "zolav_support/hex.h"
#include "zolav_support/secure_zero.h"

namespace zolav::commands {
namespace {

using protocol::AnswerBufferSize;

// The follow-ups that fetch a 61 xx answer's data, in order.
constexpr std::uint8_t kFollowUps[] = {protocol::kInsGetResponse, protocol::kInsGetRest};

// The caller's answer buffer and the room it has.
struct Into {
    std::uint8_t* bytes;
    std::size_t capacity;
    std::int32_t* length;
};

// Writes the `keptLength` bytes kept from a follow-up, then `length` bytes
// after them; false, with nothing written (neither the bytes nor the length),
// when they would not fit the room.
bool Deliver(const Into& to, const std::uint8_t* from, std::int32_t length, const std::uint8_t* kept = nullptr,
             std::int32_t keptLength = 0) {
    if (length < 0) length = 0;
    if (static_cast<std::size_t>(keptLength) + static_cast<std::size_t>(length) > to.capacity) return false;
    if (keptLength > 0) std::memcpy(to.bytes, kept, static_cast<std::size_t>(keptLength));
    if (length > 0) std::memcpy(to.bytes + keptLength, from, static_cast<std::size_t>(length));
    *to.length = keptLength + length;
    return true;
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
    support::SecureZero(master->data(), master->size());
    ShowWorkingBuffer("master key", master->data(), master->size());
    return result;
}

}  // namespace

std::int32_t ScardTransmit(std::int32_t device, const std::uint8_t* apdu, std::int32_t apduLength,
                           std::uint8_t* answer, std::int32_t* answerLength) {
    return ScardTransmitInto(device, apdu, apduLength, answer, ExportAnswerSize, answerLength);
}

namespace {

std::int32_t TransmitInto(const std::uint8_t* apdu, std::int32_t apduLength, std::uint8_t* answer,
                          std::size_t capacity, std::int32_t* answerLength);

// As the log writes bytes: "00 A4 04 00".
std::string SpacedHex(const std::uint8_t* bytes, std::size_t n) {
    return support::Hex(bytes, n, support::HexLetters::Upper, ' ');
}

}  // namespace

// One line per APDU for the log: its class, instruction and parameters (of a
// protected one P1 only), the channel, the lengths, the status word and the result;
// never the data of either direction.
std::int32_t ScardTransmitInto(std::int32_t /*device*/, const std::uint8_t* apdu, std::int32_t apduLength,
                               std::uint8_t* answer, std::size_t capacity, std::int32_t* answerLength) {
    if (!log::Enabled()) return TransmitInto(apdu, apduLength, answer, capacity, answerLength);
    const log::Stopwatch took;
    const std::int32_t result = TransmitInto(apdu, apduLength, answer, capacity, answerLength);
    std::string text = "apdu ";
    if (apdu != nullptr && apduLength >= 4) {
        // P2 of a protected APDU may be data (the first byte of a 256-byte block).
        const bool sealed = protocol::IsProtectedApdu(apdu, apduLength);
        text += SpacedHex(apdu, sealed ? 3 : 4) + (sealed ? " (protected)" : " (plain)");
    }
    const std::int32_t back = answerLength != nullptr ? *answerLength : 0;
    text += ": " + std::to_string(apduLength) + " bytes out, " + std::to_string(back) + " bytes back";
    if (back >= 2 && static_cast<std::size_t>(back) <= capacity) text += ", status " + SpacedHex(answer + back - 2, 2);
    log::Write("ZOLAV_com", text + ", result " + std::to_string(result) + ", " + took.Elapsed());
    return result;
}

namespace {

std::int32_t TransmitInto(const std::uint8_t* apdu, std::int32_t apduLength, std::uint8_t* answer,
                          std::size_t capacity, std::int32_t* answerLength) {
    const Into into{answer, capacity, answerLength};
    // The working copy holds 1024 bytes; a longer or negative length is refused.
    if (apdu == nullptr || apduLength < 1 || apduLength > MaxApduLength) return ComFailed;
    std::array<std::uint8_t, MaxApduLength> command{};
    std::memcpy(command.data(), apdu, static_cast<std::size_t>(apduLength));
    const std::uint8_t cla = command[0];
    const std::uint8_t ins = apduLength >= 2 ? command[1] : 0;
    const std::int32_t timeoutMs = protocol::ResponseTimeoutMs(protocol::CommandApdu, cla, ins);
    const bool sensitive = IsProtectedApdu(command.data(), apduLength);
    // The key file is read before the lock is taken (within a hold, as the
    // hold began): however slow it is to open, no other process waits for it.
    std::optional<ChannelKey> master;
    if (sensitive) master = MasterKeyForApdu();

    // No other process's message may come between the exchanges of one APDU
    // on a shared token: it keeps one session key and one waiting chained
    // answer for all of them. The challenge always needs the lock.
    const link::ApduHold hold(sensitive);

    std::uint8_t message = protocol::CommandApdu;
    if (sensitive) {
        InstallProtectedChannel();
        if (const std::int32_t result = OpenProtectedChannel(timeoutMs, master); result != ComOk) {
            support::SecureZero(command.data(), command.size());
            ShowWorkingBuffer("APDU copy", command.data(), command.size());
            return result;
        }
        message = protocol::CommandProtected;
    }

    // The APDU, then up to two follow-ups for the data a 61 xx announces.
    // Only the APDU's own answer is handed on when the link fails at it; the
    // data of a follow-up that announces more is kept in front of the next,
    // and handed on alone when the link fails at the next. It is kept here
    // until then, so that an answer refused for want of room leaves the
    // caller's buffer as it was.
    std::array<std::uint8_t, AnswerBufferSize> keptBytes;
    std::int32_t kept = 0;
    const auto done = [&](std::int32_t r) {
        support::SecureZero(keptBytes.data(), static_cast<std::size_t>(kept));  // it may be decrypted data
        return r;
    };
    std::uint8_t announced = 0;
    for (std::size_t step = 0;; ++step) {
        const bool first = step == 0;
        Reply reply;
        if (first) {
            reply = Send(message, command.data(), apduLength, timeoutMs);
            // It may have held a PIN; the rest of the copy was never written.
            support::SecureZero(command.data(), static_cast<std::size_t>(apduLength));
            ShowWorkingBuffer("APDU copy", command.data(), command.size());
        } else {
            const auto followUp = protocol::FollowUp(kFollowUps[step - 1], announced);
            reply = Send(message, followUp.data(), static_cast<std::int32_t>(followUp.size()), timeoutMs);
        }
        if (reply.result == Sent::NoEntryPoint) return done(ComMissingEntryPoint);
        if (reply.result != Sent::Ok) {
            if (!first) {
                if (kept > 0) Deliver(into, nullptr, 0, keptBytes.data(), kept);
                return done(ComResultOf(reply.result));
            }
            if (!Deliver(into, reply.answer.data(), reply.length)) return ComFailed;
            return reply.result == Sent::Lost ? ComLinkLost : MapTokenErrorText(reply.answer.data(), reply.length);
        }
        const auto sw = protocol::TrailingStatusWord(reply.answer.data(), reply.length);
        if (!sw) return done(ComFailed);  // no whole status word: nothing more handed over
        switch (protocol::Judge(*sw)) {
        case protocol::Status::Done:
            return done(Deliver(into, reply.answer.data(), reply.length, keptBytes.data(), kept) ? ComOk : ComFailed);
        case protocol::Status::MoreData:
            if (step < std::size(kFollowUps)) {
                if (!first) {
                    std::memcpy(keptBytes.data(), reply.answer.data(), static_cast<std::size_t>(reply.length - 2));
                    kept = reply.length - 2;
                }
                announced = sw->sw2;
                continue;
            }
            [[fallthrough]];  // more than the follow-ups fetch
        case protocol::Status::Refused:
            return done(Deliver(into, reply.answer.data(), reply.length) ? ComTokenRefused : ComFailed);
        }
    }
}

}  // namespace

std::int32_t ScardConnect(std::int32_t /*device*/, std::uint8_t* answer, std::int32_t* answerLength) {
    // The applet's opening and its selection meet the token in one turn: no
    // other process's message comes between them, and the lock is taken once.
    const link::ApduHold hold(false);
    const Reply open = Send(protocol::CommandOpenApplet, nullptr, 0, protocol::DefaultTimeoutMs);
    if (open.result != Sent::Ok) return ComResultOf(open.result);

    std::array<std::uint8_t, TransmitAnswerSize> select{};
    std::int32_t length = 0;
    const std::int32_t result =
        ScardTransmitInto(0, protocol::kSelectApplet.data(), protocol::kSelectApplet.size(), select.data(),
                          select.size(), &length);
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
