// The address of a Unix stream socket at a path of any length.
//
// sockaddr_un holds at most 107 bytes of path. A longer path is reached
// through its directory: the directory is opened, and the socket is named
// as /proc/self/fd/N/NAME, which the kernel resolves through the open
// directory. Only the socket's own file name must then fit. Header-only:
// the libraries, the software token and the tests all use it.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zolav::support {

class UnixAddress {
public:
    explicit UnixAddress(const std::string& path) {
        address_.sun_family = AF_UNIX;
        if (path.empty()) {
            error_ = "empty socket path";
            return;
        }
        if (path.size() < sizeof address_.sun_path) {
            Set(path);
            return;
        }
        const auto slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        directory_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory_ < 0) {
            error_ = "cannot open the directory of socket " + path + ": " + std::strerror(errno);
            return;
        }
        const std::string viaDirectory = "/proc/self/fd/" + std::to_string(directory_) + "/" + name;
        if (name.empty() || viaDirectory.size() >= sizeof address_.sun_path) {
            error_ = "socket name too long: " + path;
            return;
        }
        Set(viaDirectory);
    }
    ~UnixAddress() {
        if (directory_ >= 0) ::close(directory_);
    }
    UnixAddress(const UnixAddress&) = delete;
    UnixAddress& operator=(const UnixAddress&) = delete;

    // False with error() saying why, naming the path.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

    // Connects `fd` to the socket; false with errno set.
    bool Connect(int fd) const {
        if (!ok()) {
            errno = ENAMETOOLONG;
            return false;
        }
        int r;
        do {
            r = ::connect(fd, get(), size());
        } while (r != 0 && errno == EINTR);
        return r == 0;
    }
    bool Bind(int fd) const {
        if (!ok()) {
            errno = ENAMETOOLONG;
            return false;
        }
        return ::bind(fd, get(), size()) == 0;
    }

private:
    void Set(const std::string& path) { std::memcpy(address_.sun_path, path.c_str(), path.size() + 1); }

    sockaddr_un address_{};
    int directory_ = -1;
    std::string error_;
};

}  // namespace zolav::support

#endif
