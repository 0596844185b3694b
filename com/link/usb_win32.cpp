// The Windows backend of the USB-bus seam: SetupAPI and the driver's files.
//
// The token's driver publishes one device interface per token; below its
// path it offers the pipes as files ("<path>\PIPE0" to "\PIPE3") and takes
// control transfers through one I/O control code on the interface itself.

#include <windows.h>

#include <mbstring.h>
#include <setupapi.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/usb_bus.h"

namespace zolav::link {
namespace {

// The USB device setup class, searched when counting.
const GUID kUsbDeviceClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// The device interface class of the token's driver.
const GUID kTokenInterfaceClass = {0x2F48F67A, 0xE173, 0x4075, {0xBA, 0xD9, 0xDF, 0x96, 0xE4, 0xB2, 0xF0, 0x40}};

constexpr char kTokenHardwareId[] = "USB\\VID_2191&PID_1001&REV_0100";
constexpr std::size_t kHardwareIdBuffer = 260;
constexpr DWORD kControlCode = 0x220000;  // device type 0x22, function 0, buffered, any access
constexpr std::size_t kMaxRead = 1024;
constexpr int kPipeCount = 4;

#ifndef _WIN64
// The detail record's fixed part as the driver's clients have always sent it:
// the size field and one character, packed.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

// A device information set, destroyed with its owner.
class DeviceSet {
public:
    DeviceSet(const GUID& guid, const char* enumerator, DWORD flags)
        : set_(SetupDiGetClassDevsA(&guid, enumerator, nullptr, flags)) {}
    ~DeviceSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;

    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// The first, most specific hardware id of the device, upper-cased in the
// current locale's multi-byte code page, against the token's.
bool HasTokenHardwareId(HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::array<unsigned char, kHardwareIdBuffer> id{};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, id.data(),
                                           static_cast<DWORD>(id.size() - 1), nullptr))
        return false;
    if (_mbsupr_s(id.data(), id.size()) != 0) return false;
    return std::strcmp(reinterpret_cast<const char*>(id.data()), kTokenHardwareId) == 0;
}

// Waits for a read that was given up: the driver may still be writing into
// the buffer and the overlapped record until the cancelled request finishes.
void CancelPendingRead(HANDLE pipe, OVERLAPPED& overlapped) {
    CancelIo(pipe);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
}

class Win32Device final : public UsbDevice {
public:
    Win32Device(std::string path, HANDLE device) : path_(std::move(path)), device_(device) {
        pipes_.fill(INVALID_HANDLE_VALUE);
    }

    ~Win32Device() override {
        for (HANDLE pipe : pipes_)
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        CloseHandle(device_);
    }
    Win32Device(const Win32Device&) = delete;
    Win32Device& operator=(const Win32Device&) = delete;

    bool OpenPipe(int n) override {
        if (n < 0 || n >= kPipeCount) return false;
        HANDLE& pipe = pipes_[static_cast<std::size_t>(n)];
        if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
        }
        const std::string name = path_ + "\\PIPE" + static_cast<char>('0' + n);
        // Only PIPE1 is read, with a time-out; every other pipe is synchronous.
        const DWORD flags = n == 1 ? FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL : 0;
        pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
        return pipe != INVALID_HANDLE_VALUE;
    }

    int Control(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data) override {
        const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
        const bool toHost = (setup[0] & 0x80) != 0;
        // The driver wants the setup block and the data in one buffer; an
        // answer comes back at the start of the same buffer.
        std::vector<std::uint8_t> block(setup.size() + length);
        std::memcpy(block.data(), setup.data(), setup.size());
        if (!toHost && length > 0) std::memcpy(block.data() + setup.size(), data, length);
        DWORD returned = 0;
        if (!DeviceIoControl(device_, kControlCode, block.data(), static_cast<DWORD>(block.size()),
                             toHost ? block.data() : nullptr, toHost ? static_cast<DWORD>(length) : 0, &returned,
                             nullptr))
            return UsbControlFailed;
        if (toHost && length > 0) std::memcpy(data, block.data(), length);
        return UsbOk;
    }

    int Write(const std::uint8_t* data, std::size_t length) override {
        HANDLE pipe = pipes_[0];
        if (pipe == INVALID_HANDLE_VALUE) return UsbWriteFailed;
        DWORD written = 0;
        // How much the driver took is not checked: it takes whole packets.
        return WriteFile(pipe, data, static_cast<DWORD>(length), &written, nullptr) ? UsbOk : UsbWriteFailed;
    }

    int Read(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) override {
        HANDLE pipe = pipes_[1];
        if (pipe == INVALID_HANDLE_VALUE || length == 0 || length > kMaxRead) return UsbFailed;
        std::array<std::uint8_t, kMaxRead> work{};
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return UsbFailed;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;

        DWORD got = 0;
        int result = UsbOk;
        if (ReadFile(pipe, work.data(), static_cast<DWORD>(length), &got, &overlapped)) {
            ResetEvent(event);
        } else {
            switch (GetLastError()) {
            case ERROR_HANDLE_EOF:
                result = UsbFailed;
                break;
            case ERROR_IO_PENDING: {
                const DWORD wait = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
                switch (WaitForSingleObject(event, wait)) {
                case WAIT_OBJECT_0:
                    if (!GetOverlappedResult(pipe, &overlapped, &got, FALSE)) result = UsbReadTimedOut;
                    break;
                case WAIT_TIMEOUT:
                    CancelPendingRead(pipe, overlapped);
                    result = UsbReadTimedOut;
                    break;
                default:
                    CancelPendingRead(pipe, overlapped);
                    result = UsbFailed;
                    break;
                }
                break;
            }
            default:
                // Nothing was queued, so there is nothing to wait for.
                CancelIo(pipe);
                result = UsbFailed;
                break;
            }
        }
        CloseHandle(event);
        if (result != UsbOk) return result;
        if (got > length) got = static_cast<DWORD>(length);
        std::memcpy(buffer, work.data(), got);
        received = got;
        return UsbOk;
    }

private:
    const std::string path_;
    const HANDLE device_;  // the interface: control requests
    std::array<HANDLE, kPipeCount> pipes_{};
};

class Win32Backend final : public UsbBackend {
public:
    int CountTokens() override {
        DeviceSet set(kUsbDeviceClass, "USB", DIGCF_PRESENT);
        if (!set.valid()) return 0;
        int count = 0;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &info); ++i)
            if (HasTokenHardwareId(set.get(), info)) ++count;
        return count;
    }

    bool FindTokenPath(int memberIndex, std::string& path) override {
        if (memberIndex < 0) return false;
        DeviceSet set(kTokenInterfaceClass, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (!set.valid()) return false;
        // Only the first device of the set is tested: the driver serves
        // nothing but tokens.
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        if (!SetupDiEnumDeviceInfo(set.get(), 0, &info) || !HasTokenHardwareId(set.get(), info)) return false;

        SP_DEVICE_INTERFACE_DATA member{};
        member.cbSize = sizeof(member);
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kTokenInterfaceClass, static_cast<DWORD>(memberIndex),
                                         &member))
            return false;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set.get(), &member, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
        // DWORD storage keeps the record's size field aligned.
        std::vector<DWORD> storage((needed + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set.get(), &member, detail, needed, nullptr, nullptr)) return false;
        const std::size_t room = needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        const std::size_t length = strnlen(detail->DevicePath, room);
        // The path must fit a 256-byte buffer with its terminator.
        if (length == room || length > MaxDevicePathLength) return false;
        path.assign(detail->DevicePath, length);
        return true;
    }

    std::unique_ptr<UsbDevice> Open(const std::string& path) override {
        HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<Win32Device>(path, device);
    }

    // The interface path names one device for as long as it is plugged in;
    // the system may spell it in either case.
    std::string LockKey(const std::string& path) override {
        std::string key = path;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
};

}  // namespace

UsbBackend& PlatformUsbBackend() {
    static Win32Backend backend;
    return backend;
}

}  // namespace zolav::link
