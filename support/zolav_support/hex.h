// Bytes as hex digits: the one encoder of the libraries, the tool and the
// PKCS#11 module, in the case and with the separator each text wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolav::support {

enum class HexLetters { Upper, Lower };

// Two digits a byte; `separator`, when not '\0', between the bytes
// ("00 A4 04 00").
inline std::string Hex(const std::uint8_t* bytes, std::size_t n, HexLetters letters = HexLetters::Upper,
                       char separator = '\0') {
    const char* digits = letters == HexLetters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(n * (separator == '\0' ? 2 : 3));
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && separator != '\0') text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace zolav::support
