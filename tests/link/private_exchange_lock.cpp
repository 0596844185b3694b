#include "private_exchange_lock.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zolav::link::testing {

void PrivateExchangeLock::SetUp() {
#ifndef _WIN32
    name_ = "/zolav-test-lock-" + std::to_string(getpid());
    SetExchangeLockNameForTesting(name_.c_str());
#endif
}

void PrivateExchangeLock::TearDown() {
#ifndef _WIN32
    shm_unlink(name_.c_str());
#endif
}

}  // namespace zolav::link::testing
