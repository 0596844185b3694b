// The virtual bus's record parsing, fed what a peer on a token socket may
// send: after a token's device descriptor, any bytes at all. The host opens
// the device, reads its configuration and then reads the in-pipe until the
// peer is gone. Nothing may crash, hang or grow without bound.
//   input: byte 0 picks the length of the host's reads, the rest is the stream.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/usb_bus.h"

namespace {

using zolav::link::UsbDevice;

constexpr std::uint8_t kDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x91, 0x21, 0x01, 0x10, 0x00, 0x01, 1, 2, 3, 1};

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

Bus& TheBus() {
    static Bus bus;
    return bus;
}

// The peer: the descriptor record, the input's stream, then the end of its
// sending; whatever the host writes is read and dropped until it hangs up.
void Serve(int listener, std::vector<std::uint8_t> stream) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    std::vector<std::uint8_t> out = {'D', 0, sizeof kDescriptor};
    out.insert(out.end(), kDescriptor, kDescriptor + sizeof kDescriptor);
    out.insert(out.end(), stream.begin(), stream.end());
    for (std::size_t at = 0; at < out.size();) {
        const long n = send(peer, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    shutdown(peer, SHUT_WR);
    std::array<std::uint8_t, 4096> sink{};
    while (recv(peer, sink.data(), sink.size(), 0) > 0) {
    }
    close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    constexpr std::size_t kReadLengths[] = {3, 64, 65, 512, 1024};
    const std::size_t readLength = kReadLengths[data[0] % std::size(kReadLengths)];
    Bus& bus = TheBus();
    std::thread peer(Serve, bus.listener, std::vector<std::uint8_t>(data + 1, data + size));
    {
        std::unique_ptr<UsbDevice> device = bus.backend->Open("t.sock");
        if (device) {
            device->OpenPipe(0);
            device->OpenPipe(1);
            std::array<std::uint8_t, 256> config{};
            device->Control({0x80, 6, 0x00, 0x02, 0, 0, 0, 1}, config.data());
            const std::uint8_t message[] = {165, 0, 2, 0x90, 0x00};
            device->Write(message, sizeof message);
            std::array<std::uint8_t, 1024> buffer{};
            std::size_t received = 0;
            // The stream is finite: reads end once the peer is gone.
            for (int idle = 0; idle < 20;) {
                const int r = device->Read(buffer.data(), readLength, received, 100);
                if (r == zolav::link::UsbFailed) break;
                idle = r == zolav::link::UsbReadTimedOut ? idle + 1 : 0;
            }
        }
    }  // the host hangs up: the peer stops reading
    peer.join();
    return 0;
}
