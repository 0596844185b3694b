// The virtual bus on Linux: each token is a Unix stream socket NAME.sock.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "link/usb_virtual_socket.h"
#include "zolav_support/unix_address.h"

namespace zolav::link {
namespace {

// A receive timeout at least this long (or the whole wait) is kept.
constexpr int kShortestKeptTimeoutMs = 500;

int Fd(std::uintptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::string_view BusSocketSuffix() { return ".sock"; }

std::unique_ptr<BusSocket> BusSocket::Connect(const std::string& path) {
    // A bus directory of any length: a long path is reached through its
    // directory. Only a socket name that cannot be reached at all is
    // reported, once per name, rather than passed over as no token.
    const support::UnixAddress address(path);
    if (!address.ok()) {
        static std::mutex reportedLock;
        static std::set<std::string> reported;
        std::lock_guard<std::mutex> hold(reportedLock);
        if (reported.insert(path).second) std::fprintf(stderr, "ZOLAV_com: %s\n", address.error().c_str());
        return nullptr;
    }
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    if (!address.Connect(s)) {
        close(s);
        return nullptr;
    }
    return std::unique_ptr<BusSocket>(new BusSocket(static_cast<std::uintptr_t>(s)));
}

BusSocket::~BusSocket() { close(Fd(handle_)); }

long BusSocket::SendSome(const std::uint8_t* data, std::size_t size) {
    return send(Fd(handle_), data, size, MSG_NOSIGNAL);
}

// One recv, bounded by the socket's receive timeout: the wait for an
// answer is one system call rather than a poll and then a recv. The
// timeout is set only when the one in force is longer than this wait
// (which would overrun its deadline) or much shorter (which would end it
// early and cost another call); a zero wait takes only what is there.
BusSocket::Arrival BusSocket::ReceiveWithin(std::uint8_t* chunk, std::size_t size, int waitMs, long& n) {
    int flags = MSG_DONTWAIT;
    if (waitMs > 0) {
        if (timeoutMs_ > waitMs || timeoutMs_ < std::min(waitMs, kShortestKeptTimeoutMs)) {
            timeval limit{};
            limit.tv_sec = waitMs / 1000;
            limit.tv_usec = (waitMs % 1000) * 1000;
            if (setsockopt(Fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return Arrival::Broken;
            timeoutMs_ = waitMs;
        }
        flags = 0;
    }
    n = recv(Fd(handle_), chunk, size, flags);
    if (n > 0) return Arrival::Bytes;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Arrival::Nothing;
    return Arrival::Broken;
}

// The kernel stamps a change with its coarse clock, so a stamp taken in the
// same tick as a change (or of a file system that keeps whole seconds only,
// within two seconds of one) may not move for a second change in that tick.
std::string BusSocketPlug(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return "virtual:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

bool BusStampOf(const std::string& directory, BusStamp& stamp, bool& settled) {
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) return false;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    stamp = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), ns(info.st_mtim),
             ns(info.st_ctim)};
    const timespec& t = info.st_mtim;
    if (t.tv_nsec == 0)
        settled = now.tv_sec >= t.tv_sec + 2;
    else
        settled = now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec);
    return true;
}

}  // namespace zolav::link
