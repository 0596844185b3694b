// The exchange lock on Windows: 8 bytes of a named file mapping in the
// session's namespace, so that 32-bit and 64-bit processes, which load
// different images of ZOLAV_com, share one lock. The low half is the holder's
// ticket (0: free), the high half its process id; both are changed together
// by one 64-bit interlocked compare-exchange, which works on the same memory
// from either bitness. A named event wakes a waiter when the lock is released.

#include <windows.h>

#include <cstdint>
#include <string>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

// The DLL's shared data section: the lock of the processes that load this
// same image, used only when the named mapping cannot be had (a mapping of
// that name made by someone this process may not open).
volatile LONG64 share __attribute__((section("share"), shared, aligned(8))) = 0;

constexpr DWORD kPollMs = 100;
volatile LONG64 takeovers = 0;
volatile LONG lastTicket = 0;
volatile LONG waitMs = LongestHoldMs;
// The latest take of this process and the thread that made it: ticket in the
// low half, thread id in the high half.
volatile LONG64 lastTake = 0;

std::uint64_t Taken(LONG ticket) {
    InterlockedExchange64(&lastTake, static_cast<LONG64>(static_cast<std::uint32_t>(ticket)) |
                                         static_cast<LONG64>(GetCurrentThreadId()) << 32);
    return static_cast<std::uint32_t>(ticket);
}

std::wstring& LockName() {
    static std::wstring name = L"" ZOLAV_EXCHANGE_LOCK_NAME;
    return name;
}

struct SharedLock {
    volatile LONG64* word;  // low half: flag (word 0), high half: owner pid (word 1)
    HANDLE released;        // may be null: the poll alone then wakes waiters
};

SharedLock& Shared() {
    static SharedLock lock = [] {
        const std::wstring name = L"Local\\" + LockName();
        SharedLock made{&share, CreateEventW(nullptr, FALSE, FALSE, (name + L"-released").c_str())};
        // A new mapping of the paging file is filled with zeros: the lock is free. The handle stays
        // open for the life of the process, so the mapping lives as long as one user does.
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
        if (mapping != nullptr) {
            void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 8);
            if (view != nullptr)
                made.word = static_cast<volatile LONG64*>(view);  // page-aligned, as the interlocked calls need
            else
                CloseHandle(mapping);
        }
        return made;
    }();
    return lock;
}

bool ProcessAlive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

}  // namespace

std::uint64_t ExchangeLockTake() {
    SharedLock& lock = Shared();
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(InterlockedCompareExchange(&waitMs, 0, 0));
    const LONG64 me = static_cast<LONG64>(GetCurrentProcessId());
    LONG ticket = InterlockedIncrement(&lastTicket);
    if (ticket == 0) ticket = InterlockedIncrement(&lastTicket);  // 0 marks the lock free
    const LONG64 mine = static_cast<LONG64>(static_cast<std::uint32_t>(ticket)) | me << 32;
    for (;;) {
        const LONG64 current = InterlockedCompareExchange64(lock.word, 0, 0);
        if ((current & 0xFFFFFFFF) == 0) {
            if (InterlockedCompareExchange64(lock.word, mine, current) == current) return Taken(ticket);
            continue;
        }
        const auto owner = static_cast<DWORD>(static_cast<std::uint64_t>(current) >> 32);
        if (owner != 0 && owner != static_cast<DWORD>(me) && !ProcessAlive(owner)) {
            // The owner ended while it held the lock: one waiter takes it over.
            if (InterlockedCompareExchange64(lock.word, mine, current) == current) {
                InterlockedIncrement64(&takeovers);
                return Taken(ticket);
            }
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return 0;  // an owner that never lets go: this exchange gives up
        const DWORD pause = static_cast<DWORD>(deadline - now < kPollMs ? deadline - now : kPollMs);
        if (lock.released != nullptr)
            WaitForSingleObject(lock.released, pause);
        else
            Sleep(pause);
    }
}

void ExchangeLockRelease(std::uint64_t ticket) {
    SharedLock& lock = Shared();
    if (ticket == 0 || ticket > 0xFFFFFFFFu) return;
    const LONG64 mine = static_cast<LONG64>(ticket) | static_cast<LONG64>(GetCurrentProcessId()) << 32;
    if (InterlockedCompareExchange64(lock.word, 0, mine) == mine && lock.released != nullptr) SetEvent(lock.released);
}

void ExchangeLockRelease() {
    SharedLock& lock = Shared();
    const LONG64 current = InterlockedCompareExchange64(lock.word, 0, 0);
    if ((current & 0xFFFFFFFF) == 0 || static_cast<DWORD>(static_cast<std::uint64_t>(current) >> 32) != GetCurrentProcessId())
        return;  // free, or another process's hold
    if (InterlockedCompareExchange64(lock.word, 0, current) == current && lock.released != nullptr)
        SetEvent(lock.released);
}

void ExchangeLockReleaseOwn() {
    const auto take = static_cast<std::uint64_t>(InterlockedCompareExchange64(&lastTake, 0, 0));
    if (static_cast<DWORD>(take >> 32) == GetCurrentThreadId()) ExchangeLockRelease(take & 0xFFFFFFFF);
}

bool ExchangeLockHeldBy(std::uint64_t ticket) {
    if (ticket == 0 || ticket > 0xFFFFFFFFu) return false;
    const LONG64 mine = static_cast<LONG64>(ticket) | static_cast<LONG64>(GetCurrentProcessId()) << 32;
    return InterlockedCompareExchange64(Shared().word, 0, 0) == mine;
}

bool ExchangeLockTaken() { return (InterlockedCompareExchange64(Shared().word, 0, 0) & 0xFFFFFFFF) != 0; }

std::uint64_t ExchangeLockTakeovers() { return static_cast<std::uint64_t>(InterlockedCompareExchange64(&takeovers, 0, 0)); }

void SetExchangeLockNameForTesting(const char* name) {
    // An object name may hold no backslash after its namespace.
    std::wstring wide;
    for (const char* c = name; *c != '\0'; ++c)
        wide.push_back(*c == '\\' ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    LockName() = wide;
}

void RemoveExchangeLockForTesting(const char*) {}

void SetExchangeLockWaitForTesting(std::int32_t ms) { InterlockedExchange(&waitMs, ms); }

}  // namespace zolav::link
