// The token as its USB device: out-pipe writes go in, in-pipe packets and control answers
// come out. Nothing here knows about sockets, so the same core can stand behind the socket
// wire or behind any other emulation of the pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applet.hpp"
#include "profile.hpp"
#include "store.hpp"

namespace zolav::vtoken {

using Clock = std::chrono::steady_clock;
using ConnectionId = std::uint64_t;

// One scripted fingerprint scan, used by the next start message (169).
struct ScanScript {
    enum class Start { Event, Error, Zero, Answer };
    enum class Outcome { Match, Error, Silent };
    struct Event {
        int code = 18;          // 18 to 21
        int pause_ms = -1;      // -1: the profile's pause
    };
    Start start = Start::Event;
    int start_pause_ms = 0;
    int start_extra = -1;       // the start event's further byte; -1: the profile's
    int start_event = 17;       // Start::Event: the status that answers the start
    bool endless = false;       // Start::Event: the last event (18 if none) repeats until the host moves on
    std::string start_text;     // Start::Error
    Bytes start_answer;         // Start::Answer (Start::Zero: byte 0 is 0, then this)
    std::vector<Event> events;
    Outcome outcome = Outcome::Match;
    int finger = -1;            // Outcome::Match; -1: the profile's default finger
    std::string outcome_text;   // Outcome::Error, e.g. "FPAE_ER_CERTIFY"
    int outcome_pause_ms = -1;

    static ScanScript from_json(const Json& j);
    Json to_json() const;
};

// A fault changes the device's next answer(s); one is switched on at a time.
struct Fault {
    enum class Kind {
        None,
        NoAnswer,        // the answer is not sent: the host times out
        Unplug,          // the connection closes in the middle of the answer
        ShortHeader,     // the header record has 2 bytes
        LongHeader,      // the header announces 64 bytes more than follow
        CodeZero,        // answer code 0
        WrongCode,       // answer code `code` (default 0x7E)
        HugeAnswer,      // announced length 65535 with that many bytes following
        Garbage,         // three 64-byte records of noise instead of the answer
        BadBlocks,       // a 182 answer whose data are not a whole number of blocks
        ErrorText,       // the answer is the error text `text`
        Duplicate,       // the whole answer is sent twice
        Flood,           // `records` records of type `record` (s, x or D) before the answer; 0: endless
        FlipBit,         // one bit of the answer's data is flipped, a quarter of the way in
    };
    Kind kind = Kind::None;
    int command = 0;     // only answers to this message command; 0: any
    int count = 1;       // answers affected; 0: until switched off
    int skip = 0;        // answers it would affect that pass untouched first
    Bytes apdu;          // only answers to APDUs (165, 182) that begin with these bytes; empty: any
    int code = 0x7E;     // WrongCode
    std::string text;    // ErrorText
    char record = 's';   // Flood
    int records = 0;     // Flood

    static Fault from_json(const Json& j);
    Json to_json() const;
    static const char* name(Kind kind);
};

struct LogEntry {
    std::uint64_t seq = 0;
    ConnectionId connection = 0;
    std::string kind;         // "connect", "disconnect", "message", "apdu", "control", "answer"
    int command = -1;         // message command, or the answer code for "answer"
    Bytes data;               // message data, APDU, setup block, answer data
    std::vector<int> writes;  // "message": the sizes of the out-pipe writes it came in
    std::string channel;      // "apdu": "plain" or "protected"
    Bytes response;           // "apdu": the applet's answer (or the error text)
    bool interleaved = false;
    bool stalled = false;     // "control"

    Json to_json() const;
};

struct InPacket {
    Bytes bytes;
    bool unplug = false;  // close the connection instead of sending
    char flood = 0;       // instead: this many wire records of this type (0: endless)
    std::uint64_t flood_records = 0;
};

struct ControlAnswer {
    bool stall = false;
    Bytes data;
};

struct DeviceOptions {
    Profile profile = default_profile();
    std::filesystem::path state_dir;   // empty: nothing persists
    std::optional<Bytes> channel_key;  // overrides the profile's
};

class Device {
public:
    explicit Device(DeviceOptions options);

    static const std::array<std::uint8_t, 18>& device_descriptor();
    static const Bytes& configuration_descriptor();

    ConnectionId connect();
    void disconnect(ConnectionId id);

    // The bytes of one write to the out-pipe.
    void out_write(ConnectionId id, std::span<const std::uint8_t> bytes, Clock::time_point now);
    // The 8-byte setup block and, for host-to-device requests, its data.
    ControlAnswer control(ConnectionId id, std::span<const std::uint8_t> setup_and_data);

    // Sends what a running scan has due by now; the next time it has something to send.
    void advance(Clock::time_point now);
    std::optional<Clock::time_point> next_wakeup() const;

    // The in-pipe packets of a connection, oldest first.
    std::optional<InPacket> pop_in(ConnectionId id);
    bool has_in(ConnectionId id) const;

    void queue_scan(ScanScript scan);
    void set_fault(Fault fault);
    std::vector<LogEntry> log() const { return {log_.begin(), log_.end()}; }
    std::uint64_t interleavings() const { return interleavings_; }
    // Clears scripts, fault, log and count and forgets the applet's volatile state.
    void reset();

    const TokenStore& store() const { return store_; }
    const Profile& profile() const { return options_.profile; }

private:
    struct Connection {
        Bytes partial;            // the message being reassembled
        std::vector<int> writes;  // sizes of its writes
        bool overlapped = false;  // another connection's message or scan ran meanwhile
        std::deque<InPacket> in;
    };
    struct ScanStep {
        int pause_ms = 0;
        int code = 0;
        Bytes data;
        int for_command = 255;
    };
    struct RunningScan {
        ConnectionId connection = 0;
        std::deque<ScanStep> steps;
        Clock::time_point next;
        bool silent_end = false;  // no outcome follows: the scan runs until cancelled
        std::optional<ScanStep> repeat;  // sent again and again once the steps are done
        int match_finger = -1;
    };

    bool busy_elsewhere(ConnectionId id) const;
    void handle_message(ConnectionId id, int command, const Bytes& data, Clock::time_point now);
    void handle_apdu_message(ConnectionId id, int command, const Bytes& data);
    void start_scan(ConnectionId id, Clock::time_point now);
    void emit(ConnectionId id, int for_command, int code, const Bytes& data, bool encrypted = false,
              const Bytes* apdu = nullptr);
    void send_frame(ConnectionId id, int code, std::span<const std::uint8_t> data, std::size_t announced);
    void add_log(LogEntry entry);
    void end_scan();

    DeviceOptions options_;
    TokenStore store_;
    Applet applet_;
    std::optional<Bytes> channel_key_;
    std::optional<Bytes> session_key_;

    std::map<ConnectionId, Connection> connections_;
    ConnectionId next_id_ = 1;
    std::optional<RunningScan> scan_;
    std::deque<ScanScript> scripts_;
    Fault fault_;
    std::deque<LogEntry> log_;
    std::uint64_t seq_ = 0;
    std::uint64_t interleavings_ = 0;
};

}  // namespace zolav::vtoken
