// zolav-usbredir against a guest made of usbredirparser itself: what QEMU's usb-redir
// sees of a token, without a virtual machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "token_fixture.hpp"

extern char** environ;

namespace zolav::vtoken::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

struct Completed {
    std::uint8_t status = 0;
    Bytes data;
};

// The guest's end of one plug-in: QEMU's role, played by the protocol's own library.
class Guest {
public:
    explicit Guest(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The test's directory may sit deep; the socket is reached from its own directory.
        dir_.fd = ::open(socket.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string text = "/proc/self/fd/" + std::to_string(dir_.fd) + "/" + socket.filename().string();
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

        parser_ = usbredirparser_create();
        parser_->priv = this;
        parser_->log_func = [](void*, int, const char*) {};
        parser_->read_func = [](void* priv, std::uint8_t* data, int count) {
            const ssize_t n = ::read(Self(priv).fd_, data, static_cast<std::size_t>(count));
            return n > 0 ? static_cast<int>(n) : (n < 0 && errno == EAGAIN ? 0 : -1);
        };
        parser_->write_func = [](void* priv, std::uint8_t* data, int count) {
            const ssize_t n = ::send(Self(priv).fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
            return n >= 0 ? static_cast<int>(n) : (errno == EAGAIN ? 0 : -1);
        };
        parser_->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) { Self(priv).connect = *h; };
        parser_->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) {
            Self(priv).interfaces = *h;
        };
        parser_->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) { Self(priv).endpoints = *h; };
        parser_->control_packet_func = [](void* priv, std::uint64_t id, usb_redir_control_packet_header* h,
                                          std::uint8_t* data, int length) {
            Guest& self = Self(priv);
            self.completed[id] = {h->status, Bytes(data, data + length)};
            usbredirparser_free_packet_data(self.parser_, data);
        };
        parser_->bulk_packet_func = [](void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h,
                                       std::uint8_t* data, int length) {
            Guest& self = Self(priv);
            self.completed[id] = {h->status, Bytes(data, data + length)};
            usbredirparser_free_packet_data(self.parser_, data);
        };
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                        usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        usbredirparser_init(parser_, "test guest", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~Guest() {
        usbredirparser_destroy(parser_);
        ::close(fd_);
        if (dir_.fd >= 0) ::close(dir_.fd);
    }

    bool connected() const { return connected_; }

    // Moves bytes both ways until `done` holds; false after the deadline.
    bool Pump(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto until = steady_clock::now() + deadline;
        while (!done()) {
            if (steady_clock::now() >= until) return false;
            pollfd p{fd_, static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(parser_) ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 50);
            if (p.revents & (POLLIN | POLLHUP)) {
                if (usbredirparser_do_read(parser_) != 0) return false;
            }
            if (usbredirparser_has_data_to_write(parser_)) usbredirparser_do_write(parser_);
        }
        return true;
    }

    std::uint64_t Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t length) {
        usb_redir_control_packet_header h{0x80, request, type, 0, value, 0, length};
        usbredirparser_send_control_packet(parser_, ++id_, &h, nullptr, 0);
        return id_;
    }
    std::uint64_t BulkOut(const Bytes& data) {
        usb_redir_bulk_packet_header h{0x01, 0, static_cast<std::uint16_t>(data.size()), 0, 0};
        usbredirparser_send_bulk_packet(parser_, ++id_, &h, const_cast<std::uint8_t*>(data.data()),
                                        static_cast<int>(data.size()));
        return id_;
    }
    std::uint64_t BulkIn(std::uint16_t length) {
        usb_redir_bulk_packet_header h{0x81, 0, length, 0, 0};
        usbredirparser_send_bulk_packet(parser_, ++id_, &h, nullptr, 0);
        return id_;
    }
    void Cancel(std::uint64_t id) { usbredirparser_send_cancel_data_packet(parser_, id); }

    std::optional<Completed> Wait(std::uint64_t id) {
        if (!Pump([&] { return completed.count(id) > 0; })) return std::nullopt;
        return completed[id];
    }

    std::optional<usb_redir_device_connect_header> connect;
    std::optional<usb_redir_interface_info_header> interfaces;
    std::optional<usb_redir_ep_info_header> endpoints;
    std::map<std::uint64_t, Completed> completed;

private:
    static Guest& Self(void* priv) { return *static_cast<Guest*>(priv); }
    struct Dir {
        int fd = -1;
    } dir_;
    int fd_ = -1;
    bool connected_ = false;
    usbredirparser* parser_ = nullptr;
    std::uint64_t id_ = 0;
};

class UsbredirBridge : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        start();
        fs::create_directories(listen());
        const std::string bus_dir = bus().string(), listen_dir = listen().string();
        const char* argv[] = {BRIDGE_PROGRAM, "--bus", bus_dir.c_str(), "--listen", listen_dir.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&bridge_, BRIDGE_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(listen() / "t.usbredir"); }));
    }
    void TearDown() override {
        if (bridge_ > 0) {
            ::kill(bridge_, SIGTERM);
            int status = 0;
            ::waitpid(bridge_, &status, 0);
            // It leaves by its signal handling, removing its sockets.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_FALSE(fs::exists(listen() / "t.usbredir"));
        }
        TokenTest::TearDown();
    }
    fs::path listen() const { return dir_.path() / "usb"; }

    // A plug-in as QEMU makes it: the device is described before anything else.
    std::unique_ptr<Guest> Plug() {
        auto guest = std::make_unique<Guest>(listen() / "t.usbredir");
        EXPECT_TRUE(guest->connected());
        EXPECT_TRUE(guest->Pump([&] { return guest->connect.has_value(); }));
        return guest;
    }

    // Frames a message as the host library does and sends it out in one write.
    static Bytes Message(int command, const Bytes& data) {
        Bytes frame{static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(data.size() >> 8),
                    static_cast<std::uint8_t>(data.size() & 0xFF)};
        frame.insert(frame.end(), data.begin(), data.end());
        return frame;
    }

    pid_t bridge_ = -1;
};

TEST_F(UsbredirBridge, DescribesTheTokenAsAFullSpeedDeviceWithItsOwnDescriptors) {
    auto guest = Plug();
    ASSERT_TRUE(guest->connect && guest->interfaces && guest->endpoints);
    EXPECT_EQ(guest->connect->speed, usb_redir_speed_full);
    EXPECT_EQ(guest->connect->vendor_id, 0x2191);
    EXPECT_EQ(guest->connect->product_id, 0x1001);
    EXPECT_EQ(guest->connect->device_version_bcd, 0x0100);
    EXPECT_EQ(guest->interfaces->interface_count, 1u);
    EXPECT_EQ(guest->interfaces->interface_class[0], 0xFF);
    // usbredir's endpoint numbering: out endpoints 0 to 15, in endpoints 16 to 31.
    EXPECT_EQ(guest->endpoints->type[1], usb_redir_type_bulk);
    EXPECT_EQ(guest->endpoints->type[16 + 1], usb_redir_type_bulk);
    EXPECT_EQ(guest->endpoints->max_packet_size[1], 64);
    EXPECT_EQ(guest->endpoints->max_packet_size[16 + 1], 64);
    EXPECT_EQ(guest->endpoints->type[2], usb_redir_type_invalid);

    // GET_DESCRIPTOR (device) goes to the token and comes back as it answered.
    const auto device = guest->Wait(guest->Control(0x80, 6, 0x0100, 18));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->status, usb_redir_success);
    // USB 2.0, vendor class, 64-byte control packets, 2191:1001 release 0100, one configuration.
    EXPECT_EQ(hex(device->data), "12010002FF00004091210110000100000001");
    // A request the token refuses is a stall.
    const auto refused = guest->Wait(guest->Control(0x80, 6, 0x0300, 255));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, usb_redir_stall);
}

TEST_F(UsbredirBridge, InTransfersGatherFullPacketsUntilAShortOne) {
    auto guest = Plug();
    // SELECT, then READ BINARY of 200 bytes: an answer of 202 bytes comes as 64, 64, 64 and 10.
    ASSERT_EQ(guest->Wait(guest->BulkOut(Message(165, hex("00A4040007D4106509900050"))))->status, usb_redir_success);
    const auto header = guest->Wait(guest->BulkIn(1024));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->data.size(), 3u);  // the header is a short packet of its own
    ASSERT_TRUE(guest->Wait(guest->BulkIn(1024)));
    ASSERT_EQ(guest->Wait(guest->BulkOut(Message(165, hex("00B08300C8"))))->status, usb_redir_success);
    const auto head = guest->Wait(guest->BulkIn(1024));
    ASSERT_TRUE(head);
    EXPECT_EQ(hex(head->data), hex(Bytes{165, 0, 202}));
    const auto data = guest->Wait(guest->BulkIn(1024));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->status, usb_redir_success);
    EXPECT_EQ(data->data.size(), 202u);
    EXPECT_EQ(hex(Bytes(data->data.end() - 2, data->data.end())), "9000");
}

TEST_F(UsbredirBridge, AnInTransferEndsAtItsLengthAndAPacketTooLongForItIsBabble) {
    auto guest = Plug();
    ASSERT_EQ(guest->Wait(guest->BulkOut(Message(165, hex("00A4040007D4106509900050"))))->status, usb_redir_success);
    ASSERT_EQ(guest->Wait(guest->BulkIn(3))->data.size(), 3u);
    // 29 bytes of answer into a transfer of 16: more than it can hold.
    const auto overflow = guest->Wait(guest->BulkIn(16));
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->status, usb_redir_babble);
}

TEST_F(UsbredirBridge, ACancelledInTransferIsAnsweredAsCancelled) {
    auto guest = Plug();
    const std::uint64_t id = guest->BulkIn(64);
    guest->Cancel(id);
    const auto cancelled = guest->Wait(id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, usb_redir_cancelled);
}

TEST_F(UsbredirBridge, AReplugStartsAfreshWithoutWhatTheLastOneLeftQueued) {
    {
        auto guest = Plug();
        // An answer that the guest never reads, as when the device is pulled mid-exchange.
        ASSERT_EQ(guest->Wait(guest->BulkOut(Message(161, {})))->status, usb_redir_success);
        ASSERT_TRUE(WaitUntil([&] {
            for (const LogEntry& e : token_->log())
                if (e.kind == "answer" && e.command == 161) return true;
            return false;
        }));
    }
    auto guest = Plug();
    ASSERT_TRUE(guest->connect);
    ASSERT_EQ(guest->Wait(guest->BulkOut(Message(183, {})))->status, usb_redir_success);
    const auto head = guest->Wait(guest->BulkIn(1024));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->data.at(0), 183);  // not the 161 answer of the unplugged connection
    // The token saw the first connection go and a new one come.
    bool disconnected = false;
    for (const LogEntry& e : token_->log()) disconnected |= e.kind == "disconnect";
    EXPECT_TRUE(disconnected);
}

}  // namespace
}  // namespace zolav::vtoken::test
