// ZOLAV_Bluetooth: a Bluetooth link module whose far end is a software token. The tokens it
// can reach are those of the directory named by ZOLAV_BLUETOOTH_BUS, under the same rules as
// the virtual USB bus (.sock entries on Linux, .tcp entries on Windows), so a test can offer
// a token over "Bluetooth" alone. The module frames each message itself, as the host does
// over USB, and hands the answer back in the form of the message exchange. This link carries
// no channel encryption: message data go as given.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define BT_EXPORT extern "C"
#define BT_CALL __cdecl
using socket_t = SOCKET;
constexpr socket_t kNoSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "zolav_support/unix_address.h"
#define BT_EXPORT extern "C" __attribute__((visibility("default")))
#define BT_CALL
using socket_t = int;
constexpr socket_t kNoSocket = -1;
#endif

namespace {

// Returned when no link could be opened, when an exchange broke off and the link was dropped, or
// when the token answered with code 0.
constexpr int kLinkLost = 2;
constexpr int kMismatch = 3;
// Covers refused arguments, a failed start or open, and any exception, since none may cross the C
// interface.
constexpr int kFailure = 1;
constexpr std::size_t kPacket = 64;
// The 3-byte frame header and 509 data bytes make 512, which is eight full packets of 64.
constexpr std::size_t kMaxData = 509;     // one frame of 512 bytes
constexpr std::size_t kAnswerRoom = 1024; // the caller's answer buffer

// ---- the platform's sockets, kept to these few calls -------------------------------------

void close_socket(socket_t s) {
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
}

// A stream socket may take only part of the data, so this goes on from where the last send
// stopped. After false, an unknown part may already have gone out and the record stream can no
// longer be continued.
bool send_all(socket_t s, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
#ifdef _WIN32
        int k = ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
#else
        // Without MSG_NOSIGNAL, writing to a link the far end has closed would raise SIGPIPE and
        // by default end the host process.
        ssize_t k = ::send(s, data, n, MSG_NOSIGNAL);
#endif
        if (k <= 0) return false;
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Waits at most until the deadline for readable data.
bool wait_readable(socket_t s, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A deadline already passed becomes a wait of zero, which still notices data that have
    // arrived. A negative value would make poll wait without limit.
    if (left < 0) left = 0;
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The rest is split into seconds and microseconds: 1500 ms gives 1 and 500000.
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    return ::select(0, &set, nullptr, nullptr, &tv) == 1;
#else
    pollfd p{s, POLLIN, 0};
    // A hang-up also counts as ready here; the recv that follows then returns 0 and reports the
    // end.
    return ::poll(&p, 1, static_cast<int>(left)) == 1;
#endif
}

// The deadline covers all n bytes together, not each piece. On false some bytes may already have
// been consumed, so the reader has lost its place in the stream and the callers close the socket.
bool recv_exact(socket_t s, std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        if (!wait_readable(s, deadline)) return false;
#ifdef _WIN32
        int k = ::recv(s, reinterpret_cast<char*>(out), static_cast<int>(n), 0);
#else
        ssize_t k = ::recv(s, out, n, 0);
#endif
        if (k <= 0) return false;
        out += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Only the Windows connect_entry calls this, hence the attribute for the other builds. The text is
// split at its last colon, and inet_pton takes a numeric IPv4 address only, so a host name gives
// kNoSocket.
[[maybe_unused]] socket_t connect_tcp(const std::string& where) {
    std::size_t colon = where.rfind(':');
    if (colon == std::string::npos) return kNoSocket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(where.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) != 1) return kNoSocket;
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return kNoSocket;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(s);
        return kNoSocket;
    }
    return s;
}

#ifdef _WIN32
const char* const kEntrySuffix = ".tcp";

// Winsock is started once per process, on the first call; the outcome is kept, so a failed start
// is not tried again.
bool start_sockets() {
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::vector<std::string> list_entries(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*.tcp").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = found.cFileName;
        // The search pattern can also match longer extensions through short file names, so the
        // ending is compared exactly. A name that is nothing but the suffix is left out.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, kEntrySuffix) == 0) names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
}

socket_t connect_entry(const std::string& dir, const std::string& name) {
    std::string path = dir + "\\" + name;
    // Sharing for deletion lets the entry be removed by its owner while it is being read here.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return kNoSocket;
    char buf[128] = {};
    DWORD got = 0;
    ReadFile(f, buf, sizeof buf - 1, &got, nullptr);
    CloseHandle(f);
    std::string where(buf, got);
    while (!where.empty() && (where.back() == '\n' || where.back() == '\r' || where.back() == ' ')) where.pop_back();
    return connect_tcp(where);
}
#else
bool start_sockets() { return true; }

std::vector<std::string> list_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
        // stat follows symbolic links, so a link to a socket counts as an entry, while a plain
        // file with the right suffix does not.
        struct stat st;
        if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

socket_t connect_entry(const std::string& dir, const std::string& name) {
    const zolav::support::UnixAddress addr(dir + "/" + name);
    if (!addr.ok()) return kNoSocket;
    socket_t s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == kNoSocket) return kNoSocket;
    if (!addr.Connect(s)) {
        close_socket(s);
        return kNoSocket;
    }
    return s;
}
#endif

// ---- the link ----------------------------------------------------------------------------

struct Link {
    // One link serves the whole process. The mutex guards the two fields below, and open_index and
    // drop rely on their caller holding it. The index is -1 whenever there is no socket.
    std::mutex mutex;
    socket_t socket = kNoSocket;
    int index = -1;
};

Link& link() {
    static Link l;
    return l;
}

std::string bus_dir() {
    const char* dir = std::getenv("ZOLAV_BLUETOOTH_BUS");
    return dir ? dir : "";
}

// An index is only a position in the present listing. If b.sock appears between a.sock and c.sock,
// index 1 moves from c.sock to b.sock for the next open, while a link already open keeps its
// socket.
std::vector<std::string> tokens(const std::string& dir) {
    std::vector<std::string> names = list_entries(dir);
    std::sort(names.begin(), names.end());  // byte-wise: member i is the i-th name
    return names;
}

void drop(Link& l) {
    if (l.socket != kNoSocket) close_socket(l.socket);
    l.socket = kNoSocket;
    l.index = -1;
}

std::chrono::milliseconds answer_timeout(int command) {
    // A positive number in the environment replaces both defaults, for every command. Text that is
    // no number reads as 0 and leaves the defaults in force.
    if (const char* t = std::getenv("ZOLAV_BLUETOOTH_TIMEOUT_MS"); t && std::atoi(t) > 0)
        return std::chrono::milliseconds(std::atoi(t));
    // A scan answers when the finger is down, so its start and polls may wait longer.
    return std::chrono::milliseconds(command == 169 || command == 255 ? 60000 : 30000);
}

// A record is a type byte, a two-byte length with the high byte first, and the payload. A full
// packet of 64 bytes thus starts with 'O', 0, 64.
bool send_record(socket_t s, std::uint8_t type, const std::uint8_t* payload, std::size_t n) {
    std::uint8_t head[3] = {type, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    return send_all(s, head, 3) && (n == 0 || send_all(s, payload, n));
}

// The next in-pipe packet of at most `room` bytes; false when none arrives or it is larger.
bool read_packet(socket_t s, std::vector<std::uint8_t>& out, std::size_t room,
                 std::chrono::steady_clock::time_point deadline) {
    // Skipped records use up the same deadline, so a stream of other types cannot prolong the
    // wait.
    for (;;) {
        std::uint8_t head[3];
        if (!recv_exact(s, head, 3, deadline)) return false;
        std::size_t n = static_cast<std::size_t>(head[1] << 8 | head[2]);
        std::vector<std::uint8_t> payload(n);
        if (n && !recv_exact(s, payload.data(), n, deadline)) return false;
        if (head[0] != 'I') continue;  // nothing else is expected here; skip it
        if (n > room) return false;    // as a USB overflow: the read fails
        out = std::move(payload);
        return true;
    }
}

bool open_index(Link& l, int index) {
    // The old link goes first, so a failed open leaves no link at all rather than the previous
    // token's.
    drop(l);
    if (!start_sockets()) return false;
    std::string dir = bus_dir();
    std::vector<std::string> names = tokens(dir);
    if (dir.empty() || index < 0 || static_cast<std::size_t>(index) >= names.size()) return false;
    socket_t s = connect_entry(dir, names[static_cast<std::size_t>(index)]);
    if (s == kNoSocket) return false;
    // The token greets every connection with its device descriptor.
    std::uint8_t head[3];
    // Five seconds cover the whole greeting, header and descriptor together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::uint8_t> descriptor;
    if (!recv_exact(s, head, 3, deadline) || head[0] != 'D') {
        close_socket(s);
        return false;
    }
    // The descriptor's content is not used, but it must be read to its end so that the next byte
    // on the stream begins a record.
    descriptor.resize(static_cast<std::size_t>(head[1] << 8 | head[2]));
    if (!descriptor.empty() && !recv_exact(s, descriptor.data(), descriptor.size(), deadline)) {
        close_socket(s);
        return false;
    }
    // The link is recorded only once the greeting is complete; until then each failure closes the
    // local socket itself.
    l.socket = s;
    l.index = index;
    return true;
}

}  // namespace

BT_EXPORT int BT_CALL BT_Start(int* count) {
    try {
        // The count is cleared before anything can fail. An empty directory is still a success,
        // with a count of 0.
        if (count) *count = 0;
        std::string dir = bus_dir();
        if (dir.empty() || !start_sockets()) return kFailure;
        int n = static_cast<int>(tokens(dir).size());
        if (count) *count = n;
        return 0;
    } catch (...) {
        return kFailure;
    }
}

BT_EXPORT int BT_CALL BT_OpenDevice(int index) {
    try {
        Link& l = link();
        std::lock_guard lock(l.mutex);
        return open_index(l, index) ? 0 : kFailure;
    } catch (...) {
        return kFailure;
    }
}

BT_EXPORT int BT_CALL BT_BreakSock() {
    try {
        Link& l = link();
        // BT_TRMSG holds the same mutex for its whole exchange, so this call waits for a running
        // one to end before it closes the socket.
        std::lock_guard lock(l.mutex);
        drop(l);
    } catch (...) {
    }
    return 0;
}

BT_EXPORT int BT_CALL BT_TRMSG(int index, int command, unsigned char* data, int length, unsigned char* answer,
                               int* answer_length) {
    try {
        if (answer_length) *answer_length = 0;
        if (length < 0 || static_cast<std::size_t>(length) > kMaxData || (length > 0 && !data) || !answer ||
            !answer_length)
            return kFailure;
        Link& l = link();
        std::lock_guard lock(l.mutex);
        // A link that was dropped, or that belongs to another index, is reopened here, so a caller
        // need not call BT_OpenDevice again after a loss.
        if (l.socket == kNoSocket || l.index != index) {
            if (!open_index(l, index)) return kLinkLost;
        }
        // Only the low byte of the command counts: 0x1FF is handled as 255.
        int cmd = command & 0xFF;
        // The poll (255) and command 0 only read; everything else is framed and sent.
        if (cmd != 255 && cmd != 0) {
            std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(length >> 8),
                                            static_cast<std::uint8_t>(length & 0xFF)};
            if (length > 0) frame.insert(frame.end(), data, data + length);
            // The frame goes out in packets of at most 64 bytes. With 100 data bytes it is 103
            // long and leaves as 64 and 39.
            for (std::size_t off = 0; off < frame.size(); off += kPacket) {
                std::size_t n = std::min(kPacket, frame.size() - off);
                if (!send_record(l.socket, 'O', frame.data() + off, n)) {
                    drop(l);
                    return kLinkLost;
                }
            }
        }
        if (cmd == 171) return 0;  // cancel: no answer is awaited

        auto deadline = std::chrono::steady_clock::now() + answer_timeout(cmd);
        std::vector<std::uint8_t> head;
        // The answer's header comes as a packet of its own, exactly 3 bytes: the code and the body
        // length, high byte first.
        if (!read_packet(l.socket, head, 3, deadline) || head.size() != 3) {
            drop(l);
            return kLinkLost;
        }
        int code = head[0];
        std::size_t n = static_cast<std::size_t>(head[1] << 8 | head[2]);
        std::vector<std::uint8_t> body;
        // The number of reads is fixed by the announced length, rounded up: 100 bytes take two
        // reads, of at most 64 and 36. A shorter packet earns no extra read, so the body may end
        // up smaller than announced. A length of 0 reads nothing.
        for (std::size_t reads = (n + kPacket - 1) / kPacket; reads > 0; --reads) {
            std::vector<std::uint8_t> packet;
            std::size_t ask = std::min(kPacket, n - std::min(n, body.size()));
            // Each packet gets a fresh deadline, so a long answer may take longer in total than
            // one timeout.
            deadline = std::chrono::steady_clock::now() + answer_timeout(cmd);
            if (!read_packet(l.socket, packet, ask == 0 ? kPacket : ask, deadline)) {
                drop(l);
                return kLinkLost;
            }
            body.insert(body.end(), packet.begin(), packet.end());
        }
        // The body has been read in full by now, so cutting it to the caller's buffer leaves
        // nothing behind on the socket.
        std::size_t delivered = std::min(body.size(), kAnswerRoom);
        if (delivered > 0) std::memcpy(answer, body.data(), delivered);
        *answer_length = static_cast<int>(delivered);
        if (code == 255 || code == 168 || code == 169 || code == 170) {
            answer[2] = static_cast<unsigned char>(code);
            return 0;
        }
        // This test comes before the one for 0, so command 0 answered with code 0 is a success.
        // For other commands code 0 reports a lost link, though the socket stays open.
        if (code == cmd) return 0;
        if (code == 0) return kLinkLost;
        return kMismatch;
    } catch (...) {
        return kFailure;
    }
}
