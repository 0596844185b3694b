#include "results.h"

#include <cstdio>

#include "commands/key_file.h"

namespace zolav::cli {

std::string ResultText(std::int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "no token found";
    case 100: return "the link to the token was lost or it did not answer in time";
    case 101: return "device number out of range";
    case 102: return "no token could be connected";
    case 103: return "the exchange with the token failed";
    case 104: return "the token refused the command";
    case 105: return "the token requires a PIN login first";
    case 106: return "the token reported no valid user";
    case 131: return "no fingerprint is enrolled on the token";
    case 132: return "the fingerprint scan timed out";
    case 133: return "the fingerprint did not match, or the scan was cancelled";
    case 134: return "the token knows no such fingerprint id";
    case 135: return "the fingerprint was not accepted";
    case 136: return "the token's fingerprint system failed";
    case 141: return "the token reports no connection to its secure element";
    case 142: return "the token requires a PIN login first";
    case 161: return "the protected channel is not available (no channel key configured, or it was refused)";
    case 200: return "the Bluetooth link module lacks an entry point";
    case 201: return "no key slot for this holder";
    case 4000: return "an argument is out of range (holder, slot, length or user)";
    default: break;
    }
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
    if (code != 161 && code != 141) return text;
    // Which cause: the key file as this process reads it.
    const std::string problem = commands::ChannelKeyFileProblem();
    if (code == 161 && !problem.empty()) return text + ": the key file " + problem;
    if (code == 161) return text + ": the key in " + commands::ChannelKeyPath() + " could not be used";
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
    if ((code & 0xFFF0) == 0x63C0) {
        const int left = code & 0x0F;
        return "wrong PIN, " + std::to_string(left) + (left == 1 ? " try left" : " tries left");
    }
    return {};
}

}  // namespace zolav::cli
