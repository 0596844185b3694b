// The module as a whole: its initialisation and finalisation, its
// information, its function list, and the login that ends with the process.

#include "module.h"

#include <cstdlib>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "protocol/com_result.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace zolav::pkcs11 {

using namespace zolav::crypto;

namespace {

// ZOLAV_PKCS11_PIN_CACHE=off: no PIN is kept for the login's renewal.
bool PinCacheWanted() {
    const char* value = std::getenv("ZOLAV_PKCS11_PIN_CACHE");
    if (value == nullptr) return true;
    const std::string v(value);
    return !(v == "off" || v == "0" || v == "no" || v == "false");
}

// Process end after this process's own PIN login, without C_Finalize: the
// login ends with the process. Registered at the first login, so that it runs
// before the libraries' own state, made by then, is torn down.
#if !defined(_WIN32)
void LogOutAtExit() {
    Module& m = State();
    if (m.initialized && m.pid == ProcessId())
        ForEachOpen(m, [&] {
            if (m.pinVerified) bioLogoutSC();
        });
    m.pins.ForgetAll();
}
#endif

}  // namespace

unsigned long ProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

Module& State() {
    static Module module;
    return module;
}

// Serialises initialisation against finalisation.
std::mutex& InitMutex() {
    static std::mutex m;
    return m;
}

SlotWaits& Waits() {
    static SlotWaits w;
    return w;
}

bool Initialized(const Module& m) { return m.initialized && m.pid == ProcessId(); }

void WatchProcessEnd() {
#if !defined(_WIN32)
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(LogOutAtExit); });
#endif
}

CK_FUNCTION_LIST& FunctionList();

}  // namespace zolav::pkcs11

using namespace zolav::pkcs11;
using namespace zolav::crypto;

// ---- the entry points -------------------------------------------------------------------------

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR initArgs) {
    try {
        std::lock_guard<std::mutex> init(InitMutex());
        Module& m = State();
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
        if (args != nullptr) {
            if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
            const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                              (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
            if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
        }
        if (Initialized(m)) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        std::optional<Bytes> secret = RandomBytes(32);
        if (!secret) return CKR_FUNCTION_FAILED;
        // A child of a process that had the module initialised starts over:
        // the parent's sessions and connection are not its own.
        m.sessions.clear();
        static_cast<Connection&>(m) = Connection{};
        m.parked.clear();
        m.lock.Choose(args);
        m.rejectionSecret = std::move(*secret);
        m.pinCache = PinCacheWanted();
        m.pins.ForgetAll();
        // The tokens are listed at first need, not here: listing opens them.
        m.tokens.clear();
        m.tokensListed = m.lastPresentSet = false;
        m.pid = ProcessId();
        m.initialized = true;
        return CKR_OK;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    try {
        std::lock_guard<std::mutex> init(InitMutex());
        Module& m = State();
        if (!Initialized(m)) return CKR_CRYPTOKI_NOT_INITIALIZED;
        {
            std::lock_guard<ModuleLock> held(m.lock);
            ForEachOpen(m, [&] { CloseToken(m); });
            DropLostSessions(m);
            for (auto& [handle, s] : m.sessions) s.EndOperations();
            m.sessions.clear();
            zolav::tokens::Select(-1);
            m.pins.ForgetAll();
            m.initialized = false;
        }
        {
            const std::lock_guard<std::mutex> held(Waits().mutex);
            ++Waits().finalisations;
        }
        Waits().woken.notify_all();
        m.lock.Release();
        return CKR_OK;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    return Locked([&](Module&) -> CK_RV {
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = CK_INFO{};
        info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
        Fill(info->manufacturerID, "zolav");
        Fill(info->libraryDescription, "zolav fingerprint token");
        info->libraryVersion = {0, 1};
        return CKR_OK;
    });
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &FunctionList();
    return CKR_OK;
}

}  // extern "C"

namespace zolav::pkcs11 {

CK_FUNCTION_LIST& FunctionList() {
    static CK_FUNCTION_LIST list = {
        {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
        C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
        C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
        C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
        C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
        C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
        C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
        C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
        C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
        C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
        C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent};
    return list;
}

}  // namespace zolav::pkcs11
