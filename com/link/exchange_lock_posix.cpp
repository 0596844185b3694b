// The exchange lock on Linux: an open-file-description lock (F_OFD_SETLK) on
// the first byte of a POSIX shared-memory object. The kernel knows the owner:
// the lock ends with the open file description, so with its process, across
// users and PID namespaces, and nothing written into the object can forge or
// free it. The threads of one process share its open file description, so a
// process-local gate lets one of them at a time to the lock.
//
// Bytes 8 to 11 are a release count: a releaser bumps it and wakes the
// futex waiters on it, so a waiter learns of the release at once. Bytes 12
// to 15 count the waiters asleep on it, so that a release nobody waits for
// makes no wake call. Both are hints only; a waiter also tries again every
// 100 ms, so a count that a stranger bumps, clears or never bumps costs
// time, never exclusion.
//
// The object's first 8 bytes are a note that a holder writes after its take
// and clears before its release: 1 and its process id (as its own PID
// namespace knows it), as one little-endian 64-bit word. A taker that finds
// the note set follows an owner that ended holding the lock. The note only
// counts take-overs and tells observers who holds the lock; the lock itself
// never reads it, so a forged note changes nothing. Where the object is
// mapped, the note is read and written through the mapping, with no system
// call; the take and the release of the lock itself are one fcntl each.

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

using Clock = std::chrono::steady_clock;

std::string& LockName() {
    static std::string name = "/" ZOLAV_EXCHANGE_LOCK_NAME;
    return name;
}

constexpr off_t kObjectSize = 16;
constexpr long kRetryMs = 100;

std::atomic<std::int32_t> waitMs{LongestHoldMs};
std::atomic<std::uint64_t> takeovers{0};

// This process's hold: at most one exchange of it owns the lock.
struct Local {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;  // by a take of this process, or one that waits for the other processes
    std::uint64_t ticket = 0;
    std::uint64_t lastTicket = 0;
};

Local& State() {
    static Local local;
    return local;
}

// This process's id, asked of the kernel once and again in a child made by
// fork (the C library no longer keeps it).
std::atomic<pid_t> cachedPid{0};

void ForgetPid() { cachedPid.store(0, std::memory_order_relaxed); }

pid_t ProcessId() {
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool watched = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
        pid = getpid();
        if (watched) cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Opens the shared object. An existing one is opened without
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
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            (info.st_size < kObjectSize && ftruncate(fd, kObjectSize) != 0)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// The object as this process opened it, at its first take: the open file
// description that holds the lock, and the release count mapped from it.
// Used only by the take that has the gate.
struct Object {
    pid_t pid = 0;
    std::string name;
    int fd = -1;
    void* memory = nullptr;                         // the mapping, nullptr: not mapped
    std::atomic<std::uint64_t>* note = nullptr;     // nullptr: read and written with pread/pwrite
    std::atomic<std::uint32_t>* count = nullptr;    // nullptr: waiters only retry
    std::atomic<std::uint32_t>* sleepers = nullptr;
};

Object& Shared() {
    static Object object;
    return object;
}

// The object of this process and of the lock's name; false when it cannot
// be had. A child made by fork opens its own: its parent's open file
// description, and with it a lock the parent holds, is not the child's.
bool OpenObject(Object& object) {
    if (object.fd >= 0 && object.pid == ProcessId() && object.name == LockName()) return true;
    if (object.fd >= 0) close(object.fd);
    if (object.memory != nullptr) munmap(object.memory, kObjectSize);
    object = Object{};
    const int fd = OpenShared();
    if (fd < 0) return false;
    object.pid = ProcessId();
    object.name = LockName();
    object.fd = fd;
    void* memory = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory != MAP_FAILED) {
        // Page-aligned, as the atomic words need.
        char* bytes = static_cast<char*>(memory);
        object.memory = memory;
        object.note = reinterpret_cast<std::atomic<std::uint64_t>*>(bytes);
        object.count = reinterpret_cast<std::atomic<std::uint32_t>*>(bytes + 8);
        object.sleepers = reinterpret_cast<std::atomic<std::uint32_t>*>(bytes + 12);
    }
    return true;
}

// The sleeper is counted before the futex reads the release count: a
// releaser that bumped the count before it saw no sleeper has changed what
// the futex compares with `seen`, so the wait returns at once.
void WaitForRelease(const Object& object, std::uint32_t seen, Clock::duration left) {
    const auto ms = std::min<long>(kRetryMs, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    if (object.count == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    timespec timeout{};
    timeout.tv_sec = ms / 1000;
    timeout.tv_nsec = (ms % 1000) * 1000000L;
    object.sleepers->fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(object.count), FUTEX_WAIT, seen, &timeout, nullptr, 0);
    object.sleepers->fetch_sub(1);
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

// Whether the note says a holder: its flag byte.
bool NoteSet(const Object& object) {
    std::uint8_t mark = 0;
    if (object.note != nullptr) {
        const std::uint64_t word = object.note->load(std::memory_order_acquire);
        std::memcpy(&mark, &word, 1);  // the first byte, whatever the machine's byte order
        return mark != 0;
    }
    return pread(object.fd, &mark, 1, 0) == 1 && mark != 0;
}

void WriteNote(const Object& object, bool held) {
    const std::uint32_t pid = held ? static_cast<std::uint32_t>(ProcessId()) : 0;
    const std::uint8_t note[8] = {static_cast<std::uint8_t>(held ? 1 : 0), 0, 0, 0,
                                  static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                  static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
    if (object.note != nullptr) {
        std::uint64_t word = 0;
        std::memcpy(&word, note, sizeof note);
        object.note->store(word, std::memory_order_release);
        return;
    }
    if (pwrite(object.fd, note, sizeof note, 0) != static_cast<ssize_t>(sizeof note)) {
        // Only the take-over count and observers read the note.
    }
}

// Takes the shared lock by `deadline`.
bool TakeShared(Clock::time_point deadline) {
    Object& object = Shared();
    if (!OpenObject(object)) return false;
    for (;;) {
        const std::uint32_t seen = object.count != nullptr ? object.count->load(std::memory_order_acquire) : 0;
        flock region = FirstByte(F_WRLCK);
        if (fcntl(object.fd, F_OFD_SETLK, &region) == 0) break;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        WaitForRelease(object, seen, deadline - now);
    }
    if (NoteSet(object)) takeovers.fetch_add(1, std::memory_order_relaxed);
    WriteNote(object, true);
    return true;
}

// Frees the hold of this process; the caller has the gate's mutex.
void FreeLocked(Local& local) {
    if (!local.held) return;
    Object& object = Shared();
    WriteNote(object, false);
    flock region = FirstByte(F_UNLCK);
    fcntl(object.fd, F_OFD_SETLK, &region);
    if (object.count != nullptr) {
        object.count->fetch_add(1);
        if (object.sleepers->load() != 0)
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(object.count), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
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
    const bool taken = TakeShared(deadline);
    gate.lock();
    if (!taken) {
        local.held = false;
        local.freed.notify_all();
        return 0;
    }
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
