#include "commands/apdu.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "cipher/secure_zero.h"
#include "commands/channel.h"
#include "link/com_result.h"
#include "link/exchange.h"
#include "link/link_state.h"
#include "link/session.h"

namespace zolav::commands {
namespace {

using link::AnswerBufferSize;
using link::LinkState;

constexpr std::uint8_t kSelectApplet[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};

struct ErrorText {
    const char* text;
    std::int32_t code;
};

// Tried in this order; the first that begins the answer wins.
constexpr ErrorText kErrorTexts[] = {
    {"FPAE_ER_EMPTY", 131},  {"FPAE_ER_TIMEOUT", 132}, {"FPAE_ER_CERTIFY", 133}, {"FPAE_ER_NO_ID", 134},
    {"FPAE_ER_NG", 135},     {"FPAE_ER_SYSTEM", 136},  {"FPAE_ER_BREAK", 133},   {"NO CONNECT", 141},
    {"NO AUTH", 142},
};

using Answer = std::array<std::uint8_t, AnswerBufferSize>;

// One exchange of the transmit algorithm: the working answer and the result.
struct Step {
    std::int32_t result = 0;
    Answer answer{};
    std::int32_t length = 0;
};

Step Exchange(std::int32_t device, std::uint8_t command, const std::uint8_t* data, std::int32_t length) {
    Step step;
    step.result = LinkExchange(device, command, data, length, step.answer.data(), step.answer.size(), step.length);
    if (step.length < 0) step.length = 0;
    return step;
}

void Deliver(std::uint8_t* to, std::int32_t* toLength, const std::uint8_t* from, std::int32_t length,
             std::int32_t at = 0) {
    if (length > 0) std::memcpy(to + at, from, static_cast<std::size_t>(length));
    *toLength = at + length;
}

std::uint8_t Sw1(const Step& s) { return s.answer[static_cast<std::size_t>(s.length) - 2]; }
std::uint8_t Sw2(const Step& s) { return s.answer[static_cast<std::size_t>(s.length) - 1]; }

// The challenge exchange and the session key; 0, or the transmit's result.
std::int32_t OpenProtectedChannel(std::int32_t device) {
    // No master key: nothing is sent at all.
    std::optional<ChannelKey> master = ReadChannelMasterKey();
    if (!master) return ComNoSessionKey;
    // The challenge always travels over USB, whatever the transport.
    Step challenge;
    challenge.result = link::TokenExchange(device, link::CommandChallenge, nullptr, 0, challenge.answer.data(),
                                           challenge.answer.size(), challenge.length);
    std::int32_t result = ComOk;
    if (challenge.result != link::ExchangeOk || challenge.length <= 0)
        result = ComFailed;  // also an empty challenge; the transport stays as it is
    else if (!DeriveSessionKey(challenge.answer.data(), challenge.length, *master))
        result = ComNoSessionKey;
    cipher::SecureZero(master->data(), master->size());
    ShowWorkingBuffer("master key", master->data(), master->size());
    return result;
}

}  // namespace

bool IsProtectedApdu(const std::uint8_t* a, std::int32_t length) {
    if (length < 5) return false;
    return (a[0] == 0x00 && a[1] == 0x20 && a[2] == 0x00 && a[3] == 0x01) ||
           (a[0] == 0x00 && a[1] == 0xB2 && a[2] == 0x01 && a[4] == 0x15) ||
           (a[0] == 0x04 && a[1] == 0xDC && a[2] == 0x01 && a[4] == 0x15) || (a[0] == 0x90 && a[1] == 0x2E) ||
           (a[0] == 0x90 && a[1] == 0x2A);
}

std::int32_t MapTokenErrorText(const std::uint8_t* answer, std::int32_t length) {
    for (const auto& e : kErrorTexts) {
        const auto n = static_cast<std::int32_t>(std::strlen(e.text));
        // Only what the token delivered is compared: a text cut short is no text.
        if (length >= n && std::memcmp(answer, e.text, static_cast<std::size_t>(n)) == 0) return e.code;
    }
    return ComFailed;
}

std::int32_t LinkExchange(std::int32_t device, std::uint32_t command, const std::uint8_t* data, std::int32_t length,
                          std::uint8_t* answer, std::size_t capacity, std::int32_t& answerLength) {
    answerLength = 0;
    if (LinkState().bluetoothModule.load() != nullptr && LinkState().transport.load() == link::TransportBluetooth) {
        auto trmsg = reinterpret_cast<link::BtTrmsgFn>(link::BluetoothEntryPoint("BT_TRMSG"));
        if (trmsg == nullptr) return LinkNoEntryPoint;
        // The module answers into 1024 bytes; whatever it claims, no more is read.
        std::array<std::uint8_t, AnswerBufferSize> work{};
        std::int32_t received = 0;
        const std::int32_t result =
            trmsg(LinkState().bluetoothIndex.load(), command, data, std::max(0, length), work.data(), &received);
        received = std::clamp<std::int32_t>(received, 0, static_cast<std::int32_t>(std::min(capacity, work.size())));
        std::memcpy(answer, work.data(), static_cast<std::size_t>(received));
        answerLength = received;
        return result;
    }
    return link::TokenExchange(device, command, data, length, answer, capacity, answerLength);
}

std::int32_t ScardTransmit(std::int32_t device, const std::uint8_t* apdu, std::int32_t apduLength, std::uint8_t* answer,
                           std::int32_t* answerLength) {
    // The working copy holds 1024 bytes; a longer or negative length is refused.
    if (apdu == nullptr || apduLength < 1 || apduLength > MaxApduLength) return ComFailed;
    std::array<std::uint8_t, MaxApduLength> command{};
    std::memcpy(command.data(), apdu, static_cast<std::size_t>(apduLength));
    const std::uint8_t cla = command[0];
    const std::uint8_t ins = apduLength >= 2 ? command[1] : 0;
    LinkState().currentTimeout = link::ExchangeTimeout(link::CommandSelect, cla, ins);

    // No other process's message may come between the exchanges of one APDU
    // on USB: the token keeps one session key and one waiting chained answer
    // for all of them.
    std::optional<link::ExchangeHold> hold;
    if (LinkState().transport.load() == link::TransportUsb || IsProtectedApdu(command.data(), apduLength))
        hold.emplace();

    std::uint8_t message = link::CommandSelect;
    if (IsProtectedApdu(command.data(), apduLength)) {
        InstallProtectedChannel();
        if (const std::int32_t result = OpenProtectedChannel(device); result != ComOk) {
            cipher::SecureZero(command.data(), command.size());
            ShowWorkingBuffer("APDU copy", command.data(), command.size());
            return result;
        }
        message = link::CommandProtected;
    }

    // First exchange.
    Step first = Exchange(device, message, command.data(), apduLength);
    cipher::SecureZero(command.data(), command.size());  // it may have held a PIN
    ShowWorkingBuffer("APDU copy", command.data(), command.size());
    if (first.result == LinkNoEntryPoint) return ComMissingEntryPoint;
    if (first.result == link::ExchangeLinkLost) {
        link::OnLinkLost();
        Deliver(answer, answerLength, first.answer.data(), first.length);
        return ComLinkLost;
    }
    if (first.result != link::ExchangeOk) {
        Deliver(answer, answerLength, first.answer.data(), first.length);
        return MapTokenErrorText(first.answer.data(), first.length);
    }
    if (first.length < 2) return ComFailed;  // no whole status word: nothing handed over
    if (Sw1(first) == 0x90) {
        Deliver(answer, answerLength, first.answer.data(), first.length);
        return ComOk;
    }
    if (Sw1(first) != 0x61) {
        Deliver(answer, answerLength, first.answer.data(), first.length);
        return ComTokenRefused;
    }

    // First follow-up: GET RESPONSE.
    const std::uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, Sw2(first)};
    Step second = Exchange(device, message, getResponse, 5);
    if (second.result == LinkNoEntryPoint) return ComMissingEntryPoint;
    if (second.result == link::ExchangeLinkLost) {
        link::OnLinkLost();
        return ComLinkLost;
    }
    if (second.result != link::ExchangeOk || second.length < 2) return ComFailed;
    if (Sw1(second) == 0x90) {
        Deliver(answer, answerLength, second.answer.data(), second.length);
        return ComOk;
    }
    if (Sw1(second) != 0x61) {
        Deliver(answer, answerLength, second.answer.data(), second.length);
        return ComTokenRefused;
    }
    const std::int32_t kept = second.length - 2;
    Deliver(answer, answerLength, second.answer.data(), kept);

    // Second and last follow-up: INS F0.
    const std::uint8_t getRest[5] = {0x00, 0xF0, 0x00, 0x00, Sw2(second)};
    Step third = Exchange(device, message, getRest, 5);
    if (third.result == LinkNoEntryPoint) return ComMissingEntryPoint;
    if (third.result == link::ExchangeLinkLost) {
        link::OnLinkLost();
        return ComLinkLost;
    }
    if (third.result != link::ExchangeOk || third.length < 2) return ComFailed;
    if (Sw1(third) == 0x90) {
        Deliver(answer, answerLength, third.answer.data(), third.length, kept);
        return ComOk;
    }
    Deliver(answer, answerLength, third.answer.data(), third.length);
    return ComTokenRefused;
}

std::int32_t ScardConnect(std::int32_t device, std::uint8_t* answer, std::int32_t* answerLength) {
    LinkState().currentTimeout = 5000;
    Step open = Exchange(device, 163, nullptr, 0);
    if (open.result == LinkNoEntryPoint) return ComMissingEntryPoint;
    if (open.result == link::ExchangeLinkLost) {
        link::OnLinkLost();
        return ComLinkLost;
    }
    if (open.result != link::ExchangeOk) return ComFailed;

    std::array<std::uint8_t, TransmitAnswerSize> select{};
    std::int32_t length = 0;
    const std::int32_t result = ScardTransmit(device, kSelectApplet, sizeof kSelectApplet, select.data(), &length);
    // A failed SELECT is the applet's absence, whatever the reason: only a
    // token error text in its answer is reported as such.
    if (result != ComOk) return MapTokenErrorText(select.data(), length);
    if (length > static_cast<std::int32_t>(AnswerBufferSize)) return ComFailed;  // the caller gave 1024 bytes
    Deliver(answer, answerLength, select.data(), length);
    return ComOk;
}

std::int32_t ScardDisconnect(std::int32_t device, std::int32_t notify) {
    LinkState().currentTimeout = 5000;
    if (notify == 0) return ComOk;
    Step close = Exchange(device, 164, nullptr, 0);
    if (close.result == ComOk) return ComOk;
    if (close.result == LinkNoEntryPoint) return ComMissingEntryPoint;
    if (close.result == link::ExchangeLinkLost) {
        link::OnLinkLost();
        return ComLinkLost;
    }
    return ComFailed;
}

}  // namespace zolav::commands
