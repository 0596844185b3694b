// The APDU transport: applet session, command APDUs with the chaining of
// announced data, the protected channel for sensitive APDUs, and the token's
// error texts as result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/apdu.h"

namespace zolav::commands {

// The caller's answer buffer of USB_SCardTransmit: two joined follow-up
// answers can fill 1022 + 1024 bytes.
inline constexpr std::size_t TransmitAnswerSize = 2048;
inline constexpr std::int32_t MaxApduLength = 1024;

using protocol::IsProtectedApdu;
using protocol::MapTokenErrorText;

std::int32_t ScardConnect(std::int32_t device, std::uint8_t* answer, std::int32_t* answerLength);
std::int32_t ScardTransmit(std::int32_t device, const std::uint8_t* apdu, std::int32_t apduLength, std::uint8_t* answer,
                           std::int32_t* answerLength);
std::int32_t ScardDisconnect(std::int32_t device, std::int32_t notify);

}  // namespace zolav::commands
