// The present tokens as the tool and the PKCS#11 module see them: how many
// there are, which one ZOLAV_com opens, and each one's serial number in the
// one form they both show (a PKCS#11 label's "zolav ZV260001").
//
// A look at a token opens it and leaves it again without the log-out: the
// token's PIN state is shared by every program that uses it, so a listing
// never ends another program's login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zolav::tokens {

// The number of tokens present now; 0 when none can be listed.
int Count();

// Has ZOLAV_com open token `index` (as Count numbers them) from now on;
// -1 goes back to the first that opens.
void Select(int index);

// A serial number as text: its characters when all are printable, else its
// bytes as upper-case hex.
std::string SerialText(const std::uint8_t* bytes, std::size_t n);

// Whether `wanted` names the serial `text` (SerialText's form): as that text,
// or as the serial's bytes in hex of either case.
bool SerialMatches(const std::string& text, const std::string& wanted);

// The open token's serial (SerialText); a bio result, 0 on success.
std::int32_t ReadSerial(std::int32_t session, std::string& text);

// The open token's serial and maker code; a bio result, 0 on success.
std::int32_t ReadIdentity(std::int32_t session, std::string& serial, std::string& maker);

// Leaves the open token without the log-out; ZOLAV_com's result.
std::int32_t CloseKeepingLogins();

// What a look at one present token found.
struct Entry {
    int index = 0;
    std::string serial, maker;
};

// Opens token `index`, reads it and leaves it again; nothing when it did not
// open or could not be read. The choice of Select is -1 afterwards.
std::optional<Entry> Look(int index);

// The index of the present token, among the first `count`, whose serial
// `wanted` names (SerialMatches); -1 when none does.
int Find(const std::string& wanted, int count);

}  // namespace zolav::tokens
