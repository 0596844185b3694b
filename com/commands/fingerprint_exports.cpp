// Fingerprint authentication exports of ZOLAV_com: the dialog runs the
// exchange; the finger it reports becomes the user index.

#include "export_guard.h"
#include "link/session.h"
#include "ui/fingerprint_exchange.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/platform_runner.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;

namespace {

constexpr int kLastFinger = 8;
constexpr int kFingersPerUser = 3;

// With a transport that cannot send the cancel beside the scan's poll, the
// dialog may hide its cancel button.
std::int32_t Certify(bool hideCancelWithoutCancel, std::uint8_t* result) {
    ui::TokenFingerprintExchange exchange;
    // The dialog's threads exchange with the token that its caller chose.
    ui::CFPEnrollDlg dialog(exchange, ui::DialogTiming{}, link::StartOnCallersToken);
    if (hideCancelWithoutCancel && !link::CurrentTransport().SendsWhileAnswerAwaited()) dialog.hideCancel = true;
    dialog.DoModal(ui::CurrentRunner());
    if (dialog.resultCode() != ComOk) return dialog.resultCode();
    const int finger = dialog.resultBytes()[0];
    if (finger > kLastFinger) return ComNoUserIndex;
    if (result != nullptr) {
        result[0] = static_cast<std::uint8_t>(finger / kFingersPerUser);
        result[1] = 0;
    }
    return ComOk;
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_FPCertification(std::int32_t /*reserved*/, std::uint8_t* result) {
    return GuardExport([&] { return Certify(true, result); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL USB_FPCertification_OneScan(std::int32_t /*reserved*/, std::uint8_t* result) {
    return GuardExport([&] { return Certify(false, result); });
}

}  // extern "C"
