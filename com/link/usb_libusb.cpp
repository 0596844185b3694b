// The libusb-1.0 backend of the USB-bus seam (Linux).
//
// A token's path is "usb:BBB:DDD", its bus number and device address in
// decimal (three digits, as under /dev/bus/usb). The pair names exactly one
// device while it stays plugged in; a replugged token gets a new address and
// so a new path, which is what a stale record should see.
//
// Pipe n is the n-th endpoint of interface 0 in descriptor order: PIPE0 the
// bulk out endpoint, PIPE1 the bulk in endpoint. libusb has no files below a
// device, so opening a pipe only binds its endpoint address.
//
// Every process may open the token at once, as on Windows. The interface is
// claimed only for the bulk transfers themselves, which run while this
// process owns the exchange, and released as soon as none is under way: the
// exchange lock decides who talks to the token, not whoever opened it first.

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "link/usb_bus.h"

namespace zolav::link {
namespace {

constexpr int kInterface = 0;
constexpr unsigned kControlTimeoutMs = 5000;
// The token takes every packet at once; a write that has not gone out after
// this long will not go out, and the exchange above reports a lost link.
constexpr unsigned kWriteTimeoutMs = 5000;
constexpr std::size_t kMaxRead = 1024;
constexpr int kPipeCount = 4;
// Another process may be finishing its last transfer when the lock passes to
// us; its claim is that short. Waiting longer means it holds the token
// outside the lock.
constexpr int kClaimWaitMs = 5000;

// One context for the whole process, made on first use. It is never torn
// down: device records may outlive every static object of the library, and
// the operating system reclaims the context at exit anyway.
libusb_context* Context() {
    static libusb_context* const context = [] {
        libusb_context* made = nullptr;
        return libusb_init(&made) == LIBUSB_SUCCESS ? made : nullptr;
    }();
    return context;
}

// libusb's answers as the pipe channel's codes, in one place.
int WriteResult(int r) {
    return r == LIBUSB_SUCCESS ? UsbOk : UsbWriteFailed;
}
int ControlResult(int r) {
    return r >= 0 ? UsbOk : UsbControlFailed;
}
int ReadResult(int r, int transferred) {
    if (r == LIBUSB_SUCCESS) return UsbOk;
    // A read asking for more than one full packet ends in a time-out when the
    // token sends exactly that packet and nothing after it: what came is the
    // answer, as the driver on Windows delivers it.
    if (r == LIBUSB_ERROR_TIMEOUT) return transferred > 0 ? UsbOk : UsbReadTimedOut;
    return UsbFailed;  // gone, overflow, stall, I/O error
}

bool IsToken(libusb_device* device) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS) return false;
    return d.idVendor == TokenVendorId && d.idProduct == TokenProductId && d.bcdDevice == TokenReleaseNumber;
}

std::string PathOf(libusb_device* device) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "usb:%03u:%03u", static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)));
    return text.data();
}

// The present devices, released with the list.
class DeviceList {
public:
    DeviceList() {
        if (libusb_context* context = Context()) {
            ssize_t n = libusb_get_device_list(context, &list_);
            count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    ~DeviceList() {
        if (list_) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The tokens in a fixed order (bus, then address), so that member index i
    // names the same token from one listing to the next; libusb's own order
    // follows enumeration and may change.
    std::vector<libusb_device*> Tokens() const {
        std::vector<libusb_device*> tokens;
        for (std::size_t i = 0; i < count_; ++i)
            if (IsToken(list_[i])) tokens.push_back(list_[i]);
        std::sort(tokens.begin(), tokens.end(), [](libusb_device* a, libusb_device* b) {
            return std::make_tuple(libusb_get_bus_number(a), libusb_get_device_address(a)) <
                   std::make_tuple(libusb_get_bus_number(b), libusb_get_device_address(b));
        });
        return tokens;
    }

private:
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(libusb_device_handle* handle, bool reattach, std::vector<std::uint8_t> endpoints, std::string path)
        : handle_(handle), reattach_(reattach), endpoints_(std::move(endpoints)), path_(std::move(path)) {}

    ~LibusbDevice() override {
        if (claimed_) libusb_release_interface(handle_, kInterface);
        if (reattach_) libusb_attach_kernel_driver(handle_, kInterface);
        libusb_close(handle_);
    }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    bool OpenPipe(int n) override {
        if (n < 0 || n >= kPipeCount || static_cast<std::size_t>(n) >= endpoints_.size()) return false;
        pipes_[static_cast<std::size_t>(n)] = endpoints_[static_cast<std::size_t>(n)];
        return true;
    }

    int Control(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data) override {
        const auto word = [&](std::size_t at) { return static_cast<std::uint16_t>(setup[at] | setup[at + 1] << 8); };
        return ControlResult(
            libusb_control_transfer(handle_, setup[0], setup[1], word(2), word(4), data, word(6), kControlTimeoutMs));
    }

    int Write(const std::uint8_t* data, std::size_t length) override {
        const std::optional<std::uint8_t>& out = pipes_[0];
        if (!out || length > static_cast<std::size_t>(INT32_MAX)) return UsbWriteFailed;
        const Transfer claim(*this);
        if (!claim.ok) return UsbWriteFailed;
        int transferred = 0;
        // libusb takes a non-const buffer for both directions; an out transfer
        // only reads it.
        return WriteResult(libusb_bulk_transfer(handle_, *out, const_cast<std::uint8_t*>(data),
                                                static_cast<int>(length), &transferred, kWriteTimeoutMs));
    }

    int Read(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) override {
        const std::optional<std::uint8_t>& in = pipes_[1];
        if (!in || length == 0 || length > kMaxRead) return UsbFailed;
        // libusb reads 0 as "wait for ever"; the shortest wait it knows stands
        // for "only what has already arrived".
        const unsigned timeout = timeoutMs > 0 ? static_cast<unsigned>(timeoutMs) : 1;
        const Transfer claim(*this);
        if (!claim.ok) return UsbFailed;
        int transferred = 0;
        // The synchronous call returns only after a timed-out transfer has been
        // cancelled and reaped, so the buffer is ours again on every path.
        const int r = libusb_bulk_transfer(handle_, *in, buffer, static_cast<int>(length), &transferred, timeout);
        const int result = ReadResult(r, transferred);
        if (result == UsbOk) received = static_cast<std::size_t>(transferred);
        return result;
    }

    // A replugged token gets a new address, and so a new path.
    std::string Plug() const override { return path_; }

private:
    // Holds the interface for one transfer; the last transfer under way
    // releases it. The write of a cancel may run beside a waiting read.
    struct Transfer {
        explicit Transfer(LibusbDevice& device) : device(device) { ok = device.Claim(); }
        ~Transfer() {
            if (ok) device.Unclaim();
        }
        LibusbDevice& device;
        bool ok = false;
    };

    bool Claim() {
        std::lock_guard<std::mutex> hold(claimLock_);
        if (transfers_ > 0) {
            ++transfers_;
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClaimWaitMs);
        for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
            const int r = libusb_claim_interface(handle_, kInterface);
            if (r == LIBUSB_SUCCESS) break;
            if (r != LIBUSB_ERROR_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(pause);
        }
        claimed_ = true;
        transfers_ = 1;
        return true;
    }

    void Unclaim() {
        std::lock_guard<std::mutex> hold(claimLock_);
        if (--transfers_ > 0) return;
        libusb_release_interface(handle_, kInterface);
        claimed_ = false;
    }

    libusb_device_handle* const handle_;
    const bool reattach_;
    std::mutex claimLock_;
    int transfers_ = 0;
    bool claimed_ = false;
    const std::vector<std::uint8_t> endpoints_;  // interface 0, descriptor order
    const std::string path_;
    std::array<std::optional<std::uint8_t>, kPipeCount> pipes_{};
};

// The endpoint addresses of interface 0 (first alternate setting), in order.
std::vector<std::uint8_t> InterfaceEndpoints(libusb_device* device) {
    std::vector<std::uint8_t> endpoints;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return endpoints;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = interface.altsetting[0];
        if (alt.bInterfaceNumber != kInterface) continue;
        for (int e = 0; e < alt.bNumEndpoints; ++e) endpoints.push_back(alt.endpoint[e].bEndpointAddress);
        break;
    }
    libusb_free_config_descriptor(config);
    return endpoints;
}

class LibusbBackend final : public UsbBackend {
public:
    int CountTokens() override {
        DeviceList devices;
        return static_cast<int>(devices.Tokens().size());
    }

    bool FindTokenPath(int memberIndex, std::string& path) override {
        if (memberIndex < 0) return false;
        DeviceList devices;
        const std::vector<libusb_device*> tokens = devices.Tokens();
        if (static_cast<std::size_t>(memberIndex) >= tokens.size()) return false;
        path = PathOf(tokens[static_cast<std::size_t>(memberIndex)]);
        return true;
    }

    std::unique_ptr<UsbDevice> Open(const std::string& path) override {
        DeviceList devices;
        for (libusb_device* device : devices.Tokens())
            if (PathOf(device) == path) return OpenDevice(device, path);
        return nullptr;
    }

private:
    static std::unique_ptr<UsbDevice> OpenDevice(libusb_device* device, const std::string& path) {
        std::vector<std::uint8_t> endpoints = InterfaceEndpoints(device);
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened == LIBUSB_ERROR_ACCESS) ReportNoAccess(device);
        if (opened != LIBUSB_SUCCESS) return nullptr;
        bool reattach = false;
        if (libusb_kernel_driver_active(handle, kInterface) == 1) {
            if (libusb_detach_kernel_driver(handle, kInterface) != LIBUSB_SUCCESS) {
                libusb_close(handle);
                return nullptr;
            }
            reattach = true;
        }
        // No claim here: it is taken for each transfer (see above), so a
        // token another program keeps open still opens.
        return std::make_unique<LibusbDevice>(handle, reattach, std::move(endpoints), path);
    }

    // A token that is present but not the user's would otherwise look like no
    // token at all; the line says what gives it to them. Once per device node.
    static void ReportNoAccess(libusb_device* device) {
        std::array<char, 32> node{};
        std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03u/%03u",
                      static_cast<unsigned>(libusb_get_bus_number(device)),
                      static_cast<unsigned>(libusb_get_device_address(device)));
        static std::mutex reportedLock;
        static std::set<std::string> reported;
        std::lock_guard<std::mutex> hold(reportedLock);
        if (reported.insert(node.data()).second)
            std::fprintf(stderr,
                         "ZOLAV_com: no permission to open the token %s; the udev rule 70-zolav-token.rules "
                         "gives it to the user at the seat\n",
                         node.data());
    }
};

}  // namespace

UsbBackend& PlatformUsbBackend() {
    static LibusbBackend backend;
    return backend;
}

}  // namespace zolav::link
