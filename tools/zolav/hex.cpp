/*
 * Turns text made of hex digit pairs back into bytes, or gives nothing for an odd length or a
 * character that is no hex digit.
 */
#include "hex.h"

namespace zolav::cli {

namespace {

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Bytes> FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = Digit(hex[i]), low = Digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace zolav::cli
