// Fingerprint and PIN login, log-out and the PIN's management.

#include <cstring>

#include "api_core.h"
#include "api_export.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav::api;

namespace {

constexpr std::size_t kPinLength = 8;

// A command that carries a PIN, cleared when it goes out of scope.
class PinCommand {
public:
    PinCommand(std::initializer_list<std::uint8_t> header, const std::uint8_t* pin) : length_(header.size() + kPinLength) {
        std::memcpy(bytes_, header.begin(), header.size());
        std::memcpy(bytes_ + header.size(), pin, kPinLength);
    }
    ~PinCommand() {
        volatile std::uint8_t* p = bytes_;
        for (std::size_t i = 0; i < sizeof bytes_; ++i) p[i] = 0;
    }
    PinCommand(const PinCommand&) = delete;
    PinCommand& operator=(const PinCommand&) = delete;
    Exchange Send() const { return Transmit(bytes_, length_); }

private:
    std::uint8_t bytes_[16];
    std::size_t length_;
};

std::int32_t FingerprintLogin() {
    std::uint8_t result[1024] = {};
    const std::int32_t code = USB_FPCertification(0, result);
    if (code != 0) return MapComResult(code);
    ApiState().currentUserId = result[0];  // an unsigned byte
    ApiState().bioAuthFlag = true;
    return ApiOk;
}

std::int32_t LoginSC(const std::uint8_t* pin) {
    const Exchange verify = PinCommand({0x00, 0x20, 0x00, 0x01, 0x08}, pin).Send();
    if (verify.result == 0) return ApiOk;
    // A refused PIN reports the token's status word, 63 Cx or 69 83, as a number.
    if (verify.result == ComTokenRefused && verify.length >= 2)
        return MapComResult(verify.answer[static_cast<std::size_t>(verify.length) - 2] << 8 |
                            verify.answer[static_cast<std::size_t>(verify.length) - 1]);
    return MapComResult(verify.result);
}

std::int32_t SetNewPin(const std::uint8_t* newPin) {
    const Exchange set = PinCommand({0x90, 0x24, 0x01, 0x01, 0x08}, newPin).Send();
    return set.result == 0 ? ApiOk : MapComResult(set.result);
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioLoginBioAuth(std::int32_t /*sessionNumber*/) {
    return GuardExport([&] { return FingerprintLogin(); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioLoginSC(std::int32_t /*sessionNumber*/, std::uint8_t* pin) {
    return GuardExport([&] { return LoginSC(pin); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioLogoutSC() {
    return GuardExport([&] {
        static const std::uint8_t kLogOut[] = {0x90, 0xDE, 0x00, 0x00, 0x00};
        const Exchange out = Transmit(kLogOut);
        return out.result == 0 ? ApiOk : MapComResult(out.result);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioSetPIN(std::int32_t /*sessionNumber*/, std::uint8_t* pin,
                                               std::uint8_t* newPin) {
    return GuardExport([&] {
        if (const std::int32_t result = FingerprintLogin(); result != ApiOk) return result;
        if (const std::int32_t result = LoginSC(pin); result != ApiOk) return result;
        return SetNewPin(newPin);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioChangePIN(std::uint8_t* pin, std::uint8_t* newPin) {
    return GuardExport([&] {
        if (const std::int32_t result = FingerprintLogin(); result != ApiOk) return result;
        static const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
        if (Transmit(kSelect).result != 0) {
            static const std::uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x1B};
            const Exchange response = Transmit(kGetResponse);
            if (response.result != 0) return MapComResult(response.result);
        }
        static const std::uint8_t kSerial[] = {0x00, 0xCA, 0x01, 0x11, 0x08};
        if (const Exchange serial = Transmit(kSerial); serial.result != 0) return MapComResult(serial.result);
        // Here a wrong PIN is a refusal (104), not its status word.
        for (int i = 0; i < 2; ++i) {
            const Exchange verify = PinCommand({0x00, 0x20, 0x00, 0x01, 0x08}, pin).Send();
            if (verify.result != 0) return MapComResult(verify.result);
        }
        return SetNewPin(newPin);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioInitPIN() {
    return GuardExport([&] {
        if (const std::int32_t result = FingerprintLogin(); result != ApiOk) return result;
        if (const std::int32_t result = OpenAppletSession(); result != ApiOk) return result;
        const std::int32_t user = ApiState().currentUserId.load();
        if (user < 0 || user > 2) return ApiBadArgument;
        const std::uint8_t selectPinFile[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xF5,
                                              static_cast<std::uint8_t>(0x20 + 0x20 * user)};
        if (const Exchange select = Transmit(selectPinFile); select.result != 0) return MapComResult(select.result);
        std::uint8_t answer[1024];
        std::int32_t length = 0;
        if (const std::int32_t result = USB_BIOHSMMSG(0, 176, nullptr, 0, answer, &length); result != 0)
            return MapComResult(result);
        return ApiOk;
    });
}

}  // extern "C"
