// The APDU, biometric and fixed-answer exports of ZOLAV_com.

#include "commands/apdu.h"
#include "commands/biometric.h"
#include "export_guard.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;
using namespace zolav::commands;

extern "C" {

// GuardExport runs the lambda before it returns, so the references it captures outlive their use.
// An exception thrown below comes back as ComFailed (103) instead of crossing into a C caller.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_SCardConnect(std::int32_t device, std::uint8_t* answer,
                                                       std::int32_t* answerLength) {
    return GuardExport([&] { return ScardConnect(device, answer, answerLength); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_SCardTransmit(std::int32_t device, std::uint8_t* apdu, std::int32_t apduLength,
                                                        std::uint8_t* answer, std::int32_t* answerLength) {
    return GuardExport([&] { return ScardTransmit(device, apdu, apduLength, answer, answerLength); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_SCardDisconnect(std::int32_t device, std::int32_t notify) {
    return GuardExport([&] { return ScardDisconnect(device, notify); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_BIOHSMMSG(std::int32_t device, std::int32_t command, std::uint8_t* data,
                                                    std::int32_t dataLength, std::uint8_t* answer,
                                                    std::int32_t* answerLength) {
    return GuardExport([&] {
        // The C signature has a signed command. The cast wraps modulo 2^32 and keeps the low byte:
        // -74 arrives as 0xFFFFFFB6, whose low byte is 182.
        return BioHsmMsg(device, static_cast<std::uint32_t>(command), data, dataLength, answer, answerLength);
    });
}

// Unlike USB_BIOHSMMSG, this signature has no length pointer, so no answer length goes back to the
// caller.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_FPCertEvent(std::int32_t device, std::uint8_t* data, std::int32_t dataLength,
                                                      std::uint8_t* answer, std::int32_t command) {
    return GuardExport(
        [&] { return FpCertEvent(device, data, dataLength, answer, static_cast<std::uint32_t>(command)); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL EventMSG(std::uint8_t* answer, std::int32_t request) {
    return GuardExport([&] { return EventMsg(answer, request); });
}

// These keep no state and send nothing: the token's own record of a
// fingerprint login is not read back by the host.

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_ResetFPAuth(std::int32_t number, std::uint8_t* out) {
    // 5 still passes; 6 returns ComBadDevice (101) before out is touched.
    if (number > 5) return ComBadDevice;
    if (out != nullptr) *out = 0;
    return ComOk;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_GetUserIndex(std::int32_t* out) {
    // A caller that ignores the result still sees -1, which USB_SetUserIndex would refuse as an
    // index.
    if (out != nullptr) *out = -1;
    return ComNoUserIndex;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_SetUserIndex(std::int32_t index) {
    // Only the sign is checked and the index is then dropped: 0 gives 0, -1 gives 106, and
    // USB_GetUserIndex goes on answering -1.
    return index < 0 ? ComNoUserIndex : ComOk;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_SetTokenVer(std::int32_t /*version*/) { return ComOk; }

// Exported under two names, USB_GetTokenVer and USB_GetFPAuthStatus.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_GetTokenVer(std::int32_t* out) {
    // Outside Windows the second name is an alias of this very function, so a change to its answer
    // or signature changes USB_GetFPAuthStatus too.
    if (out != nullptr) *out = 0;
    return ComOk;
}

#ifndef _WIN32
// On Windows the .def gives the second name to the same address.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_GetFPAuthStatus(std::int32_t* out) __attribute__((alias("USB_GetTokenVer")));
#endif

}  // extern "C"
