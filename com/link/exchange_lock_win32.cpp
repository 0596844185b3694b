// The exchange lock on Windows: the 8-byte data section "share" of the DLL,
// which the loader maps to the same memory in every process, both words
// changed together by one 64-bit interlocked compare-exchange; a named event
// wakes a waiter when the lock is released.

#include <windows.h>

#include <cstdint>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

// Word 0 the flag, word 1 the owner's process id.
volatile LONG64 share __attribute__((section("share"), shared, aligned(8))) = 0;

constexpr DWORD kPollMs = 100;
volatile LONG64 takeovers = 0;

HANDLE ReleasedEvent() {
    static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Local\\zolav-exchange-lock-released");
    return event;
}

bool ProcessAlive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

}  // namespace

void ExchangeLockTake() {
    const LONG64 me = static_cast<LONG64>(GetCurrentProcessId());
    const LONG64 mine = 1 | me << 32;
    for (;;) {
        const LONG64 current = InterlockedCompareExchange64(&share, 0, 0);
        if ((current & 0xFFFFFFFF) == 0) {
            if (InterlockedCompareExchange64(&share, mine, current) == current) return;
            continue;
        }
        const auto owner = static_cast<DWORD>(static_cast<std::uint64_t>(current) >> 32);
        if (owner != 0 && owner != static_cast<DWORD>(me) && !ProcessAlive(owner)) {
            if (InterlockedCompareExchange64(&share, mine, current) == current) {
                InterlockedIncrement64(&takeovers);
                return;
            }
            continue;
        }
        HANDLE event = ReleasedEvent();
        if (event != nullptr)
            WaitForSingleObject(event, kPollMs);
        else
            Sleep(kPollMs);
    }
}

void ExchangeLockRelease() {
    InterlockedExchange64(&share, 0);
    if (HANDLE event = ReleasedEvent()) SetEvent(event);
}

bool ExchangeLockTaken() { return (InterlockedCompareExchange64(&share, 0, 0) & 0xFFFFFFFF) != 0; }

std::uint64_t ExchangeLockTakeovers() { return static_cast<std::uint64_t>(InterlockedCompareExchange64(&takeovers, 0, 0)); }

void SetExchangeLockNameForTesting(const char*) {
    // Each program has its own copy of this section: tests never share the DLL's.
}

}  // namespace zolav::link
