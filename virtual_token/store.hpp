// The token's persistent side: slot keys and certificates made once and reused, and every
// write of the host (tables, PINs, retry counters, records, deleted objects) kept across
// restarts. Each file is written to a temporary name and renamed, so a restart never finds
// a half-written state.
#pragma once

#include <array>
#include <filesystem>
#include <set>

#include "crypto.hpp"
#include "profile.hpp"

namespace zolav::vtoken {

inline constexpr int kTries = 3;

// Object k (1 private key, 2 public key, 3 certificate, 4 random value) of slot s.
constexpr int slot_object_id(int slot, int k) { return 32 * ((slot - 1) / 4) + 4 * ((slot - 1) % 4) + k; }

struct SlotKeys {
    crypto::RsaKey key;
    Bytes certificate;  // DER
    Bytes public_key;   // DER SubjectPublicKeyInfo
};

class TokenStore {
public:
    // An empty state directory keeps everything in memory (nothing persists).
    TokenStore(const Profile& profile, std::filesystem::path state_dir);

    void save() const;
    // Back to what the profile says; keys and certificates stay.
    void reinitialise(const Profile& profile);

    bool has_object(int slot, int k) const;
    bool delete_object(int object_id);  // false when there is no such object

    Bytes owner_table;
    Bytes info_table;
    std::array<Bytes, kUserCount> pins;
    std::array<int, kUserCount> tries{};
    std::array<Bytes, kHolderFiles> records;
    std::set<int> deleted;  // object ids
    std::array<SlotKeys, kSlotCount> slots;

    const std::filesystem::path& dir() const { return dir_; }

private:
    void load_or_make_keys(const Profile& profile);
    std::filesystem::path dir_;
    std::string digest_;
};

// Replaces `path` as a whole. An owner_only file is readable and writable by its owner alone;
// otherwise the umask decides.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents, bool owner_only = false);
std::string read_text_file(const std::filesystem::path& path);

}  // namespace zolav::vtoken
