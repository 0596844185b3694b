// The APDU transport: applet session, command APDUs with the chaining of
// announced data, the protected channel for sensitive APDUs, and the token's
// error texts as result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/apdu.h"

namespace zolav::commands {

// The room USB_SCardTransmit's caller gives: the export never writes more,
// and refuses a longer joined answer with 103.
inline constexpr std::size_t ExportAnswerSize = 1024;
// Two joined follow-up answers can fill 1022 + 1024 bytes: the room of the
// library's own callers that take such an answer whole.
inline constexpr std::size_t TransmitAnswerSize = 2048;
inline constexpr std::int32_t MaxApduLength = 1024;

using protocol::IsProtectedApdu;
using protocol::MapTokenErrorText;

std::int32_t ScardConnect(std::int32_t device, std::uint8_t* answer, std::int32_t* answerLength);
std::int32_t ScardTransmit(std::int32_t device, const std::uint8_t* apdu, std::int32_t apduLength, std::uint8_t* answer,
                           std::int32_t* answerLength);
// The same into `capacity` bytes of room.
std::int32_t ScardTransmitInto(std::int32_t device, const std::uint8_t* apdu, std::int32_t apduLength,
                               std::uint8_t* answer, std::size_t capacity, std::int32_t* answerLength);
std::int32_t ScardDisconnect(std::int32_t device, std::int32_t notify);

}  // namespace zolav::commands
