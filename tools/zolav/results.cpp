#include "results.h"

#include <cstdio>

#include "commands/key_file.h"
#include "protocol/com_result.h"

namespace zolav::cli {

namespace {

// The same rows make the reference's page of result codes.
constexpr ResultRow kResults[] = {
#define ZOLAV_RESULT(name, code, text, from, advice) {code, text},
#include "protocol/results.inc"
#undef ZOLAV_RESULT
};

}  // namespace

std::span<const ResultRow> ResultRows() { return kResults; }

std::string ResultText(std::int32_t code) {
    // The table comes first, so a row for a status word wins over the PIN and general wordings
    // below.
    for (const ResultRow& row : kResults)
        if (row.code == code) return row.text;
    if (const std::string pin = PinRefusalText(code); !pin.empty()) return pin;
    if (code > 0x6000 && code <= 0x6FFF) {
        char text[64];
        std::snprintf(text, sizeof text, "the token answered status word %04X", static_cast<unsigned>(code));
        return text;
    }
    return "unknown result";
}

std::string FailureText(std::int32_t code) {
    std::string text = ResultText(code);
    if (code != ComNoSessionKey && code != ComNoConnect) return text;
    // Which cause: the key file as this process reads it.
    const std::string problem = commands::ChannelKeyFileProblem();
    if (code == ComNoSessionKey && !problem.empty()) return text + ": the key file " + problem;
    if (code == ComNoSessionKey) return text + ": the key in " + commands::ChannelKeyPath() + " could not be used";
    if (problem.empty())
        return text + " (the channel key in " + commands::ChannelKeyPath() + " may not match the token's)";
    return text;
}

std::string CodeText(std::int32_t code) {
    if (code > 0x6000 && code <= 0x6FFF) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
        return text;
    }
    return std::to_string(code);
}

std::string PinRefusalText(std::int32_t code) {
    if (code == 0x6983) return "the PIN is blocked";
    if (code == 0x63C0) return "wrong PIN, the PIN is now blocked";
    // The mask drops the last digit, which holds the tries: 0x63C2 gives "2 tries left". 0x63C0
    // was answered above, so left is 1 to 15.
    if ((code & 0xFFF0) == 0x63C0) {
        const int left = code & 0x0F;
        return "wrong PIN, " + std::to_string(left) + (left == 1 ? " try left" : " tries left");
    }
    return {};
}

}  // namespace zolav::cli
