// The exchange lock on Windows: for each token a named mutex,
// "Global\\NAME-KEYHASH" (ExchangeLockName of the token's key), which 32-bit
// and 64-bit processes of every session open alike. The system keeps its
// owner: a waiter is served when the owner releases it or ends (an abandoned
// wait, counted as a take-over), waiters are served roughly in the order
// they came, and nothing a caller can write forges or clears it, for nothing
// of it is memory.
//
// The mutex's security gives its use (waiting on it) to the interactive
// users, services and the system, and its control to the system and the
// administrators only; its maker, whoever that was, keeps no more than its
// use. An object of that name made otherwise (by a squatter, or one that is
// no mutex) is refused loudly: no exchange goes on under a lock someone else
// could keep from us or break.
//
// Where the global namespace is refused (a process without the right to make
// objects there), the session's own "Local\\" is used, said once on standard
// error: programs of this session still exclude each other, other sessions'
// do not.
//
// A mutex belongs to the thread that took it, and only that thread can
// release it. A release from another thread (the cancel of a scan, a poll's
// end on a thread other than the one that started the scan) ends this
// process's hold at once: no exchange goes on under it any more, its ticket
// frees nothing. The mutex itself is released by its owner thread at its
// next call into the lock, or by the system when that thread ends (an
// abandoned wait that this process knows to be its own and does not count).
// Meanwhile the others wait as they would for a hold: the owner's next call
// comes at the end of its exchange, within that exchange's time-out.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

// Waiting on it and reading its state and security: what a user of the token needs.
constexpr DWORD kUse = SYNCHRONIZE | READ_CONTROL | MUTANT_QUERY_STATE;

// The system and the administrators control the object; the interactive
// users, services and its maker (OWNER RIGHTS, S-1-3-4) only use it.
constexpr wchar_t kSecurity[] =
    L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120001;;;S-1-3-4)(A;;0x120001;;;IU)(A;;0x120001;;;SU)";

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

bool Controller(PSID sid) { return SidIs(sid, WinLocalSystemSid) || SidIs(sid, WinBuiltinAdministratorsSid); }

// Whether the object's security is ours: no one but the system and the
// administrators may do more than use it, and a maker outside them is held
// to its use by an OWNER RIGHTS entry.
bool SecurityIsOurs(HANDLE object) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = dacl != nullptr;  // a null DACL gives everything to everyone
    bool ownerHeld = owner != nullptr && Controller(owner);
    for (DWORD i = 0; ours && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            ours = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a denial takes nothing from the others
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (SidIs(sid, WinCreatorOwnerRightsSid)) ownerHeld = true;
        if (!Controller(sid) && (allowed->Mask & ~kUse) != 0) ours = false;
    }
    LocalFree(descriptor);
    return ours && ownerHeld;
}

void SayOnce(std::once_flag& said, const std::wstring& name, const char* what) {
    std::call_once(said, [&] {
        std::fprintf(stderr, "zolav: the token's exchange lock %ls %s\n", name.c_str(), what);
    });
}

std::once_flag saidLocal, saidRefused;

// The mutex of this name in the global namespace, or in the session's where
// the global one is refused; nullptr (said once) when it cannot be had safely.
HANDLE OpenMutex(const std::wstring& name) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecurity, SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr))
        return nullptr;
    HANDLE mutex = nullptr;
    std::wstring full;
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        full = space + name;
        // Only the use is asked for: an existing lock grants its users no more.
        mutex = CreateMutexExW(&attributes, full.c_str(), 0, kUse);
        const DWORD why = GetLastError();
        if (mutex != nullptr) {
            if (why == ERROR_ALREADY_EXISTS && !SecurityIsOurs(mutex)) {
                SayOnce(saidRefused, full, "was made by someone else with other rights: it is refused, and exchanges fail");
                CloseHandle(mutex);
                mutex = nullptr;
            }
            break;
        }
        if (why == ERROR_INVALID_HANDLE) {
            SayOnce(saidRefused, full, "is taken by an object that is no mutex: exchanges fail");
            break;
        }
        // Refused: an object we may not open (refused loudly), or the global
        // namespace itself (then the session's, said once).
        if (why == ERROR_ACCESS_DENIED && OpenMutexW(SYNCHRONIZE, FALSE, full.c_str()) == nullptr &&
            GetLastError() == ERROR_FILE_NOT_FOUND && space[0] == L'G') {
            SayOnce(saidLocal, full,
                    "cannot be made in the global namespace: the lock keeps out only this session's programs");
            continue;
        }
        SayOnce(saidRefused, full, "cannot be opened: exchanges fail");
        break;
    }
    LocalFree(attributes.lpSecurityDescriptor);
    return mutex;
}

// One token's lock as this process takes it.
class Win32ExchangeLock final : public ExchangeLock {
public:
    explicit Win32ExchangeLock(std::string key) : key_(std::move(key)) {}

    std::uint64_t Take() override {
        Settle();
        HANDLE mutex = Mutex();
        if (mutex == nullptr) return 0;
        const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(ExchangeLockWaitMs()));
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 0;  // an owner that never lets go
        const std::lock_guard<std::mutex> guard(state_);
        if (waited == WAIT_ABANDONED) {
            // Our own thread that ended with a hold already ended by another is no take-over.
            if (pendingOwner_ == 0) CountExchangeLockTakeover();
        }
        pendingOwner_ = 0;
        ticket_ = ++lastTicket_;
        owner_ = GetCurrentThreadId();
        return ticket_;
    }

    void Release(std::uint64_t ticket) override {
        const std::lock_guard<std::mutex> guard(state_);
        if (ticket != 0 && ticket == ticket_) EndHold();
    }

    void ReleaseAny() override {
        const std::lock_guard<std::mutex> guard(state_);
        if (ticket_ != 0) EndHold();
    }

    void ReleaseOwn() override {
        const std::lock_guard<std::mutex> guard(state_);
        if (ticket_ != 0 && owner_ == GetCurrentThreadId()) EndHold();
        SettleLocked();
    }

    bool HeldBy(std::uint64_t ticket) override {
        const std::lock_guard<std::mutex> guard(state_);
        SettleLocked();
        return ticket != 0 && ticket == ticket_;
    }

    bool Taken() override {
        Settle();
        {
            const std::lock_guard<std::mutex> guard(state_);
            if (ticket_ != 0 || pendingOwner_ != 0) return true;
        }
        // Only a wait tells whether another has it: a free mutex is taken
        // for that instant and given back.
        HANDLE mutex = Mutex();
        if (mutex == nullptr) return false;
        const DWORD waited = WaitForSingleObject(mutex, 0);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return true;
        if (waited == WAIT_ABANDONED) CountExchangeLockTakeover();
        ReleaseMutex(mutex);
        return false;
    }

private:
    HANDLE Mutex() {
        std::wstring name;
        for (const char c : ExchangeLockNameInUse(key_))
            name.push_back(c == '\\' ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
        const std::lock_guard<std::mutex> guard(state_);
        if (mutex_ == nullptr || name != name_) {
            // A test's new name: the old mutex is no longer ours to use.
            if (mutex_ != nullptr && ticket_ == 0 && pendingOwner_ == 0) CloseHandle(mutex_);
            mutex_ = OpenMutex(name);
            name_ = name;
        }
        return mutex_;
    }

    // Ends this process's hold; the caller has state_. The owner thread
    // releases the mutex now, any other leaves that to the owner.
    void EndHold() {
        ticket_ = 0;
        if (owner_ == GetCurrentThreadId())
            ReleaseMutex(mutex_);
        else
            pendingOwner_ = owner_;
        owner_ = 0;
    }

    // The owner thread of a hold another thread ended gives the mutex back.
    void Settle() {
        const std::lock_guard<std::mutex> guard(state_);
        SettleLocked();
    }
    void SettleLocked() {
        if (pendingOwner_ != 0 && pendingOwner_ == GetCurrentThreadId()) {
            ReleaseMutex(mutex_);
            pendingOwner_ = 0;
        }
    }

    const std::string key_;
    std::mutex state_;
    // Guarded by state_:
    HANDLE mutex_ = nullptr;
    std::wstring name_;
    std::uint64_t ticket_ = 0;  // of the live hold; 0: none
    std::uint64_t lastTicket_ = 0;
    DWORD owner_ = 0;         // the thread whose take holds the mutex
    DWORD pendingOwner_ = 0;  // the thread that still has the mutex of a hold another thread ended
};

struct ThreadEnd {
    void (*end)(void*);
    void* context;
};

std::atomic<bool> unloading{false};

void WINAPI ThreadEnds(void* value) {
    if (value == nullptr) return;
    auto* end = static_cast<ThreadEnd*>(value);
    if (!unloading.load()) end->end(end->context);
    delete end;
}

// A fiber-local slot, whose callback the system calls on the thread as it
// ends, with the slot's value: unlike a thread_local's destructor, which may
// come after the thread's emulated thread-local storage is gone. The slot is
// freed when the library is unloaded, so that no thread's end calls into it
// afterwards.
struct ThreadEndSlot {
    DWORD slot = FlsAlloc(ThreadEnds);
    ~ThreadEndSlot() {
        unloading.store(true);
        if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
    }
};

DWORD ThreadEndIndex() {
    static ThreadEndSlot slot;
    return slot.slot;
}

}  // namespace

void AtThisThreadsExit(void (*end)(void*), void* context) {
    const DWORD slot = ThreadEndIndex();
    if (slot == FLS_OUT_OF_INDEXES) return;
    delete static_cast<ThreadEnd*>(FlsGetValue(slot));
    FlsSetValue(slot, new ThreadEnd{end, context});
}

std::unique_ptr<ExchangeLock> MakePlatformExchangeLock(const std::string& tokenKey) {
    return std::make_unique<Win32ExchangeLock>(tokenKey);
}

void RemoveExchangeLockForTesting(const char*) {}

}  // namespace zolav::link
