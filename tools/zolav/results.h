// Short English texts for every result code of ZOLAV_com and ZOLAV_api.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/com_result.h"

namespace zolav::cli {

struct ResultRow {
    std::int32_t code;
    const char* text;
};

// Every result code of both libraries with its text, in the order of results.inc.
std::span<const ResultRow> ResultRows();

// The meaning of a result code; an unknown code says so.
std::string ResultText(std::int32_t code);

// The meaning of a failure's code with its cause where the tool can tell it:
// for 161 why the key file gives no key (its path and the reason), for 141
// with a key in place that the key may not match the token's.
std::string FailureText(std::int32_t code);

// A code as README lists it: a status word in hex (0x63C2), anything else in decimal.
std::string CodeText(std::int32_t code);

// No token is present (yet): none was found, or none could be connected.
inline bool NoTokenResult(std::int32_t code) { return code == ComNoToken || code == ComNotConnected; }

// A refused PIN's status word (0x63Cx, 0x6983) in words, or empty for others.
std::string PinRefusalText(std::int32_t code);

}  // namespace zolav::cli
