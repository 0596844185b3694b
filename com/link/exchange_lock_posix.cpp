// The exchange lock on Linux: an open-file-description lock (F_OFD_SETLK) on
// the first byte of a POSIX shared-memory object. The kernel knows the owner:
// the lock ends with the open file description, so with its process, across
// users and PID namespaces, and nothing written into the object can forge or
// free it. Each take opens the object afresh, so the threads of one process
// exclude each other too; a process-local gate queues them first.
//
// The object's first 8 bytes are a note that a holder writes after its take
// and clears before its release: 1 and its process id (as its own PID
// namespace knows it), as one little-endian 64-bit word. A taker that finds
// the note set follows an owner that ended holding the lock. The note only
// counts take-overs and tells observers who holds the lock; the lock itself
// never reads it, so a forged note changes nothing.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

using Clock = std::chrono::steady_clock;

std::string& LockName() {
    static std::string name = "/zolav-exchange-lock";
    return name;
}

std::atomic<std::int32_t> waitMs{LongestHoldMs};
std::atomic<std::uint64_t> takeovers{0};

// This process's hold: at most one exchange of it owns the lock.
struct Local {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
    int fd = -1;
    std::uint64_t ticket = 0;
    std::uint64_t lastTicket = 0;
};

Local& State() {
    static Local local;
    return local;
}

// The shared object, opened for this take. An existing one is opened without
// O_CREAT, which a system protecting regular files in sticky directories
// refuses on another user's object; a new one is made readable and writable
// by every user who may use the token. -1 when it cannot be had: an object
// another user keeps to himself is no lock for us, and no private one
// replaces it.
int OpenShared() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = shm_open(LockName().c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT) {
            fd = shm_open(LockName().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // another process made it first
            if (fd >= 0 && fchmod(fd, 0666) != 0) {
                close(fd);
                return -1;
            }
        }
        if (fd < 0) return -1;
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_size < 8 && ftruncate(fd, 8) != 0)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

flock FirstByte(short type) {
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    region.l_pid = 0;  // must be 0 for an open-file-description lock
    return region;
}

void WriteNote(int fd, bool held) {
    const std::uint32_t pid = held ? static_cast<std::uint32_t>(getpid()) : 0;
    const std::uint8_t note[8] = {static_cast<std::uint8_t>(held ? 1 : 0), 0, 0, 0,
                                  static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                  static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
    if (pwrite(fd, note, sizeof note, 0) != static_cast<ssize_t>(sizeof note)) {
        // Only the take-over count and observers read the note.
    }
}

// Takes the shared lock on a fresh open file description by `deadline`: the
// descriptor, or -1.
int TakeShared(Clock::time_point deadline) {
    const int fd = OpenShared();
    if (fd < 0) return -1;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        flock region = FirstByte(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &region) == 0) break;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            close(fd);
            return -1;
        }
        if (Clock::now() >= deadline) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    std::uint8_t mark = 0;
    if (pread(fd, &mark, 1, 0) == 1 && mark != 0) takeovers.fetch_add(1, std::memory_order_relaxed);
    WriteNote(fd, true);
    return fd;
}

// Frees the hold of this process; the caller has the gate's mutex.
void FreeLocked(Local& local) {
    if (!local.held) return;
    WriteNote(local.fd, false);
    flock region = FirstByte(F_UNLCK);
    fcntl(local.fd, F_OFD_SETLK, &region);
    close(local.fd);
    local.fd = -1;
    local.held = false;
    local.ticket = 0;
    local.freed.notify_all();
}

}  // namespace

std::uint64_t ExchangeLockTake() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs.load());
    Local& local = State();
    std::unique_lock<std::mutex> gate(local.mutex);
    if (!local.freed.wait_until(gate, deadline, [&] { return !local.held; })) return 0;
    local.held = true;  // the gate is this thread's while it waits for the other processes
    gate.unlock();
    const int fd = TakeShared(deadline);
    gate.lock();
    if (fd < 0) {
        local.held = false;
        local.freed.notify_all();
        return 0;
    }
    local.fd = fd;
    local.ticket = ++local.lastTicket;
    return local.ticket;
}

void ExchangeLockRelease(std::uint64_t ticket) {
    Local& local = State();
    const std::lock_guard<std::mutex> gate(local.mutex);
    if (ticket != 0 && local.ticket == ticket) FreeLocked(local);
}

void ExchangeLockRelease() {
    Local& local = State();
    const std::lock_guard<std::mutex> gate(local.mutex);
    if (local.ticket != 0) FreeLocked(local);  // not a take still waiting
}

bool ExchangeLockHeldBy(std::uint64_t ticket) {
    Local& local = State();
    const std::lock_guard<std::mutex> gate(local.mutex);
    return ticket != 0 && local.ticket == ticket;
}

bool ExchangeLockTaken() {
    {
        Local& local = State();
        const std::lock_guard<std::mutex> gate(local.mutex);
        if (local.ticket != 0) return true;
    }
    const int fd = OpenShared();
    if (fd < 0) return false;
    flock region = FirstByte(F_WRLCK);
    const bool taken = fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
    close(fd);
    return taken;
}

std::uint64_t ExchangeLockTakeovers() { return takeovers.load(); }

void SetExchangeLockNameForTesting(const char* name) { LockName() = name; }

void SetExchangeLockWaitForTesting(std::int32_t ms) { waitMs.store(ms); }

}  // namespace zolav::link
