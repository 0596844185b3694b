// The usbdevfs stand-in: what the kernel's USB core does for libusb, on the
// few requests libusb makes of a bulk device, with the software token's device
// core as the hardware.

#include "usbfs_bench.hpp"

#include <umockdev.h>

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace zolav::link::testing {

namespace {

// Length in bytes of the setup packet that opens a control URB's buffer; the data stage starts
// right after it.
constexpr std::size_t kSetupSize = 8;
// An in-packet shorter than this ends a bulk transfer, so Deliver relies on the token cutting its
// answers into packets of exactly this size until the last.
constexpr int kMaxPacket = 64;
constexpr char kRequestFdVariable[] = "ZOLAV_UMOCKDEV_REQUEST_FD";
constexpr char kReplyFdVariable[] = "ZOLAV_UMOCKDEV_REPLY_FD";

std::string Hex4(std::uint16_t value) {
    // Four digits with leading zeros, so 0x0abc becomes "0abc"; a 16-bit value can't need more
    // than five bytes with the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string DeviceNode(int address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", UsbfsBench::Bus, address);
    return text;
}

// The bytes of the `descriptors` sysfs file: the device descriptor, then
// every configuration, as the kernel caches them.
vtoken::Bytes Descriptors(const UsbIdentity& id) {
    const auto& device = vtoken::Device::device_descriptor();
    // A copy, because the identity is patched in below and the token's own descriptor has to stay
    // as it is.
    vtoken::Bytes bytes(device.begin(), device.end());
    // USB descriptors are little-endian: vendor 0x1234 puts 0x34 at offset 8 and 0x12 at offset 9.
    // Product and release follow the same way.
    bytes[8] = static_cast<std::uint8_t>(id.vendor & 0xFF);
    bytes[9] = static_cast<std::uint8_t>(id.vendor >> 8);
    bytes[10] = static_cast<std::uint8_t>(id.product & 0xFF);
    bytes[11] = static_cast<std::uint8_t>(id.product >> 8);
    bytes[12] = static_cast<std::uint8_t>(id.release & 0xFF);
    bytes[13] = static_cast<std::uint8_t>(id.release >> 8);
    const auto& config = vtoken::Device::configuration_descriptor();
    bytes.insert(bytes.end(), config.begin(), config.end());
    return bytes;
}

void WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t at = 0;
    while (at < text.size()) {
        // A pipe may take part of the text, so the loop carries on from the first unwritten byte.
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // Gives up without telling the caller. AskBench notices a lost request by the answer it
        // gets, or by end of file.
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// One line without its newline; false at end of file.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        // One byte at a time, since nothing is buffered between calls: bytes read past the newline
        // would be lost to the next ReadLine.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Text cut off by end of file still counts as a line. An empty line that does end in a
        // newline returns true through the next statement.
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line += c;
    }
}

}  // namespace

// The kernel's side of one device node.
class UsbdevfsDevice {
public:
    UsbdevfsDevice() : token_(vtoken::DeviceOptions{}) {}

    // Gives back the umockdev references of clients that were still open; those that vanished
    // earlier were cleaned up in Forget.
    ~UsbdevfsDevice() {
        for (auto& [client, state] : clients_) DropUrbs(state);
    }

    // Runs for each ioctl on the node. TRUE tells umockdev that the request was handled, which
    // holds on every path because unknown requests are answered too.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<UsbdevfsDevice*>(self)->HandleIoctl(client);
    }
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<UsbdevfsDevice*>(self)->Forget(client);
    }

    void Unplug() {
        std::lock_guard<std::mutex> guard(lock_);
        gone_ = true;
        // The core kills every URB in flight; they are reaped with ESHUTDOWN.
        for (auto& [client, state] : clients_) {
            // Finish copies the URB into the done queue together with its references, so the
            // flying queue is then cleared without Release. The client entry itself stays, or
            // there would be nothing left to reap from.
            for (Urb& urb : state.flying) Finish(state, urb, -ESHUTDOWN);
            state.flying.clear();
            token_.disconnect(state.connection);
        }
    }

    // Returns a copy made under the lock, so the test can read it while the ioctl thread goes on
    // adding to the token's log.
    std::vector<vtoken::LogEntry> Log() {
        std::lock_guard<std::mutex> guard(lock_);
        return token_.log();
    }
    std::uint64_t Interleavings() {
        std::lock_guard<std::mutex> guard(lock_);
        return token_.interleavings();
    }
    std::vector<unsigned long> UnknownRequests() {
        std::lock_guard<std::mutex> guard(lock_);
        return unknown_;
    }

private:
    // Copying an Urb takes no new reference. At rest it sits in one queue only, and whoever
    // removes it from there must either queue it elsewhere or call Release.
    struct Urb {
        UMockdevIoctlData* record = nullptr;  // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr;  // its transfer buffer
        int actual = 0;
    };
    // State of one open file. Control and bulk-out URBs go straight to done; bulk-in URBs pass
    // through flying first, and both queues are served oldest first.
    struct ClientState {
        vtoken::ConnectionId connection = 0;
        std::deque<Urb> flying;  // in-pipe URBs waiting for packets
        std::deque<Urb> done;    // waiting to be reaped
    };

    static usbdevfs_urb& Fields(const Urb& urb) { return *reinterpret_cast<usbdevfs_urb*>(urb.record->data); }

    // Status is zero or a negative errno, as in the kernel. The URB is not taken out of flying
    // here: the caller does that afterwards, and must not release it.
    void Finish(ClientState& state, Urb& urb, int status) {
        Fields(urb).status = status;
        Fields(urb).actual_length = urb.actual;
        state.done.push_back(urb);
    }

    // The buffer may be null for a zero-length transfer. Clearing the struct makes a second
    // Release of the same Urb harmless.
    static void Release(Urb& urb) {
        if (urb.buffer) umockdev_ioctl_data_unref(urb.buffer);
        if (urb.record) umockdev_ioctl_data_unref(urb.record);
        urb = {};
    }
    static void DropUrbs(ClientState& state) {
        for (Urb& urb : state.flying) Release(urb);
        for (Urb& urb : state.done) Release(urb);
        state.flying.clear();
        state.done.clear();
    }

    // A client gets its own token connection with its first ioctl, so two open files are two
    // connections. References into a std::map survive later insertions, which lets HandleIoctl
    // hold on to the result.
    ClientState& StateOf(UMockdevIoctlClient* client) {
        auto it = clients_.find(client);
        if (it == clients_.end()) {
            it = clients_.emplace(client, ClientState{}).first;
            it->second.connection = token_.connect();
        }
        return it->second;
    }

    void Forget(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = clients_.find(client);
        // A client that opened the node but sent no ioctl has no entry.
        if (it == clients_.end()) return;
        DropUrbs(it->second);
        token_.disconnect(it->second.connection);
        // Without this a process that died holding the interface would keep it busy for all later
        // ones.
        if (claimant_ == client) claimant_ = nullptr;
        clients_.erase(it);
    }

    // Hands the token's in-pipe packets to the oldest waiting in-URBs. A bulk
    // transfer ends when its buffer is full or a short packet arrives, and a
    // packet larger than the room left overflows it.
    void Deliver(ClientState& state) {
        token_.advance(vtoken::Clock::now());
        while (!state.flying.empty() && token_.has_in(state.connection)) {
            // Always holds a packet, since has_in was checked in the loop condition and the lock
            // keeps other threads out.
            std::optional<vtoken::InPacket> packet = token_.pop_in(state.connection);
            if (packet->unplug) {
                // The token dropped off the bus in the middle of its answer.
                gone_ = true;
                for (Urb& urb : state.flying) Finish(state, urb, -ESHUTDOWN);
                state.flying.clear();
                return;
            }
            Urb& urb = state.flying.front();
            // With a 100-byte buffer, a first packet of 64 leaves room for 36 and the URB stays in
            // front. A second packet of 36 fills it and ends it with status 0. A second packet of
            // 64 instead copies 36 bytes, drops 28 and ends it with EOVERFLOW.
            const int room = Fields(urb).buffer_length - urb.actual;
            const int size = static_cast<int>(packet->bytes.size());
            const int taken = std::min(room, size);
            std::memcpy(urb.buffer->data + urb.actual, packet->bytes.data(), static_cast<std::size_t>(taken));
            urb.actual += taken;
            if (size > room) {
                Finish(state, urb, -EOVERFLOW);
                state.flying.pop_front();
            } else if (urb.actual == Fields(urb).buffer_length || size < kMaxPacket) {
                // A full-size packet that doesn't fill the buffer leaves the URB waiting, so an
                // answer of exactly 64 bytes into a larger buffer ends with an empty packet, which
                // counts as short.
                Finish(state, urb, 0);
                state.flying.pop_front();
            }
        }
    }

    // The lock is held for the whole request, so helpers called from here must not take it again.
    // Every request is answered before this returns; none is parked for later.
    gboolean HandleIoctl(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> guard(lock_);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        ClientState& state = StateOf(client);
        // Failures are passed as result -1 with a positive errno, unlike the negative values
        // stored in a URB's status.
        const auto reply = [&](long result, int error) {
            umockdev_ioctl_client_complete(client, result, error);
            return TRUE;
        };

        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            // The reap-after-disconnect flag matches the reap branch below, which still hands out
            // finished URBs once the device is gone.
            const guint32 value =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &value, sizeof value);
            umockdev_ioctl_data_unref(caps);
            return reply(0, 0);
        }
        case USBDEVFS_GETDRIVER:
            return reply(-1, gone_ ? ENODEV : ENODATA);  // no kernel driver is bound
        case USBDEVFS_CLAIMINTERFACE: {
            if (gone_) return reply(-1, ENODEV);
            UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            unsigned interface = 0;
            std::memcpy(&interface, number->data, sizeof interface);
            umockdev_ioctl_data_unref(number);
            if (interface != 0) return reply(-1, ENOENT);
            // One file may hold the interface at a time, as with the kernel.
            if (claimant_ != nullptr && claimant_ != client) return reply(-1, EBUSY);
            // Claiming again from the same file succeeds and changes nothing.
            claimant_ = client;
            return reply(0, 0);
        }
        case USBDEVFS_RELEASEINTERFACE:
            // A release from a file that doesn't hold the interface also succeeds, but leaves the
            // holder in place.
            if (claimant_ == client) claimant_ = nullptr;
            return reply(0, 0);
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            return gone_ ? reply(-1, ENODEV) : reply(0, 0);
        case USBDEVFS_SUBMITURB:
            return Submit(client, state, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // In-packets move only here, when the client reaps. After an unplug nothing more is
            // delivered, but the done queue is drained first and ENODEV comes only when it is
            // empty.
            if (!gone_) Deliver(state);
            if (state.done.empty()) return reply(-1, gone_ ? ENODEV : EAGAIN);
            Urb urb = state.done.front();
            state.done.pop_front();
            // The client learns which URB ended from the pointer written back.
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(slot, 0, urb.record);
            umockdev_ioctl_client_complete(client, 0, 0);
            umockdev_ioctl_data_unref(slot);
            // The URB has already left the done queue, so its references end here, after its
            // record was used for the pointer written back.
            Release(urb);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            gulong address = 0;
            // The argument of this request is the address of the client's URB itself, so it is
            // compared with the address each record was resolved from.
            std::memcpy(&address, arg->data, sizeof address);
            auto it = std::find_if(state.flying.begin(), state.flying.end(),
                                   [&](const Urb& urb) { return urb.record->client_addr == address; });
            // Covers a URB that has already finished: it is in the done queue and will be reaped
            // with its real status.
            if (it == state.flying.end()) return reply(-1, EINVAL);
            // A discarded URB still has to be reaped. It keeps the count of bytes that had arrived
            // before the discard.
            Finish(state, *it, -ENOENT);
            state.flying.erase(it);
            return reply(0, 0);
        }
        default:
            // Kept so that a test can check, through UnknownRequests, whether libusb needed
            // something that isn't modelled.
            unknown_.push_back(request);
            return reply(-1, ENOTTY);
        }
    }

    // Success here means only that the URB was accepted. How the transfer went is told by the
    // status found on reaping, so a stalled control request is still submitted with result 0.
    gboolean Submit(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData* arg) {
        if (gone_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        Urb urb;
        urb.record = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        const usbdevfs_urb fields = Fields(urb);
        // A zero-length transfer has no memory to resolve and keeps a null buffer.
        if (fields.buffer_length > 0)
            urb.buffer = umockdev_ioctl_data_resolve(urb.record, offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(fields.buffer_length), nullptr);
        // A refused URB enters no queue, so its references must be dropped here and the client has
        // nothing to reap.
        const auto refuse = [&](int error) {
            Release(urb);
            umockdev_ioctl_client_complete(client, -1, error);
            return TRUE;
        };
        if (fields.buffer_length > 0 && urb.buffer == nullptr) return refuse(EFAULT);

        if (fields.type == USBDEVFS_URB_TYPE_CONTROL) {
            if (fields.buffer_length < static_cast<int>(kSetupSize)) return refuse(EINVAL);
            const std::uint8_t* setup = urb.buffer->data;
            // The length field is little-endian: bytes 0x40 and 0x01 give 0x0140, or 320.
            const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
            const bool toHost = (setup[0] & 0x80) != 0;
            // Towards the host only the setup packet is sent; otherwise the data goes with it. An
            // out-request with 10 data bytes sends 18, and the check below makes sure the buffer
            // holds them before the token reads them.
            const std::size_t sent = kSetupSize + (toHost ? 0 : length);
            if (static_cast<std::size_t>(fields.buffer_length) < kSetupSize + length) return refuse(EINVAL);
            vtoken::ControlAnswer answer = token_.control(state.connection, {setup, sent});
            if (answer.stall) {
                Finish(state, urb, -EPIPE);
            } else {
                // The token may answer with less or more than was asked for: 18 bytes against a
                // length of 8 are cut to 8. The count reported leaves out the setup packet.
                const std::size_t n = toHost ? std::min(answer.data.size(), length) : length;
                if (toHost) std::memcpy(urb.buffer->data + kSetupSize, answer.data.data(), n);
                urb.actual = static_cast<int>(n);
                Finish(state, urb, 0);
            }
        } else if (fields.type == USBDEVFS_URB_TYPE_BULK && fields.endpoint == 0x01) {
            const auto* bytes = urb.buffer ? urb.buffer->data : nullptr;
            // The token takes the whole write at once, so the URB is finished immediately. Any
            // answer is collected later by Deliver.
            token_.out_write(state.connection, {bytes, static_cast<std::size_t>(fields.buffer_length)},
                             vtoken::Clock::now());
            urb.actual = fields.buffer_length;
            Finish(state, urb, 0);
        } else if (fields.type == USBDEVFS_URB_TYPE_BULK && fields.endpoint == 0x81) {
            // Waits even if packets are ready; the next reap matches them up.
            state.flying.push_back(urb);
        } else {
            return refuse(ENOENT);  // no such endpoint
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    std::mutex lock_;  // the ioctl thread against the test's thread
    vtoken::Device token_;
    // Keyed by the client pointer without holding a reference, so an entry must go when the client
    // vanishes.
    std::map<UMockdevIoctlClient*, ClientState> clients_;
    UMockdevIoctlClient* claimant_ = nullptr;
    // Set by Unplug or by the token dropping off in mid-answer, and never cleared: plugging in
    // again makes a new UsbdevfsDevice.
    bool gone_ = false;
    std::vector<unsigned long> unknown_;
};

// The device sits behind a pointer because the signal handlers keep its raw address, which must
// not change when the Node is moved into the map.
struct UsbfsBench::Node {
    std::string syspath;
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;
    std::unique_ptr<UsbdevfsDevice> device;
};

UsbfsBench::UsbfsBench() {
    testbed_ = umockdev_testbed_new();
    if (testbed_ == nullptr) throw std::runtime_error("umockdev_testbed_new failed");
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

UsbfsBench::~UsbfsBench() {
    // Handlers are detached and released before the nodes are cleared, since their signals point
    // into the devices freed there. The testbed goes last because detaching needs it.
    for (auto& [address, node] : nodes_) {
        if (!node->devnode.empty()) umockdev_testbed_detach_ioctl(testbed_, node->devnode.c_str(), nullptr);
        g_object_unref(node->handler);
    }
    nodes_.clear();
    g_object_unref(testbed_);
}

void UsbfsBench::Plug(int address, UsbIdentity identity) {
    auto node = std::make_unique<Node>();
    node->device = std::make_unique<UsbdevfsDevice>();
    node->devnode = DeviceNode(address);
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(UsbdevfsDevice::OnIoctl), node->device.get());
    g_signal_connect(node->handler, "client-vanished", G_CALLBACK(UsbdevfsDevice::OnVanished), node->device.get());
    // The handler first, so that the device is usable the moment it appears.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node->devnode.c_str(), node->handler, &error)) {
        std::string message = error ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }

    // Attribute files end in a newline, as the kernel writes them.
    const std::string name = std::to_string(Bus) + "-" + std::to_string(address);
    const std::string busnum = std::to_string(Bus) + "\n";
    const std::string devnum = std::to_string(address) + "\n";
    // Minor numbers run through 128 addresses per bus, counted from zero: bus 2, address 3 gives
    // 128 + 2, so "189:130".
    const std::string dev = "189:" + std::to_string((Bus - 1) * 128 + address - 1);
    const std::string vendor = Hex4(identity.vendor) + "\n", product = Hex4(identity.product) + "\n",
                      release = Hex4(identity.release) + "\n";
    char busText[8], devText[8];
    std::snprintf(busText, sizeof busText, "%03d", Bus);
    std::snprintf(devText, sizeof devText, "%03d", address);
    // Two lists of name and value pairs, each closed by its own nullptr; leaving out the first
    // would turn the properties into attributes.
    gchar* syspath = umockdev_testbed_add_device(
        testbed_, "usb", name.c_str(), nullptr,
        // attributes
        "idVendor", vendor.c_str(), "idProduct", product.c_str(), "bcdDevice", release.c_str(), "busnum",
        busnum.c_str(), "devnum", devnum.c_str(), "speed", "480\n", "bConfigurationValue", "1\n", "dev", dev.c_str(),
        nullptr,
        // properties
        "DEVTYPE", "usb_device", "DEVNAME", node->devnode.c_str(), "BUSNUM", busText, "DEVNUM", devText, nullptr);
    if (syspath == nullptr) throw std::runtime_error("umockdev_testbed_add_device failed");
    node->syspath = syspath;
    g_free(syspath);
    vtoken::Bytes descriptors = Descriptors(identity);
    // Set as binary because descriptors contain zero bytes, at which a text attribute would end.
    umockdev_testbed_set_attribute_binary(testbed_, node->syspath.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // umockdev keeps its node under dev/.node; libusb opens the usbfs path.
    const std::filesystem::path path = root_ + node->devnode;
    // The path was joined as strings on purpose: the node name is absolute, and joining with the
    // path operator would discard the testbed root.
    std::filesystem::create_directories(path.parent_path());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    close(fd);
    nodes_[address] = std::move(node);
}

// An address that was never plugged is ignored. The node stays in the map, so its log and counters
// can still be read afterwards.
void UsbfsBench::Unplug(int address) {
    auto it = nodes_.find(address);
    if (it == nodes_.end()) return;
    Node& node = *it->second;
    // Ends the URBs in flight before the removal is announced, so a client reacting to the event
    // finds the device already dead.
    node.device->Unplug();
    unlink((root_ + node.devnode).c_str());
    // The removal event first, while the device can still be looked up.
    umockdev_testbed_uevent(testbed_, node.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, node.syspath.c_str());
}

std::vector<vtoken::LogEntry> UsbfsBench::Log(int address) {
    // Throws std::out_of_range for an address that was never plugged, as do the two accessors
    // below.
    return nodes_.at(address)->device->Log();
}
std::uint64_t UsbfsBench::Interleavings(int address) {
    return nodes_.at(address)->device->Interleavings();
}
std::vector<unsigned long> UsbfsBench::UnknownRequests(int address) {
    return nodes_.at(address)->device->UnknownRequests();
}

void UsbfsBench::Serve(const std::string& request, int replyFd) {
    int address = 0;
    // Needs the number as well: "unplug 5" matches, a bare "unplug" is answered with "unknown".
    if (std::sscanf(request.c_str(), "unplug %d", &address) == 1) {
        Unplug(address);
        // Sent after the unplug is complete, so the child goes on only once the device is gone.
        WriteLine(replyFd, "ok");
    } else {
        WriteLine(replyFd, "unknown");
    }
}

// Runs a scenario in a child under umockdev while this process serves its requests. Returns the
// child's exit code, 128 plus the signal number if it was killed by one (139 for signal 11), or -1
// if it couldn't be started or ran out of time.
int UsbfsBench::RunChild(const std::string& scenario, int timeoutSeconds) {
    int requests[2], replies[2];
    // Close-on-exec keeps the original ends out of the new program; the duplicates made in the
    // child don't inherit the flag.
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) return -1;
    // The program itself, resolved here: below the wrapper /proc/self is env.
    std::array<char, 4096> self{};
    // readlink adds no terminator; the zero-filled array and the one byte held back supply it.
    if (readlink("/proc/self/exe", self.data(), self.size() - 1) <= 0) return -1;
    // Puts out what the parent has buffered before the child prints anything.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child keeps its two ends across exec.
        const int requestFd = dup(requests[1]), replyFd = dup(replies[0]);
        setenv("UMOCKDEV_DIR", root_.c_str(), 1);
        AllowPreloadBeforeSanitizer();
        // Descriptor numbers survive exec, so passing them in the environment is enough for
        // AskBench to find the pipes.
        setenv(kRequestFdVariable, std::to_string(requestFd).c_str(), 1);
        setenv(kReplyFdVariable, std::to_string(replyFd).c_str(), 1);
        execlp("umockdev-wrapper", "umockdev-wrapper", self.data(), "--child", scenario.c_str(),
               static_cast<char*>(nullptr));
        std::perror("umockdev-wrapper");
        // Reached only if exec failed. _exit skips exit handlers and stream flushing, which belong
        // to the parent.
        _exit(127);
    }
    // While the parent held this write end, the read below could never see end of file when the
    // child ends.
    close(requests[1]);
    close(replies[0]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool killed = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd wait{requests[0], POLLIN, 0};
        // Waits at most a second per round: with 3500 ms left it polls for 1000 three times, then
        // for the remainder. A timeout or an interrupting signal just leads back to the deadline
        // check.
        const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        std::string request;
        if (!ReadLine(requests[0], request)) break;  // the child has ended
        Serve(request, replies[1]);
    }
    close(requests[0]);
    // Closed before waiting, so a child still blocked on a reply gets end of file and AskBench
    // returns false.
    close(replies[1]);
    int status = 0;
    // Also collects a child killed at the deadline, so no zombie is left behind.
    waitpid(pid, &status, 0);
    if (killed) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// AddressSanitizer stops a program at startup if another library was loaded ahead of its runtime,
// which is what umockdev's preload does. The option is read at startup, so this affects programs
// started afterwards, not the calling one.
void AllowPreloadBeforeSanitizer() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? asan : "";
    // A setting already made by the user wins.
    if (options.find("verify_asan_link_order") != std::string::npos) return;
    // Options are separated by colons, so "a=1" becomes "a=1:verify_asan_link_order=0".
    options += options.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// Called in the child; blocks until the bench has answered. False means it wasn't started by
// RunChild, the request was unknown, or the parent closed the pipe.
bool AskBench(const std::string& request) {
    const char* requestFd = std::getenv(kRequestFdVariable);
    const char* replyFd = std::getenv(kReplyFdVariable);
    if (requestFd == nullptr || replyFd == nullptr) return false;
    WriteLine(std::atoi(requestFd), request);
    std::string reply;
    return ReadLine(std::atoi(replyFd), reply) && reply == "ok";
}

}  // namespace zolav::link::testing
