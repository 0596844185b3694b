// Where the exchange locks' files live on Linux: the lock directory that the
// package makes for root and the group zolav, or, where it is missing, a
// directory only this user can reach (said once on standard error).
#pragma once

#include <cstdint>
#include <string>

// The lock directory; every build of ZOLAV_com on the machine, and every
// program that watches the lock, must agree on it.
#define ZOLAV_EXCHANGE_LOCK_DIR "/run/zolav"

namespace zolav::link {

// The directory of the lock files; empty when no safe place could be found.
// With `announce`, a fall-back to this user's own directory is said once.
// With a `generation` (ExchangeLockGeneration), it is looked at again only
// when that moved since the last look (a token was opened): takes in between
// ask no system call. Without one it is looked at now.
std::string ExchangeLockDirectory(bool announce = true, std::uint64_t generation = 0);

// How often a look found a directory other than the one before it (made
// anew, or another place): a lock file opened before then is in the old one.
std::uint64_t ExchangeLockDirectoryEpoch();

// The path of the lock file `name` (an ExchangeLockName) in that directory;
// empty when there is none.
std::string ExchangeLockPath(const std::string& name, bool announce = true, std::uint64_t generation = 0);

// Tests: the lock file of a lock named `name`: "/NAME" in /dev/shm, or the
// file a path of several parts names.
std::string ExchangeLockPathForTesting(const std::string& name);

}  // namespace zolav::link
