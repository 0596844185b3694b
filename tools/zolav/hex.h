// Bytes as lowercase hex digits (the one encoder's), and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto_names.h"
#include "zolav_support/hex.h"

namespace zolav::cli {

inline std::string Hex(const std::uint8_t* data, std::size_t size) {
    return support::Hex(data, size, support::HexLetters::Lower);
}
inline std::string Hex(const Bytes& data) { return Hex(data.data(), data.size()); }

// Pairs of hex digits, either case; nothing else.
std::optional<Bytes> FromHex(const std::string& hex);

}  // namespace zolav::cli
