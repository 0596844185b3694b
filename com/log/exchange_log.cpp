#include "log/exchange_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zolav::log {
namespace {

std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below one second: 1700000000123 ms since the epoch gives 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

unsigned long ProcessId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool IsStderr(const std::string& place) { return place == "stderr" || place == "/dev/stderr"; }

// Both libraries carry this code, each with its own copy of what follows.
// The one in ZOLAV_com, which every process that logs has loaded, speaks on
// standard error for both, so that a bad setting is told once.
bool Speaks(const char* library) { return std::strcmp(library, "ZOLAV_com") == 0; }

// Where the lines go. State below is guarded by gSinkLock.
std::mutex gSinkLock;
std::string gPlace;         // the ZOLAV_LOG value the sink was made for
bool gToldPlace = false;    // that the place cannot take the log
bool gToldDropped = false;  // that lines were dropped
unsigned long gDropped = 0; // since the last line that went through
#ifdef _WIN32
std::FILE* gFile = nullptr;
#else
int gFd = -1;  // 2 for standard error, which is shared and never ours to close
#endif

#ifndef _WIN32
// One write that never waits and never raises SIGPIPE in the host program:
// a reader that went away gives EPIPE here, and the signal it raised on this
// thread is taken back before the thread's mask is restored.
bool WriteNow(int fd, const std::string& line) {
    if (fd == 2) {
        // Standard error is shared with the program and its parent: its
        // flags are not ours to change, so its room is asked first.
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) return false;
    }
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const timespec none{0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return n == static_cast<ssize_t>(line.size());
}

// Opens the log as a careful daemon does: never through a symlink, never a
// file that another user planted, never waiting for a reader of a FIFO.
int OpenLog(const std::string& place, std::string& why) {
    const int fd = open(place.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link"
              : errno == ENXIO ? "it is a FIFO that no process reads"
                               : std::strerror(errno);
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        why = "it is neither a file, a FIFO nor a terminal";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        why = "it belongs to user " + std::to_string(st.st_uid);
    } else if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
        why = "it has other names (hard links)";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}
#endif

// A line on standard error about the log itself; it never waits either.
void Tell(const std::string& text) {
    const std::string line = "zolav: ZOLAV_LOG: " + text + "\n";
#ifdef _WIN32
    std::fputs(line.c_str(), stderr);
#else
    WriteNow(2, line);
#endif
}

// Makes the sink for `place`, telling once why it cannot be. Called with gSinkLock held.
bool OpenSink(const char* library, const std::string& place) {
    if (place != gPlace) {
#ifdef _WIN32
        if (gFile != nullptr && gFile != stderr) std::fclose(gFile);
        gFile = nullptr;
#else
        if (gFd > 2) close(gFd);
        gFd = -1;
#endif
        gPlace = place;
        gToldPlace = gToldDropped = false;
        gDropped = 0;
    }
    std::string why;
    // Standard output carries what the program itself prints (a signature,
    // a JSON document), and a file of that name would be a surprise.
    if (place == "stdout" || place == "/dev/stdout") {
        why = "standard output is the program's own; use stderr or a file";
    } else {
#ifdef _WIN32
        if (gFile == nullptr) gFile = IsStderr(place) ? stderr : std::fopen(place.c_str(), "ab");
        if (gFile != nullptr) return true;
        why = std::strerror(errno);
#else
        // A file or FIFO that could not be opened is tried again at the next
        // line: a reader may have come.
        if (gFd < 0) gFd = IsStderr(place) ? 2 : OpenLog(place, why);
        if (gFd >= 0) return true;
#endif
    }
    if (!gToldPlace && Speaks(library)) Tell("cannot log to " + place + ": " + why + "; its lines are dropped");
    gToldPlace = true;
    return false;
}

// The setting, read once per process: an exchange asks several times
// whether to log, and a scan of the environment each time costs more than
// the line it decides. A child made by fork reads it again, since a program
// may set it between fork and exec, or run us in the child. Nothing is kept
// of the value but a copy, so a later setenv never leaves a dangling pointer.
struct Setting {
    std::atomic<int> state{0};  // 0: not read yet; 1: off; 2: on
    std::mutex lock;
    std::string place;
};
Setting gSetting;

#ifndef _WIN32
const bool kWatchingForks = pthread_atfork(nullptr, nullptr, [] { gSetting.state.store(0, std::memory_order_relaxed); }) == 0;
#endif

// The place to log to, or "" when the log is off.
std::string Place() {
    std::lock_guard<std::mutex> guard(gSetting.lock);
    if (gSetting.state.load(std::memory_order_relaxed) == 0) {
        const char* place = std::getenv("ZOLAV_LOG");
        gSetting.place = place != nullptr ? place : "";
        gSetting.state.store(gSetting.place.empty() ? 1 : 2, std::memory_order_release);
    }
    return gSetting.place;
}

}  // namespace

bool Enabled() {
#ifndef _WIN32
    (void)kWatchingForks;
#endif
    const int state = gSetting.state.load(std::memory_order_acquire);
    return state == 0 ? !Place().empty() : state == 2;
}

void Write(const char* library, const std::string& text) {
    if (!Enabled()) return;
    const std::string setting = Place();
    const char* const place = setting.c_str();
    const std::string head = Now() + " " + library + "[" + std::to_string(ProcessId()) + "]: ";
    std::lock_guard<std::mutex> guard(gSinkLock);
    if (!OpenSink(library, place)) return;
    // A log that nobody reads, or that is full, drops lines rather than make
    // an exchange wait (it may hold the machine's exchange lock); the next
    // line that goes through says how many.
    std::string line;
    if (gDropped > 0)
        line = head + std::to_string(gDropped) + (gDropped == 1 ? " line" : " lines") + " dropped: the log could not take them\n";
    line += head + text + "\n";
#ifdef _WIN32
    const bool written = std::fwrite(line.data(), 1, line.size(), gFile) == line.size() && std::fflush(gFile) == 0;
#else
    // Appended in one write, so that the lines of several processes stay whole.
    const bool written = WriteNow(gFd, line);
#endif
    if (written) {
        gDropped = 0;
        return;
    }
    ++gDropped;
    if (!gToldDropped && Speaks(library) && !IsStderr(place)) Tell(std::string(place) + " takes no more lines; lines are dropped");
    gToldDropped = true;
}

std::string Stopwatch::Elapsed() const {
    // The steady clock keeps wall-clock changes out of the result.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

}  // namespace zolav::log
