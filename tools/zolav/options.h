// What the command line asked for, after parsing.
#pragma once

#include <string>

#include "pin_input.h"

namespace zolav::cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string command, subcommand;
    bool json = false, help = false, raw = false, der = false, yes = false;
    bool fingerprint = false, pin = false, wait = false;
    int holder = 1;  // 1 company, 2 person
    int slot = 1;
    int user = -1;   // a person's user index when no fingerprint names it
    int reference = 0;
    int tokenIndex = -1;      // --token N
    std::string tokenSerial;  // --token SERIAL: 16 hex digits in lower case, or the 8 characters of a label
    std::string digest = "sha256", in, out, challenge;
    PinSource pins;
};

// A command line that cannot be run: printed as "zolav: TEXT", exit status 2.
struct UsageError {
    std::string text;
};

}  // namespace zolav::cli
