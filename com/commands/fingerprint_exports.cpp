// Fingerprint authentication exports of ZOLAV_com.
//
// Until the fingerprint dialog lands these report an exchange failure: they
// never report a success they could not see.

#include "export_guard.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_FPCertification(std::int32_t /*reserved*/, std::uint8_t* /*result*/) {
    return ComFailed;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_FPCertification_OneScan(std::int32_t /*reserved*/, std::uint8_t* /*result*/) {
    return ComFailed;
}

}  // extern "C"
