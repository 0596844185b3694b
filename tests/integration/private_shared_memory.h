// The exchange lock of every process on the machine lives in the lock
// directory, and test locks in /dev/shm. A program that must not meet other
// programs' holds (a benchmark, a test of the notice about them) gives itself
// both of its own (the lock directory is /run/zolav, as ZOLAV_com has it),
// which the processes it starts share with it.
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace zolav::testing {

// Call while the process has one thread. False when it may not (it needs the
// right to make a mount namespace); the machine's lock is then the one used.
inline bool PrivateSharedMemory() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
           mount("tmpfs", "/run/zolav", "tmpfs", MS_NOSUID | MS_NODEV, "mode=3770") == 0;
}

}  // namespace zolav::testing
