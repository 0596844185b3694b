// Starting zolav-dialog and talking to it (Linux): the program of ours that
// shows the libraries' windows, so that no toolkit, main loop or thread of
// a window is ever brought into the program that loads them.
//
// Header-only, so that ZOLAV_com and ZOLAV_api each find the program from
// their own directory. Nothing here starts a thread or touches a signal
// disposition of the host.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "posix_host.h"
#include "ui/dialog_wire.h"

extern char** environ;

namespace zolav::ui {

// The program beside the library that holds `own_address`: DIR/zolav/zolav-dialog.
inline std::string DialogProgram(const void* own_address) {
    const std::string dir = host::OwnDirectory(own_address);
    if (dir.empty() || dir[0] != '/') return {};
    return dir + "/zolav/zolav-dialog";
}

// One run of the program and this process's end of its socket.
class DialogProcess {
public:
    DialogProcess() = default;
    DialogProcess(const DialogProcess&) = delete;
    DialogProcess& operator=(const DialogProcess&) = delete;
    ~DialogProcess() { Finish(std::chrono::milliseconds(0)); }

    // Starts `program` with its end of a new socket as descriptor 3, its
    // input and output on /dev/null and every other descriptor closed;
    // false when it cannot be started (the caller shows no window, or
    // another view).
    bool Start(const std::string& program) {
        Finish(std::chrono::milliseconds(0));
        if (program.empty() || ::access(program.c_str(), X_OK) != 0) return false;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        int theirs = pair[1];
        if (theirs == wire::kDescriptor) {  // dup2 onto itself would keep close-on-exec
            theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, wire::kDescriptor + 1);
            ::close(pair[1]);
            if (theirs < 0) {
                ::close(pair[0]);
                return false;
            }
        }
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, theirs, wire::kDescriptor);
        posix_spawn_file_actions_addclosefrom_np(&actions, wire::kDescriptor + 1);
        // The host's blocked and ignored signals are its own business.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string name = program;
        char arg[] = "--wire";
        char* argv[] = {name.data(), arg, nullptr};
        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(theirs);
        if (error != 0) {
            pid_ = -1;
            ::close(pair[0]);
            return false;
        }
        fd_ = pair[0];
        owner_ = ::getpid();
        return true;
    }

    // Started by this process and not finished (a copy inherited by a
    // forked child is not running there).
    bool running() const { return fd_ >= 0 && owner_ == ::getpid(); }
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }

    // Sends one record; false when the program is gone or stopped reading
    // for `patience`.
    bool Send(const std::string& record, std::chrono::milliseconds patience = std::chrono::seconds(2)) {
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (fd_ >= 0 && done < record.size()) {
            const ssize_t n = ::send(fd_, record.data() + done, record.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
                continue;
            }
            return false;
        }
        return fd_ >= 0;
    }

    // Reads what has arrived into `reader`; false at the end of the stream
    // (the program exited, crashed or was killed).
    bool Receive(wire::RecordReader& reader) {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                reader.Feed(buffer, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof buffer) return true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
    }

    // Ends the program: the end of its stream closes its window and it
    // exits. Waits up to `patience` for that, then kills it; it is reaped
    // either way. A copy of this object in a forked child only lets go of
    // its descriptor: the program is the parent's.
    void Finish(std::chrono::milliseconds patience) {
        if (fd_ < 0) return;
        if (owner_ != ::getpid()) {
            ::close(fd_);
            fd_ = -1;
            pid_ = -1;
            return;
        }
        ::shutdown(fd_, SHUT_WR);
        // Its end of the socket closes when it exits.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            char drain[256];
            const ssize_t n = ::recv(fd_, drain, sizeof drain, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
        ::close(fd_);
        fd_ = -1;
        // Gone, or about to be: a program that still runs is killed (killing
        // one on its way out is harmless).
        if (!Reap(false)) {
            ::kill(pid_, SIGKILL);
            Reap(true);
        }
        pid_ = -1;
    }

private:
    // True once the child is reaped or is no longer ours (a host that reaps
    // every child, or ignores SIGCHLD, took it).
    bool Reap(bool block) {
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
            if (r == pid_) return true;
            if (r < 0 && errno == EINTR) continue;
            return r < 0;
        }
    }

    int fd_ = -1;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

}  // namespace zolav::ui
