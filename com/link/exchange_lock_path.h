// Where the exchange lock's file lives on Linux: the lock directory that the
// package makes for root and the group zolav, or, where it is missing, a
// directory only this user can reach (said once on standard error).
#pragma once

#include <string>

// The lock directory; every build of ZOLAV_com on the machine, and every
// program that watches the lock, must agree on it.
#define ZOLAV_EXCHANGE_LOCK_DIR "/run/zolav"

namespace zolav::link {

// The lock file's path; empty when no safe place could be found. With
// `announce`, a fall-back to this user's own directory is said once.
std::string ExchangeLockPath(bool announce = true);

// Tests: the lock file of a lock named `name`: "/NAME" in /dev/shm, or the
// file a path of several parts names.
std::string ExchangeLockPathForTesting(const std::string& name);

}  // namespace zolav::link
