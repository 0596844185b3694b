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
    return RunWhole([&] {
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
    return RunWhole([&] {
        // ZOLAV_com logs the PIN verification out before the closing message.
        // The fingerprint login ends with the session, whatever the token says.
        ClearLogin();
        std::uint8_t answer[1024];
        std::int32_t length = 0;
        const std::int32_t closing = USB_BIOHSMMSG(0, protocol::CommandClose, nullptr, 0, answer, &length);
        // A token that is gone is closed all the same; the loss is still reported.
        if (closing != 0 && closing != ComLinkLost) return MapComResult(closing);
        const std::int32_t disconnected = USB_DisconnectDevice(0);
        if (closing != 0) return MapComResult(closing);
        if (disconnected != 0) return MapComResult(disconnected);
        return ApiOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetUserID(std::int32_t* userIndex) {
    *userIndex = ApiState().currentUserId.load();
    return ApiOk;
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioSetUserID(std::int32_t userIndex) {
    // Between bio functions, never within one: a run sees one user throughout.
    return RunWhole([&] {
        ApiState().currentUserId = userIndex;
        return ApiOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetBioAuthStatus() { return ApiState().bioAuthFlag.load() ? 0 : -1; }

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioResetAuthStatus() {
    return RunWhole([] {
        ClearLogin();
        return ApiOk;
    });
}

}  // extern "C"
