// Stand-ins for the fingerprint exports while the build has no dialog: they
// report an exchange failure, never a success they could not see.

#include <cstdint>

#include "zolav/ZOLAV_com.h"

extern "C" {

std::int32_t USB_FPCertification(std::int32_t, std::uint8_t*) { return 103; }
std::int32_t USB_FPCertification_OneScan(std::int32_t, std::uint8_t*) { return 103; }

}  // extern "C"
