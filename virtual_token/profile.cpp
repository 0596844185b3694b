/*
 * Builds the starting contents of a token from fixed defaults overlaid with a JSON object, and
 * writes them out as JSON again. load_profile reads a file and passes it to profile_from_json,
 * which starts from default_profile and applies the members in a fixed order, so that the later of
 * two forms of one value wins. Wrong lengths and ranges are refused by exception, while
 * read_channel_key_file reports a bad file as nullopt. Profile::digest hashes a part of to_json,
 * and the store compares that hash to tell whether its saved state still belongs to the profile.
 */
#include "profile.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.hpp"

namespace zolav::vtoken {

namespace {

constexpr std::uint8_t kCompanyOwner = 0x10;

// The length counts decoded bytes, not digits: an 8-byte serial is written with 16 hex digits. The
// last argument names the member in the error text.
Bytes fixed_hex(const Json& v, std::size_t length, const char* what) {
    Bytes b = from_hex(as_string(v));
    if (b.size() != length)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(length) + " bytes");
    return b;
}

// The length is that of the stored string in bytes, so a UTF-8 character outside ASCII counts more
// than once.
Bytes fixed_text(const std::string& s, std::size_t length, const char* what) {
    if (s.size() != length)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(length) + " characters");
    return to_bytes(s);
}

}  // namespace

// The number may have up to 20 characters, as one of the 21 bytes holds its length. "1208112345"
// gives the byte 10, then its ten digits, then ten zero bytes; an empty number gives 21 zero
// bytes.
Bytes make_holder_record(const std::string& id_number) {
    if (id_number.size() > kRecordLength - 1) throw std::invalid_argument("identification number too long");
    Bytes record(kRecordLength, 0);
    record[0] = static_cast<std::uint8_t>(id_number.size());
    std::copy(id_number.begin(), id_number.end(), record.begin() + 1);
    return record;
}

Profile default_profile() {
    Profile p;
    p.serial = to_bytes("ZV260001");
    p.pins = {to_bytes("11111111"), to_bytes("22222222"), to_bytes("33333333")};
    struct DefaultSlot {
        int slot;
        std::uint8_t owner;
        std::uint8_t info;
        int bits;
        const char* subject;
    };
    // Company and person slots of both key sizes; slot 9 lies in the third object block.
    const DefaultSlot defaults[] = {
        {1, kCompanyOwner, 0x21, 2048, "CN=Company Signing,O=Example Company,C=KR"},
        {2, kCompanyOwner, 0x11, 1024, "CN=Company Encryption,O=Example Company,C=KR"},
        {3, 0x01, 0x21, 2048, "CN=Holder One,O=Example Company,C=KR"},
        {4, 0x01, 0x11, 1024, "CN=Holder One Encryption,O=Example Company,C=KR"},
        {5, 0x02, 0x11, 1024, "CN=Holder Two,O=Example Company,C=KR"},
        {9, 0x03, 0x11, 1024, "CN=Holder Three,O=Example Company,C=KR"},
    };
    // Both tables are indexed by slot number, not by slot number less one as the slots array is.
    // Byte 0 holds the number of occupied slots and byte 17, past slot 16, stays zero.
    p.owner_table.assign(kTableLength, 0);
    p.info_table.assign(kTableLength, 0);
    for (const auto& d : defaults) {
        p.owner_table[static_cast<std::size_t>(d.slot)] = d.owner;
        p.info_table[static_cast<std::size_t>(d.slot)] = d.info;
        SlotProfile& s = p.slots[static_cast<std::size_t>(d.slot - 1)];
        s.key_bits = d.bits;
        s.subject = d.subject;
    }
    // The count comes from the list above, which makes it 6, so adding a default slot needs no
    // change here.
    p.owner_table[0] = p.info_table[0] = static_cast<std::uint8_t>(std::size(defaults));
    // Each slot gets a fixed pattern, so that runs are repeatable, whether it holds a key or not.
    // Slot 1 counts from 0x10 to 0x23; for slot 16 the sum starts at 256 and the cast wraps it to
    // 0x00 up to 0x13.
    for (int s = 1; s <= kSlotCount; ++s) {
        Bytes random(kRandomLength);
        for (int i = 0; i < kRandomLength; ++i) random[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s * 16 + i);
        p.slots[static_cast<std::size_t>(s - 1)].random = random;
    }
    p.holder_records = {make_holder_record("1208112345"), make_holder_record("8001011234567"),
                        make_holder_record("8505052345678"), make_holder_record("9009093456789")};
    p.device_key = from_hex("00112233445566778899AABBCCDDEEFF");
    p.enrolled_fingers = {0, 1, 3, 6};
    p.default_finger = 0;
    return p;
}

// The order of the steps matters here: several members set the same field, and some take their
// fallback from what an earlier step left behind. Throws on the first value that does not fit.
Profile profile_from_json(const Json& j) {
    Profile p = default_profile();
    if (!j.is_object()) throw std::invalid_argument("a profile is a JSON object");
    if (has(j, "serial")) p.serial = fixed_text(as_string(member(j, "serial")), 8, "serial");
    // Read after "serial", so the hex form wins when both are given. The same holds for
    // channel_key_hex below.
    if (has(j, "serial_hex")) p.serial = fixed_hex(member(j, "serial_hex"), 8, "serial_hex");
    if (has(j, "pins")) {
        const auto& pins = as_array(member(j, "pins"));
        if (pins.size() != kUserCount) throw std::invalid_argument("pins: one per user, three");
        for (std::size_t u = 0; u < kUserCount; ++u) p.pins[u] = fixed_text(as_string(pins[u]), kPinLength, "pin");
    }
    if (has(j, "slots")) {
        // Listing slots replaces the default set: unlisted slots hold no key.
        for (auto& s : p.slots) {
            // The random value is left alone, so a slot listed without one keeps the 20 bytes of
            // the defaults.
            s.key_bits = 0;
            s.subject.clear();
        }
        // The tables are worked out from the listed slots just when the JSON gives none itself.
        // With an explicit slot_owner_table the "owner" of a slot entry has no effect, and the
        // info table follows the same rule with "info".
        bool derive_tables = !has(j, "slot_owner_table");
        if (derive_tables) p.owner_table.assign(kTableLength, 0);
        if (!has(j, "slot_info_table")) p.info_table.assign(kTableLength, 0);
        int occupied = 0;
        for (const Json& js : as_array(member(j, "slots"))) {
            int slot = static_cast<int>(as_int(member(js, "slot")));
            // Checked before the number is used as an index into the slots and the tables.
            if (slot < 1 || slot > kSlotCount) throw std::invalid_argument("slot number out of 1 to 16");
            SlotProfile& s = p.slots[static_cast<std::size_t>(slot - 1)];
            s.key_bits = static_cast<int>(get_int(js, "key_bits", 1024));
            // Zero is accepted too: to_json lists all sixteen slots, the empty ones with key_bits
            // 0, and its output has to be readable here.
            if (s.key_bits != 1024 && s.key_bits != 2048 && s.key_bits != 0)
                throw std::invalid_argument("key_bits is 1024 or 2048");
            s.subject = get_string(js, "subject", "CN=Slot " + std::to_string(slot));
            if (has(js, "random")) s.random = fixed_hex(member(js, "random"), kRandomLength, "random");
            // A slot entry without an owner goes to 0x10, the value of kCompanyOwner.
            if (derive_tables) p.owner_table[static_cast<std::size_t>(slot)] = static_cast<std::uint8_t>(get_int(js, "owner", 0x10));
            if (!has(j, "slot_info_table")) p.info_table[static_cast<std::size_t>(slot)] = static_cast<std::uint8_t>(get_int(js, "info", 0x11));
            ++occupied;
        }
        if (derive_tables) p.owner_table[0] = static_cast<std::uint8_t>(occupied);
        if (!has(j, "slot_info_table")) p.info_table[0] = static_cast<std::uint8_t>(occupied);
    }
    // An explicit table is taken whole, with its count in byte 0, and replaces whatever the
    // defaults or the slot list put there.
    if (has(j, "slot_owner_table")) p.owner_table = fixed_hex(member(j, "slot_owner_table"), kTableLength, "slot_owner_table");
    if (has(j, "slot_info_table")) p.info_table = fixed_hex(member(j, "slot_info_table"), kTableLength, "slot_info_table");
    if (has(j, "holder_ids")) {
        const auto& ids = as_array(member(j, "holder_ids"));
        if (ids.size() != kHolderFiles) throw std::invalid_argument("holder_ids: company and three users");
        for (std::size_t f = 0; f < kHolderFiles; ++f) p.holder_records[f] = make_holder_record(as_string(ids[f]));
    }
    // Raw records come after holder_ids and so win over them. They are stored as given, which
    // allows contents that make_holder_record would not produce.
    if (has(j, "holder_records")) {
        const auto& recs = as_array(member(j, "holder_records"));
        if (recs.size() != kHolderFiles) throw std::invalid_argument("holder_records: four records");
        for (std::size_t f = 0; f < kHolderFiles; ++f) p.holder_records[f] = fixed_hex(recs[f], kRecordLength, "holder record");
    }
    if (has(j, "channel_key")) p.channel_key = fixed_text(as_string(member(j, "channel_key")), 16, "channel_key");
    if (has(j, "channel_key_hex")) p.channel_key = fixed_hex(member(j, "channel_key_hex"), 16, "channel_key_hex");
    if (has(j, "device_key")) p.device_key = fixed_hex(member(j, "device_key"), 16, "device_key");
    if (has(j, "enrolled_fingers")) {
        p.enrolled_fingers.clear();
        for (const Json& f : as_array(member(j, "enrolled_fingers"))) {
            int finger = static_cast<int>(as_int(f));
            if (finger < 0 || finger > 8) throw std::invalid_argument("fingers are numbered 0 to 8");
            p.enrolled_fingers.push_back(finger);
        }
        // A list of fingers also moves the default to its first entry: [3, 6] makes it 3, and an
        // empty list makes it 0. This has to come before default_finger is read, since that read
        // falls back to the value set here.
        p.default_finger = p.enrolled_fingers.empty() ? 0 : p.enrolled_fingers.front();
    }
    p.default_finger = static_cast<int>(get_int(j, "default_finger", p.default_finger));
    p.chaining_limit = static_cast<int>(get_int(j, "chaining_limit", p.chaining_limit));
    if (p.chaining_limit < 0 || p.chaining_limit > 255) throw std::invalid_argument("chaining_limit is 0 to 255");
    p.scan_pause_ms = static_cast<int>(get_int(j, "scan_pause_ms", p.scan_pause_ms));
    // Only the low byte is kept, as the start event has one byte for it: 300 becomes 44.
    p.start_extra = static_cast<int>(get_int(j, "start_extra", p.start_extra)) & 0xFF;
    p.require_protected_channel = get_bool(j, "require_protected_channel", p.require_protected_channel);
    p.firmware_version = get_string(j, "firmware_version", p.firmware_version);
    p.channel_error_text = get_string(j, "channel_error_text", p.channel_error_text);
    return p;
}

// Nothing is caught here, so a file that does not parse or holds a value out of range reaches the
// caller as an exception, just as an unreadable file does.
Profile load_profile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the profile " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return profile_from_json(parse_json(text.str()));
}

// Byte fields are written in the hex forms that profile_from_json accepts, and both slot tables
// are written out, so reading the result back takes the tables as they are instead of deriving
// them from the slots.
Json Profile::to_json() const {
    Json j = Json::object();
    j["serial_hex"] = to_hex(serial);
    Json pin_list = Json::array();
    // PINs go out as characters, because profile_from_json reads them as text of 8 characters and
    // not as hex.
    for (const auto& pin : pins) pin_list.emplace_back(std::string(pin.begin(), pin.end()));
    j["pins"] = pin_list;
    j["slot_owner_table"] = to_hex(owner_table);
    j["slot_info_table"] = to_hex(info_table);
    Json slot_list = Json::array();
    for (int s = 1; s <= kSlotCount; ++s) {
        const SlotProfile& sp = slots[static_cast<std::size_t>(s - 1)];
        Json js = Json::object();
        js["slot"] = s;
        js["key_bits"] = sp.key_bits;
        js["subject"] = sp.subject;
        js["random"] = to_hex(sp.random);
        slot_list.emplace_back(js);
    }
    j["slots"] = slot_list;
    Json recs = Json::array();
    for (const auto& r : holder_records) recs.emplace_back(to_hex(r));
    j["holder_records"] = recs;
    // Left out when there is no key, and a missing member leaves the field unset on reading as
    // well.
    if (channel_key) j["channel_key_hex"] = to_hex(*channel_key);
    j["device_key"] = to_hex(device_key);
    Json fingers = Json::array();
    for (int f : enrolled_fingers) fingers.emplace_back(f);
    j["enrolled_fingers"] = fingers;
    j["default_finger"] = default_finger;
    j["chaining_limit"] = chaining_limit;
    j["scan_pause_ms"] = scan_pause_ms;
    j["start_extra"] = start_extra;
    j["require_protected_channel"] = require_protected_channel;
    j["firmware_version"] = firmware_version;
    j["channel_error_text"] = channel_error_text;
    return j;
}

// The hash is taken over JSON text, which is stable because nlohmann::json keeps the members of an
// object sorted by key. Adding a member here changes the digest of all profiles, and the store
// then drops each state saved under the old one.
std::string Profile::digest() const {
    // Only what the writable state starts from: a profile that differs elsewhere (chaining
    // limit, pauses, keys of the channel) keeps what the host wrote to the token.
    Json j = Json::object();
    Json full = to_json();
    for (const char* key : {"pins", "slot_owner_table", "slot_info_table", "holder_records"}) j[key] = full[key];
    // Of the slots only the key sizes count. A changed subject or random value leaves the digest,
    // and with it the saved state, as it was.
    Json bits = Json::array();
    for (const auto& s : slots) bits.emplace_back(s.key_bits);
    j["key_bits"] = bits;
    return crypto::sha256_hex(dump_json(j));
}

// A file of 16 bytes is taken as it is, and one of 17 only when the last byte is a newline. A file
// that ends in a carriage return and a newline has 18 bytes and gives nullopt.
std::optional<Bytes> read_channel_key_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() == 17 && text.back() == '\n') text.pop_back();
    if (text.size() != 16) return std::nullopt;
    return to_bytes(text);
}

}  // namespace zolav::vtoken
