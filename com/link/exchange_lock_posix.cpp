// The exchange lock on Linux: a POSIX shared-memory object of 8 bytes, both
// words changed together by one 64-bit compare-and-swap; waiters sleep on the
// flag word with a futex.

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

constexpr int kPollMs = 100;

std::string& LockName() {
    static std::string name = "/zolav-exchange-lock";
    return name;
}

std::atomic<std::uint64_t> takeovers{0};

struct SharedWords {
    std::atomic<std::uint64_t> word;  // low half: flag (word 0), high half: owner pid (word 1)
};
static_assert(sizeof(SharedWords) == 8);

SharedWords* Map() {
    static SharedWords* words = [] () -> SharedWords* {
        // Readable and writable by every user who may use the token.
        const mode_t old = umask(0);
        const int fd = shm_open(LockName().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        umask(old);
        if (fd >= 0) {
            struct stat info {};
            // A new object is empty; growing it to 8 bytes fills it with zeros.
            if (fstat(fd, &info) == 0 && info.st_size < 8 && ftruncate(fd, 8) != 0) info.st_size = -1;
            void* memory = info.st_size >= 0 ? mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
            close(fd);
            if (memory != MAP_FAILED) return static_cast<SharedWords*>(memory);
        }
        // No shared memory: the lock still serialises this process's exchanges.
        static SharedWords local{};
        return &local;
    }();
    return words;
}

std::uint32_t* FlagWord(SharedWords* words) {
    // Word 0 is the low half of the 64-bit value on this little-endian machine.
    return reinterpret_cast<std::uint32_t*>(&words->word);
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

void WaitForRelease(SharedWords* words, int ms) {
    timespec timeout{};
    timeout.tv_sec = ms / 1000;
    timeout.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    syscall(SYS_futex, FlagWord(words), FUTEX_WAIT, 1, &timeout, nullptr, 0);
}

}  // namespace

void ExchangeLockTake() {
    SharedWords* words = Map();
    const std::uint64_t me = static_cast<std::uint64_t>(getpid());
    const std::uint64_t mine = 1 | me << 32;
    for (;;) {
        std::uint64_t current = words->word.load(std::memory_order_acquire);
        if ((current & 0xFFFFFFFFu) == 0) {
            if (words->word.compare_exchange_weak(current, mine, std::memory_order_acq_rel)) return;
            continue;
        }
        const auto owner = static_cast<pid_t>(current >> 32);
        if (owner != 0 && static_cast<std::uint64_t>(owner) != me && !ProcessAlive(owner)) {
            // The owner ended while it held the lock: one waiter takes it over.
            if (words->word.compare_exchange_strong(current, mine, std::memory_order_acq_rel)) {
                takeovers.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            continue;
        }
        WaitForRelease(words, kPollMs);
    }
}

void ExchangeLockRelease() {
    SharedWords* words = Map();
    words->word.store(0, std::memory_order_release);
    syscall(SYS_futex, FlagWord(words), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool ExchangeLockTaken() { return (Map()->word.load(std::memory_order_acquire) & 0xFFFFFFFFu) != 0; }

std::uint64_t ExchangeLockTakeovers() { return takeovers.load(); }

void SetExchangeLockNameForTesting(const char* name) { LockName() = name; }

}  // namespace zolav::link
