// Fingerprint and PIN login, log-out and the PIN's management.

#include <array>
#include <cstring>

#include "api_core.h"
#include "export_guard.h"
#include "protocol/messages.h"
#include "zolav/ZOLAV_com.h"
#include "zolav_support/secure_zero.h"

using namespace zolav;
using namespace zolav::api;
using protocol::kPinLength;

namespace {

// A command that carries a PIN, cleared when it goes out of scope.
class PinCommand {
public:
    PinCommand(const protocol::Apdu<5>& header, const std::uint8_t* pin) {
        std::memcpy(bytes_.data(), header.data(), header.size());
        std::memcpy(bytes_.data() + header.size(), pin, kPinLength);
    }
    ~PinCommand() { support::SecureZero(bytes_.data(), bytes_.size()); }
    PinCommand(const PinCommand&) = delete;
    PinCommand& operator=(const PinCommand&) = delete;
    Exchange Send() const { return Transmit(bytes_); }

private:
    std::array<std::uint8_t, 5 + kPinLength> bytes_{};
};

// ZOLAV_com takes any 90 xx as done; a PIN counts as verified, or changed,
// on 90 00 alone.
bool EndsInSuccess(const Exchange& e) {
    const auto sw = protocol::TrailingStatusWord(e.answer.data(), e.length);
    return sw && sw->Value() == 0x9000;
}

std::int32_t FingerprintLogin() {
    std::uint8_t result[1024] = {};
    const std::int32_t code = USB_FPCertification(0, result);
    if (code != 0) return MapComResult(code);
    ApiState().currentUserId = result[0];  // an unsigned byte
    ApiState().bioAuthFlag = true;
    return ApiOk;
}

std::int32_t LoginSC(const std::uint8_t* pin) {
    const Exchange verify = PinCommand(protocol::kVerifyPinHeader, pin).Send();
    const auto sw = protocol::TrailingStatusWord(verify.answer.data(), verify.length);
    if (verify.result == 0) return EndsInSuccess(verify) ? ApiOk : ComTokenRefused;
    if (verify.result != ComTokenRefused) return MapComResult(verify.result);
    // A refusal in the 6x xx range (63 Cx, 69 83, ...) reports the status word
    // as a number, which no result code reaches; any other status word, such
    // as 00 00 or 90 01, is a plain refusal.
    if (sw && sw->Value() >= 0x6000 && sw->Value() <= 0x6FFF) return sw->Value();
    return ComTokenRefused;
}

std::int32_t SetNewPin(const std::uint8_t* newPin) {
    const Exchange set = PinCommand(protocol::kChangePinHeader, newPin).Send();
    if (set.result != 0) return MapComResult(set.result);
    return EndsInSuccess(set) ? ApiOk : ComTokenRefused;
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioLoginBioAuth(std::int32_t /*sessionNumber*/) {
    return RunWhole([&] { return FingerprintLogin(); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioLoginSC(std::int32_t /*sessionNumber*/, std::uint8_t* pin) {
    return RunWhole([&] { return LoginSC(pin); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioLogoutSC() {
    return RunWhole([&] {
        const Exchange out = Transmit(protocol::kLogOut);
        return out.result == 0 ? ApiOk : MapComResult(out.result);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioSetPIN(std::int32_t /*sessionNumber*/, std::uint8_t* pin,
                                               std::uint8_t* newPin) {
    return RunWhole([&] {
        if (const std::int32_t result = FingerprintLogin(); result != ApiOk) return result;
        const ExchangeRun run;  // the PIN's run, after the scan
        if (const std::int32_t result = LoginSC(pin); result != ApiOk) return result;
        return SetNewPin(newPin);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioChangePIN(std::uint8_t* pin, std::uint8_t* newPin) {
    return RunWhole([&] {
        if (const std::int32_t result = FingerprintLogin(); result != ApiOk) return result;
        const ExchangeRun run;  // the PIN's run, after the scan
        if (Transmit(protocol::kSelectApplet).result != 0) {
            const Exchange response = Transmit(protocol::kGetSelectResponse);
            if (response.result != 0) return MapComResult(response.result);
        }
        if (const Exchange serial = Transmit(protocol::kGetSerialNumber); serial.result != 0)
            return MapComResult(serial.result);
        // Here a wrong PIN is a refusal (104), not its status word.
        for (int i = 0; i < 2; ++i) {
            const Exchange verify = PinCommand(protocol::kVerifyPinHeader, pin).Send();
            if (verify.result != 0) return MapComResult(verify.result);
            if (!EndsInSuccess(verify)) return ComTokenRefused;
        }
        return SetNewPin(newPin);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioInitPIN() {
    return RunWhole([&] {
        if (const std::int32_t result = FingerprintLogin(); result != ApiOk) return result;
        const ExchangeRun run;  // the PIN file stays selected for message 176
        if (const std::int32_t result = OpenAppletSession(); result != ApiOk) return result;
        const std::int32_t user = ApiState().currentUserId.load();
        if (user < 0 || user > 2) return ApiBadArgument;
        const auto selectPinFile = protocol::SelectPinFile(static_cast<std::uint8_t>(0x20 + 0x20 * user));
        if (const Exchange select = Transmit(selectPinFile); select.result != 0) return MapComResult(select.result);
        std::uint8_t answer[1024];
        std::int32_t length = 0;
        if (const std::int32_t result = USB_BIOHSMMSG(0, protocol::CommandInitPin, nullptr, 0, answer, &length);
            result != 0)
            return MapComResult(result);
        return ApiOk;
    });
}

}  // extern "C"
