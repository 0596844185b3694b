// The virtual bus: every socket in a directory is a present token, reached
// over the records of the virtual token wire (D, O, I, S, s, x). Linux uses
// the Unix stream sockets NAME.sock; Windows the files NAME.tcp, each holding
// 127.0.0.1:PORT of a token on loopback TCP. This file is the wire and the
// backend; the sockets are in usb_virtual_socket_posix.cpp and _win32.cpp.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "link/usb_bus.h"
#include "link/usb_virtual_socket.h"

namespace zolav::link {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kRecordDescriptor = 'D';
constexpr std::uint8_t kRecordOut = 'O';
constexpr std::uint8_t kRecordIn = 'I';
constexpr std::uint8_t kRecordSetup = 'S';
constexpr std::uint8_t kRecordSetupAnswer = 's';
constexpr std::uint8_t kRecordStall = 'x';
constexpr std::size_t kMaxOutRecord = 512;
constexpr std::size_t kMaxRecord = 0xFFFF;  // what a record's two length bytes can say
constexpr int kDescriptorWaitMs = 2000;
constexpr int kControlWaitMs = 5000;
// What a connection keeps of records nobody has asked for yet. In-pipe
// packets: more than the longest answer brings, so only a peer that floods
// loses any. Control records: one request is answered at a time, so a few are
// plenty; a surplus is junk and the oldest goes first. In-pipe packets are
// bounded by count as well as by bytes: an empty record costs a queue entry
// and carries nothing, so a bytes-only bound lets a peer grow the queue
// without limit.
constexpr std::size_t kMaxQueuedInBytes = 1 << 20;
constexpr std::size_t kMaxQueuedInRecords = 4096;  // the longest answer is 1024 packets
constexpr std::size_t kMaxQueuedControl = 8;
constexpr std::size_t kReceiveChunk = 4096;  // what one receive asks the socket for


struct Record {
    std::uint8_t type = 0;
    Bytes payload;
};

// One connection to a token: everything of one opened device travels on it.
class Connection {
public:
    // The buffers start with room for a usual answer, so that the first
    // exchanges of a new connection do not grow them step by step.
    explicit Connection(std::unique_ptr<BusSocket> s) : socket_(std::move(s)) {
        buffer_.reserve(2 * kReceiveChunk);
        inQueue_.reserve(kReceiveChunk);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `size` bytes as records of this type of at most `piece` bytes
    // each (one empty record when size is 0), all in one go. The records are
    // made in a buffer the connection keeps, so a send allocates nothing once
    // the longest one has been made.
    bool Send(std::uint8_t type, const std::uint8_t* payload, std::size_t size, std::size_t piece = kMaxRecord) {
        const std::size_t records = size == 0 ? 1 : (size + piece - 1) / piece;
        std::lock_guard<std::mutex> guard(sendLock_);
        Bytes& wire = sendBuffer_;
        wire.resize(3 * records + size);
        std::uint8_t* at = wire.data();
        std::size_t done = 0;
        do {
            const std::size_t n = std::min(piece, size - done);
            at[0] = type;
            at[1] = static_cast<std::uint8_t>(n >> 8);
            at[2] = static_cast<std::uint8_t>(n & 0xFF);
            if (n > 0) std::memcpy(at + 3, payload + done, n);
            at += 3 + n;
            done += n;
        } while (done < size);
        std::size_t sent = 0;
        while (sent < wire.size()) {
            const long n = socket_->SendSome(wire.data() + sent, wire.size() - sent);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next control record, waiting at most timeoutMs (0: only what has
    // already arrived). In-pipe packets that arrive meanwhile are queued for
    // the reads. A peer that keeps sending does not stretch the wait.
    enum class Wait { Got, TimedOut, Closed };
    Wait Next(int timeoutMs, Record& out) {
        return NextBy(Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs)), out);
    }
    Wait NextBy(Clock::time_point deadline, Record& out) {
        std::lock_guard<std::mutex> guard(receiveLock_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int first = static_cast<int>(std::max<long long>(0, left));
        const Wait wait = Await(deadline, first, [&] { return !control_.empty(); });
        if (wait == Wait::Got) {
            out = std::move(control_.front());
            control_.pop_front();
        }
        return wait;
    }

    // The next in-pipe packet into `buffer`, waiting at most timeoutMs; a
    // packet already queued is taken without asking the clock. `tooLong`: it
    // did not fit and is lost.
    Wait NextIn(int timeoutMs, std::uint8_t* buffer, std::size_t length, std::size_t& received, bool& tooLong) {
        std::lock_guard<std::mutex> guard(receiveLock_);
        if (inCount_ == 0) {
            // A wait of 0 asks the clock nothing.
            const int waitMs = std::max(0, timeoutMs);
            const auto deadline = waitMs > 0 ? Clock::now() + std::chrono::milliseconds(waitMs) : Clock::time_point{};
            const Wait wait = Await(deadline, waitMs, [&] { return inCount_ > 0; });
            if (wait != Wait::Got) return wait;
        }
        const std::size_t size = FrontInSize();
        tooLong = size > length;
        if (!tooLong && size > 0) std::memcpy(buffer, inQueue_.data() + inFront_ + 2, size);
        received = tooLong ? 0 : size;
        DropIn();
        return Wait::Got;
    }

    bool InPacketWaiting() {
        std::lock_guard<std::mutex> guard(receiveLock_);
        return inCount_ > 0;
    }

    bool Quiet() {
        std::lock_guard<std::mutex> guard(receiveLock_);
        return inCount_ == 0 && buffer_.empty();
    }

private:
    // Reads from the socket until `ready` holds or the deadline passes; the
    // caller has receiveLock_. The first receive waits `firstWaitMs`, which
    // the caller has just worked out, so the clock is asked only when that
    // wait brings too little; a wait of 0 takes what has arrived, once.
    template <class Ready>
    Wait Await(Clock::time_point deadline, int firstWaitMs, Ready ready) {
        for (bool first = true;; first = false) {
            if (ready()) return Wait::Got;
            if (closed_) return Wait::Closed;
            if (!first && firstWaitMs == 0) return Wait::TimedOut;
            const long long left =
                first ? firstWaitMs
                      : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            std::uint8_t chunk[kReceiveChunk];
            long n = 0;
            const int waitMs = static_cast<int>(std::max<long long>(0, left));
            const auto arrival = socket_->ReceiveWithin(chunk, sizeof chunk, waitMs, n);
            if (arrival == BusSocket::Arrival::Broken) {
                closed_ = true;
                continue;
            }
            if (arrival == BusSocket::Arrival::TimedOut) return Wait::TimedOut;
            if (arrival == BusSocket::Arrival::Nothing) {
                if (waitMs == 0 || Clock::now() >= deadline) return Wait::TimedOut;
                continue;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
            Parse();
            if (!ready() && !closed_ && (waitMs == 0 || Clock::now() >= deadline)) return Wait::TimedOut;
        }
    }

    void Parse() {
        std::size_t at = 0;
        while (buffer_.size() - at >= 3) {
            const std::size_t size = static_cast<std::size_t>(buffer_[at + 1]) << 8 | buffer_[at + 2];
            if (buffer_.size() - at - 3 < size) break;
            const std::uint8_t type = buffer_[at];
            const std::uint8_t* payload = buffer_.data() + at + 3;
            at += 3 + size;
            if (type == kRecordIn) {
                QueueIn(payload, size);
            } else if (type == kRecordSetupAnswer || type == kRecordStall || type == kRecordDescriptor) {
                control_.push_back(Record{type, Bytes(payload, payload + size)});
                if (control_.size() > kMaxQueuedControl) control_.pop_front();
            }
            // Anything else is not ours to read: dropped.
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(at));
    }

    // The in-pipe packets wait in one buffer, each as two length bytes and
    // its payload, from inFront_ on. The buffer is emptied in place when the
    // reads have taken everything (the usual case after each answer), and
    // what is left moves to the front before the buffer would grow, so it
    // holds at most about twice the bound and allocates nothing once warm.
    void QueueIn(const std::uint8_t* payload, std::size_t size) {
        if (inFront_ == inQueue_.size()) {
            inQueue_.clear();
            inFront_ = 0;
        } else if (inFront_ > 0 && inQueue_.size() + 2 + size > inQueue_.capacity()) {
            inQueue_.erase(inQueue_.begin(), inQueue_.begin() + static_cast<long>(inFront_));
            inFront_ = 0;
        }
        inQueue_.push_back(static_cast<std::uint8_t>(size >> 8));
        inQueue_.push_back(static_cast<std::uint8_t>(size & 0xFF));
        inQueue_.insert(inQueue_.end(), payload, payload + size);
        ++inCount_;
        inBytes_ += size;
        while (inBytes_ > kMaxQueuedInBytes || inCount_ > kMaxQueuedInRecords) DropIn();
    }

    std::size_t FrontInSize() const {
        return static_cast<std::size_t>(inQueue_[inFront_]) << 8 | inQueue_[inFront_ + 1];
    }

    void DropIn() {
        const std::size_t size = FrontInSize();
        inFront_ += 2 + size;
        inBytes_ -= size;
        --inCount_;
    }

    std::unique_ptr<BusSocket> socket_;
    std::mutex sendLock_;
    std::mutex receiveLock_;
    Bytes sendBuffer_;  // sendLock_'s
    Bytes buffer_;
    Bytes inQueue_;
    std::size_t inFront_ = 0;
    std::size_t inCount_ = 0;
    std::size_t inBytes_ = 0;  // of the queued packets' payloads
    std::deque<Record> control_;
    bool closed_ = false;
};

// Connects and takes the device descriptor, the first record of every connection.
std::unique_ptr<Connection> Attach(const std::string& path, std::array<std::uint8_t, 18>& descriptor) {
    auto s = BusSocket::Connect(path);
    if (!s) return nullptr;
    auto connection = std::make_unique<Connection>(std::move(s));
    Record record;
    if (connection->Next(kDescriptorWaitMs, record) != Connection::Wait::Got ||
        record.type != kRecordDescriptor || record.payload.size() != descriptor.size())
        return nullptr;
    std::copy(record.payload.begin(), record.payload.end(), descriptor.begin());
    return connection;
}

bool IsToken(const std::array<std::uint8_t, 18>& d) {
    auto word = [&](int at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); };
    return word(8) == TokenVendorId && word(10) == TokenProductId && word(12) == TokenReleaseNumber;
}

class VirtualDevice final : public UsbDevice {
public:
    VirtualDevice(std::unique_ptr<Connection> connection, std::string plug)
        : connection_(std::move(connection)), plug_(std::move(plug)) {}

    bool OpenPipe(int n) override {
        if (n < 0 || n > 3) return false;
        open_[static_cast<std::size_t>(n)] = true;  // the pipes share the connection
        return true;
    }

    int Control(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data) override {
        const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
        const bool toHost = (setup[0] & 0x80) != 0;
        Bytes payload(setup.begin(), setup.end());
        if (!toHost) payload.insert(payload.end(), data, data + length);
        if (!connection_->Send(kRecordSetup, payload.data(), payload.size())) return UsbControlFailed;
        Record answer;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kControlWaitMs);
        for (;;) {
            if (connection_->NextBy(deadline, answer) != Connection::Wait::Got) return UsbControlFailed;
            if (answer.type != kRecordDescriptor) break;  // a stray descriptor is no answer
        }
        if (answer.type != kRecordSetupAnswer) return UsbControlFailed;
        const std::size_t n = std::min(length, answer.payload.size());
        if (toHost && n > 0) std::memcpy(data, answer.payload.data(), n);
        return UsbOk;
    }

    int Write(const std::uint8_t* data, std::size_t length) override {
        if (!open_[0]) return UsbWriteFailed;
        // One write is one O record; a longer write goes out in records of
        // at most 512 bytes, as the wire carries them.
        return connection_->Send(kRecordOut, data, length, kMaxOutRecord) ? UsbOk : UsbWriteFailed;
    }

    // Each packet is its own O record, as if written alone; the records go
    // to the socket together.
    int WritePackets(const std::uint8_t* data, std::size_t length, std::size_t packet) override {
        if (!open_[0]) return UsbWriteFailed;
        if (length == 0 || packet == 0) return length == 0 ? UsbOk : UsbWriteFailed;
        return connection_->Send(kRecordOut, data, length, std::min(packet, kMaxOutRecord)) ? UsbOk : UsbWriteFailed;
    }

    int Read(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) override {
        if (!open_[1]) return UsbFailed;
        std::size_t size = 0;
        bool tooLong = false;
        switch (connection_->NextIn(std::max(0, timeoutMs), buffer, length, size, tooLong)) {
        case Connection::Wait::TimedOut:
            return UsbReadTimedOut;
        case Connection::Wait::Closed:
            return UsbFailed;
        case Connection::Wait::Got:
            break;
        }
        // A packet longer than the read fails it and is lost, as a USB
        // overflow would be.
        if (tooLong) return UsbFailed;
        received = size;
        return UsbOk;
    }

    bool InPacketWaiting() override { return connection_->InPacketWaiting(); }
    bool InPipeQuiet() override { return connection_->Quiet(); }

    std::string Plug() const override { return plug_; }

private:
    std::unique_ptr<Connection> connection_;
    const std::string plug_;
    std::array<bool, 4> open_{};
};


class VirtualBackend final : public UsbBackend {
public:
    explicit VirtualBackend(std::string directory) : directory_(std::move(directory)) {}

    int CountTokens() override {
        std::lock_guard<std::mutex> guard(lock_);
        Refresh();
        int count = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) count += IsTokenEntry(i);
        return count;
    }

    bool FindTokenPath(int memberIndex, std::string& path) override {
        std::lock_guard<std::mutex> guard(lock_);
        Refresh();
        if (entries_.empty() || memberIndex < 0) return false;
        // As on the real bus, only the first device of the set is tested.
        if (!IsTokenEntry(0)) return false;
        if (static_cast<std::size_t>(memberIndex) >= entries_.size()) return false;
        // The member's name within the bus: the device path's 255 characters
        // then never limit how deep the bus directory may sit.
        path = std::filesystem::path(entries_[static_cast<std::size_t>(memberIndex)]).filename().string();
        return true;
    }

    std::unique_ptr<UsbDevice> Open(const std::string& path) override {
        std::array<std::uint8_t, 18> descriptor{};
        const std::filesystem::path member(path);
        const std::string socket = member.has_parent_path() ? path : (std::filesystem::path(directory_) / member).string();
        auto connection = Attach(socket, descriptor);
        if (!connection) {
            // Gone since the listing without a trace in the directory (a
            // token that died and left its socket): the next listing looks again.
            std::lock_guard<std::mutex> guard(lock_);
            listed_ = false;
            return nullptr;
        }
        return std::make_unique<VirtualDevice>(std::move(connection), BusSocketPlug(socket));
    }

private:
    // The listing as the directory holds it now. A listing connects to a
    // token only to read its device descriptor, once, and keeps what it
    // found while the directory stays as it was: listing again, or opening
    // a token the listing found, then connects to no token but the opened one.
    void Refresh() {
        BusStamp now;
        bool settled = false;
        const bool stamped = BusStampOf(directory_, now, settled);
        stamped_ = stamped;
        if (stamped) seen_ = now;
        if (listed_ && stamped && now == stamp_) return;
        listed_ = stamped && settled;
        stamp_ = now;
        entries_ = Entries();
        tokens_.assign(entries_.size(), Unknown);
    }

    bool IsTokenEntry(std::size_t i) {
        if (tokens_[i] == Unknown) {
            // A socket that does not answer now (nobody listens, or no
            // descriptor in time) is asked again at the next listing.
            std::array<std::uint8_t, 18> descriptor{};
            if (!Attach(entries_[i], descriptor)) return false;
            tokens_[i] = IsToken(descriptor) ? Token : NotToken;
        }
        return tokens_[i] == Token;
    }

    // The token sockets, in byte-wise ascending order of their names.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.size() > BusSocketSuffix().size() && name.ends_with(BusSocketSuffix())) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (auto& name : names) name = (std::filesystem::path(directory_) / name).string();
        return names;
    }

    enum Member : std::int8_t { Unknown, Token, NotToken };

    const std::string directory_;
    std::mutex lock_;
    // Guarded by lock_: the last listing, and whether it stands while the
    // directory's stamp does.
    bool listed_ = false;
    BusStamp stamp_;
    // What the last listing's look at the directory found, and whether it
    // found anything: an open follows the listing that found its token.
    bool stamped_ = false;
    BusStamp seen_;
    std::vector<std::string> entries_;
    std::vector<Member> tokens_;  // of entries_, tested when first asked

public:
    // The bus directory as the file system names it, whichever way the
    // setting reached it, and the member's name in it. The name is resolved
    // again only when the directory the setting reaches is another one. An
    // open comes right after the listing that found the token (the device
    // table's lock keeps them together), so the directory is known by that
    // listing's look at it; resolving costs five calls.
    std::string LockKey(const std::string& path) override {
        RecheckExchangeLocks();
        std::lock_guard<std::mutex> guard(lock_);
        BusStamp stamp = seen_;
        bool known = stamped_;
        if (!known) {
            bool settled = false;
            known = BusStampOf(directory_, stamp, settled);
        }
        if (!known || !realKnown_ || stamp.device != realDevice_ || stamp.inode != realInode_) {
            std::error_code error;
            const std::filesystem::path real = std::filesystem::canonical(directory_, error);
            realDirectory_ = (error ? std::filesystem::path(directory_) : real).string();
            realKnown_ = known && !error;
            realDevice_ = stamp.device;
            realInode_ = stamp.inode;
        }
        return realDirectory_ + "/" + std::filesystem::path(path).filename().string();
    }

private:
    // Guarded by lock_: the directory's resolved name, and the identity of
    // the directory it was resolved for (unknown: resolved at every open).
    std::string realDirectory_;
    bool realKnown_ = false;
    std::uint64_t realDevice_ = 0;
    std::uint64_t realInode_ = 0;
};

}  // namespace

std::unique_ptr<UsbBackend> MakeVirtualUsbBackend(const std::string& directory) {
    return std::make_unique<VirtualBackend>(directory);
}

}  // namespace zolav::link
