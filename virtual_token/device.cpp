#include "device.hpp"

#include <algorithm>

#include "crypto.hpp"

namespace zolav::vtoken {

namespace {

constexpr int kErrorCode = 210;  // answer code of the token's error texts
constexpr std::size_t kPacket = 64;
constexpr std::size_t kLogLimit = 20000;

const char* const kFaultNames[] = {"none",      "no_answer", "unplug",     "short_header",
                                   "long_header", "code_zero", "wrong_code", "huge_answer",
                                   "garbage",   "bad_blocks", "error_text", "duplicate", "flood",
                                   "flip_bit"};

Json hex_or_null(const Bytes& b) { return b.empty() ? Json() : Json(to_hex(b)); }

}  // namespace

// ---- scripts and faults as JSON ------------------------------------------------------------

ScanScript ScanScript::from_json(const Json& j) {
    ScanScript s;
    std::string start = get_string(j, "start", "event");
    if (start == "event") s.start = Start::Event;
    else if (start == "error") s.start = Start::Error;
    else if (start == "zero") s.start = Start::Zero;
    else if (start == "answer") s.start = Start::Answer;
    else throw std::invalid_argument("scan start is event, error, zero or answer");
    s.start_pause_ms = static_cast<int>(get_int(j, "start_pause_ms", 0));
    s.start_extra = static_cast<int>(get_int(j, "start_extra", -1));
    s.start_event = static_cast<int>(get_int(j, "start_event", 17));
    s.endless = get_bool(j, "endless", false);
    s.start_text = get_string(j, "start_text", "FPAE_ER_EMPTY");
    if (has(j, "start_answer")) s.start_answer = from_hex(as_string(member(j, "start_answer")));
    if (has(j, "events")) {
        for (const Json& e : as_array(member(j, "events"))) {
            Event ev;
            if (e.is_number()) {
                ev.code = static_cast<int>(as_int(e));
            } else {
                ev.code = static_cast<int>(get_int(e, "code", 18));
                ev.pause_ms = static_cast<int>(get_int(e, "pause_ms", -1));
            }
            s.events.push_back(ev);
        }
    }
    std::string outcome = get_string(j, "outcome", "match");
    if (outcome == "match") s.outcome = Outcome::Match;
    else if (outcome == "silent") s.outcome = Outcome::Silent;
    else if (outcome == "no_match") { s.outcome = Outcome::Error; s.outcome_text = "FPAE_ER_CERTIFY"; }
    else if (outcome == "timeout") { s.outcome = Outcome::Error; s.outcome_text = "FPAE_ER_TIMEOUT"; }
    else if (outcome == "empty") { s.outcome = Outcome::Error; s.outcome_text = "FPAE_ER_EMPTY"; }
    else if (outcome == "error") { s.outcome = Outcome::Error; s.outcome_text = get_string(j, "text", "FPAE_ER_SYSTEM"); }
    else throw std::invalid_argument("scan outcome is match, no_match, timeout, empty, error or silent");
    s.finger = static_cast<int>(get_int(j, "finger", -1));
    s.outcome_pause_ms = static_cast<int>(get_int(j, "outcome_pause_ms", -1));
    return s;
}

Json ScanScript::to_json() const {
    Json j = Json::object();
    const char* starts[] = {"event", "error", "zero", "answer"};
    j["start"] = starts[static_cast<int>(start)];
    j["start_pause_ms"] = start_pause_ms;
    j["start_extra"] = start_extra;
    j["start_event"] = start_event;
    j["endless"] = endless;
    if (start == Start::Error) j["start_text"] = start_text;
    if (!start_answer.empty()) j["start_answer"] = to_hex(start_answer);
    Json evs = Json::array();
    for (const Event& e : events) {
        Json je = Json::object();
        je["code"] = e.code;
        je["pause_ms"] = e.pause_ms;
        evs.emplace_back(je);
    }
    j["events"] = evs;
    if (outcome == Outcome::Match) {
        j["outcome"] = "match";
        j["finger"] = finger;
    } else if (outcome == Outcome::Silent) {
        j["outcome"] = "silent";
    } else {
        j["outcome"] = "error";
        j["text"] = outcome_text;
    }
    j["outcome_pause_ms"] = outcome_pause_ms;
    return j;
}

const char* Fault::name(Kind kind) { return kFaultNames[static_cast<int>(kind)]; }

Fault Fault::from_json(const Json& j) {
    Fault f;
    std::string kind = get_string(j, "kind", "none");
    bool known = false;
    for (int i = 0; i < static_cast<int>(std::size(kFaultNames)); ++i)
        if (kind == kFaultNames[i]) {
            f.kind = static_cast<Kind>(i);
            known = true;
        }
    if (!known) throw std::invalid_argument("unknown fault " + kind);
    f.command = static_cast<int>(get_int(j, "command", 0));
    f.count = static_cast<int>(get_int(j, "count", 1));
    f.skip = static_cast<int>(get_int(j, "skip", 0));
    f.apdu = from_hex(get_string(j, "apdu", ""));
    f.code = static_cast<int>(get_int(j, "code", 0x7E));
    f.text = get_string(j, "text", "");
    if (f.kind == Kind::ErrorText && f.text.empty()) throw std::invalid_argument("error_text needs a text");
    const std::string record = get_string(j, "record", "s");
    if (record != "s" && record != "x" && record != "D") throw std::invalid_argument("a flood is of s, x or D records");
    f.record = record[0];
    f.records = static_cast<int>(get_int(j, "records", 0));
    return f;
}

Json Fault::to_json() const {
    Json j = Json::object();
    j["kind"] = name(kind);
    j["command"] = command;
    j["count"] = count;
    if (skip > 0) j["skip"] = skip;
    if (!apdu.empty()) j["apdu"] = to_hex(apdu);
    if (kind == Kind::WrongCode) j["code"] = code;
    if (kind == Kind::ErrorText) j["text"] = text;
    if (kind == Kind::Flood) {
        j["record"] = std::string(1, record);
        j["records"] = records;
    }
    return j;
}

Json LogEntry::to_json() const {
    Json j = Json::object();
    j["seq"] = seq;
    j["connection"] = connection;
    j["kind"] = kind;
    if (command >= 0) j["command"] = command;
    if (!data.empty() || kind == "message" || kind == "apdu") j["data"] = to_hex(data);
    if (kind == "message") {
        Json w = Json::array();
        for (int n : writes) w.emplace_back(n);
        j["writes"] = w;
        j["interleaved"] = interleaved;
    }
    if (kind == "apdu") {
        j["channel"] = channel;
        j["response"] = hex_or_null(response);
    }
    if (kind == "control") j["stalled"] = stalled;
    return j;
}

// ---- descriptors ---------------------------------------------------------------------------

const std::array<std::uint8_t, 18>& Device::device_descriptor() {
    static const std::array<std::uint8_t, 18> d = {
        0x12, 0x01,        // length, DEVICE
        0x00, 0x02,        // USB 2.0
        0xFF, 0x00, 0x00,  // vendor-specific class
        0x40,              // control endpoint packets of 64 bytes
        0x91, 0x21,        // vendor 0x2191
        0x01, 0x10,        // product 0x1001
        0x00, 0x01,        // release 0x0100
        0x00, 0x00, 0x00,  // no string descriptors
        0x01};             // one configuration
    return d;
}

const Bytes& Device::configuration_descriptor() {
    static const Bytes c = {
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // 32 bytes in all, one interface, 100 mA
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0: two endpoints, vendor class
        0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              // bulk out 0x01, 64 bytes (PIPE0)
        0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00};             // bulk in 0x81, 64 bytes (PIPE1)
    return c;
}

// ---- device --------------------------------------------------------------------------------

Device::Device(DeviceOptions options)
    : options_(std::move(options)), store_(options_.profile, options_.state_dir), applet_(options_.profile, store_) {
    channel_key_ = options_.channel_key ? options_.channel_key : options_.profile.channel_key;
}

ConnectionId Device::connect() {
    ConnectionId id = next_id_++;
    connections_[id];
    LogEntry e;
    e.connection = id;
    e.kind = "connect";
    add_log(std::move(e));
    return id;
}

void Device::disconnect(ConnectionId id) {
    if (!connections_.erase(id)) return;
    if (scan_ && scan_->connection == id) end_scan();
    LogEntry e;
    e.connection = id;
    e.kind = "disconnect";
    add_log(std::move(e));
}

void Device::add_log(LogEntry entry) {
    entry.seq = ++seq_;
    log_.push_back(std::move(entry));
    if (log_.size() > kLogLimit) log_.pop_front();
}

ControlAnswer Device::control(ConnectionId id, std::span<const std::uint8_t> setup) {
    ControlAnswer result{true, {}};
    if (setup.size() >= 8) {
        int type = setup[0];
        int request = setup[1];
        int value = setup[2] | setup[3] << 8;
        std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
        if (type == 0x80 && request == 6) {
            // Standard GET_DESCRIPTOR; a bare value of 1 or 2 (no type in the high byte) is read
            // the way the token's Windows driver passes it on.
            int kind = value >> 8 ? value >> 8 : value;
            int index = value >> 8 ? value & 0xFF : 0;
            const std::uint8_t* begin = nullptr;
            std::size_t size = 0;
            if (kind == 1 && index == 0) {
                begin = device_descriptor().data();
                size = device_descriptor().size();
            } else if (kind == 2 && index == 0) {
                begin = configuration_descriptor().data();
                size = configuration_descriptor().size();
            }
            if (begin) {
                result.stall = false;
                result.data.assign(begin, begin + std::min(size, length));
            }
        }
    }
    LogEntry e;
    e.connection = id;
    e.kind = "control";
    e.data.assign(setup.begin(), setup.end());
    e.stalled = result.stall;
    add_log(std::move(e));
    return result;
}

bool Device::busy_elsewhere(ConnectionId id) const {
    if (scan_ && scan_->connection != id) return true;
    for (const auto& [other, c] : connections_)
        if (other != id && !c.partial.empty()) return true;
    return false;
}

void Device::out_write(ConnectionId id, std::span<const std::uint8_t> bytes, Clock::time_point now) {
    auto it = connections_.find(id);
    if (it == connections_.end() || bytes.empty()) return;
    advance(now);
    // The device has one out-pipe: bytes of two hosts arriving within one message confuse it,
    // whichever of the two messages they belong to.
    if (busy_elsewhere(id)) {
        it->second.overlapped = true;
        for (auto& [other, c] : connections_)
            if (other != id && !c.partial.empty()) c.overlapped = true;
    }
    Connection& c = it->second;
    c.partial.insert(c.partial.end(), bytes.begin(), bytes.end());
    c.writes.push_back(static_cast<int>(bytes.size()));
    while (c.partial.size() >= 3) {
        std::size_t length = static_cast<std::size_t>(c.partial[1] << 8 | c.partial[2]);
        if (c.partial.size() < 3 + length) break;
        int command = c.partial[0];
        Bytes data(c.partial.begin() + 3, c.partial.begin() + 3 + static_cast<long>(length));
        c.partial.erase(c.partial.begin(), c.partial.begin() + 3 + static_cast<long>(length));
        std::vector<int> writes = std::move(c.writes);
        c.writes.clear();
        if (!c.partial.empty()) c.writes.push_back(static_cast<int>(bytes.size()));
        bool interleaved = c.overlapped;
        c.overlapped = false;

        LogEntry e;
        e.connection = id;
        e.kind = "message";
        e.command = command;
        e.data = data;
        e.writes = std::move(writes);
        e.interleaved = interleaved;
        add_log(std::move(e));
        if (interleaved) {
            ++interleavings_;
            send_frame(id, 0, {}, 0);
            continue;
        }
        handle_message(id, command, data, now);
        // The handler may have sent an unplug: the connection is then still listed until the
        // transport closes it, and nothing further is read from it.
        if (connections_.find(id) == connections_.end()) return;
    }
}

void Device::handle_message(ConnectionId id, int command, const Bytes& data, Clock::time_point now) {
    if (scan_ && scan_->connection == id && command != 171) end_scan();  // the host moved on
    switch (command) {
    case 161: emit(id, command, 161, to_bytes(options_.profile.firmware_version)); break;
    case 163: emit(id, command, 163, {}); break;
    case 164:
        applet_.log_out();
        emit(id, command, 164, {});
        break;
    case 165:
    case 182: handle_apdu_message(id, command, data); break;
    case 166: emit(id, command, 166, {}); break;
    case 167: emit(id, command, 167, {}); break;
    case 169: start_scan(id, now); break;
    case 171:
        // Cancel: no answer is awaited, but a running scan ends with the break text at once.
        if (scan_ && scan_->connection == id) {
            end_scan();
            emit(id, command, kErrorCode, to_bytes("FPAE_ER_BREAK"));
        }
        break;
    case 172: {
        const auto& fingers = options_.profile.enrolled_fingers;
        Bytes info(6, 0);
        info[0] = static_cast<std::uint8_t>(fingers.size());
        unsigned mask = 0;
        for (int f : fingers) {
            ++info[static_cast<std::size_t>(1 + f / 3)];
            mask |= 1u << f;
        }
        info[4] = static_cast<std::uint8_t>(mask >> 8);
        info[5] = static_cast<std::uint8_t>(mask & 0xFF);
        emit(id, command, 172, info);
        break;
    }
    case 174: {
        Bytes challenge = crypto::random_bytes(16);
        session_key_.reset();
        if (channel_key_) {
            Bytes sealed = crypto::seed_ecb_encrypt(*channel_key_, crypto::pad_one_and_zeros(challenge));
            session_key_ = Bytes(sealed.begin(), sealed.begin() + 16);
        }
        emit(id, command, 174, challenge);
        break;
    }
    case 176:
        if (applet_.reset_pin_after_fingerprint()) emit(id, command, 176, {});
        else emit(id, command, kErrorCode, to_bytes(kNoAuth));
        break;
    case 179:
        applet_.log_out();
        emit(id, command, 179, {});
        break;
    case 183:
        emit(id, command, 183, Bytes{static_cast<std::uint8_t>(options_.profile.enrolled_fingers.size()), 0x00});
        break;
    default:
        emit(id, command, 0, {});  // a command this device does not know
        break;
    }
}

void Device::handle_apdu_message(ConnectionId id, int command, const Bytes& data) {
    Bytes apdu = data;
    bool protected_channel = command == 182;
    if (protected_channel) {
        bool ok = session_key_ && !data.empty() && data.size() % 16 == 0;
        if (ok) {
            apdu = crypto::unpad_one_and_zeros(crypto::seed_cbc_decrypt(*session_key_, data));
            ok = Applet::looks_like_apdu(apdu);
        }
        if (!ok) {
            emit(id, command, kErrorCode, to_bytes(options_.profile.channel_error_text));
            return;
        }
    }
    AppletAnswer answer = applet_.process(apdu, protected_channel);
    LogEntry e;
    e.connection = id;
    e.kind = "apdu";
    e.command = command;
    e.data = apdu;
    e.channel = protected_channel ? "protected" : "plain";
    e.response = answer.error_text ? to_bytes(*answer.error_text) : answer.response;
    add_log(std::move(e));
    if (answer.error_text) {
        emit(id, command, kErrorCode, to_bytes(*answer.error_text), false, &apdu);
    } else if (protected_channel) {
        emit(id, command, 182, crypto::seed_cbc_encrypt(*session_key_, crypto::pad_one_and_zeros(answer.response)), true,
             &apdu);
    } else {
        emit(id, command, 165, answer.response, false, &apdu);
    }
}

void Device::start_scan(ConnectionId id, Clock::time_point now) {
    const Profile& p = options_.profile;
    ScanScript s;
    if (!scripts_.empty()) {
        s = std::move(scripts_.front());
        scripts_.pop_front();
    } else if (p.enrolled_fingers.empty()) {
        s.start = ScanScript::Start::Error;
        s.start_text = "FPAE_ER_EMPTY";
    } else {
        s.events.push_back({});  // one feedback event, then the default finger matches
    }
    auto pause = [&](int ms) { return ms < 0 ? p.scan_pause_ms : ms; };
    RunningScan r;
    r.connection = id;
    switch (s.start) {
    case ScanScript::Start::Error:
        r.steps.push_back({s.start_pause_ms, kErrorCode, to_bytes(s.start_text), 169});
        break;
    case ScanScript::Start::Zero: {
        Bytes answer{0x00};
        answer.insert(answer.end(), s.start_answer.begin(), s.start_answer.end());
        while (answer.size() < 3) answer.push_back(0);
        r.steps.push_back({s.start_pause_ms, 169, answer, 169});
        break;
    }
    case ScanScript::Start::Answer:
        r.steps.push_back({s.start_pause_ms, 169, s.start_answer, 169});
        break;
    case ScanScript::Start::Event: {
        int extra = s.start_extra < 0 ? p.start_extra : s.start_extra;
        r.steps.push_back({s.start_pause_ms, 255,
                           Bytes{static_cast<std::uint8_t>(s.start_event), static_cast<std::uint8_t>(extra), 0}, 169});
        for (const auto& ev : s.events)
            r.steps.push_back({pause(ev.pause_ms), 255, Bytes{static_cast<std::uint8_t>(ev.code), 0, 0}, 255});
        if (s.endless) {
            const ScanScript::Event ev = s.events.empty() ? ScanScript::Event{} : s.events.back();
            r.repeat = ScanStep{pause(ev.pause_ms), 255, Bytes{static_cast<std::uint8_t>(ev.code), 0, 0}, 255};
        } else if (s.outcome == ScanScript::Outcome::Match) {
            int finger = s.finger < 0 ? p.default_finger : s.finger;
            r.match_finger = finger;
            r.steps.push_back({pause(s.outcome_pause_ms), 169, Bytes{static_cast<std::uint8_t>(finger), 0, 0}, 255});
        } else if (s.outcome == ScanScript::Outcome::Error) {
            r.steps.push_back({pause(s.outcome_pause_ms), kErrorCode, to_bytes(s.outcome_text), 255});
        } else {
            r.silent_end = true;
        }
        break;
    }
    }
    r.next = now + std::chrono::milliseconds(r.steps.front().pause_ms);
    scan_ = std::move(r);
    advance(now);
}

void Device::end_scan() { scan_.reset(); }

void Device::advance(Clock::time_point now) {
    while (scan_ && !scan_->steps.empty() && now >= scan_->next) {
        ScanStep step = std::move(scan_->steps.front());
        scan_->steps.pop_front();
        if (scan_->steps.empty() && scan_->repeat) scan_->steps.push_back(*scan_->repeat);
        ConnectionId id = scan_->connection;
        bool last = scan_->steps.empty();
        if (last && step.code == 169 && scan_->match_finger >= 0) applet_.fingerprint_matched(scan_->match_finger);
        if (!last) scan_->next += std::chrono::milliseconds(scan_->steps.front().pause_ms);
        if (last && !scan_->silent_end) end_scan();
        emit(id, step.for_command, step.code, step.data);
    }
}

std::optional<Clock::time_point> Device::next_wakeup() const {
    if (scan_ && !scan_->steps.empty()) return scan_->next;
    return std::nullopt;
}

std::optional<InPacket> Device::pop_in(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.in.empty()) return std::nullopt;
    InPacket p = std::move(it->second.in.front());
    it->second.in.pop_front();
    return p;
}

bool Device::has_in(ConnectionId id) const {
    auto it = connections_.find(id);
    return it != connections_.end() && !it->second.in.empty();
}

void Device::queue_scan(ScanScript scan) { scripts_.push_back(std::move(scan)); }

void Device::set_fault(Fault fault) { fault_ = std::move(fault); }

void Device::reset() {
    scripts_.clear();
    fault_ = {};
    log_.clear();
    interleavings_ = 0;
    scan_.reset();
    session_key_.reset();
    applet_.reset_volatile();
    for (auto& [id, c] : connections_) {
        c.partial.clear();
        c.writes.clear();
        c.overlapped = false;
    }
}

void Device::send_frame(ConnectionId id, int code, std::span<const std::uint8_t> data, std::size_t announced) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto& in = it->second.in;
    in.push_back({Bytes{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(announced >> 8 & 0xFF),
                        static_cast<std::uint8_t>(announced & 0xFF)}, false});
    for (std::size_t off = 0; off < data.size(); off += kPacket) {
        std::size_t n = std::min(kPacket, data.size() - off);
        in.push_back({Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n)), false});
    }
}

void Device::emit(ConnectionId id, int for_command, int code, const Bytes& data, bool encrypted, const Bytes* apdu) {
    Fault active;
    const bool apdu_matches = fault_.apdu.empty() || (apdu != nullptr && apdu->size() >= fault_.apdu.size() &&
                                                      std::equal(fault_.apdu.begin(), fault_.apdu.end(), apdu->begin()));
    if (fault_.kind != Fault::Kind::None && (fault_.command == 0 || fault_.command == for_command) &&
        (fault_.kind != Fault::Kind::BadBlocks || encrypted) && apdu_matches) {
        if (fault_.skip > 0) {
            --fault_.skip;  // this one passes
        } else {
            active = fault_;
            if (fault_.count > 0 && --fault_.count == 0) fault_ = {};
        }
    }
    Fault::Kind kind = active.kind;
    Bytes out = data;
    int out_code = code;
    if (kind == Fault::Kind::ErrorText) {
        out_code = kErrorCode;
        out = to_bytes(active.text);
    }
    LogEntry e;
    e.connection = id;
    e.kind = "answer";
    e.command = out_code;
    e.data = out;
    add_log(std::move(e));
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto& in = it->second.in;
    switch (kind) {
    case Fault::Kind::NoAnswer: return;
    case Fault::Kind::Unplug: {
        send_frame(id, out_code, std::span(out).first(std::min(out.size(), (out.size() / kPacket / 2) * kPacket)), out.size());
        in.push_back({{}, true});
        return;
    }
    case Fault::Kind::ShortHeader:
        in.push_back({Bytes{static_cast<std::uint8_t>(out_code), static_cast<std::uint8_t>(out.size() >> 8)}, false});
        return;
    case Fault::Kind::LongHeader: send_frame(id, out_code, out, out.size() + kPacket); return;
    case Fault::Kind::CodeZero: send_frame(id, 0, out, out.size()); return;
    case Fault::Kind::WrongCode: send_frame(id, active.code, out, out.size()); return;
    case Fault::Kind::HugeAnswer: {
        Bytes huge(65535);
        for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<std::uint8_t>(i * 7 + 1);
        std::copy(out.begin(), out.begin() + static_cast<long>(std::min(out.size(), huge.size())), huge.begin());
        send_frame(id, out_code, huge, huge.size());
        return;
    }
    case Fault::Kind::Garbage: {
        Bytes noise = crypto::random_bytes(3 * kPacket);
        for (int i = 0; i < 3; ++i)
            in.push_back({Bytes(noise.begin() + i * 64, noise.begin() + (i + 1) * 64), false});
        return;
    }
    case Fault::Kind::Duplicate:
        send_frame(id, out_code, out, out.size());
        send_frame(id, out_code, out, out.size());
        return;
    case Fault::Kind::Flood:
        in.push_back({{}, false, active.record, static_cast<std::uint64_t>(std::max(0, active.records))});
        if (active.records > 0) send_frame(id, out_code, out, out.size());
        return;
    case Fault::Kind::BadBlocks: {
        Bytes cut = out;
        cut.pop_back();
        send_frame(id, out_code, cut, cut.size());
        return;
    }
    case Fault::Kind::FlipBit: {
        Bytes flipped = out;
        if (!flipped.empty()) flipped[flipped.size() / 4] ^= 0x01;
        send_frame(id, out_code, flipped, flipped.size());
        return;
    }
    default: send_frame(id, out_code, out, out.size()); return;
    }
}

}  // namespace zolav::vtoken
