// The one translation from the bio API's results to the standard's CK_RV.
#pragma once

#include <cstdint>

#include "cryptoki.h"

namespace zolav::pkcs11 {

// Where a result came from: a result means something else to the caller of
// a login (a scan that failed is a wrong PIN) or of a PIN change (the token
// refuses a wrong current PIN without a status word of tries).
enum class ResultUse { Call, Login, PinChange };

CK_RV RvOfResult(std::int32_t result, ResultUse use = ResultUse::Call);

// The results that mean the token went away (CKR_DEVICE_REMOVED): its
// sessions end with it.
inline bool TokenGoneResult(std::int32_t result) { return RvOfResult(result) == CKR_DEVICE_REMOVED; }

// The status words that bioLoginSC returns as its result.
inline constexpr std::int32_t kPinBlocked = 0x6983;
inline bool WrongPinResult(std::int32_t result) { return (result & 0xFFF0) == 0x63C0; }
inline int TriesLeft(std::int32_t result) { return result & 0x0F; }

}  // namespace zolav::pkcs11
