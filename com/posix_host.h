// What both libraries ask of a POSIX host: the directory their own shared
// object was loaded from (plugins and modules are opened only from there) and
// whether a display answers (Qt ends the process when it cannot reach the
// display it was told of). Header-only, so that each library gets its own
// copy and the address it asks about is inside itself.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zolav::host {

// The directory of the shared object that holds `address`; empty when unknown.
inline std::string OwnDirectory(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline bool SocketAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A platform Qt was told to use, or a local display whose socket answers, or
// a remote one (Qt will tell). The local display is tried first.
inline bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string socket = wayland[0] == '/' ? std::string(wayland)
                                   : runtime != nullptr ? std::string(runtime) + "/" + wayland
                                                        : std::string();
        if (!socket.empty() && SocketAnswers(socket)) return true;
    }
    const char* x = std::getenv("DISPLAY");
    if (x == nullptr || *x == '\0') return false;
    std::string display = x;
    if (display.rfind("unix:", 0) == 0) display = display.substr(4);
    if (display[0] != ':') return true;
    std::string number = display.substr(1);
    number = number.substr(0, number.find('.'));
    return SocketAnswers("/tmp/.X11-unix/X" + number);
}

}  // namespace zolav::host
