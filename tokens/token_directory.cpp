/*
 * Finds tokens by serial, opening them one after another through the device choice that Select
 * sets. Find calls Look for each index until a serial matches; Look selects, opens, reads through
 * ReadIdentity, closes and puts the choice back to -1. Serials take SerialText's form before
 * SerialMatches compares them.
 */
#include "token_directory.h"

#include <algorithm>

#include "protocol/com_result.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"
#include "zolav_support/hex.h"

namespace zolav::tokens {
namespace {

// Space (0x20) and DEL (0x7F) fall outside the range, so a serial padded with blanks or zeros is
// shown as hex.
bool Printable(std::uint8_t b) { return b >= 0x21 && b < 0x7F; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

int Count() {
    std::int32_t count = 0;
    std::uint8_t names[512];
    return USB_ListDevices(&count, names) == ComOk ? count : 0;
}

void Select(int index) { USB_SelectDevice(index); }

std::string SerialText(const std::uint8_t* bytes, std::size_t n) {
    if (n > 0 && std::all_of(bytes, bytes + n, Printable)) return std::string(bytes, bytes + n);
    return support::Hex(bytes, n);
}

// For the text "ZV260001", "5a56323630303031" matches through the last comparison, while
// "zv260001" does not: letter case is ignored only where the text is hex.
bool SerialMatches(const std::string& text, const std::string& wanted) {
    if (text == wanted) return true;
    // A serial shown as hex already, named in the other case.
    const bool hexForm = text.size() % 2 == 0 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (hexForm && SameIgnoringCase(text, wanted)) return true;
    // The bytes of a printable serial, as hex.
    return SameIgnoringCase(support::Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), wanted);
}

std::int32_t ReadSerial(std::int32_t session, std::string& text) {
    std::uint8_t serial[8] = {};
    std::int32_t length = 0;
    if (const std::int32_t r = bioGetCSN(session, serial, &length); r != ComOk) return r;
    // A length outside 0 to 8 would make SerialText read past the buffer; text stays untouched
    // then.
    if (length < 0 || length > static_cast<std::int32_t>(sizeof serial)) return ComFailed;
    text = SerialText(serial, static_cast<std::size_t>(length));
    return ComOk;
}

std::int32_t ReadIdentity(std::int32_t session, std::string& serial, std::string& maker) {
    if (const std::int32_t r = ReadSerial(session, serial); r != ComOk) return r;
    std::uint8_t code[3] = {};
    std::int32_t length = 0;
    // Success depends on the serial alone: if length stays 0 here, the maker comes out empty and
    // the result is still ComOk.
    bioGetManufacture(session, code, &length);
    maker.assign(reinterpret_cast<const char*>(code), static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, 3)));
    return ComOk;
}

std::int32_t CloseKeepingLogins() {
    // The closing message of bioCloseOut would end the token's PIN
    // verification, which is every program's: only the connection goes.
    bioResetAuthStatus();
    return USB_DisconnectDevice(0);
}

std::optional<Entry> Look(int index) {
    Select(index);
    std::int32_t session = 0;
    std::optional<Entry> entry;
    if (bioOpenin(&session) == ComOk) {
        Entry read;
        read.index = index;
        if (ReadIdentity(session, read.serial, read.maker) == ComOk) entry = std::move(read);
        // Runs after a failed read too, since the session is open either way.
        CloseKeepingLogins();
    }
    Select(-1);
    return entry;
}

// With equal serials the lowest index wins, and tokens after it are not opened.
int Find(const std::string& wanted, int count) {
    for (int index = 0; index < count; ++index)
        if (const std::optional<Entry> entry = Look(index); entry && SerialMatches(entry->serial, wanted)) return index;
    return -1;
}

}  // namespace zolav::tokens
