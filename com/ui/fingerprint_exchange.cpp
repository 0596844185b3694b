/*
 * Passes the dialog's requests on to the biometric commands: Event hands the answer and result
 * code back to its caller, while Cancel and Other drop both.
 */
#include "ui/fingerprint_exchange.h"

#include <array>

#include "commands/biometric.h"
#include "protocol/messages.h"

namespace zolav::ui {
namespace {

void SendIgnoringAnswer(std::uint32_t command) {
    // A buffer of its own keeps this answer out of the one a waiting poll fills.
    std::array<std::uint8_t, protocol::AnswerBufferSize> answer{};
    std::int32_t length = 0;
    commands::BioHsmMsg(0, command, nullptr, 0, answer.data(), &length);
}

}  // namespace

std::int32_t TokenFingerprintExchange::Event(std::uint8_t* answer, std::int32_t request) {
    return commands::EventMsg(answer, request);
}

void TokenFingerprintExchange::Cancel() { SendIgnoringAnswer(protocol::CommandCancelScan); }

void TokenFingerprintExchange::Other() { SendIgnoringAnswer(protocol::CommandOther); }

}  // namespace zolav::ui
