// The PKCS#11 module's state and what its entry points share: the tokens'
// keys, the sessions and their operations, the module's lock and the guard
// that every entry point runs in.
//
// Every entry point runs under one module lock, so the bio API's calls are
// taken one at a time whatever thread makes them. Sessions may be open on
// several tokens at once: each token has a connection of its own, and an
// entry point first makes its slot's connection the active one (Activate),
// which also has ZOLAV_com act on that token.
//
// The entry points live by concern: global.cpp (initialisation, the function
// list), slots.cpp (slots, tokens, their connection), sessions.cpp (sessions
// and logins), objects.cpp (the keys as objects), mechanisms.cpp (the
// mechanisms and the operations with them).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cryptoki.h"
#include "host_crypto.h"
#include "pin_memory.h"
#include "results.h"
#include "rsa_padding.h"
#include "token_directory.h"
#include "zolav_support/secure_zero.h"

namespace zolav::pkcs11 {

using crypto::Bytes;
using crypto::CertificateFields;
using crypto::PublicKey;

// The slot shown while no token was ever seen; the first token takes it.
constexpr CK_SLOT_ID kFirstSlot = 1;
constexpr CK_ULONG kMinKeyBits = 1024, kMaxKeyBits = 2048;
constexpr int kCompany = 1, kPerson = 2;

inline void Wipe(Bytes& bytes) {
    support::SecureZero(bytes.data(), bytes.size());
    bytes.clear();
}

// A text field of the standard: blank padded, no terminating zero.
template <std::size_t N>
void Fill(unsigned char (&field)[N], const std::string& text) {
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// ---- the token's keys ----------------------------------------------------------------------

enum class Kind { Certificate, PublicKey, PrivateKey };

struct Key {
    int holder = kCompany;
    int user = 0;
    int index = 1;  // within the holder's slots, from 1
    std::string label;
    Bytes id;
    Bytes certificate;
    CertificateFields fields;
    PublicKey publicKey;
    // The token's presence the key was read in: its slot, and how often the
    // token left that slot before. A handle from an earlier presence (a token
    // unplugged and put back, or another in its place) matches no key.
    CK_ULONG slot = 0, presence = 0;
    std::size_t Size() const { return fields.bits / 8; }
    CK_OBJECT_HANDLE Handle(Kind kind) const {
        const CK_ULONG holderCode = holder == kCompany ? 0 : 1 + static_cast<CK_ULONG>(user);
        const CK_ULONG object = (holderCode * 16 + static_cast<CK_ULONG>(index - 1)) * 3 + static_cast<CK_ULONG>(kind) + 1;
        return (presence & 0xFFFF) << 16 | (slot & 0xFF) << 8 | object;  // fits the 32 bits of Windows' CK_ULONG
    }
};

// ---- sessions and their operations ---------------------------------------------------------

struct MechanismEntry;

// One signing or decryption in progress in a session.
struct Operation {
    bool active = false;
    const MechanismEntry* mechanism = nullptr;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    std::string hash, mgfHash;  // PSS and OAEP
    CK_ULONG saltLength = 0;
    Bytes label;       // OAEP
    Bytes data;        // multi-part input so far
    bool multiPart = false;
    bool done = false;  // a decryption whose result waits for a larger buffer
    Bytes result;
    void End() {
        Wipe(data);
        Wipe(result);
        *this = Operation();
    }
};

struct Session {
    CK_SLOT_ID slot = 0;  // its token's
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next = 0;
    Operation sign, decrypt, verify, encrypt;
    void EndOperations() {
        for (Operation* op : {&sign, &decrypt, &verify, &encrypt}) op->End();
    }
};

// ---- the module's state --------------------------------------------------------------------

// The lock of the module: the application's mutex functions when it gave
// them and did not allow the system's own, else a mutex of ours.
class ModuleLock {
public:
    void Choose(const CK_C_INITIALIZE_ARGS* args) {
        callbacks_ = args != nullptr && args->CreateMutex != nullptr && !(args->flags & CKF_OS_LOCKING_OK);
        if (callbacks_) {
            args_ = *args;
            if (args_.CreateMutex(&mutex_) != CKR_OK) callbacks_ = false;
        }
    }
    void Release() {
        if (callbacks_) args_.DestroyMutex(mutex_);
        callbacks_ = false;
    }
    void lock() {
        if (callbacks_)
            args_.LockMutex(mutex_);
        else
            own_.lock();
    }
    void unlock() {
        if (callbacks_)
            args_.UnlockMutex(mutex_);
        else
            own_.unlock();
    }

private:
    bool callbacks_ = false;
    CK_C_INITIALIZE_ARGS args_{};
    void* mutex_ = nullptr;
    std::mutex own_;
};

// A present token as the last listing found it.
struct TokenEntry : tokens::Entry {  // its index in the listing of ZOLAV_com, serial and maker
    CK_SLOT_ID slot = kFirstSlot;
};

// One token's connection and what was read from it.
struct Connection {
    bool open = false;
    int index = -1;  // the token's index in ZOLAV_com's listing when it was opened
    std::int32_t number = 0;
    std::string serial, maker;
    bool loggedIn = false, pinVerified = false;
    int user = 0;  // the person whose keys are shown
    bool keysRead = false;
    std::vector<Key> keys;
    CK_FLAGS pinFlags = 0;
    bool sessionsLost = false;
};

// The module's fields of the Connection base are the active slot's
// connection (openSlot's); the other slots' wait in `parked`.
struct Module : Connection {
    std::atomic<bool> initialized{false};
    std::atomic<unsigned long> pid{0};
    ModuleLock lock;
    Bytes rejectionSecret;
    PinMemory pins;
    bool pinCache = true;

    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;

    std::map<CK_SLOT_ID, Connection> parked;

    // The present tokens, and each serial's slot: a token keeps its slot for
    // the module's life, however the others come and go.
    std::vector<TokenEntry> tokens;
    bool tokensListed = false;
    std::map<std::string, CK_SLOT_ID> slotOfSerial;
    CK_SLOT_ID openSlot = kFirstSlot;  // the active connection's
    std::map<CK_SLOT_ID, CK_ULONG> departures;  // how often each slot's token went away
    std::vector<CK_SLOT_ID> lastPresent;  // as the last slot event (or the first listing) told it
    bool lastPresentSet = false;
};

Module& State();

// Serialises initialisation against finalisation.
std::mutex& InitMutex();

// Blocking slot waits sleep here between looks; C_Finalize wakes them, and
// each finalisation counts, so that a wait started before it ends with it.
struct SlotWaits {
    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<unsigned> finalisations{0};
};
SlotWaits& Waits();

unsigned long ProcessId();
bool Initialized(const Module& m);

// ---- slots and the token's connection (slots.cpp) ------------------------------------------

// Lists the present tokens with their serials; `anew` lists them even when
// their number stands.
void ListTokens(Module& m, bool anew = false);
const TokenEntry* FindToken(const Module& m, CK_SLOT_ID slot);
bool KnownSlot(const Module& m, CK_SLOT_ID slot);
// Makes the slot's connection the active one, and has ZOLAV_com act on its
// token while it is open.
void Activate(Module& m, CK_SLOT_ID slot);
// Whether any slot's token is open.
bool AnyOpen(const Module& m);
// Runs `body` with each open connection active in turn.
void ForEachOpen(Module& m, const std::function<void()>& body);
// The sessions on the slot's token.
std::size_t SessionsOn(const Module& m, CK_SLOT_ID slot);
// Opens the slot's token for sessions, or finds it open.
CK_RV OpenToken(Module& m, CK_SLOT_ID slot);
void CloseToken(Module& m);
// The sessions of a lost connection end, once nothing refers to them.
void DropLostSessions(Module& m);
// The token went away: its sessions end; the next session opens it afresh.
CK_RV TokenLost(Module& m);
bool LostResult(std::int32_t r);
// A bio result of a call on the open token as the standard's code; a token
// that went away ends its sessions.
CK_RV Checked(Module& m, std::int32_t r, ResultUse use = ResultUse::Call);
// The login is over for this process: its kept PIN goes.
void ForgetOwnPin(Module& m);

// ---- logins (sessions.cpp) -----------------------------------------------------------------

enum class PinState { Unknown, Verified, NotVerified };
PinState ReadPinState(Module& m);
// A login's result, with the tries left that the token told.
CK_RV LoginResult(Module& m, std::int32_t r, ResultUse use = ResultUse::Login);
bool NoAuthResult(std::int32_t r);
bool RenewLogin(Module& m);
// At the first PIN login: the login ends with the process.
void WatchProcessEnd();

// ---- objects (objects.cpp) -----------------------------------------------------------------

CK_RV ReadKeys(Module& m);
const Key* FindObject(Module& m, CK_OBJECT_HANDLE handle, Kind& kind, bool evenPrivate = false);

// ---- the guard around every entry point ------------------------------------------------------

template <typename F>
CK_RV Locked(F&& body) {
    Module& m = State();
    if (!Initialized(m)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    try {
        std::lock_guard<ModuleLock> held(m.lock);
        if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const CK_RV rv = body(m);
        DropLostSessions(m);
        // The calling thread's later calls of ZOLAV_com are its own again.
        tokens::Select(-1);
        return rv;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const crypto::Failure&) {
        return CKR_FUNCTION_FAILED;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Runs a step of an operation; whatever it throws ends the operation first,
// so that the session can start the next one.
template <typename F>
CK_RV Ending(Operation& op, F&& step) {
    try {
        return step();
    } catch (...) {
        op.End();
        throw;
    }
}

// As Locked, for a call on a session: the session, its token open.
template <typename F>
CK_RV WithSession(CK_SESSION_HANDLE handle, F&& body) {
    return Locked([&](Module& m) -> CK_RV {
        const auto it = m.sessions.find(handle);
        if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        Activate(m, it->second.slot);
        return body(m, it->second);
    });
}

// Writes out to a caller's buffer (bytes or a list) with the standard's
// two-call sizing.
template <typename T>
CK_RV Output(const std::vector<T>& items, T* buffer, CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (buffer == nullptr) {
        *count = items.size();
        return CKR_OK;
    }
    if (*count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items.begin(), items.end(), buffer);
    *count = items.size();
    return CKR_OK;
}

}  // namespace zolav::pkcs11
