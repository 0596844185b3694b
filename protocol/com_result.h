// Result codes of every export of ZOLAV_com (0 is success). ZOLAV_api takes
// them as they come and passes most on.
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
// The token's error texts (see TokenErrorTexts in protocol/apdu.h).
inline constexpr std::int32_t ComNoFingerprint = 131;   // FPAE_ER_EMPTY
inline constexpr std::int32_t ComScanTimedOut = 132;    // FPAE_ER_TIMEOUT
inline constexpr std::int32_t ComNotCertified = 133;    // FPAE_ER_CERTIFY, FPAE_ER_BREAK
inline constexpr std::int32_t ComNoId = 134;            // FPAE_ER_NO_ID
inline constexpr std::int32_t ComNoMatch = 135;         // FPAE_ER_NG
inline constexpr std::int32_t ComTokenSystem = 136;     // FPAE_ER_SYSTEM
inline constexpr std::int32_t ComNoConnect = 141;       // NO CONNECT
inline constexpr std::int32_t ComNoAuth = 142;          // NO AUTH
inline constexpr std::int32_t ComNoSessionKey = 161;
inline constexpr std::int32_t ComMissingEntryPoint = 200;

}  // namespace zolav
