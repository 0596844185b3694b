// Sessions and logins: the PIN and fingerprint logins, their renewal when
// another program logged the token out, and the PIN change.

#include "module.h"

#include "protocol/com_result.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace zolav::pkcs11 {

namespace {

CK_FLAGS TriesFlags(int left) {
    if (left == 0) return CKF_USER_PIN_LOCKED;
    if (left == 1) return CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    return CKF_USER_PIN_COUNT_LOW;
}

// This process's login is gone from the token: the module no longer claims it.
void DropLogin(Module& m) {
    m.loggedIn = m.pinVerified = false;
    ForgetOwnPin(m);
}

// A PIN of any other length than the token's cannot be right: it is not
// sent, and is refused as the wrong PIN (or as out of range, for a new one).
CK_RV CopyPin(CK_UTF8CHAR_PTR pin, CK_ULONG length, Bytes& out, CK_RV wrongLength = CKR_PIN_INCORRECT) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (length != kPinLength) return wrongLength;
    out.assign(pin, pin + length);
    return CKR_OK;
}

}  // namespace

// The token's PIN state as a VERIFY without a PIN tells it, for its current
// user: verified, tries left (63 Cx) or blocked (69 83). Nothing is known
// when the token answers otherwise.
PinState ReadPinState(Module& m) {
    std::uint8_t apdu[] = {0x00, 0x20, 0x00, 0x01};
    std::uint8_t answer[ZOLAV_TRANSMIT_ANSWER_SIZE] = {};
    std::int32_t length = 0;
    const std::int32_t r = USB_SCardTransmit(0, apdu, sizeof apdu, answer, &length);
    if (length < 2 || length > static_cast<std::int32_t>(sizeof answer)) return PinState::Unknown;
    const int sw = answer[length - 2] << 8 | answer[length - 1];
    if (r == 0 && sw == 0x9000) {
        m.pinFlags = 0;
        return PinState::Verified;
    }
    if (WrongPinResult(sw)) {
        m.pinFlags = TriesLeft(sw) == 3 ? 0 : TriesFlags(TriesLeft(sw));
        return PinState::NotVerified;
    }
    if (sw == kPinBlocked) {
        m.pinFlags = CKF_USER_PIN_LOCKED;
        return PinState::NotVerified;
    }
    return PinState::Unknown;
}

bool NoAuthResult(std::int32_t r) { return RvOfResult(r) == CKR_USER_NOT_LOGGED_IN; }

// The token refused an operation for want of the PIN although this process
// logged in: another program logged the token out. With the kept PIN the
// login is renewed once; without it, or when the token refuses it now, the
// login is dropped so that C_Login works again.
bool RenewLogin(Module& m) {
    PinMemory::Entry* own = m.pins.own(m.serial);
    if (!m.pinCache || own == nullptr || !own->set || m.serial != own->serial) {
        DropLogin(m);
        return false;
    }
    const std::int32_t r = bioLoginSC(m.number, own->pin);
    if (r == 0) return true;
    if (LoginResult(m, r) == CKR_PIN_INCORRECT) PinMemory::Keep(m.pins.refused(m.serial), own->pin, m.serial);
    DropLogin(m);
    return false;
}

// A login's result, with the tries left that the token told.
CK_RV LoginResult(Module& m, std::int32_t r, ResultUse use) {
    if (r == 0) m.pinFlags = 0;
    if (WrongPinResult(r)) m.pinFlags = TriesFlags(TriesLeft(r));
    if (r == kPinBlocked) m.pinFlags = CKF_USER_PIN_LOCKED;
    return Checked(m, r, use);
}

}  // namespace zolav::pkcs11

using namespace zolav::pkcs11;

// ---- the entry points -------------------------------------------------------------------------

extern "C" {

CK_RV C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
               CK_ULONG newLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
        Bytes oldBytes, newBytes;
        CK_RV rv = CopyPin(oldPin, oldLength, oldBytes);
        if (rv == CKR_OK) rv = CopyPin(newPin, newLength, newBytes, CKR_PIN_LEN_RANGE);
        if (rv == CKR_OK) {
            // The holder confirms the change with a finger, as the token asks;
            // a wrong old PIN comes back as a plain refusal.
            const std::int32_t r = bioChangePIN(oldBytes.data(), newBytes.data());
            rv = LoginResult(m, r, ResultUse::PinChange);
            // A kept PIN is no longer the token's.
            if (rv == CKR_OK) {
                PinMemory::Forget(m.pins.refused(m.serial));
                if (m.pinVerified) PinMemory::Keep(m.pins.own(m.serial), newBytes.data(), m.serial);
            }
        }
        Wipe(oldBytes);
        Wipe(newBytes);
        return rv;
    });
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (session == nullptr) return CKR_ARGUMENTS_BAD;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (const CK_RV rv = OpenToken(m, slot); rv != CKR_OK) return rv;
        Session s;
        s.slot = slot;
        s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
        const CK_SESSION_HANDLE handle = m.nextSession++;
        m.sessions.emplace(handle, std::move(s));
        *session = handle;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        s.EndOperations();
        const CK_SLOT_ID slot = s.slot;
        m.sessions.erase(session);
        // With its last session on the token the application is logged out of it.
        if (SessionsOn(m, slot) == 0) CloseToken(m);
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        Activate(m, slot);
        if (!m.open) return CKR_OK;  // its sessions are all on its open token
        CloseToken(m);
        m.sessionsLost = true;
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        const bool rw = s.flags & CKF_RW_SESSION;
        info->slotID = s.slot;
        info->state = m.loggedIn ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                                 : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
        info->flags = s.flags;
        info->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return WithSession(session, [&](Module& m, Session&) -> CK_RV {
        if (userType == CKU_SO) return CKR_USER_TYPE_INVALID;
        if (userType == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
        if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
        // After a fingerprint login the PIN may still follow: the token
        // signs and decrypts only once its PIN was verified.
        if (pin == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
        const bool byFinger = length == 0;  // no PIN of the token is empty
        // A PIN login the token has dropped since (another program logged it
        // out) is not one: the token is asked.
        if (m.pinVerified && !byFinger && ReadPinState(m) == PinState::NotVerified) DropLogin(m);
        if (m.loggedIn && (byFinger || m.pinVerified)) return CKR_USER_ALREADY_LOGGED_IN;
        if (byFinger) {
            // The protected path: the token's fingerprint dialog, and the
            // matched finger names the person whose keys are shown.
            const CK_RV rv = LoginResult(m, bioLoginBioAuth(m.number));
            if (rv != CKR_OK) return rv;
            std::int32_t user = 0;
            bioGetUserID(&user);
            if (user != m.user) m.keysRead = false;
            m.user = user >= 0 && user <= 2 ? user : 0;
            m.loggedIn = true;
            return CKR_OK;
        }
        Bytes bytes;
        CK_RV rv = CopyPin(pin, length, bytes);
        // The PIN the token refused last is not tried again: ssh, for one,
        // logs in once for each key with the PIN it was given.
        if (rv == CKR_OK && PinMemory::Holds(m.pins.refused(m.serial), bytes.data(), m.serial)) rv = CKR_PIN_INCORRECT;
        else if (rv == CKR_OK) {
            rv = LoginResult(m, bioLoginSC(m.number, bytes.data()));
            if (rv == CKR_PIN_INCORRECT) PinMemory::Keep(m.pins.refused(m.serial), bytes.data(), m.serial);
            if (rv == CKR_OK) {
                PinMemory::Forget(m.pins.refused(m.serial));
                if (m.pinCache) PinMemory::Keep(m.pins.own(m.serial), bytes.data(), m.serial);
                WatchProcessEnd();
            }
        }
        Wipe(bytes);
        if (rv == CKR_OK) m.loggedIn = m.pinVerified = true;
        return rv;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE session) {
    return WithSession(session, [&](Module& m, Session&) -> CK_RV {
        if (!m.loggedIn) return CKR_USER_NOT_LOGGED_IN;
        const std::int32_t r = m.pinVerified ? bioLogoutSC() : 0;
        DropLogin(m);
        for (auto& [handle, s] : m.sessions) {
            if (s.slot != m.openSlot) continue;  // another token's login stands
            s.sign.End();
            s.decrypt.End();
        }
        if (m.user != 0) m.keysRead = false;
        m.user = 0;
        bioSetUserID(0);
        return Checked(m, r);
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE session) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE session) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

}  // extern "C"
