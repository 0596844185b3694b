/*
 * Holds the token's keys and changeable state, and mirrors both in a directory unless its path is
 * empty. The constructor obtains the keys, sets the state from the profile, and then either
 * overlays state.json, when that carries the same profile digest, or writes a new one. Later
 * changes, including those of delete_object and reinitialise, touch memory alone until save() is
 * called. Keys and certificates have files of their own and are no part of state.json.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace zolav::vtoken {

namespace fs = std::filesystem;

// The temporary file lies beside the target, because a rename replaces a file in one step only
// within one file system. The process id in its name keeps two processes from writing the same
// one.
void write_file_atomically(const fs::path& path, std::string_view contents, bool owner_only) {
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(::getpid());
    // Made with its final mode, so that a private file is never readable by others, not even briefly.
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has come back since the unlink, so this never writes
    // into a file or through a link made by someone else.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    // One write may take only a part of the contents, so the loop goes on from the bytes already
    // done.
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so the target is not replaced before
    // close has succeeded.
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string slot_name(int slot) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "slot%02d", slot);
    return buf;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TokenStore::TokenStore(const Profile& profile, fs::path state_dir) : dir_(std::move(state_dir)) {
    if (!dir_.empty()) fs::create_directories(dir_);
    load_or_make_keys(profile);
    // Has to come before the state file is looked at: it sets the digest that the file is compared
    // with, and the values that stand when the file does not match.
    reinitialise(profile);
    if (dir_.empty()) return;
    fs::path state = dir_ / "state.json";
    if (fs::exists(state)) {
        Json j = parse_json(read_text_file(state));
        // A state made from another profile is left behind: the token starts as the profile says.
        if (get_string(j, "profile", "") == digest_) {
            owner_table = from_hex(as_string(member(j, "slot_owner_table")));
            info_table = from_hex(as_string(member(j, "slot_info_table")));
            for (std::size_t u = 0; u < kUserCount; ++u) {
                // at() throws when an array is too short, so a damaged state file of the same
                // profile stops the start and is not silently replaced.
                pins[u] = from_hex(as_string(as_array(member(j, "pins")).at(u)));
                tries[u] = static_cast<int>(as_int(as_array(member(j, "tries")).at(u)));
            }
            for (std::size_t f = 0; f < kHolderFiles; ++f) records[f] = from_hex(as_string(as_array(member(j, "records")).at(f)));
            deleted.clear();
            for (const Json& id : as_array(member(j, "deleted"))) deleted.insert(static_cast<int>(as_int(id)));
            return;
        }
    }
    // Reached when there is no state file or it belongs to another profile; in the latter case
    // this overwrites it.
    save();
}

void TokenStore::reinitialise(const Profile& profile) {
    digest_ = profile.digest();
    owner_table = profile.owner_table;
    info_table = profile.info_table;
    pins = profile.pins;
    tries.fill(kTries);
    records = profile.holder_records;
    deleted.clear();
}

// Works in two passes. The first starts one task for each slot with a key, and the second waits
// for them in slot order and finds or makes the certificates, so the slots array is filled by the
// calling thread alone.
void TokenStore::load_or_make_keys(const Profile& profile) {
    // Key generation is what makes a first start slow, so the keys of all slots are made at once.
    std::array<std::future<crypto::RsaKey>, kSlotCount> pending;
    for (int s = 1; s <= kSlotCount; ++s) {
        int bits = profile.slots[static_cast<std::size_t>(s - 1)].key_bits;
        if (bits == 0) continue;
        // The key size is part of the name, such as slot03-2048.key.pem. A profile that changes
        // the size gets a new key, and the old file stays for a change back.
        fs::path key_file = dir_.empty() ? fs::path() : dir_ / (slot_name(s) + "-" + std::to_string(bits) + ".key.pem");
        if (!key_file.empty() && fs::exists(key_file)) {
            // A key from an older state directory becomes its owner's only as well.
            ::chmod(key_file.c_str(), 0600);
            pending[static_cast<std::size_t>(s - 1)] = std::async(std::launch::deferred, [key_file] {
                return crypto::RsaKey::load_private_pem(key_file);
            });
        } else {
            // The size and the path are captured by value, because the task outlives this round of
            // the loop.
            pending[static_cast<std::size_t>(s - 1)] = std::async(std::launch::async, [bits, key_file] {
                crypto::RsaKey key = crypto::RsaKey::generate(bits);
                if (!key_file.empty()) write_file_atomically(key_file, key.private_pem(), true);
                return key;
            });
        }
    }
    for (int s = 1; s <= kSlotCount; ++s) {
        auto& f = pending[static_cast<std::size_t>(s - 1)];
        // A slot without a key never got a task, so its future is not valid.
        if (!f.valid()) continue;
        const SlotProfile& sp = profile.slots[static_cast<std::size_t>(s - 1)];
        SlotKeys& sk = slots[static_cast<std::size_t>(s - 1)];
        // A deferred load runs here, on this thread, and an exception from loading or generating a
        // key is thrown again here.
        sk.key = f.get();
        sk.public_key = sk.key.public_der();
        std::string base = slot_name(s);
        // A certificate is kept while it still names the profile's subject over the same key.
        std::string meta = sp.subject + "\n" + crypto::sha256_hex(as_text(sk.public_key)) + "\n";
        bool reuse = false;
        if (!dir_.empty() && fs::exists(dir_ / (base + ".cert.meta")) && fs::exists(dir_ / (base + ".cert.der"))) {
            reuse = read_text_file(dir_ / (base + ".cert.meta")) == meta;
        }
        if (reuse) {
            std::string der = read_text_file(dir_ / (base + ".cert.der"));
            sk.certificate.assign(der.begin(), der.end());
            continue;
        }
        crypto::Certificate cert = crypto::make_self_signed(sk.key, sp.subject, 1000 + s);
        sk.certificate = cert.der;
        if (dir_.empty()) continue;
        write_file_atomically(dir_ / (base + ".cert.der"), as_text(cert.der));
        write_file_atomically(dir_ / (base + ".cert.pem"), cert.pem);
        write_file_atomically(dir_ / (base + ".pub.pem"), sk.key.public_pem());
        write_file_atomically(dir_ / (base + ".pub.der"), as_text(sk.public_key));
        // Written last, because it vouches for the certificate. If the program ends before this,
        // the meta file is missing or describes the old pair, and the next start makes the
        // certificate anew.
        write_file_atomically(dir_ / (base + ".cert.meta"), meta);
    }
}

bool TokenStore::has_object(int slot, int k) const {
    if (slot < 1 || slot > kSlotCount || k < 1 || k > 4) return false;
    if (!slots[static_cast<std::size_t>(slot - 1)].key) return false;
    return deleted.count(slot_object_id(slot, k)) == 0;
}

// Looks the id up by trying all slots and objects, as the ids have gaps: slot 4 ends at 16 and
// slot 5 starts at 33. Id 39 is found as the certificate of slot 6, 32 + 4 + 3. A second deletion
// of the same object returns false.
bool TokenStore::delete_object(int object_id) {
    for (int s = 1; s <= kSlotCount; ++s)
        for (int k = 1; k <= 4; ++k)
            if (slot_object_id(s, k) == object_id) {
                if (!has_object(s, k)) return false;
                deleted.insert(object_id);
                return true;
            }
    return false;
}

void TokenStore::save() const {
    if (dir_.empty()) return;
    Json j = Json::object();
    j["profile"] = digest_;
    j["slot_owner_table"] = to_hex(owner_table);
    j["slot_info_table"] = to_hex(info_table);
    Json pin_list = Json::array();
    Json try_list = Json::array();
    Json rec_list = Json::array();
    Json del_list = Json::array();
    for (std::size_t u = 0; u < kUserCount; ++u) {
        pin_list.emplace_back(to_hex(pins[u]));
        try_list.emplace_back(tries[u]);
    }
    for (const auto& r : records) rec_list.emplace_back(to_hex(r));
    for (int id : deleted) del_list.emplace_back(id);
    j["pins"] = pin_list;
    j["tries"] = try_list;
    j["records"] = rec_list;
    j["deleted"] = del_list;
    write_file_atomically(dir_ / "state.json", dump_json(j) + "\n", true);  // the PINs
}

}  // namespace zolav::vtoken
