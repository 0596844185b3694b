// zolav-usbredir: the tokens of a virtual bus as USB devices for a virtual machine.
//
// Each token DIR/NAME.sock gets a listening socket LISTEN/NAME.usbredir that speaks the
// usbredir protocol as its device side, so that QEMU's usb-redir plugs the token into the
// guest's USB controller. The guest's kernel then sees a full-speed device with the token's
// own descriptors: control requests go to the token as `S` records, the bulk out endpoint
// becomes `O` records and the bulk in endpoint takes the token's `I` packets.
//
// One usbredir connection is one plug-in. When QEMU closes it (the device was unplugged),
// the token's connection and every packet still queued for it are dropped, and the next
// connection plugs the token in afresh.
//
// Everything runs in one thread around poll(); every socket is non-blocking, because the
// parser expects to be fed as data arrive and to write as room appears.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxOutRecord = 512;  // the wire's bound on one out-pipe write
constexpr int kSetupWaitMs = 5000;          // a token that does not answer its descriptors in this long is stuck

// Reads errno, so it has to be called before another system call can change it. The -1 it returns
// is ignored by the callers here.
int Fail(const std::string& what) {
    std::cerr << "zolav-usbredir: " << what << ": " << std::strerror(errno) << "\n";
    return -1;
}

// A socket address for PATH that does not depend on PATH's length: the directory is held
// open and named through /proc, so only the file name has to fit.
class SocketName {
public:
    // The directory descriptor stays open as long as the object lives, and the addresses it hands
    // out are valid only that long, since they name the directory by that number.
    explicit SocketName(const fs::path& path) {
        dir_ = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        name_ = path.filename().string();
    }
    ~SocketName() {
        if (dir_ >= 0) ::close(dir_);
    }
    // A copy would close the same descriptor a second time.
    SocketName(const SocketName&) = delete;
    SocketName& operator=(const SocketName&) = delete;

    std::optional<sockaddr_un> Address(const std::string& suffix = "") const {
        if (dir_ < 0) return std::nullopt;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = "/proc/self/fd/" + std::to_string(dir_) + "/" + name_ + suffix;
        // The terminating zero has to fit as well, hence >= and the size() + 1 in the copy. A name
        // that is too long gives no address rather than a truncated one, which would name another
        // file.
        if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        return address;
    }

private:
    int dir_ = -1;
    std::string name_;
};

void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One record of the virtual bus wire, once all of it has arrived.
struct Record {
    char type = 0;
    Bytes payload;
};

// A record is a type byte, a two-byte length with the high byte first, and the payload. For 'S' 00
// 08 the function waits for 11 bytes in all, then removes them from the buffer. With fewer it
// returns nothing and leaves the buffer as it is, so the caller can add data and try again.
std::optional<Record> TakeRecord(Bytes& buffer) {
    if (buffer.size() < 3) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(buffer[1] << 8 | buffer[2]);
    if (buffer.size() < 3 + length) return std::nullopt;
    Record record{static_cast<char>(buffer[0]), Bytes(buffer.begin() + 3, buffer.begin() + 3 + static_cast<long>(length))};
    buffer.erase(buffer.begin(), buffer.begin() + 3 + static_cast<long>(length));
    return record;
}

// The counterpart of TakeRecord. It appends, so several records can wait in one buffer and keep
// their order. The length field has 16 bits, which bounds the payload at 65535 bytes.
void PutRecord(Bytes& out, char type, const Bytes& payload) {
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
}

// Reads one record within the set-up wait: only used while a plug-in is being prepared,
// before the token's connection carries anything but the answers asked for.
std::optional<Record> ReadRecordWaiting(int fd, Bytes& buffer) {
    for (;;) {
        // The buffer is tried before the socket, because one read may have brought several
        // records. Polling first could wait for data that are already here.
        if (std::optional<Record> record = TakeRecord(buffer)) return record;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kSetupWaitMs) <= 0) return std::nullopt;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        // Bytes beyond the first record stay in the caller's buffer for the next call.
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
}

// What the guest is told about the device: taken from the token's own descriptors.
struct DeviceInfo {
    usb_redir_device_connect_header connect{};
    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header endpoints{};
    std::uint8_t configuration = 1;
};

// usbredir numbers endpoints 0..15 out, 16..31 in.
int EndpointIndex(std::uint8_t address) {
    // The direction bit 0x80 moves down to 0x10: address 0x81 becomes 17 and 0x02 stays 2. The
    // result is at most 31, so it fits the 32-entry endpoint tables.
    return ((address & 0x80) >> 3) | (address & 0x0F);
}

// Turns the device descriptor and the whole configuration descriptor into the three usbredir
// messages that Plug sends. Both are checked for the length that the fixed offsets below need; a
// configuration that is too short or of another type gives nothing, and Prepare then refuses the
// plug-in.
std::optional<DeviceInfo> Describe(const Bytes& device, const Bytes& config) {
    if (device.size() < 18 || config.size() < 9 || config[1] != 2) return std::nullopt;
    DeviceInfo info;
    info.connect.speed = usb_redir_speed_full;
    info.connect.device_class = device[4];
    info.connect.device_subclass = device[5];
    info.connect.device_protocol = device[6];
    // USB descriptors carry 16-bit values with the low byte first: 34 12 is 0x1234.
    info.connect.vendor_id = static_cast<std::uint16_t>(device[8] | device[9] << 8);
    info.connect.product_id = static_cast<std::uint16_t>(device[10] | device[11] << 8);
    info.connect.device_version_bcd = static_cast<std::uint16_t>(device[12] | device[13] << 8);
    info.configuration = config[5];
    // Endpoints start out as invalid, so those the token does not describe are not offered to the
    // guest. Endpoint 0 has no descriptor of its own; its two directions are filled in from the
    // device descriptor.
    std::fill(std::begin(info.endpoints.type), std::end(info.endpoints.type), usb_redir_type_invalid);
    for (std::uint8_t control : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
        info.endpoints.type[EndpointIndex(control)] = usb_redir_type_control;
        info.endpoints.max_packet_size[EndpointIndex(control)] = device[7];
    }
    int interface = -1;
    int alternate = 0;
    // Each descriptor begins with its own length, which leads to the next one. A length below 2
    // would stall the walk and one past the end would read outside the buffer, so either ends the
    // loop, and what was found up to there is kept.
    for (std::size_t at = 0; at + 2 <= config.size() && config[at] >= 2 && at + config[at] <= config.size();
         at += config[at]) {
        const std::uint8_t* d = config.data() + at;
        if (d[1] == 4 && d[0] >= 9) {
            interface = d[2];
            alternate = d[3];
            // Alternate settings other than 0 add no interface, in line with the set_alt_setting
            // answer below, which refuses them. The bound of 32 is the size of the arrays in the
            // usbredir message.
            if (alternate == 0 && info.interfaces.interface_count < 32) {
                const std::uint32_t i = info.interfaces.interface_count++;
                info.interfaces.interface[i] = d[2];
                info.interfaces.interface_class[i] = d[5];
                info.interfaces.interface_subclass[i] = d[6];
                info.interfaces.interface_protocol[i] = d[7];
            }
        } else if (d[1] == 5 && d[0] >= 7 && interface >= 0 && alternate == 0) {
            const int e = EndpointIndex(d[2]);
            // The low two bits of the attributes are the transfer type, and usbredir uses the same
            // numbers: 2 is bulk in both.
            info.endpoints.type[e] = d[3] & 3;
            info.endpoints.interval[e] = d[6];
            info.endpoints.interface[e] = static_cast<std::uint8_t>(interface);
            info.endpoints.max_packet_size[e] = static_cast<std::uint16_t>(d[4] | d[5] << 8);
        }
    }
    return info;
}

// One token, its listening socket, and the plug-in under way, if any.
class Port {
public:
    Port(std::string name, fs::path token, fs::path listen)
        : name_(std::move(name)), token_(std::move(token)), listen_path_(std::move(listen)) {}
    // The plug-in is dropped first, then the listening socket is closed and its name removed, so
    // that no dead socket file is left in the directory.
    ~Port() {
        Unplug();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            std::error_code ignored;
            fs::remove(listen_path_, ignored);
        }
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Listens under a name of its own first, so that whoever finds NAME.usbredir finds it listening.
    bool Listen() {
        // Has to outlive both addresses: they go through the directory descriptor that it holds
        // open.
        const SocketName name(listen_path_);
        const std::optional<sockaddr_un> bound = name.Address(".new");
        const std::optional<sockaddr_un> final = name.Address();
        if (!bound || !final) errno = ENAMETOOLONG;
        if (bound && final) {
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::unlink(bound->sun_path);
            // The order matters: bind creates the temporary name, listen makes it accept
            // connections, and rename then puts it in place in one step, replacing a socket file
            // left by an earlier run.
            if (listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*bound), sizeof *bound) == 0 &&
                ::listen(listen_fd_, 4) == 0 && ::rename(bound->sun_path, final->sun_path) == 0)
                return true;
        }
        Fail(listen_path_.string());
        return false;
    }

    // Room to write is asked for only while something is waiting to be written. An idle socket is
    // nearly always writable, so asking each time would make poll return at once and the loop
    // spin.
    void AddPolls(std::vector<pollfd>& polls) const {
        polls.push_back({listen_fd_, POLLIN, 0});
        if (client_fd_ >= 0)
            polls.push_back({client_fd_, static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(parser_) ? POLLOUT : 0)), 0});
        if (token_fd_ >= 0)
            polls.push_back({token_fd_, static_cast<short>(POLLIN | (token_out_.empty() ? 0 : POLLOUT)), 0});
    }

    // Gets the descriptors of all ports and picks out its own by number. An event earlier in the
    // list may have closed or replaced a descriptor, so the current members are compared in each
    // round; a leftover event then at worst causes a read that finds nothing, as the sockets do
    // not block.
    void Serve(const std::vector<pollfd>& polls) {
        for (const pollfd& p : polls) {
            if (p.revents == 0) continue;
            if (p.fd == listen_fd_) Accept();
            else if (p.fd == client_fd_ && client_fd_ >= 0) {
                // Reading runs the parser callbacks set in Accept. They only queue data and
                // answers and do not call Unplug, since that would destroy the parser while it is
                // still working; the plug-in is dropped here, after it has returned.
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && usbredirparser_do_read(parser_) != 0) {
                    std::cerr << "zolav-usbredir: " << name_ << " unplugged\n";
                    Unplug();
                    continue;
                }
            } else if (p.fd == token_fd_ && token_fd_ >= 0) {
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) ReadToken();
            }
        }
        // Runs whether or not this port had an event, so answers queued above go out in the same
        // round. POLLOUT needs no branch of its own for that reason.
        Flush();
    }

private:
    // A bulk in request of the guest that is still open: the length is what the guest asked for,
    // and the data are the packets gathered so far.
    struct PendingIn {
        std::uint64_t id = 0;
        std::uint8_t endpoint = 0;
        std::size_t length = 0;
        Bytes data;
    };
    // A control request sent to the token and not yet answered. The header is kept because the
    // answer to the guest repeats it with a new status and length.
    struct PendingControl {
        std::uint64_t id = 0;
        usb_redir_control_packet_header header{};
        bool cancelled = false;
    };

    void Accept() {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // A new plug-in replaces the old one: QEMU reconnects only after it let go.
        Unplug();
        // The token is asked before the guest's side is set up. The new descriptor is not a member
        // yet, so Unplug would not close it and the failure path has to. Prepare waits in place,
        // and the other ports are not served meanwhile.
        if (!Prepare()) {
            ::close(fd);
            Unplug();
            return;
        }
        client_fd_ = fd;
        parser_ = usbredirparser_create();
        // The callbacks are plain C functions and find their port through this pointer. The port
        // must therefore stay at its address while the parser exists, which the deleted copy
        // operations and the unique_ptr in main provide.
        parser_->priv = this;
        parser_->log_func = [](void*, int level, const char* message) {
            if (level <= usbredirparser_warning) std::cerr << "zolav-usbredir: usbredir: " << message << "\n";
        };
        parser_->read_func = [](void* priv, std::uint8_t* data, int count) { return Self(priv).ReadClient(data, count); };
        parser_->write_func = [](void* priv, std::uint8_t* data, int count) { return Self(priv).WriteClient(data, count); };
        // The device is announced once the other side's hello has arrived, because the parser
        // needs the peer's capabilities to choose the message formats.
        parser_->hello_func = [](void* priv, usb_redir_hello_header*) { Self(priv).Plug(); };
        parser_->reset_func = [](void*) {};
        // Answered here without asking the token. The value is kept so that get_configuration can
        // return it.
        parser_->set_configuration_func = [](void* priv, std::uint64_t id, usb_redir_set_configuration_header* h) {
            Port& self = Self(priv);
            usb_redir_configuration_status_header status{usb_redir_success, h->configuration};
            self.configuration_ = h->configuration;
            usbredirparser_send_configuration_status(self.parser_, id, &status);
        };
        parser_->get_configuration_func = [](void* priv, std::uint64_t id) {
            Port& self = Self(priv);
            usb_redir_configuration_status_header status{usb_redir_success, self.configuration_};
            usbredirparser_send_configuration_status(self.parser_, id, &status);
        };
        parser_->set_alt_setting_func = [](void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* h) {
            // The token has one setting per interface.
            usb_redir_alt_setting_status_header status{
                static_cast<std::uint8_t>(h->alt == 0 ? usb_redir_success : usb_redir_inval), h->interface, 0};
            usbredirparser_send_alt_setting_status(Self(priv).parser_, id, &status);
        };
        parser_->get_alt_setting_func = [](void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* h) {
            usb_redir_alt_setting_status_header status{usb_redir_success, h->interface, 0};
            usbredirparser_send_alt_setting_status(Self(priv).parser_, id, &status);
        };
        parser_->cancel_data_packet_func = [](void* priv, std::uint64_t id) { Self(priv).Cancel(id); };
        parser_->control_packet_func = [](void* priv, std::uint64_t id, usb_redir_control_packet_header* h,
                                          std::uint8_t* data, int length) {
            Port& self = Self(priv);
            self.Control(id, *h, data, length);
            // The parser hands the packet's data over to the callback, which has to free them.
            // Control has copied what it needs by then, and so has Bulk in the callback below.
            usbredirparser_free_packet_data(self.parser_, data);
        };
        parser_->bulk_packet_func = [](void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h,
                                       std::uint8_t* data, int length) {
            Port& self = Self(priv);
            self.Bulk(id, *h, data, length);
            usbredirparser_free_packet_data(self.parser_, data);
        };
        // These match what the code fills in: the device version, the packet sizes per endpoint,
        // and the upper half of bulk lengths in length_high. They must be set before the parser is
        // initialised, which queues the hello that carries them.
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                        usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        usbredirparser_init(parser_, "zolav-usbredir", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
        std::cerr << "zolav-usbredir: " << name_ << " plugged in\n";
    }

    static Port& Self(void* priv) { return *static_cast<Port*>(priv); }

    // A fresh connection to the token, and what the guest is to be told about it.
    bool Prepare() {
        const SocketName name(token_);
        const std::optional<sockaddr_un> address = name.Address();
        // Still a blocking socket here, so that connect and the one write below either complete or
        // fail; it becomes non-blocking at the end.
        token_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!address || token_fd_ < 0 ||
            ::connect(token_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            Fail(token_.string());
            return false;
        }
        const std::optional<Record> device = ReadRecordWaiting(token_fd_, token_in_);
        // The token sends its device descriptor unasked as the first record of a connection, so
        // anything else at this point ends the attempt.
        if (!device || device->type != 'D') {
            std::cerr << "zolav-usbredir: " << name_ << ": the token sent no device descriptor\n";
            return false;
        }
        Bytes request{0x80, 6, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00};  // GET_DESCRIPTOR configuration, 255 bytes
        PutRecord(token_out_, 'S', request);
        if (::write(token_fd_, token_out_.data(), token_out_.size()) != static_cast<ssize_t>(token_out_.size()))
            return false;
        // Flush sends from the same buffer, so a request left in it would go out a second time.
        token_out_.clear();
        std::optional<Record> config;
        // Bulk packets may come before the answer and are dropped, as there is no guest yet to
        // take them. A refusal, type 'x', ends the loop and fails the check below.
        do config = ReadRecordWaiting(token_fd_, token_in_);
        while (config && config->type == 'I');
        if (!config || config->type != 's') {
            std::cerr << "zolav-usbredir: " << name_ << ": the token sent no configuration descriptor\n";
            return false;
        }
        info_ = Describe(device->payload, config->payload);
        if (!info_) {
            std::cerr << "zolav-usbredir: " << name_ << ": the token's descriptors are malformed\n";
            return false;
        }
        // The guest may ask for the current configuration before it sets one, so the token's own
        // value is the starting point.
        configuration_ = info_->configuration;
        // ReadToken reads until nothing is left, which on a blocking socket would hold up the
        // whole program.
        SetNonBlocking(token_fd_);
        return true;
    }

    // Drops the plug-in: the guest's side, the token's connection and everything queued between.
    void Unplug() {
        // Can be called in any state: every step checks for, or does not mind, what is already
        // gone. The listening socket stays open, so the next connection can plug the token in
        // again. The queues are emptied because packets and answers of the old plug-in would
        // otherwise be matched with requests of the new one.
        if (parser_) usbredirparser_destroy(parser_);
        parser_ = nullptr;
        for (int* fd : {&client_fd_, &token_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        token_in_.clear();
        token_out_.clear();
        pending_in_.clear();
        in_packets_.clear();
        pending_control_.clear();
        info_.reset();
    }

    // The parser takes 0 as "nothing now, try later" and a negative value as the end of the
    // connection. A read of 0 bytes means the peer closed, so it has to be turned into -1.
    int ReadClient(std::uint8_t* data, int count) {
        const ssize_t n = ::read(client_fd_, data, static_cast<std::size_t>(count));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return -1;  // closed: the device was unplugged
    }

    int WriteClient(std::uint8_t* data, int count) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE it
        // would raise otherwise ends the process.
        const ssize_t n = ::send(client_fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }

    void Plug() {
        // The protocol wants the interface and endpoint messages before the connect message, as
        // the other side sets up the device from them when it arrives.
        usbredirparser_send_interface_info(parser_, &info_->interfaces);
        usbredirparser_send_ep_info(parser_, &info_->endpoints);
        usbredirparser_send_device_connect(parser_, &info_->connect);
    }

    // Passes the request on without waiting. The answer is sent from ReadToken, which pairs the
    // token's replies with pending_control_ in order, so each 'S' record queued here needs exactly
    // one entry there.
    void Control(std::uint64_t id, const usb_redir_control_packet_header& h, const std::uint8_t* data, int length) {
        if (token_fd_ < 0) {
            usb_redir_control_packet_header answer = h;
            answer.status = usb_redir_ioerror;
            answer.length = 0;
            usbredirparser_send_control_packet(parser_, id, &answer, nullptr, 0);
            return;
        }
        // The eight set-up bytes as they travel on USB, low byte first: a value of 0x0200 becomes
        // 00 02.
        Bytes setup{h.requesttype,
                    h.request,
                    static_cast<std::uint8_t>(h.value & 0xFF),
                    static_cast<std::uint8_t>(h.value >> 8),
                    static_cast<std::uint8_t>(h.index & 0xFF),
                    static_cast<std::uint8_t>(h.index >> 8),
                    static_cast<std::uint8_t>(h.length & 0xFF),
                    static_cast<std::uint8_t>(h.length >> 8)};
        // Data follow the set-up bytes only when the request goes towards the device; the top bit
        // of the request type marks the other direction.
        if (!(h.requesttype & 0x80) && data && length > 0) setup.insert(setup.end(), data, data + length);
        PutRecord(token_out_, 'S', setup);
        pending_control_.push_back({id, h, false});
    }

    void Bulk(std::uint64_t id, const usb_redir_bulk_packet_header& h, const std::uint8_t* data, int length) {
        // The length comes in two halves: 0x0200 with a high half of 1 is 66048 bytes.
        const std::size_t wanted = h.length | static_cast<std::size_t>(h.length_high) << 16;
        if (h.endpoint & 0x80) {
            // An in request is not passed to the token, which sends its packets unasked. It waits
            // here until Match finds packets for it.
            pending_in_.push_back({id, h.endpoint, wanted, {}});
            Match();
            return;
        }
        usb_redir_bulk_packet_header answer = h;
        answer.status = token_fd_ >= 0 ? usb_redir_success : usb_redir_ioerror;
        // Longer writes are cut to the wire's bound: 1200 bytes become records of 512, 512 and
        // 176.
        for (int at = 0; token_fd_ >= 0 && at < length; at += static_cast<int>(kMaxOutRecord)) {
            const int n = std::min(length - at, static_cast<int>(kMaxOutRecord));
            PutRecord(token_out_, 'O', Bytes(data + at, data + at + n));
        }
        // The guest is told of success once the data are queued, not once the token has read them.
        usbredirparser_send_bulk_packet(parser_, id, &answer, nullptr, 0);
    }

    void Cancel(std::uint64_t id) {
        for (auto it = pending_in_.begin(); it != pending_in_.end(); ++it) {
            if (it->id != id) continue;
            // The endpoint is copied before the entry is erased, because the iterator is no longer
            // valid afterwards.
            usb_redir_bulk_packet_header answer{};
            answer.endpoint = it->endpoint;
            answer.status = usb_redir_cancelled;
            pending_in_.erase(it);
            usbredirparser_send_bulk_packet(parser_, id, &answer, nullptr, 0);
            return;
        }
        // The cancelled entry has to stay in the queue. Replies carry no id, so without it the
        // token's answer to this request would go to the next one. An id found in neither queue
        // gets no answer.
        for (PendingControl& control : pending_control_)
            if (control.id == id && !control.cancelled) {
                // The token answers it anyway; the answer is dropped when it comes.
                control.cancelled = true;
                usb_redir_control_packet_header answer = control.header;
                answer.status = usb_redir_cancelled;
                answer.length = 0;
                usbredirparser_send_control_packet(parser_, id, &answer, nullptr, 0);
            }
    }

    // An in transfer gathers the token's packets until a short one ends it or it is full,
    // as a host controller does.
    void Match() {
        while (!pending_in_.empty() && !in_packets_.empty()) {
            PendingIn& in = pending_in_.front();
            const Bytes packet = std::move(in_packets_.front());
            in_packets_.pop_front();
            const std::size_t packet_size = info_->endpoints.max_packet_size[EndpointIndex(in.endpoint)];
            usb_redir_bulk_packet_header answer{};
            answer.endpoint = in.endpoint;
            // A packet that does not fit is reported as babble and dropped: with 100 bytes wanted
            // and 64 gathered, another 64 would make 128. The transfer ends without its data.
            if (in.data.size() + packet.size() > in.length) {
                answer.status = usb_redir_babble;
            } else {
                in.data.insert(in.data.end(), packet.begin(), packet.end());
                // With packets of 64 and 512 bytes wanted, 64, 64 and 20 end at the short one with
                // 148 bytes. With 128 wanted, the second full packet ends it. An empty packet
                // counts as short. Going on leaves the transfer at the front with its data.
                if (packet.size() >= packet_size && in.data.size() < in.length) continue;
                answer.status = usb_redir_success;
                answer.length = static_cast<std::uint16_t>(in.data.size() & 0xFFFF);
                answer.length_high = static_cast<std::uint16_t>(in.data.size() >> 16);
            }
            // Has to come before pop_front, which destroys the entry that the reference and the
            // data pointer refer to.
            usbredirparser_send_bulk_packet(parser_, in.id, &answer,
                                            answer.status == usb_redir_success ? in.data.data() : nullptr,
                                            answer.status == usb_redir_success ? static_cast<int>(in.data.size()) : 0);
            pending_in_.pop_front();
        }
    }

    void ReadToken() {
        std::uint8_t chunk[4096];
        // Reads until the socket is empty before taking records, so a record split over several
        // reads is joined in token_in_. An unfinished one waits there for the next event.
        for (;;) {
            const ssize_t n = ::read(token_fd_, chunk, sizeof chunk);
            if (n > 0) {
                token_in_.insert(token_in_.end(), chunk, chunk + n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            // The token went away: to the guest it is unplugged until QEMU plugs it in again.
            std::cerr << "zolav-usbredir: " << name_ << ": the token closed its connection\n";
            ::close(token_fd_);
            // The negative descriptor marks the token as gone: Control and outgoing Bulk requests
            // then answer with an I/O error. The guest's connection stays open, so that the
            // disconnect message can still reach it.
            token_fd_ = -1;
            usbredirparser_send_device_disconnect(parser_);
            break;
        }
        while (std::optional<Record> record = TakeRecord(token_in_)) {
            if (record->type == 'I') {
                in_packets_.push_back(std::move(record->payload));
                Match();
            } else if ((record->type == 's' || record->type == 'x') && !pending_control_.empty()) {
                PendingControl control = pending_control_.front();
                pending_control_.pop_front();
                // The entry has already been taken off the queue, so the next reply meets the next
                // request; the guest got its cancelled answer in Cancel.
                if (control.cancelled) continue;
                usb_redir_control_packet_header answer = control.header;
                answer.status = record->type == 's' ? usb_redir_success : usb_redir_stall;
                const bool in = control.header.requesttype & 0x80;
                // The guest gets no more than it asked for: 18 bytes for a request of 255 give a
                // length of 18, and 64 for a request of 18 also give 18. Requests towards the
                // device keep their own length and carry no data back.
                if (in) answer.length = static_cast<std::uint16_t>(std::min<std::size_t>(record->payload.size(), control.header.length));
                usbredirparser_send_control_packet(parser_, control.id, &answer, in ? record->payload.data() : nullptr,
                                                   in ? answer.length : 0);
            }
        }
    }

    void Flush() {
        if (token_fd_ >= 0 && !token_out_.empty()) {
            const ssize_t n = ::send(token_fd_, token_out_.data(), token_out_.size(), MSG_NOSIGNAL);
            // The socket may take only part of the buffer. The rest stays at the front, and
            // AddPolls then asks for POLLOUT until it is gone.
            if (n > 0) token_out_.erase(token_out_.begin(), token_out_.begin() + n);
        }
        if (client_fd_ >= 0 && usbredirparser_has_data_to_write(parser_) && usbredirparser_do_write(parser_) < 0) {
            std::cerr << "zolav-usbredir: " << name_ << " unplugged\n";
            Unplug();
        }
    }

    const std::string name_;
    const fs::path token_;
    const fs::path listen_path_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    // Negative in two cases: nothing is plugged in, or the token closed its connection while the
    // guest's side is still open.
    int token_fd_ = -1;
    // Set and cleared together with client_fd_, so an open client descriptor means that there is a
    // parser to use.
    usbredirparser* parser_ = nullptr;
    // Filled by Prepare and kept until Unplug; Plug and Match read it without a check and so must
    // run only during a plug-in.
    std::optional<DeviceInfo> info_;
    std::uint8_t configuration_ = 1;
    Bytes token_in_;
    Bytes token_out_;
    // After Match at least one of this queue and in_packets_ is empty, since it runs whenever
    // either grows and stops when one has run out.
    std::deque<PendingIn> pending_in_;
    std::deque<Bytes> in_packets_;
    std::deque<PendingControl> pending_control_;
};

void Usage() {
    std::cerr << "usage: zolav-usbredir --bus DIR --listen DIR\n"
                 "  For each token DIR/NAME.sock of the virtual bus, listens on LISTEN/NAME.usbredir\n"
                 "  as its USB device for QEMU's usb-redir (-chardev socket,path=...).\n";
}

}  // namespace

int main(int argc, char** argv) {
    fs::path bus, listen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option without a value falls through to the usage text and status 2. If an option is
        // given twice, the later value counts.
        if ((arg == "--bus" || arg == "--listen") && i + 1 < argc) (arg == "--bus" ? bus : listen) = argv[++i];
        else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            Usage();
            return 2;
        }
    }
    if (bus.empty() || listen.empty()) {
        Usage();
        return 2;
    }

    // The signals are blocked and arrive through a descriptor that poll watches. A stop then
    // leaves the loop in the ordinary way, and the ports' destructors remove their socket files,
    // which the default action of the signals would skip.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int stop = signalfd(-1, &signals, SFD_CLOEXEC);

    // The tokens in the bus's own order, byte-wise by name.
    std::vector<std::string> names;
    std::error_code error;
    // The directory is read once, so a token added later is not served until a restart. One that
    // cannot be read yields no entries and ends in the "no token" message.
    for (const fs::directory_entry& entry : fs::directory_iterator(bus, error)) {
        const std::string file = entry.path().filename().string();
        // "a.sock" gives the name "a"; a file called just ".sock" has no name left and is passed
        // over, as is anything that is not a socket.
        if (file.size() > 5 && file.ends_with(".sock") && entry.is_socket(error)) names.push_back(file.substr(0, file.size() - 5));
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        std::cerr << "zolav-usbredir: no token in " << bus << "\n";
        return 1;
    }
    std::vector<std::unique_ptr<Port>> ports;
    for (const std::string& name : names) {
        ports.push_back(std::make_unique<Port>(name, bus / (name + ".sock"), listen / (name + ".usbredir")));
        // One port that cannot listen ends the program; the ports already listening are destroyed
        // on return and take their socket files with them.
        if (!ports.back()->Listen()) return 1;
    }
    // Written once every port listens, and flushed by endl, so a program that starts this one can
    // wait for the line before it connects.
    std::cout << "zolav-usbredir: " << names.size() << " token(s) listening in " << listen.string() << std::endl;

    for (;;) {
        // Built afresh in each round because plug-ins open and close descriptors. The signal
        // descriptor must stay first: the check after poll looks at index 0.
        std::vector<pollfd> polls{{stop, POLLIN, 0}};
        for (const auto& port : ports) port->AddPolls(polls);
        if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
            Fail("poll");
            return 1;
        }
        if (polls[0].revents) break;
        for (const auto& port : ports) port->Serve(polls);
    }
    return 0;
}
