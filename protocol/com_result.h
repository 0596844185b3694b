// Result codes of every export of ZOLAV_com (0 is success), and ZOLAV_api's
// own: the constants of the rows of results.inc. ZOLAV_api takes ZOLAV_com's
// as they come and passes most on.
//
// What some mean in detail: 1 is also "no USB device open to close"; 101 a
// device number above 5; 103 a failure for another reason, or an unknown
// error text; 104 an error status word. 131 to 136 are the token's error
// texts (TokenErrorTexts in protocol/apdu.h): FPAE_ER_EMPTY, _TIMEOUT,
// _CERTIFY and _BREAK, _NO_ID, _NG, _SYSTEM; 141 NO CONNECT, 142 NO AUTH.
#pragma once

#include <cstdint>

namespace zolav {

#define ZOLAV_RESULT(name, code, text, from, advice) inline constexpr std::int32_t name = code;
#include "protocol/results.inc"
#undef ZOLAV_RESULT

}  // namespace zolav
