// What the virtual bus needs of the platform: a stream socket to one token
// and the stamp of the bus directory. The wire itself (records, the
// connection, the backend) is platform-free and lives in usb_virtual.cpp;
// each platform has its own file below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zolav::link {

// The file name ending of a token in the bus directory: NAME.sock (a Unix
// stream socket) or NAME.tcp (a file holding 127.0.0.1:PORT).
std::string_view BusSocketSuffix();

// One stream socket to a token; closed when destroyed.
class BusSocket {
public:
    // The token at `path`; nullptr when nobody answers there.
    static std::unique_ptr<BusSocket> Connect(const std::string& path);
    ~BusSocket();
    BusSocket(const BusSocket&) = delete;
    BusSocket& operator=(const BusSocket&) = delete;

    // Sends some of the bytes: how many, or <= 0 when the socket is broken.
    long SendSome(const std::uint8_t* data, std::size_t size);

    // Bytes: n of them arrived. Nothing: none yet, the wait may go on.
    // TimedOut: none within the whole wait. Broken: the peer closed, or an error.
    enum class Arrival { Bytes, Nothing, TimedOut, Broken };
    // Receives at most `size` bytes, waiting at most waitMs (0: only what
    // has already arrived).
    Arrival ReceiveWithin(std::uint8_t* chunk, std::size_t size, int waitMs, long& n);

private:
    explicit BusSocket(std::uintptr_t handle) : handle_(handle) {}
    std::uintptr_t handle_;  // the platform's socket
    int timeoutMs_ = 0;      // the receive timeout in force, where one is kept; 0: none set
};

// What tells one start of the token at `path` from the next: a token that
// starts again makes its socket (or its port file) anew. Empty where that
// cannot be told.
std::string BusSocketPlug(const std::string& path);

// What the bus directory's own entry says of it. Adding, removing or renaming
// a socket in it moves its modification time; while the stamp stands, the
// sockets are the ones last listed.
struct BusStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // the times in the platform's own unit
    std::int64_t changed = 0;
    bool operator==(const BusStamp&) const = default;
};

// The directory's stamp, and whether it will tell the next change (settled).
// False when the directory has no stamp to go by: then every listing reads
// the directory again.
bool BusStampOf(const std::string& directory, BusStamp& stamp, bool& settled);

}  // namespace zolav::link
