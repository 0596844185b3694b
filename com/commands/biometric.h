// Raw biometric messages and the message-level fingerprint exchange.
#pragma once

#include <cstdint>

namespace zolav::commands {

std::int32_t BioHsmMsg(std::int32_t device, std::uint32_t command, const std::uint8_t* data, std::int32_t dataLength,
                       std::uint8_t* answer, std::int32_t* answerLength);

// One step of the fingerprint exchange; an event answer in the event form
// FF 00 n code [extra]. `answer` takes up to 1024 bytes.
std::int32_t FpCertEvent(std::int32_t device, const std::uint8_t* data, std::int32_t dataLength, std::uint8_t* answer,
                         std::uint32_t command);

// request 0 starts the exchange (169), request 1 polls (255).
std::int32_t EventMsg(std::uint8_t* answer, std::int32_t request);

}  // namespace zolav::commands
