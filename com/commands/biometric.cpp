#include "commands/biometric.h"

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "commands/apdu.h"
#include "link/com_result.h"
#include "link/exchange.h"
#include "link/link_state.h"
#include "link/session.h"

namespace zolav::commands {
namespace {

using link::AnswerBufferSize;
using link::LinkState;

constexpr std::uint8_t kCommandClose = 179;
constexpr std::uint8_t kLogOut[] = {0x90, 0xDE, 0x00, 0x00, 0x00};

// The message data in a working buffer of 1024 bytes; longer data is refused.
bool CopyData(const std::uint8_t* data, std::int32_t length, std::array<std::uint8_t, AnswerBufferSize>& work,
              std::int32_t& n) {
    n = data == nullptr || length < 0 ? 0 : length;
    if (static_cast<std::size_t>(n) > work.size()) return false;
    if (n > 0) std::memcpy(work.data(), data, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::int32_t BioHsmMsg(std::int32_t device, std::uint32_t command, const std::uint8_t* data, std::int32_t dataLength,
                       std::uint8_t* answer, std::int32_t* answerLength) {
    const bool twoBytes = data != nullptr && dataLength >= 2;
    LinkState().currentTimeout = link::ExchangeTimeout(command, twoBytes ? data[0] : 0, twoBytes ? data[1] : 0);

    if ((command & 0xFF) == kCommandClose) {
        // Closing goes after a log-out; a token that neither did it (90) nor
        // had nothing to log out (69) is not sent the closing message.
        std::array<std::uint8_t, TransmitAnswerSize> reply{};
        std::int32_t length = 0;
        ScardTransmit(0, kLogOut, sizeof kLogOut, reply.data(), &length);
        const bool answered = length >= 2 && length <= static_cast<std::int32_t>(reply.size());
        const std::uint8_t sw1 = answered ? reply[static_cast<std::size_t>(length) - 2] : 0;
        if (sw1 != 0x90 && sw1 != 0x69) return ComLinkLost;
    }

    std::array<std::uint8_t, AnswerBufferSize> work{};
    std::int32_t n = 0;
    if (!CopyData(data, dataLength, work, n)) return ComFailed;
    std::array<std::uint8_t, AnswerBufferSize> received{};
    std::int32_t length = 0;
    const std::int32_t result = LinkExchange(device, command, work.data(), n, received.data(), received.size(), length);
    switch (result) {
    case link::ExchangeOk:
        if (length > 0) std::memcpy(answer, received.data(), static_cast<std::size_t>(length));
        *answerLength = length;
        return ComOk;
    case link::ExchangeLinkLost:
        link::OnLinkLost();
        return ComLinkLost;
    case LinkNoEntryPoint:
        return ComMissingEntryPoint;
    default:
        return ComFailed;
    }
}

std::int32_t FpCertEvent(std::int32_t device, const std::uint8_t* data, std::int32_t dataLength, std::uint8_t* answer,
                         std::uint32_t command) {
    std::array<std::uint8_t, AnswerBufferSize> work{};
    std::int32_t n = 0;
    if (!CopyData(data, dataLength, work, n)) return ComFailed;
    std::array<std::uint8_t, AnswerBufferSize> received{};
    std::int32_t length = 0;
    std::int32_t result;
    if (LinkState().bluetoothModule.load() != nullptr && LinkState().transport.load() == link::TransportBluetooth) {
        // The module keeps its own time limits.
        result = LinkExchange(device, command, work.data(), n, received.data(), received.size(), length);
    } else {
        LinkState().currentTimeout = 25000;
        result = link::TokenExchange(device, command, work.data(), n, received.data(), received.size(), length);
    }
    switch (result) {
    case link::ExchangeOk:
        if (received[2] == link::AnswerEvent) {
            const bool start = received[0] == 17;  // the start event carries one more byte
            answer[0] = 0xFF;
            answer[1] = 0x00;
            answer[2] = start ? 2 : 1;
            answer[3] = received[0];
            if (start) answer[4] = received[1];
        } else if (length > 0) {
            std::memcpy(answer, received.data(), static_cast<std::size_t>(length));
        }
        return ComOk;
    case link::ExchangeLinkLost:
        link::OnLinkLost();
        return ComLinkLost;
    case link::ExchangeMismatch:
        if (length > 0) std::memcpy(answer, received.data(), static_cast<std::size_t>(length));
        return MapTokenErrorText(received.data(), length);
    case LinkNoEntryPoint:
        return ComMissingEntryPoint;
    default:
        return ComFailed;
    }
}

std::int32_t EventMsg(std::uint8_t* answer, std::int32_t request) {
    if (request == 0) return FpCertEvent(0, nullptr, 0, answer, 169);
    if (request == 1) {
        const std::int32_t result = FpCertEvent(0, nullptr, 0, answer, 255);
        if (result == ComOk) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return result;
    }
    return ComFailed;  // nothing is sent for any other request
}

}  // namespace zolav::commands
