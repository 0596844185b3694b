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
//
// A scan that still answers with events when its deadline (one start's
// time-out, ScanTimeoutMs, after its start was answered) has passed ends as timed out
// (132); one that still does so a moment after a cancel ends as broken off
// (133 with "FPAE_ER_BREAK"). Either way the token is sent a cancel, which
// frees the exchange lock.
std::int32_t EventMsg(std::uint8_t* answer, std::int32_t request);

// Tests: a scan's deadline and a cancel's grace in ms.
void SetScanLimitsForTesting(std::int32_t deadlineMs, std::int32_t cancelGraceMs);

}  // namespace zolav::commands
