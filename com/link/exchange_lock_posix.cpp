// The exchange lock on Linux: for each token, an open-file-description lock
// (F_OFD_SETLK) on the first byte of its own file in the lock directory,
// /run/zolav (ExchangeLockName of the token's key), which the
// package makes for root and the group zolav (the token's users; see
// packaging/tmpfiles.d). The kernel knows the owner: the lock ends with the
// open file description, so with its process, across users and PID
// namespaces, and nothing written into the file can forge or free it. The
// threads of one process share its open file description, so a
// process-local gate lets one of them at a time to the lock.
//
// Nothing of the file is mapped: a file that someone cut short or filled
// could then fault us at the next touch. Every read and write is pread or
// pwrite, which at worst fails. Nobody outside the group can open the file
// at all, so nobody outside it can hold, squat or change it.
//
// Without the lock directory (a build tree, a machine without the package)
// the lock lives in a directory that only this user can reach: programs of
// this user still exclude each other, other users' programs do not. That is
// said once on standard error, never silently.
//
// A take that finds the lock free and nobody queued for it takes it at once.
// Otherwise waiters queue in the order they came (see Draw below). The
// waiter whose turn has come, and the one after it, spin for a while: on a
// machine whose idle cores sleep, waking a sleeper costs a hand-over about as
// long as a short exchange. Past that, each sleeps on an inotify watch of its
// own wake file beside the lock file: a releaser writes to the wake files of
// those two after its unlock, which wakes them and no other. The wake is a
// hint; a waiter also looks again every 20 ms, so a write that a group member
// forges or withholds costs time, never exclusion.
//
// Bytes 0 to 15 are a note that a holder writes after its take: 1 and its
// process id (as its own PID namespace knows it), as one little-endian 64-bit
// word, then its queue number (0: it took the lock with none), and bytes 16
// to 31 its program's name. A holder without a number clears the note before
// its release; one with a number serves the next number instead. A taker that
// finds the note set, and its number not passed, follows an owner that ended
// holding the lock. The note only counts take-overs and tells observers who
// holds the lock; the lock itself never reads it, so a forged note changes
// nothing.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "link/exchange_lock.h"
#include "link/exchange_lock_path.h"

namespace zolav::link {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRetryMs = 100;

// This process's id, asked of the kernel once and again in a child made by
// fork (the C library no longer keeps it).
std::atomic<pid_t> cachedPid{0};

pid_t ProcessId() {
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

const bool kWatchingForks =
    pthread_atfork(nullptr, nullptr, [] { cachedPid.store(0, std::memory_order_relaxed); }) == 0;

// The lock file of the token with this key. The lock's own name is the
// machine's lock, wherever a test asks for it.
std::string LockPath(const std::string& key, std::uint64_t generation = 0) {
    const std::string& test = ExchangeLockTestName();
    if (!test.empty() && test != "/" ZOLAV_EXCHANGE_LOCK_NAME)
        return ExchangeLockPathForTesting(ExchangeLockNameInUse(key));
    return ExchangeLockPath(ExchangeLockName(key), true, generation);
}

// Opens the lock file, made if it is not there yet, readable and writable by
// the directory's group. -1 when it cannot be had; no private file replaces
// it then, and no exchange goes on unguarded.
int OpenShared(const std::string& path) {
    // An existing file is opened without O_CREAT, which a system protecting
    // regular files in sticky directories refuses on another user's file.
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = open(path.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0660);
        if (fd < 0 && errno != EEXIST) break;  // EEXIST: another process made it first
    }
    if (fd < 0) {
        const int why = errno;
        static std::once_flag said;
        std::call_once(said, [&] {
            std::fprintf(stderr, "zolav: the token's exchange lock %s cannot be opened (%s)%s\n", path.c_str(),
                         std::strerror(why), why == EACCES ? ": only members of the group zolav may use the token" : "");
        });
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    // A file made under another umask gets the group's rights it needs.
    if (info.st_uid == geteuid() && (info.st_mode & 0777) != 0660) fchmod(fd, 0660);
    return fd;
}

flock ByteLock(short type, off_t at) {
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = at;
    region.l_len = 1;
    region.l_pid = 0;  // must be 0 for an open-file-description lock
    return region;
}

flock FirstByte(short type) { return ByteLock(type, 0); }

constexpr off_t kTurnAt = 8;
constexpr off_t kNameAt = 16;
constexpr std::size_t kNameSize = 16;

// The queue: a waiter draws a number (bytes 32 to 39, drawn under a lock on
// byte 1, held for one read and one write) and tries the lock only when the
// number served (bytes 40 to 47) has reached it. A releaser serves the next
// number, so waiters go in the order they came and a releaser that comes
// straight back queues behind them. Both words are hints to the order only:
// the lock on byte 0 alone excludes. A number nobody takes (its waiter died,
// or gave up) is passed over once the lock has stood free for kStale; a
// member that forges the words, or keeps byte 1, costs order and time, never
// exclusion.
constexpr off_t kDrawnAt = 32;
constexpr off_t kServedAt = 40;
constexpr auto kStale = std::chrono::milliseconds(20);
constexpr auto kDrawWait = std::chrono::milliseconds(50);

// The little-endian 64-bit word at `bytes`.
std::uint64_t WordAt(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
    return word;
}

std::uint64_t ReadWord(int fd, off_t at) {
    std::uint8_t bytes[8] = {};
    if (pread(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) return 0;  // a new file: 0
    return WordAt(bytes);
}

// Two words side by side, in one read; 0 for each that is not there.
void ReadWords(int fd, off_t at, std::uint64_t (&words)[2]) {
    std::uint8_t bytes[16] = {};
    const ssize_t n = pread(fd, bytes, sizeof bytes, at);
    for (int w = 0; w < 2; ++w) words[w] = n >= 8 * (w + 1) ? WordAt(bytes + 8 * w) : 0;
}

void WriteWord(int fd, off_t at, std::uint64_t word) {
    std::uint8_t bytes[8];
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(word);
        word >>= 8;
    }
    if (pwrite(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) {
        // The order is a hint: a lost write costs a stale pass, no more.
    }
}

constexpr std::size_t kWakes = 64;

// How long a waiter near its turn spins before it sleeps: a few short
// exchanges, far less than a signature. A process whose last hold was longer
// than that does not spin.
constexpr auto kSpin = std::chrono::microseconds(300);
constexpr std::uint64_t kSpinAhead = 1;

// Whether the machine has other cores: on one core spinning only keeps the
// holder from its work. A spinner yields at every look, so one that shares a
// core with the holder gives way to it.
bool OtherCores() { return sysconf(_SC_NPROCESSORS_ONLN) > 1; }


// One token's lock as this process takes it.
class PosixExchangeLock final : public ExchangeLock {
public:
    explicit PosixExchangeLock(std::string key) : key_(std::move(key)) { local_ = new (localStore_) Local; }

    std::uint64_t Take() override {
        (void)kWatchingForks;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ExchangeLockWaitMs());
        Local& state = *local_;
        std::unique_lock<std::mutex> gate(state.mutex);
        if (!state.freed.wait_until(gate, deadline, [&] { return !state.held; })) return 0;
        state.held = true;  // the gate is this thread's while it waits for the other processes
        gate.unlock();
        const bool taken = TakeShared(deadline);
        gate.lock();
        if (!taken) {
            state.held = false;
            state.freed.notify_all();
            return 0;
        }
        state.ticket = ++state.lastTicket;
        state.owner = pthread_self();
        return state.ticket;
    }

    void Release(std::uint64_t ticket) override {
        Local& state = *local_;
        const std::lock_guard<std::mutex> gate(state.mutex);
        if (ticket != 0 && state.ticket == ticket) FreeLocked(state);
    }

    void ReleaseAny() override {
        Local& state = *local_;
        const std::lock_guard<std::mutex> gate(state.mutex);
        if (state.ticket != 0) FreeLocked(state);  // not a take still waiting
    }

    void ReleaseOwn() override {
        Local& state = *local_;
        const std::lock_guard<std::mutex> gate(state.mutex);
        if (state.ticket != 0 && pthread_equal(state.owner, pthread_self())) FreeLocked(state);
    }

    bool HeldBy(std::uint64_t ticket) override {
        Local& state = *local_;
        const std::lock_guard<std::mutex> gate(state.mutex);
        return ticket != 0 && state.ticket == ticket;
    }

    bool Taken() override {
        {
            Local& state = *local_;
            const std::lock_guard<std::mutex> gate(state.mutex);
            if (state.ticket != 0) return true;
        }
        const std::string path = LockPath(key_);
        if (path.empty()) return false;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return false;
        flock region = FirstByte(F_WRLCK);
        const bool taken = fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
        close(fd);
        return taken;
    }

private:
    // This process's hold: at most one exchange of it owns the lock.
    struct Local {
        std::mutex mutex;
        std::condition_variable freed;
        bool held = false;  // by a take of this process, or one that waits for the other processes
        std::uint64_t ticket = 0;
        std::uint64_t lastTicket = 0;
        pthread_t owner{};  // the thread whose take holds it
    };

    // The file as this process opened it, at its first take: the open file
    // description that holds the lock, and the watch that wakes its waits.
    // Used only by the take that has the gate.
    struct Object {
        std::string path;
        std::uint64_t generation = 0;  // ExchangeLockGeneration when the path was last found good
        std::uint64_t epoch = 0;       // ExchangeLockDirectoryEpoch when the file was opened
        int fd = -1;
        int watch = -1;               // inotify; -1: waiters only retry
        int watched = -1;             // the hold's take's watch, removed after its release
        std::array<int, kWakes> wakes{};  // the wake files, opened as needed (0: not yet)
        // The name this process writes into the holder's note: the thread's
        // name as the kernel keeps it, asked at the first take after the
        // file was opened (asking at every take cost a system call for bytes
        // only observers read); a child made by fork opens the file anew.
        bool named = false;
        char name[kNameSize] = {};
    };

    // A child made by fork starts with no hold and a lock of its own: its
    // parent's open file description, and a lock the parent holds with it,
    // stay the parent's. The child's copies are closed (which frees nothing
    // while the parent keeps the description), and the gate is made anew,
    // since another thread of the parent may have had it at the fork.
    void ForkedChild() override {
        CloseObject();
        local_ = new (localStore_) Local;  // the old one is not destroyed: its mutex may be taken
        drawn_ = 0;
    }

    void CloseObject() {
        if (object_.fd >= 0) close(object_.fd);
        if (object_.watch >= 0) close(object_.watch);
        for (int& fd : object_.wakes)
            if (fd > 0) close(fd);
        object_ = Object{};
    }

    // The file is opened once and kept; it is looked for again only after a
    // token was opened since (RecheckExchangeLocks), and opened anew when its
    // path changed or its directory was made anew meanwhile: the file we
    // hold then is no longer the one the other processes open.
    bool OpenObject() {
        const std::uint64_t generation = ExchangeLockGeneration();
        if (object_.fd >= 0 && object_.generation == generation) return true;
        const std::string path = LockPath(key_, generation);
        const std::uint64_t epoch = ExchangeLockDirectoryEpoch();
        if (object_.fd >= 0 && object_.path == path && object_.epoch == epoch) {
            object_.generation = generation;
            return true;
        }
        CloseObject();
        if (path.empty()) return false;
        const int fd = OpenShared(path);
        if (fd < 0) return false;
        object_.path = path;
        object_.generation = generation;
        object_.epoch = epoch;
        object_.fd = fd;
        object_.watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        return true;
    }

    std::string WakePath(std::uint64_t n) const { return object_.path + ".wake-" + std::to_string(n % kWakes); }

    // The wake file of queue number `n`: a releaser writes to the next
    // number's, and only the waiter of that number watches it, so a release
    // wakes one waiter, not all of them.
    int WakeFile(std::uint64_t n) {
        int& fd = object_.wakes[n % kWakes];
        if (fd > 0) return fd;
        const std::string path = WakePath(n);
        int opened = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (opened < 0 && errno == ENOENT)
            opened = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0660);
        struct stat info {};
        if (opened >= 0 && (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode))) {
            close(opened);
            opened = -1;
        }
        if (opened > 0) fd = opened;
        return opened;
    }

    void WaitForRelease(Clock::duration left) const {
        const auto ms =
            std::min<long>(kRetryMs, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        if (object_.watch < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        pollfd ready{object_.watch, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(ms)) > 0) {
            alignas(inotify_event) char events[4096];
            while (read(object_.watch, events, sizeof events) > 0) {
            }
        }
    }

    // The holder's note, with its queue number, or cleared. The name is
    // written only when the note does not carry it already: `before` is the
    // note as the take found it.
    void WriteNote(bool held, std::uint64_t number = 0, const std::uint8_t* before = nullptr) {
        const std::uint32_t pid = held ? static_cast<std::uint32_t>(ProcessId()) : 0;
        std::uint8_t note[kNameAt + kNameSize] = {static_cast<std::uint8_t>(held ? 1 : 0), 0, 0, 0,
                                                  static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                                  static_cast<std::uint8_t>(pid >> 16),
                                                  static_cast<std::uint8_t>(pid >> 24)};
        for (int i = 0; i < 8; ++i) note[kTurnAt + i] = static_cast<std::uint8_t>(number >> (8 * i));
        if (held) {
            if (!object_.named) {
                char name[kNameSize + 1] = {};
                if (prctl(PR_GET_NAME, name) == 0) std::memcpy(object_.name, name, kNameSize);
                object_.named = true;
            }
            std::memcpy(note + kNameAt, object_.name, kNameSize);
            if (before == nullptr || std::memcmp(before + kNameAt, note + kNameAt, kNameSize) != 0) {
                if (pwrite(object_.fd, note + kNameAt, kNameSize, kNameAt) != static_cast<ssize_t>(kNameSize)) {
                    // Only observers read the name.
                }
            }
        }
        if (pwrite(object_.fd, note, kNameAt, 0) != static_cast<ssize_t>(kNameAt)) {
            // Only the take-over count and observers read the note.
        }
    }

    // This waiter's number; 0 when none could be drawn in time (it then
    // tries whenever the lock is free). `served` is the number served as the
    // draw saw it, read in the same call, or 0 when the draw failed.
    std::uint64_t Draw(std::uint64_t& served) const {
        served = 0;
        const auto until = Clock::now() + kDrawWait;
        flock take = ByteLock(F_WRLCK, 1);
        while (fcntl(object_.fd, F_OFD_SETLK, &take) != 0) {
            if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || Clock::now() >= until) return 0;
            std::this_thread::yield();
            take = ByteLock(F_WRLCK, 1);
        }
        std::uint64_t words[2] = {};
        ReadWords(object_.fd, kDrawnAt, words);
        static_assert(kServedAt == kDrawnAt + 8, "one read takes both words");
        const std::uint64_t number = words[0] + 1;
        served = words[1];
        WriteWord(object_.fd, kDrawnAt, number);
        flock give = ByteLock(F_UNLCK, 1);
        fcntl(object_.fd, F_OFD_SETLK, &give);
        return number;
    }

    bool LockFree() const {
        flock region = FirstByte(F_WRLCK);
        return fcntl(object_.fd, F_OFD_GETLK, &region) == 0 && region.l_type == F_UNLCK;
    }

    // One try at the lock on byte 0: 1 taken, 0 held by someone, -1 unusable.
    int TryLock() const {
        flock region = FirstByte(F_WRLCK);
        if (fcntl(object_.fd, F_OFD_SETLK, &region) == 0) return 1;
        return errno == EAGAIN || errno == EACCES || errno == EINTR ? 0 : -1;
    }

    void Unlock() const {
        flock region = FirstByte(F_UNLCK);
        fcntl(object_.fd, F_OFD_SETLK, &region);
    }

    // The note and both queue words, in one read.
    struct Head {
        std::uint8_t note[kNameAt + kNameSize] = {};
        std::uint64_t drawn = 0;
        std::uint64_t served = 1;  // a new file serves number 1 first
        bool Queued() const { return drawn >= served; }  // a drawn number waits for its turn
        // Whether the note is of a holder that ended without its release:
        // set, and the number it held (if any) not yet passed.
        bool Abandoned() const {
            const std::uint64_t turn = WordAt(note + kTurnAt);
            return note[0] != 0 && (turn == 0 || turn >= served);
        }
    };

    Head ReadHead() const {
        std::uint8_t bytes[kServedAt + 8] = {};
        const ssize_t n = pread(object_.fd, bytes, sizeof bytes, 0);
        const auto word = [&](off_t at) { return n >= at + 8 ? WordAt(bytes + at) : 0; };
        Head head;
        if (n >= static_cast<ssize_t>(sizeof head.note)) std::memcpy(head.note, bytes, sizeof head.note);
        head.drawn = word(kDrawnAt);
        head.served = std::max<std::uint64_t>(word(kServedAt), 1);
        return head;
    }

    // Wakes the waiters whose turn it is and whose turn is next, if they
    // have drawn: the first to take the lock, the second to spin for it.
    void WakeQueued(const Head& head) {
        const std::uint8_t wake = 1;
        for (std::uint64_t n = head.served; n <= head.drawn && n <= head.served + (spinning_ ? kSpinAhead : 0); ++n) {
            const int fd = WakeFile(n);
            if (fd < 0 || pwrite(fd, &wake, 1, 0) != 1) {
                // That waiter then finds its turn at its next look.
            }
        }
    }

    // The holder's part once the lock is this take's: the head as the take
    // found it counts a take-over, a passed-over turn is served, and the note
    // is written.
    void Holding(std::uint64_t number, const Head& head) {
        drawn_ = number;
        heldSince_ = Clock::now();
        if (head.Abandoned()) CountExchangeLockTakeover();
        if (number > head.served) WriteWord(object_.fd, kServedAt, number);
        WriteNote(true, number, head.note);
    }

    // Takes the shared lock by `deadline`; the caller has the gate.
    bool TakeShared(Clock::time_point deadline) {
        if (!OpenObject()) return false;
        // The usual case, the lock free and nobody queued: taken at once,
        // with no number to draw. Free while numbers wait is a hand-over
        // still under way: the lock goes back, and this take queues.
        const int first = TryLock();
        if (first < 0) return false;
        if (first == 1) {
            const Head head = ReadHead();
            if (!head.Queued()) {
                Holding(0, head);
                return true;
            }
            Unlock();
            WakeQueued(head);  // the waiter whose turn it is may have tried meanwhile
        }
        std::uint64_t drawnServed = 0;
        const std::uint64_t number = Draw(drawnServed);
        auto servedWord = [&] { return std::max<std::uint64_t>(ReadWord(object_.fd, kServedAt), 1); };
        std::uint64_t served = number != 0 ? std::max<std::uint64_t>(drawnServed, 1) : servedWord();
        bool taken = false;
        if (number == 0 || number <= served) {
            const int t = TryLock();
            if (t < 0) return false;
            taken = t == 1;
        }
        // A waiter that sleeps is watched before its next look at the number
        // served, so a release after that look wakes it. The watch goes after
        // the hold's release, which keeps its removal off the hand-over; a
        // take that fails removes it at once.
        int watched = -1;
        struct Unwatch {
            Object& object;
            int& wd;
            bool& kept;
            ~Unwatch() {
                if (wd < 0) return;
                if (kept)
                    object.watched = wd;
                else
                    inotify_rm_watch(object.watch, wd);
            }
        } unwatch{object_, watched, taken};
        auto servedSince = Clock::now();
        while (!taken) {
            const auto now = Clock::now();
            const std::uint64_t seen = servedWord();
            if (seen != served) {
                served = seen;
                servedSince = now;
            }
            // My turn, or one passed; a ticketless waiter; or a turn nobody takes.
            const bool mine = number == 0 || number <= served || (now - servedSince >= kStale && LockFree());
            if (mine) {
                const int t = TryLock();
                if (t == 1) {
                    taken = true;
                    break;
                }
                if (t < 0) return false;
                if (now - servedSince >= kStale) servedSince = now;  // someone took the stale turn
            }
            if (now >= deadline) return false;
            if (spinning_ && lastHold_ < kSpin && number != 0 && number <= served + kSpinAhead &&
                now - servedSince < kSpin) {
                sched_yield();
                continue;
            }
            if (watched < 0 && number != 0 && object_.watch >= 0 && WakeFile(number) >= 0) {
                watched = inotify_add_watch(object_.watch, WakePath(number).c_str(), IN_MODIFY);
                if (watched >= 0) continue;  // one more look, now that a release wakes this wait
            }
            WaitForRelease(std::min<Clock::duration>(deadline - now, kStale));
        }
        Holding(number, ReadHead());
        return true;
    }

    // Frees the hold of this process; the caller has the gate's mutex.
    void FreeLocked(Local& state) {
        if (!state.held) return;
        // The next number's turn, which also tells the next taker that this
        // hold ended whole; written before the unlock, woken after it. A hold
        // without a number clears its note instead.
        if (drawn_ != 0)
            WriteWord(object_.fd, kServedAt, drawn_ + 1);
        else
            WriteNote(false);
        Unlock();
        lastHold_ = Clock::now() - heldSince_;
        const Head head = ReadHead();
        if (head.Queued()) WakeQueued(head);
        if (object_.watched >= 0) {
            inotify_rm_watch(object_.watch, object_.watched);
            object_.watched = -1;
        }
        state.held = false;
        state.ticket = 0;
        state.freed.notify_all();
    }

    const std::string key_;
    alignas(Local) unsigned char localStore_[sizeof(Local)];
    Local* local_;
    Object object_;            // the gate's
    std::uint64_t drawn_ = 0;  // the number of this process's take (0: none drawn); the gate's
    const bool spinning_ = OtherCores();
    // This process's last hold, as a guess at the holds of the token: a
    // waiter spins only for a token whose holds are short, since waking
    // costs a long hold next to nothing.
    Clock::time_point heldSince_{};      // the gate's
    Clock::duration lastHold_{};         // the gate's
};

// A thread_local's destructor: the C library keeps the library loaded
// while a thread that has one lives, so a program that unloads us meanwhile
// is never left with an end that points nowhere.
struct ThreadEnd {
    void (*end)(void*) = nullptr;
    void* context = nullptr;
    ~ThreadEnd() {
        if (end != nullptr) end(context);
    }
};
thread_local ThreadEnd threadEnd;

bool HexDigits(const std::string& text, std::size_t at, std::size_t count) {
    if (text.size() < at + count) return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

}  // namespace

std::unique_ptr<ExchangeLock> MakePlatformExchangeLock(const std::string& tokenKey) {
    return std::make_unique<PosixExchangeLock>(tokenKey);
}

void AtThisThreadsExit(void (*end)(void*), void* context) {
    threadEnd.end = end;
    threadEnd.context = context;
}

void RemoveExchangeLockForTesting(const char* name) {
    // The base's own file and every token's (BASE-HASH), each with its wake files.
    const std::filesystem::path base(ExchangeLockPathForTesting(name));
    const std::string stem = base.filename().string();
    // Listed first and removed after: a directory read while its entries go
    // may pass some by.
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(base.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.compare(0, stem.size(), stem) != 0) continue;
        std::size_t at = stem.size();
        if (entry.size() > at && entry[at] == '-' && HexDigits(entry, at + 1, 16)) at += 17;
        if (entry.size() == at || entry.compare(at, 6, ".wake-") == 0) files.push_back(it->path());
    }
    for (const auto& file : files) unlink(file.c_str());
}

}  // namespace zolav::link
