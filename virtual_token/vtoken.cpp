#include "vtoken.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "zolav_support/unix_address.h"

namespace zolav::vtoken {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kRecordDescriptor = 0x44;  // D
constexpr std::uint8_t kRecordOut = 0x4F;         // O
constexpr std::uint8_t kRecordIn = 0x49;          // I
constexpr std::uint8_t kRecordSetup = 0x53;       // S
constexpr std::uint8_t kRecordSetupData = 0x73;   // s
constexpr std::uint8_t kRecordStall = 0x78;       // x

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The accept and read loops below run until the call would block, so a blocking descriptor would
// hold up the one thread that serves all clients.
void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int listen_unix(const fs::path& path) {
    std::string p = path.string();
    // Any length of bus directory: a long path is bound through its directory.
    const support::UnixAddress addr(p);
    if (!addr.ok()) throw std::runtime_error(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail_errno("socket");
    // symlink_status does not follow links, so a link that leads nowhere also counts as an
    // existing name.
    if (fs::exists(fs::symlink_status(path))) {
        // A socket left by a token that died is taken over; a live one is not.
        if (addr.Connect(fd)) {
            ::close(fd);
            throw std::runtime_error("another token already listens on " + p);
        }
        ::close(fd);
        // Nobody answered, so the stale name goes. A socket whose connect failed is not reliably
        // usable again, hence the new one below.
        fs::remove(path);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) fail_errno("socket");
    }
    // Bound under a name of its own and renamed once it listens: a client
    // that finds the socket's name never meets a socket that does not listen
    // yet.
    const fs::path bound = p + ".new";
    std::error_code ec;
    fs::remove(bound, ec);
    const support::UnixAddress boundAddr(bound.string());
    if (!boundAddr.ok()) throw std::runtime_error(boundAddr.error());
    // The rename moves only the name; the listening socket behind it stays the same.
    if (!boundAddr.Bind(fd) || ::listen(fd, 16) != 0 || ::rename(bound.c_str(), path.c_str()) != 0) {
        // Kept across the cleanup, as close and remove may change errno, which fail_errno reports.
        int e = errno;
        ::close(fd);
        fs::remove(bound, ec);
        errno = e;
        fail_errno("listening on " + p);
    }
    set_nonblocking(fd);
    return fd;
}

// The port is set only on success, by asking the socket after bind which port the kernel chose.
int listen_tcp(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // a free port, announced through NAME.tcp
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        fail_errno("listening on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    set_nonblocking(fd);
    return fd;
}

// The two length bytes limit a payload to 65535 bytes. A payload of 1024 bytes is announced as
// 0x04 0x00.
void append_record(std::string& out, std::uint8_t type, std::span<const std::uint8_t> payload) {
    out += static_cast<char>(type);
    out += static_cast<char>(payload.size() >> 8 & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// Appends what a non-blocking socket has to `in`; false once the peer has
// closed it or it failed.
bool drain_socket(int fd, std::string& in, std::size_t chunk) {
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) return false;
        if (n < 0) {
            // The usual way out: the socket is empty for now and the connection stays open.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == EINTR) continue;
            return false;
        }
        in.append(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

struct Token::Impl {
    TokenConfig config;
    fs::path socket_path, tcp_path, control_path, state_dir;
    int tcp_port = 0;

    mutable std::mutex mutex;  // guards device and the connection tables
    std::unique_ptr<Device> device;

    // -1 stands for not open. stop() goes by it to decide what to close and which names to remove.
    int wire_fd = -1, tcp_fd = -1, control_fd = -1;
    int wake_read = -1, wake_write = -1;
    std::thread loop;
    // Ends the loop thread. stop_asked below is merely a request, which the owner of the token
    // sees through stop_requested().
    std::atomic<bool> stopping{false};
    std::atomic<bool> stop_asked{false};
    bool stopped = false;

    struct WireClient {
        ConnectionId id = 0;
        // Bytes that wait: in `in` for the rest of a record, in `out` for room in the socket.
        std::string in, out;
        // Set by an unplug: what is already in `out` still goes out, then the connection is
        // closed.
        bool close_after_flush = false;
        char flood = 0;  // a flood of records under way, ahead of what the device queued
        // 0 means without end; otherwise it is the number of records still to make plus one, so
        // that 1 means done.
        std::uint64_t flood_left = 0;
    };
    struct ControlClient {
        std::string in, out;
    };
    std::map<int, WireClient> wire_clients;
    std::map<int, ControlClient> control_clients;

    // Makes a sleeping poll return. A failed write because the pipe is full does no harm, since
    // the pipe is then readable already.
    void wake() {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_write, &c, 1);
    }

    void accept_wire(int listen_fd) {
        for (;;) {
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return;
            set_nonblocking(fd);
            if (listen_fd == tcp_fd) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            WireClient c;
            c.id = device->connect();
            append_record(c.out, kRecordDescriptor, Device::device_descriptor());
            wire_clients[fd] = std::move(c);
            watch(fd, true);
        }
    }

    void accept_control() {
        for (;;) {
            int fd = ::accept(control_fd, nullptr, nullptr);
            if (fd < 0) return;
            set_nonblocking(fd);
            control_clients[fd];
            watch(fd, false);
        }
    }

    // Moves what the device queued for each connection into its socket buffer.
    void collect_output() {
        for (auto& [fd, c] : wire_clients) {
            while (!c.close_after_flush) {
                if (c.flood != 0) {
                    // Made as the socket takes it, so an endless flood costs no memory here.
                    static const Bytes filler(1024, 0x5A);
                    // Stops at about 256 KiB of waiting output. With flood_left at 3 this makes
                    // two records, going to 2 and then 1, while 0 is never counted down.
                    while (c.out.size() < 256 * 1024 && (c.flood_left == 0 || c.flood_left > 1)) {
                        append_record(c.out, static_cast<std::uint8_t>(c.flood), filler);
                        if (c.flood_left > 1) --c.flood_left;
                    }
                    // The flood is not over, only the buffer is full. The device's further packets
                    // stay queued behind it until a later call.
                    if (c.flood_left != 1) break;
                    c.flood = 0;
                }
                std::optional<InPacket> p = device->pop_in(c.id);
                if (!p) break;
                if (p->unplug) c.close_after_flush = true;
                else if (p->flood != 0) {
                    c.flood = p->flood;
                    // The count is stored one higher, because 0 is already taken for a flood
                    // without end: 2 records become 3.
                    c.flood_left = p->flood_records == 0 ? 0 : p->flood_records + 1;
                } else append_record(c.out, kRecordIn, p->bytes);
            }
        }
    }

    // Returns false when the connection is to be closed.
    bool read_wire(int fd, WireClient& c) {
        if (!drain_socket(fd, c.in, 8192)) return false;
        while (c.in.size() >= 3 && !c.close_after_flush) {
            // The high byte comes first, so 0x01 0x04 is a length of 260.
            std::size_t len = static_cast<std::uint8_t>(c.in[1]) << 8 | static_cast<std::uint8_t>(c.in[2]);
            // The record is not complete yet; its bytes stay in the buffer until more arrive.
            if (c.in.size() < 3 + len) break;
            std::uint8_t type = static_cast<std::uint8_t>(c.in[0]);
            Bytes payload(c.in.begin() + 3, c.in.begin() + 3 + static_cast<long>(len));
            c.in.erase(0, 3 + len);
            if (type == kRecordOut) {
                device->out_write(c.id, payload, Clock::now());
            } else if (type == kRecordSetup) {
                ControlAnswer a = device->control(c.id, payload);
                if (a.stall) append_record(c.out, kRecordStall, {});
                else append_record(c.out, kRecordSetupData, a.data);
            } else {
                return false;  // not a record of the host: the wire is out of step
            }
            // Done after each record, so that what one record caused is queued before the answer
            // to the next. It also lets an unplug set close_after_flush, which ends this loop and
            // leaves later records unread.
            collect_output();
        }
        return true;
    }

    // Returns false when the connection is to be closed.
    static bool flush(int fd, std::string& out) {
        while (!out.empty()) {
            // The socket may take only a part; the rest stays in `out` until poll reports room.
            // MSG_NOSIGNAL turns a vanished peer into an error, also in a program that has not
            // ignored SIGPIPE.
            ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                if (errno == EINTR) continue;
                return false;
            }
            out.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Runs with the mutex held by the loop. A bad request is answered with ok false and the error
    // text, and the connection goes on with its next line.
    bool read_control(int fd, ControlClient& c, Token& token) {
        if (!drain_socket(fd, c.in, 4096)) return false;
        std::size_t nl;
        while ((nl = c.in.find('\n')) != std::string::npos) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Json reply;
            try {
                // control() would lock the mutex a second time on the same thread, which
                // std::mutex does not allow.
                reply = token.control_locked(parse_json(line));
            } catch (const std::exception& e) {
                Json err = Json::object();
                err["ok"] = false;
                err["error"] = e.what();
                reply = err;
            }
            c.out += dump_json(reply) + "\n";
        }
        return true;
    }

    void close_wire(int fd) {
        auto it = wire_clients.find(fd);
        if (it == wire_clients.end()) return;
        device->disconnect(it->second.id);
        wire_clients.erase(it);
        unwatch(fd);
        ::close(fd);
    }

    // The loop waits on an epoll set, so that a message costs the same
    // whether one connection is open or sixteen: a poll() over every socket
    // grows with their number. Each socket is watched for input, and for
    // room to write while its output waits.
    int epoll_fd = -1;
    std::map<int, std::uint32_t> watched;  // the events each socket is watched for

    void watch(int fd, bool out) {
        const std::uint32_t events = EPOLLIN | (out ? EPOLLOUT : 0u);
        auto it = watched.find(fd);
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        if (it == watched.end()) {
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0) watched[fd] = events;
        } else if (it->second != events) {
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &e) == 0) it->second = events;
        }
    }

    void unwatch(int fd) {
        if (watched.erase(fd) != 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    }

    void run(Token& token) {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) return;
        for (int fd : {wake_read, wire_fd, tcp_fd, control_fd})
            if (fd >= 0) watch(fd, false);
        std::array<epoll_event, 64> ready;
        while (!stopping) {
            int timeout_ms = 500;
            {
                std::lock_guard lock(mutex);
                device->advance(Clock::now());
                collect_output();
                for (auto it = wire_clients.begin(); it != wire_clients.end();) {
                    int fd = it->first;
                    ++it;
                    WireClient& c = wire_clients[fd];
                    if (!flush(fd, c.out) || (c.close_after_flush && c.out.empty()))
                        close_wire(fd);
                    else
                        watch(fd, !c.out.empty());
                }
                for (auto& [fd, c] : control_clients) watch(fd, !c.out.empty());
                if (auto next = device->next_wakeup()) {
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
                    timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, timeout_ms));
                }
            }
            int n = ::epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()), timeout_ms);
            if (n < 0 && errno != EINTR) break;
            // In the order of the sockets, as a poll() over them went: a
            // connection made earlier is read first, whatever woke the loop.
            std::sort(ready.begin(), ready.begin() + std::max(n, 0),
                      [](const epoll_event& x, const epoll_event& y) { return x.data.fd < y.data.fd; });
            std::lock_guard lock(mutex);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[static_cast<std::size_t>(i)].data.fd;
                const std::uint32_t events = ready[static_cast<std::size_t>(i)].events;
                if (fd == wake_read) {
                    char buf[64];
                    while (::read(wake_read, buf, sizeof buf) > 0) {}
                } else if (fd == wire_fd || fd == tcp_fd) {
                    accept_wire(fd);
                } else if (fd == control_fd) {
                    accept_control();
                } else if (auto w = wire_clients.find(fd); w != wire_clients.end()) {
                    bool keep = true;
                    // Read whatever woke it: a socket first seen writable may
                    // have had input meanwhile.
                    keep = read_wire(fd, w->second);
                    if (keep) keep = flush(fd, w->second.out);
                    if (!keep) close_wire(fd);
                } else if (auto c = control_clients.find(fd); c != control_clients.end()) {
                    bool keep = true;
                    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) keep = read_control(fd, c->second, token);
                    if (keep) keep = flush(fd, c->second.out);
                    if (!keep) {
                        control_clients.erase(c);
                        unwatch(fd);
                        ::close(fd);
                    }
                }
            }
        }
        ::close(epoll_fd);
        epoll_fd = -1;
        watched.clear();
    }
};

Token::Token(TokenConfig config) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.config = std::move(config);
    if (m.config.bus_dir.empty()) throw std::invalid_argument("a token needs a bus directory");
    fs::create_directories(m.config.bus_dir);
    // A profile handed over in the config wins over a profile file, and the defaults serve when
    // there is neither.
    Profile profile = m.config.profile ? *m.config.profile
                      : m.config.profile_file ? load_profile(*m.config.profile_file)
                                              : default_profile();
    DeviceOptions options;
    options.profile = profile;
    m.state_dir = m.config.state_dir.empty() ? m.config.bus_dir / (m.config.name + ".state") : m.config.state_dir;
    options.state_dir = m.state_dir;
    // Without a key of its own the token reads the file the host libraries read.
    if (!profile.channel_key) {
        // An unset or empty variable leaves the option as it is, and a file that is missing or
        // malformed gives no key instead of an error.
        if (const char* file = std::getenv("ZOLAV_CHANNEL_KEY_FILE"); file && *file)
            options.channel_key = read_channel_key_file(file);
    }
    // Made before any socket, since the loop uses it without a check and a failure here leaves no
    // socket names behind.
    m.device = std::make_unique<Device>(std::move(options));

    m.socket_path = m.config.bus_dir / (m.config.name + ".sock");
    m.tcp_path = m.config.bus_dir / (m.config.name + ".tcp");
    m.control_path = m.config.bus_dir / (m.config.name + ".ctl");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) fail_errno("pipe");
    m.wake_read = pipe_fds[0];
    m.wake_write = pipe_fds[1];
    set_nonblocking(m.wake_read);
    set_nonblocking(m.wake_write);
    try {
        // The token is present once NAME.sock exists, so that name comes last.
        if (m.config.control_socket) m.control_fd = listen_unix(m.control_path);
        if (m.config.tcp) {
            m.tcp_fd = listen_tcp(m.tcp_port);
            write_file_atomically(m.tcp_path, "127.0.0.1:" + std::to_string(m.tcp_port));
        }
        m.wire_fd = listen_unix(m.socket_path);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the sockets
        // opened so far are closed here. The thread has not started yet, and stop() skips the
        // join.
        stop();
        throw;
    }
    // Started last, as the loop reads the descriptors without taking the mutex.
    m.loop = std::thread([this] { impl_->run(*this); });
}

Token::~Token() { stop(); }

// May be called more than once, as main does it and the destructor again; later calls return at
// once. It must not run on the loop thread, which cannot join itself.
void Token::stop() {
    Impl& m = *impl_;
    if (m.stopped) return;
    m.stopped = true;
    m.stop_asked = true;
    m.stopping = true;
    if (m.loop.joinable()) {
        // Without this the join could wait for the loop's whole poll timeout of up to 500 ms.
        m.wake();
        m.loop.join();
    }
    std::error_code ec;
    // A name is removed only if this token opened the socket behind it. A start refused because
    // another token is listening thus leaves that token's name in place.
    if (m.wire_fd >= 0) {
        ::close(m.wire_fd);
        fs::remove(m.socket_path, ec);
    }
    if (m.tcp_fd >= 0) {
        ::close(m.tcp_fd);
        fs::remove(m.tcp_path, ec);
    }
    if (m.control_fd >= 0) {
        ::close(m.control_fd);
        fs::remove(m.control_path, ec);
    }
    // No lock is needed from here on for the tables, as the thread that used them has ended.
    for (auto& [fd, c] : m.wire_clients) ::close(fd);
    for (auto& [fd, c] : m.control_clients) ::close(fd);
    m.wire_clients.clear();
    m.control_clients.clear();
    if (m.wake_read >= 0) ::close(m.wake_read);
    if (m.wake_write >= 0) ::close(m.wake_write);
    m.wake_read = m.wake_write = -1;
}

bool Token::stop_requested() const { return impl_->stop_asked; }
fs::path Token::socket_path() const { return impl_->socket_path; }
fs::path Token::control_path() const { return impl_->control_path; }
fs::path Token::state_dir() const { return impl_->state_dir; }
int Token::tcp_port() const { return impl_->tcp_port; }

void Token::queue_scan(ScanScript scan) {
    std::lock_guard lock(impl_->mutex);
    impl_->device->queue_scan(std::move(scan));
}

void Token::set_fault(Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->device->set_fault(std::move(fault));
}

// Returns a copy made under the mutex, so the caller can go through it while the device keeps
// logging.
std::vector<LogEntry> Token::log() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device->log();
}

std::uint64_t Token::interleavings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device->interleavings();
}

void Token::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->device->reset();
}

Json Token::control(const Json& request) {
    std::lock_guard lock(impl_->mutex);
    return control_locked(request);
}

// The caller holds the mutex: control() takes it for other threads, and the loop has it already
// when read_control calls.
Json Token::control_locked(const Json& request) {
    Device& d = *impl_->device;
    // A request without an op gets the empty string and ends in the unknown op error below, which
    // control() passes to its caller as an exception.
    std::string op = get_string(request, "op", "");
    Json reply = Json::object();
    reply["ok"] = true;
    if (op == "ping") {
    } else if (op == "scan") {
        // The script may be nested under "scan" or given by the members of the request itself.
        d.queue_scan(ScanScript::from_json(has(request, "scan") ? member(request, "scan") : request));
        // A request through control() comes from another thread while the loop may be asleep, with
        // a timeout worked out before this scan was known.
        impl_->wake();
    } else if (op == "fault") {
        d.set_fault(Fault::from_json(request));
    } else if (op == "clear_fault") {
        d.set_fault(Fault{});
    } else if (op == "log") {
        std::uint64_t since = static_cast<std::uint64_t>(get_int(request, "since", 0));
        Json entries = Json::array();
        // Only entries after the given number are returned, so a client that passes the last seq
        // it saw gets just the new ones.
        for (const LogEntry& e : d.log())
            if (e.seq > since) entries.push_back(e.to_json());
        reply["log"] = entries;
    } else if (op == "interleavings") {
        reply["count"] = d.interleavings();
    } else if (op == "reset") {
        d.reset();
    } else if (op == "status") {
        reply["name"] = impl_->config.name;
        reply["socket"] = impl_->socket_path.string();
        reply["state"] = impl_->state_dir.string();
        reply["tcp_port"] = impl_->tcp_port;
        // Counts the wire clients alone; control connections are not included.
        reply["connections"] = static_cast<std::uint64_t>(impl_->wire_clients.size());
        reply["interleavings"] = d.interleavings();
    } else if (op == "stop") {
        // Sets the request and nothing more, so the loop lives on and can still send this reply.
        // The owner is expected to poll stop_requested() and then call stop().
        impl_->stop_asked = true;
    } else {
        throw std::invalid_argument("unknown op '" + op + "'");
    }
    return reply;
}

}  // namespace zolav::vtoken
