// The exchange lock: one lock for every process on the machine that loads
// ZOLAV_com, and for every thread of each.
//
// On Linux it is an open-file-description lock on a file in a directory
// that only the token's users reach: the kernel keeps its owner, frees it
// when the owner ends, and no user can write a false owner into it. On Windows it is a flag and its owner's process
// id in a named file mapping shared by 32-bit and 64-bit processes; a waiter
// that finds the owner process gone takes it over.
//
// Each take gives a ticket. A release with a ticket frees the lock only while
// that take still holds it, so an exchange whose hold a cancel ended cannot
// free the hold another exchange took since.
#pragma once

#include <cstdint>

// The lock's name, which every build of ZOLAV_com on the machine, and any
// program that watches the lock, must agree on: the shared-memory object
// file NAME in the lock directory on Linux, the mapping "Local\\NAME" on Windows.
#define ZOLAV_EXCHANGE_LOCK_NAME "zolav-exchange-lock"

namespace zolav::link {

// The longest a live exchange keeps the lock: a protected key-pair
// generation (its challenge, ten minutes for the APDU and two follow-ups),
// longer than a whole scan. A waiter gives up after it.
inline constexpr std::int32_t LongestHoldMs = 5000 + 600000 + 2 * 20000 + 5000;

// Waits for the lock up to LongestHoldMs and takes it: the ticket of this
// hold, or 0 when the lock could not be had (still taken at the end of the
// wait, or the shared lock unusable: then no exchange may go on unguarded).
std::uint64_t ExchangeLockTake();

// Frees the lock if the take of this ticket still holds it.
void ExchangeLockRelease(std::uint64_t ticket);

// Frees this process's hold, whichever exchange took it (the cancel of a
// scan, a failed raw exchange).
void ExchangeLockRelease();

// Frees the lock if a take of this thread holds it: a failure of one thread
// never frees another thread's hold.
void ExchangeLockReleaseOwn();

// Whether any exchange of any process holds the lock now.
bool ExchangeLockTaken();

// Whether `ticket` still holds the lock.
bool ExchangeLockHeldBy(std::uint64_t ticket);

// How often this process took the lock after an owner that had ended
// without its release.
std::uint64_t ExchangeLockTakeovers();

// Tests: use another machine-wide lock of this name ("/NAME", a file in
// /dev/shm on Linux), so that parallel test programs do not share the real
// one. Call before the first exchange.
void SetExchangeLockNameForTesting(const char* name);

// Tests: removes the files of the lock of this name (on Linux the lock file
// and its waiters' wake files; nothing on Windows).
void RemoveExchangeLockForTesting(const char* name);

// Tests: give up waiting after `ms` instead of LongestHoldMs.
void SetExchangeLockWaitForTesting(std::int32_t ms);

}  // namespace zolav::link
