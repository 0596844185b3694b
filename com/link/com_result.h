// Result codes of every export of ZOLAV_com (0 is success).
#pragma once

#include <cstdint>

namespace zolav {

inline constexpr std::int32_t ComOk = 0;
inline constexpr std::int32_t ComNoToken = 1;           // none found; or no USB device open to close
inline constexpr std::int32_t ComLinkLost = 100;
inline constexpr std::int32_t ComBadDevice = 101;       // device number above 5
inline constexpr std::int32_t ComNotConnected = 102;    // no token could be connected
inline constexpr std::int32_t ComFailed = 103;          // failed for another reason, or an unknown error text
inline constexpr std::int32_t ComTokenRefused = 104;    // error status word
inline constexpr std::int32_t ComNoUserIndex = 106;
inline constexpr std::int32_t ComNoSessionKey = 161;
inline constexpr std::int32_t ComMissingEntryPoint = 200;

}  // namespace zolav
