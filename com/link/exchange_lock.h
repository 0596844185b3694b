// The exchange lock: one lock per token, for every process on the machine
// that loads ZOLAV_com and for every thread of each. Two tokens have two
// locks, so an exchange with one never waits for the other's.
//
// A token's lock is named by its key, a name of the device that every
// process opening it derives alike (UsbBackend::LockKey): the libusb path,
// the Windows interface path, or the virtual bus's member.
//
// On Linux it is an open-file-description lock on a file in a directory
// that only the token's users reach: the kernel keeps its owner, frees it
// when the owner ends, and no user can write a false owner into it. On
// Windows it is a named mutex, which 32-bit and 64-bit processes open alike
// and which the system gives to a waiter when its owner ends.
//
// Each take gives a ticket. A release with a ticket frees the lock only while
// that take still holds it, so an exchange whose hold a cancel ended cannot
// free the hold another exchange took since.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The lock's base name, which every build of ZOLAV_com on the machine, and
// any program that watches the lock, must agree on: a token's lock is the
// file NAME-KEYHASH in the lock directory on Linux, the mutex
// "Global\\NAME-KEYHASH" on Windows (see ExchangeLockName).
#define ZOLAV_EXCHANGE_LOCK_NAME "zolav-exchange-lock"

namespace zolav::link {

// The longest a live exchange keeps the lock: a protected key-pair
// generation (its challenge, ten minutes for the APDU and two follow-ups),
// longer than a whole scan. A waiter gives up after it.
inline constexpr std::int32_t LongestHoldMs = 5000 + 600000 + 2 * 20000 + 5000;

// The name of the lock of the token with this key: ZOLAV_EXCHANGE_LOCK_NAME
// for an empty key, else ZOLAV_EXCHANGE_LOCK_NAME "-" and 16 lower-case hex
// digits of the 64-bit FNV-1a hash of the key.
std::string ExchangeLockName(const std::string& tokenKey);

// The name this process uses for that lock: as ExchangeLockName, with the
// test's name (SetExchangeLockNameForTesting) in place of the base name.
std::string ExchangeLockNameInUse(const std::string& tokenKey);

class ExchangeLock {
public:
    // The lock of the token with this key, made at its first use and kept
    // for the life of the process (a hold may outlive the device's record).
    static ExchangeLock& ForToken(const std::string& tokenKey);

    virtual ~ExchangeLock() = default;

    // Waits for the lock up to LongestHoldMs and takes it: the ticket of
    // this hold, or 0 when the lock could not be had (still taken at the end
    // of the wait, or the shared lock unusable: then no exchange may go on
    // unguarded).
    virtual std::uint64_t Take() = 0;

    // Frees the lock if the take of this ticket still holds it.
    virtual void Release(std::uint64_t ticket) = 0;

    // Frees this process's hold, whichever exchange took it (the cancel of a
    // scan, a failed raw exchange).
    virtual void ReleaseAny() = 0;

    // Frees the lock if a take of this thread holds it: a failure of one
    // thread never frees another thread's hold.
    virtual void ReleaseOwn() = 0;

    // Whether any exchange of any process holds the lock now.
    virtual bool Taken() = 0;

    // Whether `ticket` still holds the lock.
    virtual bool HeldBy(std::uint64_t ticket) = 0;

protected:
    ExchangeLock() = default;
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

private:
    friend struct ExchangeLockRegistry;
    // In a child made by fork: no hold, nothing of the parent's kept open.
    virtual void ForkedChild() {}
};

// How often this process took a lock after an owner that had ended without
// its release.
std::uint64_t ExchangeLockTakeovers();

// A token is being opened: each lock of this process looks again, at its
// next take, at where its file lives (the lock directory, which may have been
// made anew since) instead of trusting what it found before. Takes between
// opens ask no system call about it.
void RecheckExchangeLocks();
std::uint64_t ExchangeLockGeneration();

// Tests: use other machine-wide locks of this base name ("/NAME", files in
// /dev/shm on Linux, or a path of several parts), so that parallel test
// programs do not share the real ones; a token's key is appended as it is to
// the real name. Call before the first exchange.
void SetExchangeLockNameForTesting(const char* name);

// Tests: removes the files of the locks of this base name, every token's
// (on Linux the lock files and their waiters' wake files; nothing on Windows).
void RemoveExchangeLockForTesting(const char* name);

// Tests: give up waiting after `ms` instead of LongestHoldMs.
void SetExchangeLockWaitForTesting(std::int32_t ms);

// Calls `end(context)` on this thread when it ends, with the context alone
// (the thread's other variables may be gone by then); once per thread, a
// later call replacing an earlier one.
void AtThisThreadsExit(void (*end)(void*), void* context);

// For the platform's lock: how long a take waits, the count of take-overs,
// the test's base name (empty: none), and the platform's lock of a key.
std::int32_t ExchangeLockWaitMs();
void CountExchangeLockTakeover();
const std::string& ExchangeLockTestName();
std::unique_ptr<ExchangeLock> MakePlatformExchangeLock(const std::string& tokenKey);

}  // namespace zolav::link
