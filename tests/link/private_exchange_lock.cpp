/*
 * Puts the process id into the exchange lock's name before the tests and, except on Windows,
 * removes that lock afterwards.
 */
#include "private_exchange_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zolav::link::testing {

void PrivateExchangeLock::SetUp() {
#ifdef _WIN32
    name_ = "zolav-test-lock-" + std::to_string(GetCurrentProcessId());
#else
    name_ = "/zolav-test-lock-" + std::to_string(getpid());
#endif
    // The string is a member, so this pointer stays valid after SetUp returns.
    SetExchangeLockNameForTesting(name_.c_str());
}

void PrivateExchangeLock::TearDown() {
#ifndef _WIN32
    zolav::link::RemoveExchangeLockForTesting(name_.c_str());
#endif
}

}  // namespace zolav::link::testing
