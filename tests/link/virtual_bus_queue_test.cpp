// The virtual bus keeps the in-pipe packets that arrive while a control
// request waits for its answer, up to 4096 packets and 1 MiB: the oldest go
// first, the ones kept come out whole and in order, and a packet longer than
// its read is lost alone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/usb_bus.h"

namespace zolav::link {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void Record(Bytes& wire, char type, const Bytes& payload) {
    wire.push_back(static_cast<std::uint8_t>(type));
    wire.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    wire.insert(wire.end(), payload.begin(), payload.end());
}

// `count` in-pipe packets of `size` bytes (at least 4), numbered from
// `first` in their first four bytes, then the control request's answer.
Bytes Flood(std::uint32_t first, std::uint32_t count, std::size_t size) {
    Bytes wire;
    for (std::uint32_t i = first; i < first + count; ++i) {
        Bytes payload(size, 0xA5);
        std::memcpy(payload.data(), &i, sizeof i);
        Record(wire, 'I', payload);
    }
    Record(wire, 's', {});
    return wire;
}

// A token with one connection: it gives its descriptor, then answers each
// control request with the next of `rounds`.
class ScriptedToken {
public:
    ScriptedToken(const fs::path& socket, std::vector<Bytes> rounds) : rounds_(std::move(rounds)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket.string();
        if (path.size() >= sizeof address.sun_path) {
            // A deep directory: the socket is reached from its own directory.
            fs::current_path(socket.parent_path());
            std::strcpy(address.sun_path, socket.filename().c_str());
        } else {
            std::strcpy(address.sun_path, path.c_str());
        }
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(listen(listener_, 2), 0);
        serving_ = std::thread([this] { Serve(); });
    }
    ~ScriptedToken() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        serving_.join();
    }

private:
    void Serve() {
        const int s = accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        Bytes wire;
        Record(wire, 'D', {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x91, 0x21, 0x01, 0x10, 0x00, 0x01, 1, 2, 3, 1});
        bool up = Send(s, wire);
        for (const Bytes& round : rounds_) {
            std::uint8_t setup[11];  // 'S', its length, and the 8 setup bytes
            std::size_t got = 0;
            while (up && got < sizeof setup) {
                const ssize_t n = read(s, setup + got, sizeof setup - got);
                up = n > 0;
                got += up ? static_cast<std::size_t>(n) : 0;
            }
            up = up && Send(s, round);
        }
        char sink[256];
        while (up && read(s, sink, sizeof sink) > 0) {
        }
        close(s);
    }
    static bool Send(int s, const Bytes& wire) {
        std::size_t sent = 0;
        while (sent < wire.size()) {
            const ssize_t n = write(s, wire.data() + sent, wire.size() - sent);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    const std::vector<Bytes> rounds_;
    int listener_ = -1;
    std::thread serving_;
};

class TempBus {
public:
    TempBus() {
        std::string pattern = (fs::temp_directory_path() / "zolav-queue-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempBus() {
        std::error_code error;
        fs::current_path(fs::temp_directory_path(), error);
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The numbers of the packets that the reads find, until none is left.
std::vector<std::uint32_t> ReadAll(UsbDevice& device, std::size_t size, std::size_t most = SIZE_MAX) {
    std::vector<std::uint32_t> numbers;
    Bytes buffer(0xFFFF);
    while (numbers.size() < most) {
        std::size_t received = 0;
        const int result = device.Read(buffer.data(), buffer.size(), received, 0);
        if (result == UsbReadTimedOut) break;
        EXPECT_EQ(result, UsbOk);
        EXPECT_EQ(received, size);
        if (result != UsbOk || received < 4) break;
        std::uint32_t n = 0;
        std::memcpy(&n, buffer.data(), sizeof n);
        numbers.push_back(n);
        if (size > 4) {
            EXPECT_EQ(buffer[size - 1], 0xA5) << "packet " << n << " not whole";
        }
    }
    return numbers;
}

int AskControl(UsbDevice& device) {
    const std::array<std::uint8_t, 8> setup = {0x40, 1, 0, 0, 0, 0, 0, 0};  // to the device, no data
    return device.Control(setup, nullptr);
}

TEST(VirtualBusQueue, KeepsTheNewestPacketsWithinItsBounds) {
    struct Round {
        std::uint32_t packets;
        std::size_t reads;  // taken before the next round; 0: all there are
    };
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<Round> rounds;
        std::uint32_t lostFrom, lost;  // the packets the bounds drop
    };
    const Case cases[] = {
        {"within both bounds", 64, {{100, 0}}, 0, 0},
        {"past the count bound", 4, {{4096 + 5, 0}}, 0, 5},
        {"past the byte bound", 0xFFFF, {{20, 0}}, 0, 4},  // 16 whole packets fit in 1 MiB
        // 1000 left of the first round and 3000 more: 1 MiB holds 3495 of them.
        {"past the byte bound after reads", 300, {{3000, 2000}, {3000, 0}}, 2000, 4000 - 3495},
        {"drained between rounds", 64, {{2000, 2000}, {2000, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempBus bus;
        std::vector<Bytes> rounds;
        std::uint32_t sent = 0;
        for (const Round& round : c.rounds) {
            rounds.push_back(Flood(sent, round.packets, c.size));
            sent += round.packets;
        }
        ScriptedToken token(bus.path() / "t.sock", std::move(rounds));
        auto backend = MakeVirtualUsbBackend(bus.path().string());
        auto device = backend->Open("t.sock");
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->OpenPipe(0) && device->OpenPipe(1));
        std::vector<std::uint32_t> read;
        for (const Round& round : c.rounds) {
            ASSERT_EQ(AskControl(*device), UsbOk);
            const auto some = ReadAll(*device, c.size, round.reads == 0 ? SIZE_MAX : round.reads);
            read.insert(read.end(), some.begin(), some.end());
        }
        // Every packet comes once and in order, but for the oldest ones that
        // the bounds dropped.
        std::vector<std::uint32_t> expected;
        for (std::uint32_t n = 0; n < sent; ++n)
            if (n < c.lostFrom || n >= c.lostFrom + c.lost) expected.push_back(n);
        EXPECT_EQ(read, expected);
    }
}

TEST(VirtualBusQueue, APacketLongerThanItsReadIsLostAlone) {
    TempBus bus;
    Bytes wire;
    Record(wire, 'I', Bytes(100, 1));
    Record(wire, 'I', {2, 2});
    Record(wire, 's', {});
    ScriptedToken token(bus.path() / "t.sock", {wire});
    auto backend = MakeVirtualUsbBackend(bus.path().string());
    auto device = backend->Open("t.sock");
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->OpenPipe(0) && device->OpenPipe(1));
    ASSERT_EQ(AskControl(*device), UsbOk);
    std::uint8_t buffer[64] = {};
    std::size_t received = 0;
    EXPECT_EQ(device->Read(buffer, sizeof buffer, received, 0), UsbFailed);
    ASSERT_EQ(device->Read(buffer, sizeof buffer, received, 0), UsbOk);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(device->Read(buffer, sizeof buffer, received, 0), UsbReadTimedOut);
}

}  // namespace
}  // namespace zolav::link
