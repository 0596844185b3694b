// Short English texts for every result code of ZOLAV_com and ZOLAV_api.
#pragma once

#include <cstdint>
#include <string>

namespace zolav::cli {

// The meaning of a result code; an unknown code says so.
std::string ResultText(std::int32_t code);

// A code as README lists it: a status word in hex (0x63C2), anything else in decimal.
std::string CodeText(std::int32_t code);

// A refused PIN's status word (0x63Cx, 0x6983) in words, or empty for others.
std::string PinRefusalText(std::int32_t code);

}  // namespace zolav::cli
