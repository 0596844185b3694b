// Opening and closing the session, and the library's own state.

#include <chrono>
#include <random>

#include "api_core.h"
#include "export_guard.h"
#include "protocol/messages.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;
using namespace zolav::api;

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioOpenin(std::int32_t* sessionNumber) {
    return GuardExport([&] {
        // Listed for its effect alone: it chooses USB or the Bluetooth module.
        std::int32_t count = 0;
        std::uint8_t names[512];
        USB_ListDevices(&count, names);
        if (const std::int32_t result = USB_ConnectDevice(0); result != 0) return MapComResult(result);
        // Nothing checks the session number: any generator seeded from the
        // tick count serves.
        const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(ticks));
        *sessionNumber = static_cast<std::int32_t>(generator() % 10000);
        return OpenAppletSession();
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioCloseOut() {
    return GuardExport([&] {
        // ZOLAV_com logs the PIN verification out before the closing message.
        std::uint8_t answer[1024];
        std::int32_t length = 0;
        if (const std::int32_t result = USB_BIOHSMMSG(0, protocol::CommandClose, nullptr, 0, answer, &length);
            result != 0)
            return MapComResult(result);
        if (const std::int32_t result = USB_DisconnectDevice(0); result != 0) return MapComResult(result);
        return ApiOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetUserID(std::int32_t* userIndex) {
    *userIndex = ApiState().currentUserId.load();
    return ApiOk;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioSetUserID(std::int32_t userIndex) {
    ApiState().currentUserId = userIndex;
    return ApiOk;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetBioAuthStatus() { return ApiState().bioAuthFlag.load() ? 0 : -1; }

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioResetAuthStatus() { return ApiOk; }

}  // extern "C"
