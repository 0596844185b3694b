// The exchange lock: one flag for every process on the machine that loads
// ZOLAV_com. Word 0 is the flag (0 free, 1 an exchange owns the token), word 1
// the owner's process id.
//
// A waiter that finds the owner process gone takes the lock over, so a crash
// never leaves every other process waiting; a release wakes waiters at once,
// and a 100 ms poll remains as the fallback.
#pragma once

#include <cstdint>

namespace zolav::link {

// Waits for the lock without limit and takes it.
void ExchangeLockTake();

// Frees the lock, whoever took it, and wakes a waiting exchange.
void ExchangeLockRelease();

// The flag as it stands now.
bool ExchangeLockTaken();

// How often this process took the lock over from an owner that had ended.
std::uint64_t ExchangeLockTakeovers();

// Tests: use another machine-wide lock of this name (Linux), so that parallel
// test programs do not share the real one. Call before the first exchange.
void SetExchangeLockNameForTesting(const char* name);

}  // namespace zolav::link
