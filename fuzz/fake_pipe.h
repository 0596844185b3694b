// A token for the fuzz targets: an in-memory USB device whose in-pipe serves
// packets that the target queues, and whose out-pipe can answer each message
// as it arrives.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "link/pipe_channel.h"
#include "link/usb_bus.h"

namespace zolav::fuzz {

struct FakePipe {
    std::deque<Bytes> in;                            // what PIPE1 delivers, in order
    std::function<void(const Bytes& written)> onWrite;  // called with every out-pipe write
    bool writesFail = false;
};

inline FakePipe& Pipe() {
    static FakePipe pipe;
    return pipe;
}

class FakeDevice final : public link::UsbDevice {
public:
    bool OpenPipe(int) override { return true; }
    int Control(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data) override {
        const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
        if ((setup[0] & 0x80) && length > 0) std::memset(data, 0, length);
        return link::UsbOk;
    }
    int Write(const std::uint8_t* data, std::size_t length) override {
        if (Pipe().writesFail) return link::UsbWriteFailed;
        if (Pipe().onWrite) Pipe().onWrite(Bytes(data, data + length));
        return link::UsbOk;
    }
    int Read(std::uint8_t* buffer, std::size_t length, std::size_t& received, int) override {
        if (Pipe().in.empty()) return link::UsbReadTimedOut;
        Bytes packet = std::move(Pipe().in.front());
        Pipe().in.pop_front();
        if (packet.size() > length) return link::UsbFailed;  // an overflow: the packet is lost
        if (!packet.empty()) std::memcpy(buffer, packet.data(), packet.size());
        received = packet.size();
        return link::UsbOk;
    }
};

class FakeBus final : public link::UsbBackend {
public:
    int CountTokens() override { return 1; }
    bool FindTokenPath(int memberIndex, std::string& path) override {
        if (memberIndex != 0) return false;
        path = "fuzz:0";
        return true;
    }
    std::unique_ptr<link::UsbDevice> Open(const std::string&) override { return std::make_unique<FakeDevice>(); }
};

// Connects the link to the fake token once, with an exchange lock of this
// process's own.
void ConnectFakeToken();

}  // namespace zolav::fuzz
