// The virtual bus on Windows: each token is a file NAME.tcp holding
// 127.0.0.1:PORT of a token on loopback TCP.

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <fstream>

#include "link/usb_virtual_socket.h"

namespace zolav::link {
namespace {

SOCKET Native(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

std::string_view BusSocketSuffix() { return ".tcp"; }

// NAME.tcp holds "127.0.0.1:PORT". Only loopback is accepted: the virtual bus
// never reaches beyond this machine.
std::unique_ptr<BusSocket> BusSocket::Connect(const std::string& path) {
    if (!StartSockets()) return nullptr;
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    const std::string prefix = "127.0.0.1:";
    if (text.compare(0, prefix.size(), prefix) != 0) return nullptr;
    const unsigned long port = std::strtoul(text.c_str() + prefix.size(), nullptr, 10);
    if (port == 0 || port > 65535) return nullptr;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return nullptr;
    }
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    return std::unique_ptr<BusSocket>(new BusSocket(static_cast<std::uintptr_t>(s)));
}

BusSocket::~BusSocket() { closesocket(Native(handle_)); }

long BusSocket::SendSome(const std::uint8_t* data, std::size_t size) {
    return send(Native(handle_), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
}

BusSocket::Arrival BusSocket::ReceiveWithin(std::uint8_t* chunk, std::size_t size, int waitMs, long& n) {
    WSAPOLLFD entry{};
    entry.fd = Native(handle_);
    entry.events = POLLRDNORM;
    const int ready = WSAPoll(&entry, 1, waitMs);
    if (ready < 0) return Arrival::Broken;
    if (ready == 0) return Arrival::TimedOut;
    n = recv(Native(handle_), reinterpret_cast<char*>(chunk), static_cast<int>(size), 0);
    return n > 0 ? Arrival::Bytes : Arrival::Broken;
}

// The system stamps a change with the clock of its timer tick (and a file
// system that keeps whole seconds only, with two seconds); a stamp taken
// within a tick of a change may not move for a second change in that tick.
std::string BusSocketPlug(const std::string& path) {
    const HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION identity{};
    const bool known = GetFileInformationByHandle(handle, &identity);
    CloseHandle(handle);
    if (!known) return {};
    const std::uint64_t index = static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32 | identity.nFileIndexLow;
    const std::uint64_t written = static_cast<std::uint64_t>(identity.ftLastWriteTime.dwHighDateTime) << 32 |
                                  identity.ftLastWriteTime.dwLowDateTime;
    return "virtual:" + std::to_string(identity.dwVolumeSerialNumber) + ":" + std::to_string(index) + ":" +
           std::to_string(written);
}

bool BusStampOf(const std::string& directory, BusStamp& stamp, bool& settled) {
    const HANDLE handle = CreateFileA(directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION identity{};
    FILE_BASIC_INFO times{};
    const bool known = GetFileInformationByHandle(handle, &identity) &&
                       GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times);
    CloseHandle(handle);
    if (!known) return false;
    FILETIME clock{};
    GetSystemTimeAsFileTime(&clock);
    const std::int64_t now = static_cast<std::int64_t>(static_cast<std::uint64_t>(clock.dwHighDateTime) << 32 |
                                                       clock.dwLowDateTime);
    const std::int64_t modified = times.LastWriteTime.QuadPart;
    stamp = {identity.dwVolumeSerialNumber,
             static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32 | identity.nFileIndexLow, modified,
             times.ChangeTime.QuadPart};
    constexpr std::int64_t kSecond = 10'000'000;  // in file time's 100 ns
    constexpr std::int64_t kTick = kSecond / 10;  // more than any timer tick
    settled = now >= modified + (modified % kSecond == 0 ? 2 * kSecond : kTick);
    return true;
}

}  // namespace zolav::link
