// What both virtual bus fuzz targets share: a bus directory with one token
// socket, and the peer's ways of sending on it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "link/usb_bus.h"

namespace zolav::fuzz {

// The device descriptor of a token: its vendor, product and release.
inline constexpr std::uint8_t kDescriptor[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x91,
                                                 0x21, 0x01, 0x10, 0x00, 0x01, 1, 2, 3,  1};

// The bus directory, made once for the process, with the socket t.sock.
struct Bus {
    std::string dir;
    std::string socketPath;
    int listener = -1;
    std::unique_ptr<zolav::link::UsbBackend> backend;

    Bus() {
        char pattern[] = "/tmp/zolav-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        socketPath = dir + "/t.sock";
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
            std::abort();
        backend = zolav::link::MakeVirtualUsbBackend(dir);
    }
    ~Bus() {
        close(listener);
        unlink(socketPath.c_str());
        rmdir(dir.c_str());
    }
};

inline Bus& TheBus() {
    static Bus bus;
    return bus;
}

// The lengths the host's reads are given: shorter than a packet, a packet,
// longer, and the longest.
inline constexpr std::size_t kReadLengths[] = {3, 64, 65, 512, 1024};

// False once the host is gone.
inline bool SendAll(int peer, const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const long n = send(peer, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor record, with which a token begins every connection.
inline bool SendDescriptor(int peer) {
    std::uint8_t record[3 + sizeof kDescriptor] = {'D', 0, sizeof kDescriptor};
    std::memcpy(record + 3, kDescriptor, sizeof kDescriptor);
    return SendAll(peer, record, sizeof record);
}

// Whatever the host writes is read and dropped until it hangs up.
inline void Drain(int peer) {
    std::array<std::uint8_t, 4096> sink{};
    while (recv(peer, sink.data(), sink.size(), 0) > 0) {
    }
}

}  // namespace zolav::fuzz
