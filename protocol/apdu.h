// The APDU level of the token: the fixed commands, small builders for the
// variable ones, which APDUs travel under the protected channel, the status
// words and the error texts a token answers with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol/com_result.h"

namespace zolav::protocol {

template <std::size_t N>
using Apdu = std::array<std::uint8_t, N>;

// SELECT of the token's applet by its AID.
inline constexpr Apdu<12> kSelectApplet = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
// LOG OUT of the PIN verification.
inline constexpr Apdu<5> kLogOut = {0x90, 0xDE, 0x00, 0x00, 0x00};
// GET DATA of the card serial number (8 bytes).
inline constexpr Apdu<5> kGetSerialNumber = {0x00, 0xCA, 0x01, 0x11, 0x08};
// GET RESPONSE of the rest of the SELECT answer.
inline constexpr Apdu<5> kGetSelectResponse = {0x00, 0xC0, 0x00, 0x00, 0x1B};

// The slot tables: 18 bytes each; byte 0 counts the occupied slots, bytes 1
// to 16 belong to slots 1 to 16.
inline constexpr std::uint8_t kSlotInfoTable = 0x91;
inline constexpr std::uint8_t kSlotOwnerTable = 0x92;
inline constexpr std::uint8_t kSlotTableSize = 18;

// The header of VERIFY (the PIN follows) and of the PIN's change.
inline constexpr Apdu<5> kVerifyPinHeader = {0x00, 0x20, 0x00, 0x01, 0x08};
inline constexpr Apdu<5> kChangePinHeader = {0x90, 0x24, 0x01, 0x01, 0x08};
inline constexpr std::size_t kPinLength = 8;

// Follow-ups that fetch announced data: GET RESPONSE, then INS F0.
inline constexpr std::uint8_t kInsGetResponse = 0xC0;
inline constexpr std::uint8_t kInsGetRest = 0xF0;
constexpr Apdu<5> FollowUp(std::uint8_t ins, std::uint8_t le) { return {0x00, ins, 0x00, 0x00, le}; }

constexpr Apdu<5> GetData(std::uint8_t p2, std::uint8_t le) { return {0x00, 0xCA, 0x01, p2, le}; }
constexpr Apdu<5> PutDataHeader(std::uint8_t p2, std::uint8_t lc) { return {0x00, 0xDA, 0x01, p2, lc}; }
constexpr Apdu<5> ReadBinary(std::uint8_t p1, std::uint8_t p2, std::uint8_t le) { return {0x00, 0xB0, p1, p2, le}; }
constexpr Apdu<5> ReadRecord(std::uint8_t p2) { return {0x00, 0xB2, 0x01, p2, 0x15}; }
constexpr Apdu<5> RemoveObject(std::uint8_t object) { return {0x90, 0x0C, object, 0x00, 0x00}; }
constexpr Apdu<7> SelectPinFile(std::uint8_t fileLow) { return {0x00, 0xA4, 0x00, 0x00, 0x02, 0xF5, fileLow}; }
constexpr Apdu<5> DeviceAuthHeader(std::uint8_t reference) { return {0x94, 0xED, 0x00, reference, 0x10}; }
// Signing (2A) and decryption (2E) with a slot's private key: P1 names the
// key (0x10 and up for a 2048-bit one), P2 is 0 or the block's first byte.
inline constexpr std::uint8_t kInsSign = 0x2A;
inline constexpr std::uint8_t kInsDecrypt = 0x2E;
constexpr Apdu<5> PrivateKeyHeader(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t lc) {
    return {0x90, ins, p1, p2, lc};
}

// The APDUs that carry a PIN or a private-key operation travel under the
// protected channel (message 182).
inline bool IsProtectedApdu(const std::uint8_t* a, std::int32_t length) {
    if (length < 5) return false;
    return (a[0] == 0x00 && a[1] == 0x20 && a[2] == 0x00 && a[3] == 0x01) ||
           (a[0] == 0x00 && a[1] == 0xB2 && a[2] == 0x01 && a[4] == 0x15) ||
           (a[0] == 0x04 && a[1] == 0xDC && a[2] == 0x01 && a[4] == 0x15) || (a[0] == 0x90 && a[1] == kInsDecrypt) ||
           (a[0] == 0x90 && a[1] == kInsSign);
}

// Status words, judged by SW1: special cases first, then the table.
enum class Status { Done, MoreData, Refused };

struct StatusWord {
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    std::int32_t Value() const { return sw1 << 8 | sw2; }
};

// The status word that ends an answer; none when fewer than 2 bytes came.
inline std::optional<StatusWord> TrailingStatusWord(const std::uint8_t* answer, std::int32_t length) {
    if (length < 2) return std::nullopt;
    return StatusWord{answer[length - 2], answer[length - 1]};
}

inline Status Judge(StatusWord sw) {
    struct Row {
        std::uint8_t sw1;
        Status status;
    };
    // No special case so far: every SW1 the host tells apart has its row.
    static constexpr Row kTable[] = {
        {0x90, Status::Done},      // 90 xx: done, whatever SW2
        {0x61, Status::MoreData},  // 61 xx: xx bytes wait for a follow-up
    };
    for (const Row& row : kTable)
        if (row.sw1 == sw.sw1) return row.status;
    return Status::Refused;
}

// A log-out that ended the verification or found none to end.
inline bool LoggedOut(StatusWord sw) { return sw.sw1 == 0x90 || sw.sw1 == 0x69; }

// The token's error texts at the start of an answer, tried in this order;
// the first that begins the answer wins.
struct ErrorText {
    const char* text;
    std::int32_t code;
};
inline constexpr ErrorText kTokenErrorTexts[] = {
    {"FPAE_ER_EMPTY", ComNoFingerprint}, {"FPAE_ER_TIMEOUT", ComScanTimedOut}, {"FPAE_ER_CERTIFY", ComNotCertified},
    {"FPAE_ER_NO_ID", ComNoId},          {"FPAE_ER_NG", ComNoMatch},           {"FPAE_ER_SYSTEM", ComTokenSystem},
    {"FPAE_ER_BREAK", ComNotCertified},  {"NO CONNECT", ComNoConnect},         {"NO AUTH", ComNoAuth},
};

// The result code of an error text at the start of an answer of `length`
// bytes; 103 when no text matches. Only what the token delivered is
// compared: a text cut short is no text.
inline std::int32_t MapTokenErrorText(const std::uint8_t* answer, std::int32_t length) {
    for (const auto& e : kTokenErrorTexts) {
        const auto n = static_cast<std::int32_t>(std::strlen(e.text));
        if (length >= n && std::memcmp(answer, e.text, static_cast<std::size_t>(n)) == 0) return e.code;
    }
    return ComFailed;
}

}  // namespace zolav::protocol
