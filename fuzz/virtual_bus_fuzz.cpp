// The virtual bus's record parsing, fed what a peer on a token socket may
// send: after a token's device descriptor, any bytes at all. The host opens
// the device, reads its configuration and then reads the in-pipe until the
// peer is gone. Nothing may crash, hang or grow without bound.
//   input: byte 0 picks the length of the host's reads, the rest is the stream.

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "virtual_bus_peer.h"

namespace {

using zolav::fuzz::Bus;
using zolav::fuzz::TheBus;
using zolav::link::UsbDevice;

// The peer: the descriptor record, the input's stream, then the end of its
// sending; whatever the host writes is read and dropped until it hangs up.
void Serve(int listener, std::vector<std::uint8_t> stream) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    if (zolav::fuzz::SendDescriptor(peer)) zolav::fuzz::SendAll(peer, stream.data(), stream.size());
    shutdown(peer, SHUT_WR);
    zolav::fuzz::Drain(peer);
    close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using zolav::fuzz::kReadLengths;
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
