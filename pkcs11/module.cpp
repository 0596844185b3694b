// The PKCS#11 module: one slot per present token, its certificates and keys
// as objects, the token's raw RSA behind the standard's mechanisms.
//
// Every entry point runs under one module lock: the bio API keeps one
// connection and one login for the whole process, so its calls are taken one
// at a time whatever thread makes them, and sessions are open on one token at
// a time.

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "cryptoki.h"
#include "host_crypto.h"
#include "rsa_padding.h"
#include "protocol/com_result.h"
#include "results.h"
#include "token_directory.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"
#include "zolav_support/secure_zero.h"

using namespace zolav::crypto;
using namespace zolav::pkcs11;
namespace support = zolav::support;

namespace {

// The slot shown while no token was ever seen; the first token takes it.
constexpr CK_SLOT_ID kFirstSlot = 1;
// C_GetTokenInfo reports this as both the shortest and the longest PIN. CopyPin insists on exactly
// this length, because bioLoginSC and bioChangePIN receive a bare pointer with no length beside
// it, so no later step could notice a short PIN.
constexpr std::size_t kPinLength = 8;
// ReadKeys leaves out keys outside this range, and C_GetMechanismInfo reports the same bounds. The
// upper one is tied to the 256-byte answer buffer in RawOperation (2048 / 8 = 256); raising it
// means enlarging that buffer too.
constexpr CK_ULONG kMinKeyBits = 1024, kMaxKeyBits = 2048;
// Holder numbers, passed as they are to the bio API and kept in Key::holder. A person's slots also
// depend on the user chosen with bioSetUserID; the company's are read without choosing one.
constexpr int kCompany = 1, kPerson = 2;

// Compared with the process that initialised the module. After a fork the child inherits the
// module's memory but has another id, so Initialized answers no there and the child has to call
// C_Initialize itself.
unsigned long ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

void Wipe(Bytes& bytes) {
    support::SecureZero(bytes.data(), bytes.size());
    bytes.clear();
}

bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ |= a[i] ^ b[i];
    return differ == 0;
}

// The PINs this process gave: the one of its own login, which the module
// verifies again when the token has dropped that login (another program
// logged the token out), and the last one the token refused, which is not
// sent again. They live in one page that is kept out of swap and core dumps
// and wiped at log-out and finalisation.
class PinMemory {
public:
    struct Entry {
        bool set = false;
        std::uint8_t pin[kPinLength];
        char serial[17];  // the token's, as text: a PIN belongs to one token
    };
    Entry* own() { return Page() ? &Page()->own : nullptr; }
    Entry* refused() { return Page() ? &Page()->refused : nullptr; }
    static void Keep(Entry* e, const std::uint8_t* pin, const std::string& serial) {
        if (e == nullptr) return;
        std::memcpy(e->pin, pin, kPinLength);
        std::memset(e->serial, 0, sizeof e->serial);
        std::memcpy(e->serial, serial.data(), std::min(serial.size(), sizeof e->serial - 1));
        e->set = true;
    }
    static bool Holds(const Entry* e, const std::uint8_t* pin, const std::string& serial) {
        return e != nullptr && e->set && serial == e->serial && SameBytes(e->pin, pin, kPinLength);
    }
    static void Forget(Entry* e) {
        if (e != nullptr) support::SecureZero(*e);
    }

private:
    struct Held {
        Entry own, refused;
    };
    // Allocated on first use; without locked memory no PIN is kept.
    static Held* Page() {
        static Held* held = [] () -> Held* {
#if defined(_WIN32)
            void* p = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            if (p != nullptr && !VirtualLock(p, 4096)) {
                VirtualFree(p, 0, MEM_RELEASE);
                p = nullptr;
            }
#else
            void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) p = nullptr;
            if (p != nullptr && mlock(p, 4096) != 0) {
                munmap(p, 4096);
                p = nullptr;
            }
#if defined(MADV_DONTDUMP)
            if (p != nullptr) madvise(p, 4096, MADV_DONTDUMP);
#endif
#endif
            return p ? new (p) Held() : nullptr;
        }();
        return held;
    }
};

// ZOLAV_PKCS11_PIN_CACHE=off: no PIN is kept for the login's renewal.
bool PinCacheWanted() {
    const char* value = std::getenv("ZOLAV_PKCS11_PIN_CACHE");
    if (value == nullptr) return true;
    const std::string v(value);
    return !(v == "off" || v == "0" || v == "no" || v == "false");
}

// A text field of the standard: blank padded, no terminating zero.
template <std::size_t N>
void Fill(unsigned char (&field)[N], const std::string& text) {
    // The blanks go in first, then as much of the text as fits. In a 32-byte field "zolav" takes 5
    // bytes and 27 blanks follow; a text longer than the field is cut at its end.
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

using Attributes = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;

// Keeps the number in the machine's own size and byte order, as an application stores a CK_ULONG.
// The search in C_FindObjectsInit can therefore compare values byte by byte.
Bytes Ulong(CK_ULONG value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}
// One byte, the size of a CK_BBOOL; a search template that gives a wider boolean does not match.
Bytes Bool(bool value) { return Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)}; }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Attributes ObjectAttributes(const Key& key, Kind kind) {
    const CertificateFields& f = key.fields;
    Attributes a = {{CKA_TOKEN, Bool(true)},
                    {CKA_MODIFIABLE, Bool(false)},
                    {CKA_COPYABLE, Bool(false)},
                    {CKA_DESTROYABLE, Bool(false)},
                    {CKA_LABEL, Text(key.label)},
                    {CKA_ID, key.id}};
    if (kind == Kind::Certificate) {
        a.insert(a.end(), {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                           {CKA_PRIVATE, Bool(false)},
                           {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                           {CKA_CERTIFICATE_CATEGORY, Ulong(0)},
                           {CKA_TRUSTED, Bool(false)},
                           {CKA_VALUE, key.certificate},
                           {CKA_SUBJECT, f.subject},
                           {CKA_ISSUER, f.issuer},
                           {CKA_SERIAL_NUMBER, f.serial}});
        return a;
    }
    a.insert(a.end(), {{CKA_KEY_TYPE, Ulong(CKK_RSA)},
                       {CKA_SUBJECT, f.subject},
                       {CKA_MODULUS, f.modulus},
                       {CKA_PUBLIC_EXPONENT, f.exponent},
                       {CKA_PUBLIC_KEY_INFO, f.publicKeyInfo},
                       {CKA_MODULUS_BITS, Ulong(f.bits)},
                       {CKA_LOCAL, Bool(false)},
                       {CKA_DERIVE, Bool(false)}});
    if (kind == Kind::PublicKey) {
        a.insert(a.end(), {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                           {CKA_PRIVATE, Bool(false)},
                           {CKA_ENCRYPT, Bool(true)},
                           {CKA_VERIFY, Bool(true)},
                           {CKA_VERIFY_RECOVER, Bool(false)},
                           {CKA_WRAP, Bool(false)},
                           {CKA_TRUSTED, Bool(false)}});
        return a;
    }
    a.insert(a.end(), {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                       {CKA_PRIVATE, Bool(true)},
                       {CKA_SENSITIVE, Bool(true)},
                       {CKA_ALWAYS_SENSITIVE, Bool(true)},
                       {CKA_EXTRACTABLE, Bool(false)},
                       {CKA_NEVER_EXTRACTABLE, Bool(true)},
                       {CKA_SIGN, Bool(true)},
                       {CKA_DECRYPT, Bool(true)},
                       {CKA_SIGN_RECOVER, Bool(false)},
                       {CKA_UNWRAP, Bool(false)},
                       {CKA_WRAP_WITH_TRUSTED, Bool(false)},
                       {CKA_ALWAYS_AUTHENTICATE, Bool(false)}});
    return a;
}

// The secret numbers of an RSA key. ObjectAttributes does not contain them; they are named here so
// that asking a private key for one is answered with "sensitive" and not with "no such attribute".
bool Sensitive(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 || type == CKA_EXPONENT_1 ||
           type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
}

// ---- mechanisms ---------------------------------------------------------------------------

struct MechanismEntry {
    // What an application puts in CK_MECHANISM, and the search key of FindMechanism.
    CK_MECHANISM_TYPE type;
    const char* hash;  // hashed on the host before padding; nullptr for none
    // Chooses PSS parameters in StartOperation and PSS encoding in SignatureBlock. OAEP is
    // recognised by its mechanism type instead.
    bool pss;
    // Returned unchanged by C_GetMechanismInfo, and also the test by which StartOperation refuses,
    // say, a decryption with a hashing signature mechanism.
    CK_FLAGS flags;
};

// Verifying and encrypting are the certificate's public key, on the host.
constexpr CK_FLAGS kSign = CKF_HW | CKF_SIGN | CKF_VERIFY, kCrypt = CKF_HW | CKF_DECRYPT | CKF_ENCRYPT;
constexpr CK_FLAGS kBoth = kSign | kCrypt;
const MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS, nullptr, false, kBoth},
    {CKM_RSA_X_509, nullptr, false, kBoth},
    {CKM_SHA1_RSA_PKCS, "sha1", false, kSign},
    {CKM_SHA256_RSA_PKCS, "sha256", false, kSign},
    {CKM_SHA384_RSA_PKCS, "sha384", false, kSign},
    {CKM_SHA512_RSA_PKCS, "sha512", false, kSign},
    {CKM_RSA_PKCS_PSS, nullptr, true, kSign},
    {CKM_SHA256_RSA_PKCS_PSS, "sha256", true, kSign},
    {CKM_SHA384_RSA_PKCS_PSS, "sha384", true, kSign},
    {CKM_SHA512_RSA_PKCS_PSS, "sha512", true, kSign},
    {CKM_RSA_PKCS_OAEP, nullptr, false, kCrypt},
};

// Returns nullptr for a mechanism that is not offered; callers turn that into
// CKR_MECHANISM_INVALID.
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const MechanismEntry& m : kMechanisms)
        if (m.type == type) return &m;
    return nullptr;
}

// Turns the hashAlg of PSS and OAEP parameters into the digest name the host crypto takes. nullptr
// marks a hash that is not supported, which StartOperation answers as a bad parameter.
const char* HashOfMechanism(CK_MECHANISM_TYPE type) {
    switch (type) {
    case CKM_SHA_1: return "sha1";
    case CKM_SHA256: return "sha256";
    case CKM_SHA384: return "sha384";
    case CKM_SHA512: return "sha512";
    default: return nullptr;
    }
}

// The same for the mask generation function. Its hash is looked up apart from the message hash, so
// the two may differ.
const char* HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
    case CKG_MGF1_SHA1: return "sha1";
    case CKG_MGF1_SHA256: return "sha256";
    case CKG_MGF1_SHA384: return "sha384";
    case CKG_MGF1_SHA512: return "sha512";
    default: return nullptr;
    }
}

// One signing or decryption in progress in a session.
struct Operation {
    // Set by StartOperation as its last act and cleared by End. The other fields mean something
    // only while it is true.
    bool active = false;
    // Points into kMechanisms. It is not null while the operation is active, and SignatureBlock
    // and Decryption rely on that.
    const MechanismEntry* mechanism = nullptr;
    // A handle and not a Key pointer, because m.keys can be rebuilt between two calls on the
    // session. OperationKey looks it up again each time.
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    std::string hash, mgfHash;  // PSS and OAEP
    CK_ULONG saltLength = 0;
    Bytes label;       // OAEP
    Bytes data;        // multi-part input so far
    // Set by C_SignUpdate, even for an empty part. From then on C_Sign refuses, and only
    // C_SignFinal can complete the signature.
    bool multiPart = false;
    bool done = false;  // a decryption whose result waits for a larger buffer
    // The decrypted message, held between calls while done is true, so the token need not decrypt
    // twice. End wipes it.
    Bytes result;
    // Wipes the gathered input and the waiting message before resetting to defaults; a plain
    // assignment would free that memory with its contents still in it. It does no harm on an
    // operation that is not active.
    void End() {
        Wipe(data);
        Wipe(result);
        *this = Operation();
    }
};

struct Session {
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next = 0;
    Operation sign, decrypt, verify, encrypt;
    void EndOperations() {
        for (Operation* op : {&sign, &decrypt, &verify, &encrypt}) op->End();
    }
};

enum class Purpose { Sign, Decrypt, Verify, Encrypt };
CK_FLAGS PurposeFlag(Purpose p) {
    switch (p) {
    case Purpose::Sign: return CKF_SIGN;
    case Purpose::Decrypt: return CKF_DECRYPT;
    case Purpose::Verify: return CKF_VERIFY;
    case Purpose::Encrypt: return CKF_ENCRYPT;
    }
    return 0;
}

// ---- the module's state --------------------------------------------------------------------

// The lock of the module: the application's mutex functions when it gave
// them and did not allow the system's own, else a mutex of ours.
class ModuleLock {
public:
    // Picks the kind of lock for the time until Release, so it has to run before another thread
    // can enter the module; C_Initialize calls it before setting initialized. The caller's
    // structure is copied, since it need not outlive that call. If the application's mutex cannot
    // be created, the module's own is used.
    void Choose(const CK_C_INITIALIZE_ARGS* args) {
        callbacks_ = args != nullptr && args->CreateMutex != nullptr && !(args->flags & CKF_OS_LOCKING_OK);
        if (callbacks_) {
            args_ = *args;
            if (args_.CreateMutex(&mutex_) != CKR_OK) callbacks_ = false;
        }
    }
    // Destroys the application's mutex, if one was made, so the lock must be free: C_Finalize
    // calls this after its guard has gone out of scope. The next Choose starts from the module's
    // own mutex.
    void Release() {
        if (callbacks_) args_.DestroyMutex(mutex_);
        callbacks_ = false;
    }
    // Named in lower case, as is unlock, because std::lock_guard calls these two names.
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
    // True only between a successful Choose with the application's functions and Release. lock and
    // unlock both test it, so it must not change while the lock is held.
    bool callbacks_ = false;
    CK_C_INITIALIZE_ARGS args_{};
    void* mutex_ = nullptr;
    std::mutex own_;
};

// A present token as the last listing found it.
struct TokenEntry {
    // The number applications see. It comes from slotOfSerial and not from the position in the
    // listing, which can shift when another token is removed.
    CK_SLOT_ID slot = kFirstSlot;
    // Given to USB_SelectDevice before opening. It may be out of date once tokens were plugged in
    // or out, which is why OpenToken compares the serial afterwards.
    int index = 0;  // in the listing of ZOLAV_com
    std::string serial, maker;
};

struct Module {
    std::atomic<bool> initialized{false};
    std::atomic<unsigned long> pid{0};
    ModuleLock lock;
    Bytes rejectionSecret;
    PinMemory pins;
    bool pinCache = true;

    // A map keeps references to its other elements valid while one is added or erased, so
    // WithSession can hand out a reference to a session.
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Counts up and is not reset by C_Initialize, so a handle from before a finalisation does not
    // name a new session. Starting at 1 leaves 0 for the invalid handle.
    CK_SESSION_HANDLE nextSession = 1;

    // The token's connection and what was read from it.
    bool open = false;
    // The connection number that bioOpenin gave, passed to the bio calls that work on the open
    // token.
    std::int32_t number = 0;
    std::string serial, maker;
    // loggedIn alone, after a fingerprint, makes the private key objects visible. pinVerified is
    // what RawOperation demands. pinVerified implies loggedIn.
    bool loggedIn = false, pinVerified = false;
    // Always 0 to 2. A fingerprint login sets it; logout and the loss of the connection put it
    // back to 0.
    int user = 0;  // the person whose keys are shown
    // False makes the next ReadKeys fetch the certificates again. Whoever changes the shown person
    // has to clear it, as C_Login and C_Logout do.
    bool keysRead = false;
    std::vector<Key> keys;
    // The PIN warnings that C_GetTokenInfo adds to the token's flags. LoginResult sets them from
    // the token's answer and clears them on success.
    CK_FLAGS pinFlags = 0;
    // A request to end the sessions, carried out by DropLostSessions when the entry point's body
    // has returned.
    bool sessionsLost = false;

    // The present tokens, and each serial's slot: a token keeps its slot for
    // the module's life, however the others come and go.
    std::vector<TokenEntry> tokens;
    bool tokensListed = false;
    std::map<std::string, CK_SLOT_ID> slotOfSerial;
    CK_SLOT_ID openSlot = kFirstSlot;  // the open token's
    std::map<CK_SLOT_ID, CK_ULONG> departures;  // how often each slot's token went away
    // Kept sorted, as PresentSlots returns it; C_WaitForSlotEvent depends on that for its
    // comparison.
    std::vector<CK_SLOT_ID> lastPresent;  // as the last slot event (or the first listing) told it
    bool lastPresentSet = false;
};

// Built at the first call, which C++ makes safe against threads arriving together. It is not
// destroyed by C_Finalize, so the slots and the session counter live on.
Module& State() {
    static Module module;
    return module;
}

// Serialises initialisation against finalisation.
std::mutex& InitMutex() {
    static std::mutex m;
    return m;
}

// Blocking slot waits sleep here between looks; C_Finalize wakes them, and
// each finalisation counts, so that a wait started before it ends with it.
struct SlotWaits {
    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<unsigned> finalisations{0};
};
SlotWaits& Waits() {
    static SlotWaits w;
    return w;
}

// Forgets the connection and the login; the sessions go at the end of the
// entry point (DropLostSessions), once nothing refers to them any more.
void ForgetConnection(Module& m) {
    m.open = false;
    m.loggedIn = m.pinVerified = false;
    m.user = 0;
    m.keysRead = false;
    // Wiped and dropped together: a Key pointer taken from FindObject is invalid after this, so
    // code that may lose the token must not use its key afterwards.
    for (Key& k : m.keys) Wipe(k.certificate);
    m.keys.clear();
    m.sessionsLost = true;
}

void DropLostSessions(Module& m) {
    if (!m.sessionsLost) return;
    m.sessionsLost = false;
    for (auto& [handle, s] : m.sessions) s.EndOperations();
    m.sessions.clear();
}

// Closes the connection. Only this process's own PIN login is logged out:
// the token's PIN state is the token's, shared by every program that uses
// it, and a program that only looked (a listing, the token's information, a
// session without a login) must not end another program's login. The
// closing message of bioCloseOut ends the verification too, so such a close
// leaves the session by disconnecting alone.
void Disconnect(bool ownLogin) {
    if (ownLogin) {
        bioCloseOut();
        return;
    }
    zolav::tokens::CloseKeepingLogins();
}

// The login is over for this process: its kept PIN goes.
void ForgetOwnPin(Module& m) { PinMemory::Forget(m.pins.own()); }

// The token went away: its sessions end; the next session opens it afresh.
CK_RV TokenLost(Module& m) {
    ++m.departures[m.openSlot];
    const bool own = m.pinVerified;
    ForgetConnection(m);
    ForgetOwnPin(m);
    Disconnect(own);
    return CKR_DEVICE_REMOVED;
}

bool LostResult(std::int32_t r) { return TokenGoneResult(r); }

// A bio result of a call on the open token as the standard's code; a token
// that went away ends its sessions.
CK_RV Checked(Module& m, std::int32_t r, ResultUse use = ResultUse::Call) {
    const CK_RV rv = RvOfResult(r, use);
    return rv == CKR_DEVICE_REMOVED ? TokenLost(m) : rv;
}

// Sorted, because the tokens stand in listing order, while slot lists are compared as a whole and
// by set difference in C_WaitForSlotEvent.
std::vector<CK_SLOT_ID> PresentSlots(const Module& m) {
    std::vector<CK_SLOT_ID> slots;
    for (const TokenEntry& t : m.tokens) slots.push_back(t.slot);
    std::sort(slots.begin(), slots.end());
    return slots;
}

// Lists the present tokens with their serials, which takes opening each in
// turn. While a token is open the others cannot be opened: then only their
// number is read, and a change of it leaves the open token alone in the list
// until the next listing with none open. Without a change in number the last
// listing stands (opening a token checks its serial, and lists anew when it
// is not the one expected), so that a program polling for slots does not
// keep opening the tokens, which would log out other programs' logins.
void ListTokens(Module& m, bool anew = false) {
    const int count = zolav::tokens::Count();
    if (m.open) {
        if (count == static_cast<int>(m.tokens.size())) return;
        std::vector<TokenEntry> kept;
        for (const TokenEntry& t : m.tokens) {
            if (t.slot == m.openSlot)
                kept.push_back(t);
            else
                ++m.departures[t.slot];  // it may have gone: its handles go with the listing
        }
        m.tokens = std::move(kept);
        m.tokensListed = false;
        return;
    }
    if (!anew && m.tokensListed && count == static_cast<int>(m.tokens.size())) return;
    std::vector<TokenEntry> tokens;
    for (int index = 0; index < count; ++index) {
        const std::optional<zolav::tokens::Entry> look = zolav::tokens::Look(index);
        if (!look) continue;
        TokenEntry entry;
        entry.index = index;
        entry.serial = look->serial;
        entry.maker = look->maker;
        auto [it, added] = m.slotOfSerial.emplace(entry.serial, 0);
        if (added) it->second = kFirstSlot + m.slotOfSerial.size() - 1;
        entry.slot = it->second;
        tokens.push_back(std::move(entry));
    }
    for (const TokenEntry& before : m.tokens)
        if (std::none_of(tokens.begin(), tokens.end(), [&](const TokenEntry& t) { return t.slot == before.slot; }))
            ++m.departures[before.slot];
    m.tokens = std::move(tokens);
    m.tokensListed = true;
    if (!m.lastPresentSet) m.lastPresent = PresentSlots(m);
    m.lastPresentSet = true;
}

// The pointer is into m.tokens and is good until the next listing replaces that vector. nullptr
// means no token is listed in the slot.
const TokenEntry* FindToken(const Module& m, CK_SLOT_ID slot) {
    for (const TokenEntry& t : m.tokens)
        if (t.slot == slot) return &t;
    return nullptr;
}

// Every slot the module knows: each token's seen so far, or the first slot
// while none was seen.
std::vector<CK_SLOT_ID> KnownSlots(const Module& m) {
    // Read from the serials seen and not from the present tokens, so a slot remains valid, though
    // empty, after its token was pulled out. It asks nothing of the tokens.
    std::vector<CK_SLOT_ID> slots;
    for (const auto& [serial, slot] : m.slotOfSerial) slots.push_back(slot);
    if (slots.empty()) slots.push_back(kFirstSlot);
    std::sort(slots.begin(), slots.end());
    return slots;
}

bool KnownSlot(const Module& m, CK_SLOT_ID slot) {
    const std::vector<CK_SLOT_ID> slots = KnownSlots(m);
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// Refreshes the listing first, so a TokenEntry pointer obtained before this call may no longer be
// valid.
bool SlotPresent(Module& m, CK_SLOT_ID slot) {
    ListTokens(m);
    return FindToken(m, slot) != nullptr;
}

enum class PinState { Unknown, Verified, NotVerified };
PinState ReadPinState(Module& m);

// Opens the slot's token, the one with the serial that the listing found
// there. The bio API holds one connection: with another slot's token open,
// its sessions come first (CKR_SESSION_COUNT).
CK_RV OpenToken(Module& m, CK_SLOT_ID slot) {
    if (m.open) return m.openSlot == slot ? CKR_OK : CKR_SESSION_COUNT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ListTokens(m, attempt > 0);
        const TokenEntry* entry = FindToken(m, slot);
        if (entry == nullptr) return CKR_TOKEN_NOT_PRESENT;
        zolav::tokens::Select(entry->index);
        std::int32_t number = 0;
        const std::int32_t r = bioOpenin(&number);
        zolav::tokens::Select(-1);
        if (LostResult(r)) continue;
        if (r != 0) return CKR_DEVICE_ERROR;
        std::string serial, maker;
        if (const std::int32_t s = zolav::tokens::ReadIdentity(number, serial, maker); s != 0) {
            Disconnect(false);
            if (LostResult(s)) continue;
            return CKR_DEVICE_ERROR;
        }
        if (serial != entry->serial) {  // the tokens changed since the listing
            Disconnect(false);
            continue;
        }
        m.open = true;
        m.openSlot = slot;
        m.number = number;
        m.serial = serial;
        m.maker = maker;
        m.keysRead = false;
        // The tries left show before anyone tries: a blocked PIN is known as such.
        ReadPinState(m);
        return CKR_OK;
    }
    return CKR_TOKEN_NOT_PRESENT;
}

void CloseToken(Module& m) {
    if (!m.open) return;
    const bool own = m.pinVerified;
    ForgetConnection(m);
    ForgetOwnPin(m);
    Disconnect(own);
}

// Reads the certificates of the company's slots and of the shown person's,
// once per connection and person.
CK_RV ReadKeys(Module& m) {
    if (m.keysRead) return CKR_OK;
    std::vector<Key> keys;
    for (int holder : {kCompany, kPerson}) {
        if (holder == kPerson) bioSetUserID(m.user);
        std::uint8_t info[6] = {};
        const std::int32_t r = bioGetTokenInfo(m.number, holder, info);
        if (r == zolav::ApiNoSlot) continue;
        if (r != 0) return Checked(m, r);
        const int count = std::min<int>(info[0], 4);
        for (int index = 1; index <= count; ++index) {
            Bytes der(2048);
            std::int32_t length = 0;
            const std::int32_t c = bioGetCertificate(m.number, holder, index, der.data(), &length);
            if (LostResult(c)) return TokenLost(m);
            // A slot without a certificate has no key the module could describe.
            if (c != 0 || length <= 0 || length > static_cast<std::int32_t>(der.size())) continue;
            der.resize(static_cast<std::size_t>(length));
            const std::optional<CertificateFields> fields = ReadCertificate(der);
            if (!fields || fields->bits < kMinKeyBits || fields->bits > kMaxKeyBits || fields->bits % 8) continue;
            Key key;
            key.publicKey = PublicKey::Read(der);
            if (!key.publicKey) continue;
            key.holder = holder;
            key.user = holder == kPerson ? m.user : 0;
            key.index = index;
            key.label = holder == kCompany ? "company key " + std::to_string(index)
                                           : "person " + std::to_string(m.user) + " key " + std::to_string(index);
            key.id = {static_cast<std::uint8_t>(holder == kCompany ? 0x10 : m.user + 1), static_cast<std::uint8_t>(index)};
            key.certificate = std::move(der);
            key.fields = *fields;
            key.slot = m.openSlot;
            key.presence = m.departures[m.openSlot];
            keys.push_back(std::move(key));
        }
    }
    m.keys = std::move(keys);
    m.keysRead = true;
    return CKR_OK;
}

// The object behind a handle; private keys only once the user is logged in
// unless evenPrivate.
const Key* FindObject(Module& m, CK_OBJECT_HANDLE handle, Kind& kind, bool evenPrivate = false) {
    // Recomputes the handles of each key and compares, so no table of handles has to be kept in
    // step. kind is written only when an object is found. The pointer is into m.keys and lasts
    // until the keys are read again or the connection is forgotten.
    for (const Key& key : m.keys)
        for (Kind k : {Kind::Certificate, Kind::PublicKey, Kind::PrivateKey})
            if (key.Handle(k) == handle && (k != Kind::PrivateKey || m.loggedIn || evenPrivate)) {
                kind = k;
                return &key;
            }
    return nullptr;
}

// ---- the guard around every entry point ------------------------------------------------------

bool Initialized(const Module& m) { return m.initialized && m.pid == ProcessId(); }

template <typename F>
CK_RV Locked(F&& body) {
    Module& m = State();
    if (!Initialized(m)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    try {
        std::lock_guard<ModuleLock> held(m.lock);
        if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const CK_RV rv = body(m);
        DropLostSessions(m);
        return rv;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const Failure&) {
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

// One part of a multi-part signing or verifying: the parts are gathered and
// padded, or hashed, at the end.
CK_RV GatherPart(Operation& op, CK_BYTE_PTR data, CK_ULONG length) {
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (data == nullptr && length > 0) {
        op.End();
        return CKR_ARGUMENTS_BAD;
    }
    op.multiPart = true;
    return Ending(op, [&] {
        if (length > 0) op.data.insert(op.data.end(), data, data + length);
        return CKR_OK;
    });
}

// As Locked, for a call on a session: the session, its token open.
template <typename F>
CK_RV WithSession(CK_SESSION_HANDLE handle, F&& body) {
    return Locked([&](Module& m) -> CK_RV {
        // Looked up under the lock. A session that ended because its token was removed is no
        // longer in the map, and its handle is answered as invalid.
        const auto it = m.sessions.find(handle);
        if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        return body(m, it->second);
    });
}

// Writes out to a caller's buffer (bytes or a list) with the standard's
// two-call sizing.
template <typename T>
CK_RV Output(const std::vector<T>& items, T* buffer, CK_ULONG_PTR count) {
    // A null buffer asks for the number of items, and too small a buffer gets that number with an
    // error. In both cases nothing is copied and the caller can repeat the call. On success the
    // count becomes the number really written.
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

// ---- the login ------------------------------------------------------------------------------

CK_FLAGS TriesFlags(int left) {
    if (left == 0) return CKF_USER_PIN_LOCKED;
    if (left == 1) return CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    return CKF_USER_PIN_COUNT_LOW;
}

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
    if ((sw & 0xFFF0) == 0x63C0) {
        m.pinFlags = (sw & 0x0F) == 3 ? 0 : TriesFlags(sw & 0x0F);
        return PinState::NotVerified;
    }
    if (sw == kPinBlocked) {
        m.pinFlags = CKF_USER_PIN_LOCKED;
        return PinState::NotVerified;
    }
    return PinState::Unknown;
}

// This process's login is gone from the token: the module no longer claims it.
void DropLogin(Module& m) {
    m.loggedIn = m.pinVerified = false;
    ForgetOwnPin(m);
}

bool NoAuthResult(std::int32_t r) { return RvOfResult(r) == CKR_USER_NOT_LOGGED_IN; }

CK_RV LoginResult(Module& m, std::int32_t r, ResultUse use = ResultUse::Login);

// The token refused an operation for want of the PIN although this process
// logged in: another program logged the token out. With the kept PIN the
// login is renewed once; without it, or when the token refuses it now, the
// login is dropped so that C_Login works again.
bool RenewLogin(Module& m) {
    PinMemory::Entry* own = m.pins.own();
    if (!m.pinCache || own == nullptr || !own->set || m.serial != own->serial) {
        DropLogin(m);
        return false;
    }
    const std::int32_t r = bioLoginSC(m.number, own->pin);
    if (r == 0) return true;
    if (LoginResult(m, r) == CKR_PIN_INCORRECT) PinMemory::Keep(m.pins.refused(), own->pin, m.serial);
    DropLogin(m);
    return false;
}

// ---- key operations -------------------------------------------------------------------------

// The token's raw RSA on one block of the key's size.
CK_RV RawOperation(Module& m, const Key& key, bool sign, Bytes block, Bytes& out) {
    if (!m.pinVerified) return CKR_USER_NOT_LOGGED_IN;
    if (key.holder == kPerson) bioSetUserID(key.user);
    Bytes answer(256);
    const std::int32_t n = static_cast<std::int32_t>(block.size());
    auto run = [&] {
        return sign ? bioGetSign(m.number, key.holder, key.index, answer.data(), block.data(), n)
                    : bioRSAPriDec(m.number, key.holder, key.index, answer.data(), block.data(), n);
    };
    std::int32_t r = run();
    if (NoAuthResult(r)) {
        if (!RenewLogin(m)) {
            Wipe(block);
            return CKR_USER_NOT_LOGGED_IN;
        }
        if (key.holder == kPerson) bioSetUserID(key.user);
        r = run();
    }
    Wipe(block);
    if (r != 0) {
        Wipe(answer);
        return Checked(m, r);
    }
    answer.resize(static_cast<std::size_t>(n));
    out = std::move(answer);
    return CKR_OK;
}

// The block the token signs for the operation's mechanism.
CK_RV SignatureBlock(const Operation& op, const Key& key, const Bytes& data, Bytes& block) {
    const std::size_t k = key.Size();
    const MechanismEntry& mech = *op.mechanism;
    if (mech.type == CKM_RSA_X_509) {
        if (data.size() > k) return CKR_DATA_LEN_RANGE;
        block.assign(k - data.size(), 0x00);
        block.insert(block.end(), data.begin(), data.end());
        return CKR_OK;
    }
    if (mech.pss) {
        const Bytes hash = mech.hash ? HashOf(mech.hash, data) : data;
        if (hash.size() != DigestLength(op.hash)) return CKR_DATA_LEN_RANGE;
        std::optional<Bytes> em = PssEncode(op.hash, op.mgfHash, hash, op.saltLength, key.fields.bits);
        if (!em) return CKR_KEY_SIZE_RANGE;
        block = std::move(*em);
        return CKR_OK;
    }
    Bytes digestInfo = data;
    if (mech.hash) {
        digestInfo = DigestInfo(mech.hash, HashOf(mech.hash, data));
    }
    std::optional<Bytes> padded = SignaturePadding(digestInfo, k);
    if (!padded) return mech.hash ? CKR_KEY_SIZE_RANGE : CKR_DATA_LEN_RANGE;
    block = std::move(*padded);
    return CKR_OK;
}

// Sets up an operation with the mechanism's parameters: signing and
// decryption with a private key, verifying and encryption with a public one.
CK_RV StartOperation(Module& m, Operation& op, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE keyHandle, Purpose purpose) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (op.active) return CKR_OPERATION_ACTIVE;
    Kind kind;
    if (FindObject(m, keyHandle, kind, true) == nullptr) return CKR_KEY_HANDLE_INVALID;
    const bool secret = purpose == Purpose::Sign || purpose == Purpose::Decrypt;
    if (kind != (secret ? Kind::PrivateKey : Kind::PublicKey)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (secret && !m.loggedIn) return CKR_USER_NOT_LOGGED_IN;
    const MechanismEntry* mech = FindMechanism(mechanism->mechanism);
    if (mech == nullptr || !(mech->flags & PurposeFlag(purpose))) return CKR_MECHANISM_INVALID;

    Operation next;
    if (mech->pss) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto* p = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism->pParameter);
        const char* hash = HashOfMechanism(p->hashAlg);
        const char* mgf = HashOfMgf(p->mgf);
        if (hash == nullptr || mgf == nullptr || (mech->hash && std::string(mech->hash) != hash))
            return CKR_MECHANISM_PARAM_INVALID;
        next.hash = hash;
        next.mgfHash = mgf;
        next.saltLength = p->sLen;
    } else if (mech->type == CKM_RSA_PKCS_OAEP) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto* p = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mechanism->pParameter);
        const char* hash = HashOfMechanism(p->hashAlg);
        const char* mgf = HashOfMgf(p->mgf);
        if (hash == nullptr || mgf == nullptr || (p->hashAlg != CKM_SHA_1 && p->hashAlg != CKM_SHA256))
            return CKR_MECHANISM_PARAM_INVALID;
        if (p->source != 0 && p->source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
        if (p->ulSourceDataLen > 0 && p->pSourceData == nullptr) return CKR_MECHANISM_PARAM_INVALID;
        next.hash = hash;
        next.mgfHash = mgf;
        if (p->ulSourceDataLen > 0) {
            const auto* label = static_cast<const std::uint8_t*>(p->pSourceData);
            next.label.assign(label, label + p->ulSourceDataLen);
        }
    }
    next.active = true;
    next.mechanism = mech;
    next.key = keyHandle;
    op = std::move(next);
    return CKR_OK;
}

// The key of an active operation, still there.
const Key* OperationKey(Module& m, const Operation& op) {
    // Looks the key up by the normal rule, so a private key is found only while logged in. If the
    // keys were read again for another person, the handle may be gone and the caller ends the
    // operation.
    Kind kind;
    return FindObject(m, op.key, kind);
}

CK_RV FinishSignature(Module& m, Operation& op, const Bytes& data, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    const Key* key = OperationKey(m, op);
    if (key == nullptr) {
        op.End();
        return CKR_KEY_HANDLE_INVALID;
    }
    const std::size_t k = key->Size();
    // Asking for the size, or giving too little room, keeps the operation.
    if (signature == nullptr) {
        *length = k;
        return CKR_OK;
    }
    if (*length < k) {
        *length = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    Bytes block, out;
    CK_RV rv = SignatureBlock(op, *key, data, block);
    const Bytes sent = block;
    if (rv == CKR_OK) rv = RawOperation(m, *key, true, std::move(block), out);
    // The token's answers carry no integrity of their own: a signature is
    // handed out only once the certificate's key recovers the block sent.
    if (rv == CKR_OK && key->publicKey.Raw(out) != sent) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) rv = Output(out, signature, length);
    op.End();
    return rv;
}

CK_RV Verification(Module& m, Operation& op, const Bytes& data, const Bytes& signature) {
    const Key* key = OperationKey(m, op);
    const Operation mine = op;
    op.End();
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (signature.size() != key->Size()) return CKR_SIGNATURE_LEN_RANGE;
    const std::optional<Bytes> recovered = key->publicKey.Raw(signature);
    if (!recovered) return CKR_SIGNATURE_INVALID;
    if (mine.mechanism->pss) {
        const Bytes hash = mine.mechanism->hash ? HashOf(mine.mechanism->hash, data) : data;
        if (hash.size() != DigestLength(mine.hash)) return CKR_DATA_LEN_RANGE;
        return PssVerify(mine.hash, mine.mgfHash, hash, mine.saltLength, key->fields.bits, *recovered)
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }
    Bytes expected;
    if (const CK_RV rv = SignatureBlock(mine, *key, data, expected); rv != CKR_OK) return rv;
    return expected == *recovered ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV Encryption(Module& m, Operation& op, const Bytes& data, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    const Key* key = OperationKey(m, op);
    if (key == nullptr) {
        op.End();
        return CKR_KEY_HANDLE_INVALID;
    }
    const std::size_t k = key->Size();
    if (out == nullptr) {
        *length = k;
        return CKR_OK;
    }
    if (*length < k) {
        *length = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    const Operation mine = op;
    op.End();
    std::optional<Bytes> block;
    if (mine.mechanism->type == CKM_RSA_X_509) {
        if (data.size() <= k) {
            block = Bytes(k - data.size(), 0x00);
            block->insert(block->end(), data.begin(), data.end());
        }
    } else if (mine.mechanism->type == CKM_RSA_PKCS) {
        block = EncryptionPadding(data, k);
    } else {
        block = OaepEncode(mine.hash, mine.mgfHash, mine.label, data, k);
    }
    if (!block) return CKR_DATA_LEN_RANGE;
    const std::optional<Bytes> sealed = key->publicKey.Raw(*block);
    if (!sealed) return CKR_DATA_INVALID;  // a raw block not below the modulus
    return Output(*sealed, out, length);
}

// Decrypts at most once per operation and then delivers from op.result. The first call with a
// buffer asks the token; if that buffer turns out too small, the message waits and a repeated call
// gets it.
CK_RV Decryption(Module& m, Operation& op, const Bytes& data, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    const Key* key = OperationKey(m, op);
    if (key == nullptr) {
        op.End();
        return CKR_KEY_HANDLE_INVALID;
    }
    const std::size_t k = key->Size();
    // Skipped when a message is already waiting. In that case data is neither used nor checked
    // again.
    if (!op.done) {
        // A ciphertext is exactly one block of the key's size, so there is nothing to pad or
        // split.
        if (data.size() != k) {
            op.End();
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        // The length of the message is known only once the token has
        // decrypted; until then the key's size bounds it.
        if (out == nullptr) {
            *length = k;
            return CKR_OK;
        }
        Bytes plain;
        if (const CK_RV rv = RawOperation(m, *key, false, data, plain); rv != CKR_OK) {
            op.End();
            return rv;
        }
        if (op.mechanism->type == CKM_RSA_X_509) {
            // Raw RSA returns the whole block, leading zeros included.
            op.result = std::move(plain);
        } else if (op.mechanism->type == CKM_RSA_PKCS) {
            // This branch reports no padding error at all: a malformed block yields a substitute
            // message. Adding an error return here would tell a caller which ciphertexts have
            // valid padding.
            op.result = DecryptionPaddingRemoved(plain, data, m.rejectionSecret);
        } else {
            std::optional<Bytes> message = OaepDecode(op.hash, op.mgfHash, op.label, plain);
            Wipe(plain);
            if (!message) {
                op.End();
                return CKR_ENCRYPTED_DATA_INVALID;
            }
            op.result = std::move(*message);
        }
        Wipe(plain);
        op.done = true;
    }
    const CK_RV rv = Output(op.result, out, length);
    // Ends the operation once the message was delivered or an argument was bad. A size query (null
    // out) and too small a buffer keep it, and the message, for the next call.
    if (rv != CKR_BUFFER_TOO_SMALL && out != nullptr) op.End();
    return rv;
}

// A login's result, with the tries left that the token told.
CK_RV LoginResult(Module& m, std::int32_t r, ResultUse use) {
    if (r == 0) m.pinFlags = 0;
    if (WrongPinResult(r)) m.pinFlags = TriesFlags(TriesLeft(r));
    if (r == kPinBlocked) m.pinFlags = CKF_USER_PIN_LOCKED;
    return Checked(m, r, use);
}

// A PIN of any other length than the token's cannot be right: it is not
// sent, and is refused as the wrong PIN (or as out of range, for a new one).
CK_RV CopyPin(CK_UTF8CHAR_PTR pin, CK_ULONG length, Bytes& out, CK_RV wrongLength = CKR_PIN_INCORRECT) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (length != kPinLength) return wrongLength;
    out.assign(pin, pin + length);
    return CKR_OK;
}

// Process end after this process's own PIN login, without C_Finalize: the
// login ends with the process. Registered at the first login, so that it runs
// before the libraries' own state, made by then, is torn down.
#if !defined(_WIN32)
void LogOutAtExit() {
    Module& m = State();
    if (m.initialized && m.pid == ProcessId() && m.open && m.pinVerified) bioLogoutSC();
    PinMemory::Forget(m.pins.own());
    PinMemory::Forget(m.pins.refused());
}
#endif

void WatchProcessEnd() {
#if !defined(_WIN32)
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(LogOutAtExit); });
#endif
}

// A token that came or went since the last event: its slot, or CKR_NO_EVENT.
CK_RV SlotEvent(Module& m, CK_SLOT_ID& slot) {
    ListTokens(m);
    const std::vector<CK_SLOT_ID> present = PresentSlots(m);
    if (present == m.lastPresent) return CKR_NO_EVENT;
    // The first slot whose token came or went.
    std::vector<CK_SLOT_ID> changed;
    std::set_symmetric_difference(present.begin(), present.end(), m.lastPresent.begin(), m.lastPresent.end(),
                                  std::back_inserter(changed));
    m.lastPresent = present;
    slot = changed.empty() ? kFirstSlot : changed.front();
    return CKR_OK;
}

// Declared here for C_GetFunctionList and defined at the end, because its table names the entry
// points and they must be declared first.
CK_FUNCTION_LIST& FunctionList();

}  // namespace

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
        m.keys.clear();
        m.open = m.loggedIn = m.pinVerified = m.keysRead = false;
        m.user = 0;
        m.pinFlags = 0;
        m.lock.Choose(args);
        m.rejectionSecret = std::move(*secret);
        m.pinCache = PinCacheWanted();
        PinMemory::Forget(m.pins.own());
        PinMemory::Forget(m.pins.refused());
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
            CloseToken(m);
            m.sessionsLost = true;
            DropLostSessions(m);
            PinMemory::Forget(m.pins.own());
            PinMemory::Forget(m.pins.refused());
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

// Works without the lock and before C_Initialize, since an application gets the address of
// C_Initialize itself from this table.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &FunctionList();
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    return Locked([&](Module& m) -> CK_RV {
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        // Runs for the size query as well as for the real call. If a token arrives in between,
        // Output answers that the buffer is too small and gives the new count.
        ListTokens(m);
        return Output(tokenPresent ? PresentSlots(m) : KnownSlots(m), slots, count);
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = CK_SLOT_INFO{};
        Fill(info->slotDescription, "zolav fingerprint token slot");
        Fill(info->manufacturerID, "zolav");
        // SlotPresent refreshes the listing, so the flag tells the present state and not that of
        // the last C_GetSlotList.
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (SlotPresent(m, slot) ? CKF_TOKEN_PRESENT : 0);
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {0, 0};
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        if (!SlotPresent(m, slot)) return CKR_TOKEN_NOT_PRESENT;
        // Another slot's token open: this one is described as the listing found it.
        const bool other = m.open && m.openSlot != slot;
        // The token is opened to make sure that it is the one listed and to read its identity.
        // With a session already open on this slot, OpenToken returns at once.
        if (!other)
            if (const CK_RV rv = OpenToken(m, slot); rv != CKR_OK) return rv;
        const TokenEntry* listed = FindToken(m, slot);
        const std::string serial = other ? listed->serial : m.serial, maker = other ? listed->maker : m.maker;
        *info = CK_TOKEN_INFO{};
        Fill(info->label, "zolav " + serial);
        Fill(info->manufacturerID, maker);
        Fill(info->model, maker + " fingerprint");
        Fill(info->serialNumber, serial);
        // No protected authentication path: the token signs and decrypts only
        // once its PIN was verified, and programs that see the flag never ask
        // for one. The fingerprint login is there for those that ask for it
        // (a login with no PIN or an empty one).
        info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                      (other ? 0 : m.pinFlags);
        CK_ULONG rw = 0;
        for (const auto& [handle, s] : m.sessions) rw += (s.flags & CKF_RW_SESSION) ? 1 : 0;
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        // Sessions are all on the open token, so another slot's token has none.
        info->ulSessionCount = other ? 0 : m.sessions.size();
        if (other) rw = 0;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulRwSessionCount = rw;
        info->ulMaxPinLen = kPinLength;
        info->ulMinPinLen = kPinLength;
        info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {0, 0};
        Fill(info->utcTime, "");
        // The connection lives with the sessions: a token changed in between
        // is met afresh by the next session.
        if (m.sessions.empty()) CloseToken(m);
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    const auto look = [&] {
        return Locked([&](Module& m) -> CK_RV {
            if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
            return SlotEvent(m, *slot);
        });
    };
    if (flags & CKF_DONT_BLOCK) return look();
    // Blocking: the module has no thread of its own, so the waiting thread
    // looks at the bus about four times a second, without the module's lock
    // in between.
    SlotWaits& waits = Waits();
    const unsigned started = waits.finalisations;
    for (;;) {
        if (waits.finalisations != started) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (const CK_RV rv = look(); rv != CKR_NO_EVENT) return rv;
        std::unique_lock<std::mutex> held(waits.mutex);
        waits.woken.wait_for(held, std::chrono::milliseconds(250), [&] { return waits.finalisations != started; });
    }
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {

    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        std::vector<CK_MECHANISM_TYPE> types;
        for (const MechanismEntry& mech : kMechanisms) types.push_back(mech.type);
        return Output(types, list, count);
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        const MechanismEntry* mech = FindMechanism(type);
        if (mech == nullptr) return CKR_MECHANISM_INVALID;
        info->ulMinKeySize = kMinKeyBits;
        info->ulMaxKeySize = kMaxKeyBits;
        info->flags = mech->flags;
        return CKR_OK;
    });
}

CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return Locked([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// The session is still looked up, here and in the other unsupported calls, so an invalid handle is
// reported as such first.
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
                PinMemory::Forget(m.pins.refused());
                if (m.pinVerified) PinMemory::Keep(m.pins.own(), newBytes.data(), m.serial);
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
        // Opens the token for the first session and reuses the connection for later ones. It fails
        // while sessions are open on another slot.
        if (const CK_RV rv = OpenToken(m, slot); rv != CKR_OK) return rv;
        // A session opened after a login is logged in too, since the login is kept in Module.
        Session s;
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
        m.sessions.erase(session);
        // With its last session the application is logged out.
        if (m.sessions.empty()) CloseToken(m);
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (!m.open || m.openSlot != slot) return CKR_OK;  // its sessions are all on the open token
        // The sessions are still in the map at this point; Locked removes them when this body
        // returns.
        CloseToken(m);
        m.sessionsLost = true;
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        const bool rw = s.flags & CKF_RW_SESSION;
        info->slotID = m.openSlot;
        // Combines the login, common to all sessions, with this session's own read-write flag. A
        // fingerprint login already counts as a user session.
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
        if (rv == CKR_OK && PinMemory::Holds(m.pins.refused(), bytes.data(), m.serial)) rv = CKR_PIN_INCORRECT;
        else if (rv == CKR_OK) {
            rv = LoginResult(m, bioLoginSC(m.number, bytes.data()));
            if (rv == CKR_PIN_INCORRECT) PinMemory::Keep(m.pins.refused(), bytes.data(), m.serial);
            if (rv == CKR_OK) {
                PinMemory::Forget(m.pins.refused());
                if (m.pinCache) PinMemory::Keep(m.pins.own(), bytes.data(), m.serial);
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
            s.sign.End();
            s.decrypt.End();
        }
        if (m.user != 0) m.keysRead = false;
        m.user = 0;
        bioSetUserID(0);
        return Checked(m, r);
    });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    return WithSession(session, [&](Module& m, Session&) -> CK_RV {
        if (size == nullptr) return CKR_ARGUMENTS_BAD;
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        Kind kind;
        if (FindObject(m, object, kind) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

// Fills each entry of the template on its own: an entry that fails gets an unavailable length, and
// the others are still answered. If several fail, the code returned is that of the last.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithSession(session, [&](Module& m, Session&) -> CK_RV {
        if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        Kind kind;
        const Key* key = FindObject(m, object, kind);
        if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        const Attributes attributes = ObjectAttributes(*key, kind);
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& a = templ[i];
            const auto it = std::find_if(attributes.begin(), attributes.end(),
                                         [&](const auto& entry) { return entry.first == a.type; });
            // Tested before the lookup, since these types are absent from the list and would
            // otherwise be called invalid. For a certificate or a public key they are indeed
            // invalid.
            if (kind == Kind::PrivateKey && Sensitive(a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
            } else if (it == attributes.end()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (a.pValue == nullptr) {
                // A size query for this one attribute; the caller allocates that much and asks
                // again.
                a.ulValueLen = it->second.size();
            } else if (a.ulValueLen < it->second.size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_BUFFER_TOO_SMALL;
            } else {
                std::copy(it->second.begin(), it->second.end(), static_cast<std::uint8_t*>(a.pValue));
                a.ulValueLen = it->second.size();
            }
        }
        return rv;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

// Does the whole search at once and keeps the handles in the session; C_FindObjects merely hands
// them out. An object matches if it has each template entry with the same bytes, so an empty
// template finds whatever is visible. After login, class private key with id 10 01 finds handle 3.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
        if (s.finding) return CKR_OPERATION_ACTIVE;
        for (CK_ULONG i = 0; i < count; ++i)
            if (templ[i].pValue == nullptr && templ[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        s.found.clear();
        for (const Key& key : m.keys)
            for (Kind kind : {Kind::Certificate, Kind::PublicKey, Kind::PrivateKey}) {
                // Private keys are left out silently before login; the search itself still
                // succeeds.
                if (kind == Kind::PrivateKey && !m.loggedIn) continue;
                const Attributes attributes = ObjectAttributes(key, kind);
                bool match = true;
                for (CK_ULONG i = 0; i < count && match; ++i) {
                    const auto* value = static_cast<const std::uint8_t*>(templ[i].pValue);
                    // A null value has length 0 here, as checked above, and gives an empty value
                    // to compare with.
                    const Bytes wanted(value, value + templ[i].ulValueLen);
                    match = std::any_of(attributes.begin(), attributes.end(), [&](const auto& entry) {
                        return entry.first == templ[i].type && entry.second == wanted;
                    });
                }
                if (match) s.found.push_back(key.Handle(kind));
            }
        s.next = 0;
        s.finding = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV {
        if (objects == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
        if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
        // Hands out the next handles, up to max. With 7 found and max 3, successive calls give 3,
        // 3, 1 and then 0, which tells the caller to stop; the search stays open until
        // C_FindObjectsFinal.
        CK_ULONG n = 0;
        while (n < max && s.next < s.found.size()) objects[n++] = s.found[s.next++];
        *count = n;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV {
        if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
        s.finding = false;
        s.found.clear();
        return CKR_OK;
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.encrypt, mechanism, key, Purpose::Encrypt);
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || outLength == nullptr) {
            s.encrypt.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.encrypt, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return Encryption(m, s.encrypt, input, out, outLength);
        });
    });
}

// RSA encrypts one block, in one part.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        s.encrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        s.encrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.decrypt, mechanism, key, Purpose::Decrypt);
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || outLength == nullptr) {
            s.decrypt.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.decrypt, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return Decryption(m, s.decrypt, input, out, outLength);
        });
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    // RSA decrypts one block, in one part.
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        // Ends the decryption, so the application can start again with C_DecryptInit and use
        // C_Decrypt.
        s.decrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        s.decrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.sign, mechanism, key, Purpose::Sign);
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || signatureLength == nullptr) {
            s.sign.End();
            return CKR_ARGUMENTS_BAD;
        }
        if (s.sign.multiPart) {
            s.sign.End();
            return CKR_OPERATION_ACTIVE;
        }
        return Ending(s.sign, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return FinishSignature(m, s.sign, input, signature, signatureLength);
        });
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV { return GatherPart(s.sign, data, length); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (signatureLength == nullptr) {
            s.sign.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.sign, [&] {
            const Bytes input = s.sign.data;
            return FinishSignature(m, s.sign, input, signature, signatureLength);
        });
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.verify, mechanism, key, Purpose::Verify);
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || signature == nullptr || s.verify.multiPart) {
            const bool multiPart = s.verify.multiPart;
            s.verify.End();
            return multiPart ? CKR_OPERATION_ACTIVE : CKR_ARGUMENTS_BAD;
        }
        return Ending(s.verify, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return Verification(m, s.verify, input, Bytes(signature, signature + signatureLength));
        });
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV { return GatherPart(s.verify, data, length); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (signature == nullptr) {
            s.verify.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.verify, [&] {
            const Bytes input = s.verify.data;
            return Verification(m, s.verify, input, Bytes(signature, signature + signatureLength));
        });
    });
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                        CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
    return WithSession(session, [&](Module&, Session&) -> CK_RV {
        if (out == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
        // The token's own random value of a slot is the same at every read:
        // no generator. The host's is.
        std::optional<Bytes> random = RandomBytes(length);
        if (!random || random->size() != length) return CKR_FUNCTION_FAILED;
        std::copy(random->begin(), random->end(), out);
        Wipe(*random);
        return CKR_OK;
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE session) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE session) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

}  // extern "C"

namespace {

CK_FUNCTION_LIST& FunctionList() {
    // Filled by position, so the order must be exactly that of the standard's structure: two
    // entries of the same type swapped would compile and call the wrong function. The list is
    // static because applications keep the pointer.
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

}  // namespace
