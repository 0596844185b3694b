// What a token is made of before anyone writes to it: its serial number, PINs, slot tables,
// keys, holder records, fingers and keys of the channel. A JSON profile overrides the defaults.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "json.hpp"

namespace zolav::vtoken {

inline constexpr int kSlotCount = 16;
inline constexpr int kUserCount = 3;
inline constexpr int kPinLength = 8;
inline constexpr int kTableLength = 18;
inline constexpr int kRecordLength = 21;
inline constexpr int kRandomLength = 20;
inline constexpr int kHolderFiles = 4;  // short file 1: the company; 2 to 4: users 0 to 2

struct SlotProfile {
    int key_bits = 0;  // 0: the slot holds no key objects
    std::string subject;
    Bytes random;  // 20 bytes
};

struct Profile {
    Bytes serial;                                // 8 bytes
    std::array<Bytes, kUserCount> pins;          // 8 bytes each
    Bytes owner_table;                           // 18 bytes
    Bytes info_table;                            // 18 bytes
    std::array<SlotProfile, kSlotCount> slots;   // slot s at index s - 1
    std::array<Bytes, kHolderFiles> holder_records;  // 21 bytes each
    std::optional<Bytes> channel_key;            // 16 bytes; none: 182 cannot be served
    Bytes device_key;                            // 16 bytes, for device authentication
    std::vector<int> enrolled_fingers;           // 0 to 8
    int default_finger = 0;
    int chaining_limit = 200;                    // answer data above this go out in parts; 0: never
    int scan_pause_ms = 150;                     // before each scan event and outcome
    int start_extra = 0;                         // the further byte of the start event
    bool require_protected_channel = true;       // refuse protected APDUs that arrive plain
    std::string firmware_version = "ZV-1.00";
    std::string channel_error_text = "NO CONNECT";  // answer to a 182 that does not decrypt

    Json to_json() const;
    std::string digest() const;  // identifies the profile a saved state was made from
};

Profile default_profile();
// Members absent from the JSON keep their default values.
Profile profile_from_json(const Json& json);
Profile load_profile(const std::filesystem::path& path);

// A holder record: the length byte, the identification number, zero bytes up to 21.
Bytes make_holder_record(const std::string& id_number);

// 16 ASCII bytes, one trailing newline allowed; nullopt for a missing or malformed file.
std::optional<Bytes> read_channel_key_file(const std::filesystem::path& path);

}  // namespace zolav::vtoken
