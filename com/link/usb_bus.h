// The USB-bus seam: what the token link needs of the operating system's USB
// stack, with one backend per platform (win32, libusb) and the virtual bus.
//
// Everything above this file (device table, pipe channel, framing, lock) is
// free of platform headers. A backend translates its OS's error codes into
// the internal result codes below, once, at this edge.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/exchange_lock.h"

namespace zolav::link {

// Internal result codes of the pipe channel; only the pipe channel sees them.
inline constexpr int UsbOk = 0;
inline constexpr int UsbFailed = -1;          // failure, or the read ended with an end-of-file
inline constexpr int UsbControlFailed = -3;   // control request refused or failed
inline constexpr int UsbNoDevice = -4;        // no device record, invalid handle, no memory
inline constexpr int UsbWriteFailed = -9;
inline constexpr int UsbReadTimedOut = -10;   // no data in time, or the result could not be fetched

// The token's hardware id: vendor, product and release (bcdDevice).
inline constexpr std::uint16_t TokenVendorId = 0x2191;
inline constexpr std::uint16_t TokenProductId = 0x1001;
inline constexpr std::uint16_t TokenReleaseNumber = 0x0100;

// The device interface's paths fit a 256-byte buffer with its terminator.
inline constexpr std::size_t MaxDevicePathLength = 255;

// One opened token: its device interface and, once opened, PIPE0 (the bulk
// out endpoint, every write) and PIPE1 (the bulk in endpoint, every read).
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // Opens pipe n (0 to 3) below the device interface. Blocks briefly.
    // Returns false when the pipe cannot be opened; the device stays usable
    // for control requests and later writes or reads on it fail.
    virtual bool OpenPipe(int n) = 0;

    // A control transfer on the device interface. `setup` is the 8-byte setup
    // block (request type, request, value, index, length; low bytes first).
    // Host-to-device: `data` holds the length bytes to send. Device-to-host:
    // up to length bytes of the answer are written to `data`. Blocks until the
    // device answers. Returns UsbOk or UsbControlFailed.
    virtual int Control(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data) = 0;

    // Writes `length` bytes to PIPE0, synchronously. UsbOk or UsbWriteFailed
    // (also when PIPE0 is not open or the token is gone).
    virtual int Write(const std::uint8_t* data, std::size_t length) = 0;

    // Writes `length` bytes to PIPE0 as packets of `packet` bytes (the last
    // may be shorter), each one write of its own, in order; stops at the
    // first that fails. A backend that can hand its stack several packets at
    // once, each still its own, does so.
    virtual int WritePackets(const std::uint8_t* data, std::size_t length, std::size_t packet) {
        for (std::size_t at = 0; at < length; at += packet) {
            const int result = Write(data + at, std::min(packet, length - at));
            if (result != UsbOk) return result;
        }
        return UsbOk;
    }

    // Reads at most `length` bytes (1 to 1024) from PIPE1 into `buffer`,
    // waiting at most timeoutMs milliseconds (0: only what has already
    // arrived). UsbOk with `received` set; UsbReadTimedOut; UsbFailed. A read
    // that is given up returns only once the platform no longer touches the
    // buffer. May run while another thread writes to PIPE0 (a cancel message).
    virtual int Read(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) = 0;

    // Whether a whole PIPE1 packet has already arrived, so that the next
    // Read takes it at once: lets a caller skip working out how long it may
    // still wait. False where the backend cannot tell.
    virtual bool InPacketWaiting() { return false; }

    // Whether nothing at all has arrived on PIPE1 that no Read has taken (no
    // packet, nor part of one), as far as this process has received. False
    // where the backend cannot tell, and then the in-pipe is always swept
    // before a message.
    virtual bool InPipeQuiet() { return false; }

    // What tells this plug of the token from any other, including the same
    // token plugged in again at the same path: the same for as long as it
    // stays plugged in. Empty when the backend cannot tell plugs apart.
    virtual std::string Plug() const { return {}; }
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // The number of present devices with the token's hardware id; 0 when
    // there are none or the bus cannot be listed. Blocks briefly.
    virtual int CountTokens() = 0;

    // The path of the token's device interface with this member index (the
    // i-th token interface among the present devices). False when there is
    // none, or when the first device of the set is not a token.
    virtual bool FindTokenPath(int memberIndex, std::string& path) = 0;

    // Opens the device interface at `path` for reading and writing, shared.
    // nullptr when it cannot be opened (gone, or held by another process).
    virtual std::unique_ptr<UsbDevice> Open(const std::string& path) = 0;

    // The key of the exchange lock of the token at `path` (as FindTokenPath
    // gave it): a name of the device that every process that opens it
    // derives alike, whatever its listing's order. Never blocks long.
    // Called at every open of a token, so it also has the exchange locks
    // look again at their directory (RecheckExchangeLocks).
    virtual std::string LockKey(const std::string& path) {
        RecheckExchangeLocks();
        return path;
    }
};

// The operating system's USB stack (win32 or libusb), made on first use.
UsbBackend& PlatformUsbBackend();

// The virtual bus whose tokens are the sockets in `directory`.
std::unique_ptr<UsbBackend> MakeVirtualUsbBackend(const std::string& directory);

}  // namespace zolav::link
