/*
 * Answers the token's card commands in software. process splits the raw bytes into an Apdu, picks
 * a handler by class and instruction, and returns a status word, data with a status word, or an
 * empty answer carrying kNoAuth when the PIN login is missing. The handlers share the current
 * user, the verified flag, the object last opened for reading and the unsent rest of a long
 * answer. What commands can change for good lies in store_ and is saved after a change, while
 * profile_ supplies the token's given values.
 */
#include "applet.hpp"

#include <algorithm>

#include "crypto.hpp"

namespace zolav::vtoken {

namespace {

constexpr std::uint8_t kAid[] = {0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};

constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
constexpr std::uint16_t kBlocked = 0x6983;
constexpr std::uint16_t kNoCurrentFile = 0x6986;
constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kWrongData = 0x6A80;
constexpr std::uint16_t kNotFound = 0x6A82;
constexpr std::uint16_t kRecordNotFound = 0x6A83;
constexpr std::uint16_t kWrongP1P2 = 0x6A86;
constexpr std::uint16_t kReferenceNotFound = 0x6A88;
constexpr std::uint16_t kWrongOffset = 0x6B00;
constexpr std::uint16_t kUnknownIns = 0x6D00;
constexpr std::uint16_t kUnknownCla = 0x6E00;

// The slot and object number k of a slot object id; {0, 0} for a number no slot uses.
std::pair<int, int> object_of(int id) {
    // k is 1 for the private key, 2 for the public key, 3 for the certificate and 4 for the random
    // value. Slots count from 1, so callers can take slot 0 as no match.
    for (int s = 1; s <= kSlotCount; ++s)
        for (int k = 1; k <= 4; ++k)
            if (slot_object_id(s, k) == id) return {s, k};
    return {0, 0};
}

// A single byte cannot hold 256, so 256 is written as 00, the reverse of what parse does with Le.
int le_byte(int length) { return length >= 256 ? 0 : length; }

// A fixed-length object is read with its own length as Le (or 00, "all of it").
bool le_fits(const std::optional<int>& le, std::size_t length) {
    // For an 8-byte object, Le 08, Le 00 and no Le pass, and Le 10 is refused.
    return !le || *le == 256 || static_cast<std::size_t>(*le) == length;
}

}  // namespace

// Takes a header alone, with Le, with Lc and data, or with both. Thus 00 A4 00 00 02 F5 20 has Lc
// 2 and no Le, and one byte more would be its Le. Other lengths give nothing, which process
// answers with 6700.
std::optional<Applet::Apdu> Applet::parse(std::span<const std::uint8_t> raw) {
    if (raw.size() < 4) return std::nullopt;
    Apdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    if (raw.size() == 4) return a;
    if (raw.size() == 5) {
        a.le = raw[4] == 0 ? 256 : raw[4];
        return a;
    }
    std::size_t lc = raw[4];
    if (lc == 0) return std::nullopt;  // no extended lengths on this applet
    if (raw.size() != 5 + lc && raw.size() != 6 + lc) return std::nullopt;
    a.has_lc = true;
    a.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
    if (raw.size() == 6 + lc) a.le = raw[5 + lc] == 0 ? 256 : raw[5 + lc];
    return a;
}

bool Applet::looks_like_apdu(std::span<const std::uint8_t> apdu) {
    if (!parse(apdu)) return false;
    return apdu[0] == 0x00 || apdu[0] == 0x04 || apdu[0] == 0x90 || apdu[0] == 0x94;
}

// Picks out the commands that process refuses outside the protected channel when the profile
// demands one. The fifth byte is Lc in an update and Le in a read; 0x15 is 21 bytes.
bool Applet::is_protected(std::span<const std::uint8_t> apdu) {
    if (apdu.size() < 5) return false;
    auto [cla, ins, p1, p2, p3] = std::tuple(apdu[0], apdu[1], apdu[2], apdu[3], apdu[4]);
    if (cla == 0x00 && ins == 0x20 && p1 == 0x00 && p2 == 0x01) return true;
    if (cla == 0x00 && ins == 0xB2 && p1 == 0x01 && p3 == 0x15) return true;
    if (cla == 0x04 && ins == 0xDC && p1 == 0x01 && p3 == 0x15) return true;
    if (cla == 0x90 && (ins == 0x2E || ins == 0x2A)) return true;
    return false;
}

AppletAnswer Applet::status(std::uint16_t sw) {
    return AppletAnswer{Bytes{static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFF)}, {}};
}

AppletAnswer Applet::answer(Bytes data, std::uint16_t sw) {
    // Answers longer than the chaining limit are announced with 61 xx and fetched in parts.
    if (profile_.chaining_limit > 0 && data.size() > static_cast<std::size_t>(profile_.chaining_limit)) {
        // No data goes out yet. With a limit of 256, 300 bytes are kept here and 61 00 announces
        // the first 256; continue_answer then sends 256 and 44 bytes.
        pending_ = std::move(data);
        pending_stage_ = 1;
        pending_announced_ = static_cast<int>(std::min<std::size_t>(pending_.size(), 256));
        return status(static_cast<std::uint16_t>(0x6100 | le_byte(pending_announced_)));
    }
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return AppletAnswer{std::move(data), {}};
}

void Applet::log_out() {
    // The chosen user and the opened object stay as they are; reset_volatile resets those as well.
    verified_ = false;
    pending_.clear();
    pending_stage_ = 0;
}

void Applet::reset_volatile() {
    log_out();
    current_user_ = 0;
    fingerprint_user_ = -1;
    binary_object_ = -1;
}

void Applet::fingerprint_matched(int finger) {
    // Each user has three finger numbers: 0 to 2 belong to user 0, and finger 7 gives user 2. A
    // number past the last user leaves current_user_ alone, so the two differ and the PIN reset is
    // refused.
    fingerprint_user_ = finger / 3;
    if (fingerprint_user_ < kUserCount) current_user_ = fingerprint_user_;
}

bool Applet::reset_pin_after_fingerprint() {
    // The finger must belong to the user selected now. Before a match fingerprint_user_ is -1,
    // which equals no user, and selecting another user after the match fails here too.
    if (fingerprint_user_ != current_user_ || current_user_ < 0 || current_user_ >= kUserCount) return false;
    store_.pins[static_cast<std::size_t>(current_user_)] = profile_.pins[static_cast<std::size_t>(current_user_)];
    store_.tries[static_cast<std::size_t>(current_user_)] = kTries;
    store_.save();
    return true;
}

AppletAnswer Applet::process(std::span<const std::uint8_t> raw, bool via_protected_channel) {
    std::optional<Apdu> parsed = parse(raw);
    // Only the two fetching instructions keep a long answer alive. Another command, or input that
    // parse refuses, throws the unsent rest away.
    bool continuation = parsed && parsed->cla == 0x00 && (parsed->ins == 0xC0 || parsed->ins == 0xF0);
    if (!continuation) {
        pending_.clear();
        pending_stage_ = 0;
    }
    if (!parsed) return status(kWrongLength);
    const Apdu& a = *parsed;
    // This comes before the dispatch, so a PIN refused here costs no try.
    if (profile_.require_protected_channel && !via_protected_channel && is_protected(raw))
        return status(kSecurityNotSatisfied);

    switch (a.cla) {
    case 0x00:
        switch (a.ins) {
        case 0xA4: return select(a);
        case 0xCA: return get_data(a);
        case 0xB2: return read_record(a);
        case 0xB0: return read_binary(a);
        case 0xDA: return put_data(a);
        case 0x20: return verify(a);
        case 0xDC: return update_record(a);
        case 0xC0:
        case 0xF0: return continue_answer(a);
        default: return status(kUnknownIns);
        }
    case 0x04:
        return a.ins == 0xDC ? update_record(a) : status(kUnknownIns);
    case 0x90:
        switch (a.ins) {
        case 0x24: return set_pin(a);
        case 0xDE: log_out(); return status(kOk);
        case 0x2A:
        case 0x2E: return private_key(a);
        case 0x0C: return delete_object(a);
        default: return status(kUnknownIns);
        }
    case 0x94:
        return a.ins == 0xED ? device_auth(a) : status(kUnknownIns);
    default:
        return status(kUnknownCla);
    }
}

AppletAnswer Applet::continue_answer(const Apdu& a) {
    // The first part is fetched with GET RESPONSE (C0), the rest with INS F0, each asking for
    // exactly what the previous status word announced.
    int expected_stage = a.ins == 0xC0 ? 1 : 2;
    // A fetch with nothing pending also ends here, since the stage is then 0. The rest is dropped,
    // so the original command has to be sent again.
    if (pending_stage_ != expected_stage || a.p1 != 0 || a.p2 != 0) {
        pending_.clear();
        pending_stage_ = 0;
        return status(kConditionsNotSatisfied);
    }
    if (a.has_lc || !a.le) return status(kWrongLength);
    // Here the rest is kept: 6Cxx names the length to ask for, and the fetch can be repeated with
    // it.
    if (*a.le != pending_announced_)
        return status(static_cast<std::uint16_t>(0x6C00 | le_byte(pending_announced_)));
    std::size_t part = std::min<std::size_t>(pending_.size(), static_cast<std::size_t>(profile_.chaining_limit));
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(part));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(part));
    if (pending_.empty()) {
        pending_stage_ = 0;
        out.push_back(0x90);
        out.push_back(0x00);
    } else {
        pending_stage_ = 2;
        // When 256 of 300 bytes are out, 44 remain and this part ends with 61 2C; the next fetch
        // must be F0 with Le 2C.
        pending_announced_ = static_cast<int>(std::min<std::size_t>(pending_.size(), 256));
        out.push_back(0x61);
        out.push_back(static_cast<std::uint8_t>(le_byte(pending_announced_)));
    }
    return AppletAnswer{std::move(out), {}};
}

AppletAnswer Applet::select(const Apdu& a) {
    if (a.p1 == 0x04 && a.p2 == 0x00) {
        if (!std::equal(a.data.begin(), a.data.end(), std::begin(kAid), std::end(kAid)))
            return status(kNotFound);
        // File control information: the AID, then the serial number and the applet version.
        Bytes fci = {0x6F, 0x19, 0x84, 0x07};
        // The lengths are fixed numbers and need an 8-byte serial: 0x0E is 2 + 8 + 2 + 2 = 14, and
        // 0x19 is 2 + 7 + 2 + 14 = 25.
        fci.insert(fci.end(), std::begin(kAid), std::end(kAid));
        fci.insert(fci.end(), {0xA5, 0x0E, 0x80, 0x08});
        fci.insert(fci.end(), profile_.serial.begin(), profile_.serial.end());
        fci.insert(fci.end(), {0x81, 0x02, 0x01, 0x00});
        binary_object_ = -1;
        return answer(fci);
    }
    if (a.p1 == 0x00 && a.p2 == 0x00) {
        if (a.data.size() != 2) return status(kWrongLength);
        if (a.data[0] == 0xF5 && (a.data[1] == 0x20 || a.data[1] == 0x40 || a.data[1] == 0x60)) {
            // F5 20, F5 40 and F5 60 select users 0, 1 and 2: 0x40 / 0x20 - 1 = 1.
            current_user_ = a.data[1] / 0x20 - 1;
            return status(kOk);
        }
        return status(kNotFound);
    }
    return status(kWrongP1P2);
}

AppletAnswer Applet::get_data(const Apdu& a) {
    if (a.has_lc) return status(kWrongLength);
    if (a.p1 != 0x01) return status(kNotFound);
    auto fixed = [&](const Bytes& object) {
        if (!le_fits(a.le, object.size())) return status(kWrongLength);
        return answer(object);
    };
    if (a.p2 == 0x11) return fixed(profile_.serial);
    if (a.p2 == 0x92) return fixed(store_.owner_table);
    if (a.p2 == 0x91) return fixed(store_.info_table);
    if (a.p2 >= 0x41 && a.p2 <= 0x50) {
        int slot = a.p2 - 0x40;
        // The store tells whether the slot still has its random value, the profile what the value
        // is.
        if (!store_.has_object(slot, 4)) return status(kNotFound);
        return fixed(profile_.slots[static_cast<std::size_t>(slot - 1)].random);
    }
    if (a.p2 >= 0x51 && a.p2 <= 0x60) {
        int slot = a.p2 - 0x50;
        // A slot without a certificate answers length 00 00 with success, not an error; 1300 bytes
        // answer 05 14.
        std::size_t length = store_.has_object(slot, 3) ? store_.slots[static_cast<std::size_t>(slot - 1)].certificate.size() : 0;
        return fixed(Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)});
    }
    return status(kNotFound);
}

AppletAnswer Applet::read_record(const Apdu& a) {
    if (a.has_lc) return status(kWrongLength);
    // The upper five bits of P2 are the file number, and the lower three must be 100, which makes
    // P1 a record number: P2 14 means file 2.
    if ((a.p2 & 0x07) != 0x04) return status(kWrongP1P2);
    int file = a.p2 >> 3;
    if (file < 1 || file > kHolderFiles) return status(kNotFound);
    if (a.p1 != 0x01) return status(kRecordNotFound);
    const Bytes& record = store_.records[static_cast<std::size_t>(file - 1)];
    if (!le_fits(a.le, record.size())) return status(kWrongLength);
    return answer(record);
}

AppletAnswer Applet::update_record(const Apdu& a) {
    if (a.data.size() != kRecordLength || a.le) return status(kWrongLength);
    // A missing login has no status word here: the bytes stay empty and kNoAuth is carried beside
    // them.
    if (!verified_) return AppletAnswer{{}, kNoAuth};
    if ((a.p2 & 0x07) != 0x04) return status(kWrongP1P2);
    int file = a.p2 >> 3;
    if (file < 1 || file > kHolderFiles) return status(kNotFound);
    if (a.p1 != 0x01) return status(kRecordNotFound);
    store_.records[static_cast<std::size_t>(file - 1)] = a.data;
    store_.save();
    return status(kOk);
}

AppletAnswer Applet::read_binary(const Apdu& a) {
    if (a.has_lc || !a.le) return status(kWrongLength);
    std::size_t offset;
    if (a.p1 & 0x80) {
        // P1 bit 7 chooses the object by its number; P2 is then the offset.
        int object = a.p1 & 0x7F;
        auto [slot, k] = object_of(object);
        if (!slot || !store_.has_object(slot, k)) return status(kNotFound);
        if (k != 2 && k != 3) return status(kSecurityNotSatisfied);  // private key, random value
        // Remembered only after the checks above, so a refused choice leaves the earlier object
        // open for reads by offset.
        binary_object_ = object;
        offset = a.p2;
    } else {
        if (binary_object_ < 0) return status(kNoCurrentFile);
        // With the top bit of P1 clear, both bytes form the offset into the remembered object: P1
        // 05, P2 00 is 1280.
        offset = static_cast<std::size_t>(a.p1) << 8 | a.p2;
    }
    auto [slot, k] = object_of(binary_object_);
    if (!store_.has_object(slot, k)) return status(kNotFound);
    const SlotKeys& keys = store_.slots[static_cast<std::size_t>(slot - 1)];
    const Bytes& content = k == 3 ? keys.certificate : keys.public_key;
    // An empty object may be read at offset 0 and gives no bytes; in a filled one the offset must
    // point at an existing byte.
    if (offset > content.size() || (offset == content.size() && !content.empty())) return status(kWrongOffset);
    // Asking past the end delivers what there is, as the object's end, with success.
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(*a.le), content.size() - offset);
    // From a 1300-byte certificate at offset 1280, Le 256 delivers the last 20 bytes.
    Bytes out(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + count));
    return answer(out);
}

AppletAnswer Applet::put_data(const Apdu& a) {
    if (a.data.size() != kTableLength || a.le) return status(kWrongLength);
    if (!verified_) return AppletAnswer{{}, kNoAuth};
    if (a.p1 != 0x01 || (a.p2 != 0x92 && a.p2 != 0x91)) return status(kNotFound);
    (a.p2 == 0x92 ? store_.owner_table : store_.info_table) = a.data;
    store_.save();
    return status(kOk);
}

AppletAnswer Applet::verify(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x01) return status(kReferenceNotFound);
    auto u = static_cast<std::size_t>(current_user_);
    int& tries = store_.tries[u];
    if (!a.has_lc) {
        // No PIN given: the answer tells the state of the verification.
        if (a.le) return status(kWrongLength);
        if (tries == 0) return status(kBlocked);
        // With 3 tries left the answer is 63C3. Asking costs no try.
        return verified_ ? status(kOk) : status(static_cast<std::uint16_t>(0x63C0 | tries));
    }
    if (a.data.size() != kPinLength || a.le) return status(kWrongLength);
    // Checked before the comparison, so a blocked user is refused even with the right PIN.
    if (tries == 0) return status(kBlocked);
    if (a.data == store_.pins[u]) {
        tries = kTries;
        verified_ = true;
        store_.save();
        return status(kOk);
    }
    // The last wrong try takes the counter from 1 to 0 and answers 63C0. An earlier login is lost
    // as well, and the count is saved so that a restart does not give tries back.
    --tries;
    verified_ = false;
    store_.save();
    return status(static_cast<std::uint16_t>(0x63C0 | tries));
}

AppletAnswer Applet::set_pin(const Apdu& a) {
    if (a.data.size() != kPinLength || a.le) return status(kWrongLength);
    // The login takes the place of the old PIN, which the command does not carry.
    if (!verified_) return AppletAnswer{{}, kNoAuth};
    if (a.p1 != 0x01 || a.p2 != 0x01) return status(kWrongP1P2);
    store_.pins[static_cast<std::size_t>(current_user_)] = a.data;
    store_.save();
    return status(kOk);
}

AppletAnswer Applet::delete_object(const Apdu& a) {
    if (a.has_lc) return status(kWrongLength);
    if (!verified_) return AppletAnswer{{}, kNoAuth};
    if (a.p2 != 0x00) return status(kWrongP1P2);
    if (!store_.delete_object(a.p1)) return status(kNotFound);
    // Without this a read by offset would still point at the deleted object; now it answers that
    // no file is current.
    if (binary_object_ == a.p1) binary_object_ = -1;
    store_.save();
    return status(kOk);
}

AppletAnswer Applet::private_key(const Apdu& a) {
    // P1: block size in bits 7 to 4 (0: 128 bytes, 1: 256 bytes), slot - 1 in bits 3 to 0.
    // A 256-byte block carries its first byte in P2, since Lc cannot exceed 255.
    int size_code = a.p1 >> 4;
    Bytes block;
    if (size_code == 0) {
        if (a.data.size() != 128 || a.le) return status(kWrongLength);
        if (a.p2 != 0x00) return status(kWrongP1P2);
        block = a.data;
    } else if (size_code == 1) {
        if (a.data.size() != 255 || a.le) return status(kWrongLength);
        block.push_back(a.p2);
        block.insert(block.end(), a.data.begin(), a.data.end());
    } else {
        return status(kWrongP1P2);
    }
    if (!verified_) return AppletAnswer{{}, kNoAuth};
    // P1 13 means a 256-byte block and slot 4.
    int slot = (a.p1 & 0x0F) + 1;
    if (!store_.has_object(slot, 1)) return status(kNotFound);
    const crypto::RsaKey& key = store_.slots[static_cast<std::size_t>(slot - 1)].key;
    // A 1024-bit key takes the 128-byte block and a 2048-bit key the 256-byte one; a mix is
    // refused.
    if (key.size_bytes() != block.size()) return status(kWrongLength);
    std::optional<Bytes> result = key.raw_private(block);
    if (!result) return status(kWrongData);  // the block does not lie below the modulus
    return answer(*result);
}

AppletAnswer Applet::device_auth(const Apdu& a) {
    // The challenge is a single SEED block, encrypted with the profile's device key; no login is
    // needed.
    if (a.data.size() != 16 || a.le) return status(kWrongLength);
    if (a.p1 != 0x00) return status(kWrongP1P2);
    return answer(crypto::seed_ecb_encrypt(profile_.device_key, a.data));
}

}  // namespace zolav::vtoken
