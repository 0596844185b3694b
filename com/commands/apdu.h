// The APDU transport: applet session, command APDUs with GET RESPONSE
// chaining, the protected channel for sensitive APDUs, and the token's error
// texts as result codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolav::commands {

// The caller's answer buffer of USB_SCardTransmit: two joined follow-up
// answers can fill 1022 + 1024 bytes.
inline constexpr std::size_t TransmitAnswerSize = 2048;
inline constexpr std::int32_t MaxApduLength = 1024;

// LinkExchange's result when the Bluetooth module lacks BT_TRMSG.
inline constexpr std::int32_t LinkNoEntryPoint = 200;

bool IsProtectedApdu(const std::uint8_t* apdu, std::int32_t length);

// The result code of an error text at the start of an answer of `length`
// bytes; 103 when no text matches.
std::int32_t MapTokenErrorText(const std::uint8_t* answer, std::int32_t length);

// One exchange over the current transport: BT_TRMSG of the Bluetooth module,
// or TokenExchange over USB. `answer` holds at least 1024 bytes. Returns the
// exchange's result, or LinkNoEntryPoint.
std::int32_t LinkExchange(std::int32_t device, std::uint32_t command, const std::uint8_t* data, std::int32_t length,
                          std::uint8_t* answer, std::size_t capacity, std::int32_t& answerLength);

std::int32_t ScardConnect(std::int32_t device, std::uint8_t* answer, std::int32_t* answerLength);
std::int32_t ScardTransmit(std::int32_t device, const std::uint8_t* apdu, std::int32_t apduLength, std::uint8_t* answer,
                           std::int32_t* answerLength);
std::int32_t ScardDisconnect(std::int32_t device, std::int32_t notify);

}  // namespace zolav::commands
