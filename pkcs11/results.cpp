#include "results.h"

#include "protocol/com_result.h"

namespace zolav::pkcs11 {
namespace {

struct ResultRow {
    std::int32_t result;
    CK_RV call, login, pinChange;
};

// Every result the module tells apart; any other is the device's error.
constexpr ResultRow kResults[] = {
    {ComOk, CKR_OK, CKR_OK, CKR_OK},
    // The token is not there (any more): its sessions end.
    {ComNoToken, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {ComLinkLost, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    {ComNotConnected, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    // The token wants its PIN verified first (ZOLAV_api's and ZOLAV_com's code).
    {ApiNoAuth, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
    {ComNoAuth, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
    // A fingerprint login: no finger enrolled is a PIN never set; a scan that
    // timed out or did not match is a wrong PIN.
    {ComNoFingerprint, CKR_DEVICE_ERROR, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_PIN_NOT_INITIALIZED},
    {ComScanTimedOut, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
    {ComNotCertified, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
    // The change checks the current PIN and refuses a wrong one plainly.
    {ComTokenRefused, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT},
};

}  // namespace

CK_RV RvOfResult(std::int32_t result, ResultUse use) {
    // The status words a PIN verification gives back as its result come first.
    if (use != ResultUse::Call) {
        if (WrongPinResult(result)) return TriesLeft(result) == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        if (result == kPinBlocked) return CKR_PIN_LOCKED;
    }
    for (const ResultRow& row : kResults)
        if (row.result == result)
            return use == ResultUse::Call ? row.call : use == ResultUse::Login ? row.login : row.pinChange;
    return CKR_DEVICE_ERROR;
}

}  // namespace zolav::pkcs11
