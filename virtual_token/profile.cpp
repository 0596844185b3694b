#include "profile.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.hpp"

namespace zolav::vtoken {

namespace {

constexpr std::uint8_t kCompanyOwner = 0x10;

Bytes fixed_hex(const Json& v, std::size_t length, const char* what) {
    Bytes b = from_hex(v.as_string());
    if (b.size() != length)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(length) + " bytes");
    return b;
}

Bytes fixed_text(const std::string& s, std::size_t length, const char* what) {
    if (s.size() != length)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(length) + " characters");
    return to_bytes(s);
}

}  // namespace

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
    p.owner_table.assign(kTableLength, 0);
    p.info_table.assign(kTableLength, 0);
    for (const auto& d : defaults) {
        p.owner_table[static_cast<std::size_t>(d.slot)] = d.owner;
        p.info_table[static_cast<std::size_t>(d.slot)] = d.info;
        SlotProfile& s = p.slots[static_cast<std::size_t>(d.slot - 1)];
        s.key_bits = d.bits;
        s.subject = d.subject;
    }
    p.owner_table[0] = p.info_table[0] = static_cast<std::uint8_t>(std::size(defaults));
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

Profile profile_from_json(const Json& j) {
    Profile p = default_profile();
    if (!j.is_object()) throw std::invalid_argument("a profile is a JSON object");
    if (j.has("serial")) p.serial = fixed_text(j["serial"].as_string(), 8, "serial");
    if (j.has("serial_hex")) p.serial = fixed_hex(j["serial_hex"], 8, "serial_hex");
    if (j.has("pins")) {
        const auto& pins = j["pins"].as_array();
        if (pins.size() != kUserCount) throw std::invalid_argument("pins: one per user, three");
        for (std::size_t u = 0; u < kUserCount; ++u) p.pins[u] = fixed_text(pins[u].as_string(), kPinLength, "pin");
    }
    if (j.has("slots")) {
        // Listing slots replaces the default set: unlisted slots hold no key.
        for (auto& s : p.slots) {
            s.key_bits = 0;
            s.subject.clear();
        }
        bool derive_tables = !j.has("slot_owner_table");
        if (derive_tables) p.owner_table.assign(kTableLength, 0);
        if (!j.has("slot_info_table")) p.info_table.assign(kTableLength, 0);
        int occupied = 0;
        for (const Json& js : j["slots"].as_array()) {
            int slot = static_cast<int>(js["slot"].as_int());
            if (slot < 1 || slot > kSlotCount) throw std::invalid_argument("slot number out of 1 to 16");
            SlotProfile& s = p.slots[static_cast<std::size_t>(slot - 1)];
            s.key_bits = static_cast<int>(js.get_int("key_bits", 1024));
            if (s.key_bits != 1024 && s.key_bits != 2048 && s.key_bits != 0)
                throw std::invalid_argument("key_bits is 1024 or 2048");
            s.subject = js.get_string("subject", "CN=Slot " + std::to_string(slot));
            if (js.has("random")) s.random = fixed_hex(js["random"], kRandomLength, "random");
            if (derive_tables) p.owner_table[static_cast<std::size_t>(slot)] = static_cast<std::uint8_t>(js.get_int("owner", 0x10));
            if (!j.has("slot_info_table")) p.info_table[static_cast<std::size_t>(slot)] = static_cast<std::uint8_t>(js.get_int("info", 0x11));
            ++occupied;
        }
        if (derive_tables) p.owner_table[0] = static_cast<std::uint8_t>(occupied);
        if (!j.has("slot_info_table")) p.info_table[0] = static_cast<std::uint8_t>(occupied);
    }
    if (j.has("slot_owner_table")) p.owner_table = fixed_hex(j["slot_owner_table"], kTableLength, "slot_owner_table");
    if (j.has("slot_info_table")) p.info_table = fixed_hex(j["slot_info_table"], kTableLength, "slot_info_table");
    if (j.has("holder_ids")) {
        const auto& ids = j["holder_ids"].as_array();
        if (ids.size() != kHolderFiles) throw std::invalid_argument("holder_ids: company and three users");
        for (std::size_t f = 0; f < kHolderFiles; ++f) p.holder_records[f] = make_holder_record(ids[f].as_string());
    }
    if (j.has("holder_records")) {
        const auto& recs = j["holder_records"].as_array();
        if (recs.size() != kHolderFiles) throw std::invalid_argument("holder_records: four records");
        for (std::size_t f = 0; f < kHolderFiles; ++f) p.holder_records[f] = fixed_hex(recs[f], kRecordLength, "holder record");
    }
    if (j.has("channel_key")) p.channel_key = fixed_text(j["channel_key"].as_string(), 16, "channel_key");
    if (j.has("channel_key_hex")) p.channel_key = fixed_hex(j["channel_key_hex"], 16, "channel_key_hex");
    if (j.has("device_key")) p.device_key = fixed_hex(j["device_key"], 16, "device_key");
    if (j.has("enrolled_fingers")) {
        p.enrolled_fingers.clear();
        for (const Json& f : j["enrolled_fingers"].as_array()) {
            int finger = static_cast<int>(f.as_int());
            if (finger < 0 || finger > 8) throw std::invalid_argument("fingers are numbered 0 to 8");
            p.enrolled_fingers.push_back(finger);
        }
        p.default_finger = p.enrolled_fingers.empty() ? 0 : p.enrolled_fingers.front();
    }
    p.default_finger = static_cast<int>(j.get_int("default_finger", p.default_finger));
    p.chaining_limit = static_cast<int>(j.get_int("chaining_limit", p.chaining_limit));
    if (p.chaining_limit < 0 || p.chaining_limit > 255) throw std::invalid_argument("chaining_limit is 0 to 255");
    p.scan_pause_ms = static_cast<int>(j.get_int("scan_pause_ms", p.scan_pause_ms));
    p.start_extra = static_cast<int>(j.get_int("start_extra", p.start_extra)) & 0xFF;
    p.require_protected_channel = j.get_bool("require_protected_channel", p.require_protected_channel);
    p.firmware_version = j.get_string("firmware_version", p.firmware_version);
    p.channel_error_text = j.get_string("channel_error_text", p.channel_error_text);
    return p;
}

Profile load_profile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the profile " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return profile_from_json(Json::parse(text.str()));
}

Json Profile::to_json() const {
    JsonObject j;
    j["serial_hex"] = to_hex(serial);
    JsonArray pin_list;
    for (const auto& pin : pins) pin_list.emplace_back(std::string(pin.begin(), pin.end()));
    j["pins"] = pin_list;
    j["slot_owner_table"] = to_hex(owner_table);
    j["slot_info_table"] = to_hex(info_table);
    JsonArray slot_list;
    for (int s = 1; s <= kSlotCount; ++s) {
        const SlotProfile& sp = slots[static_cast<std::size_t>(s - 1)];
        JsonObject js;
        js["slot"] = s;
        js["key_bits"] = sp.key_bits;
        js["subject"] = sp.subject;
        js["random"] = to_hex(sp.random);
        slot_list.emplace_back(js);
    }
    j["slots"] = slot_list;
    JsonArray recs;
    for (const auto& r : holder_records) recs.emplace_back(to_hex(r));
    j["holder_records"] = recs;
    if (channel_key) j["channel_key_hex"] = to_hex(*channel_key);
    j["device_key"] = to_hex(device_key);
    JsonArray fingers;
    for (int f : enrolled_fingers) fingers.emplace_back(f);
    j["enrolled_fingers"] = fingers;
    j["default_finger"] = default_finger;
    j["chaining_limit"] = chaining_limit;
    j["scan_pause_ms"] = scan_pause_ms;
    j["start_extra"] = start_extra;
    j["require_protected_channel"] = require_protected_channel;
    j["firmware_version"] = firmware_version;
    j["channel_error_text"] = channel_error_text;
    return Json(j);
}

std::string Profile::digest() const {
    // Only what the writable state starts from: a profile that differs elsewhere (chaining
    // limit, pauses, keys of the channel) keeps what the host wrote to the token.
    JsonObject j;
    Json full = to_json();
    for (const char* key : {"pins", "slot_owner_table", "slot_info_table", "holder_records"}) j[key] = full[key];
    JsonArray bits;
    for (const auto& s : slots) bits.emplace_back(s.key_bits);
    j["key_bits"] = bits;
    return crypto::sha256_hex(Json(j).dump());
}

std::optional<Bytes> read_channel_key_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() == 17 && text.back() == '\n') text.pop_back();
    if (text.size() != 16) return std::nullopt;
    return to_bytes(text);
}

}  // namespace zolav::vtoken
