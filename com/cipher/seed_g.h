// The G function of SEED: one look-up per input byte in the four SS tables.
// The cipher's rounds and the benchmark that measures the latency of G alone
// share this one definition.
#pragma once

#include <array>
#include <cstdint>

namespace zolav::cipher::seed_detail {

#include "seed_tables.inc"

// Offset bytes into a table, for an index that comes out already scaled.
__attribute__((always_inline)) inline std::uint32_t AtByteOffset(const std::array<std::uint32_t, 256>& table,
                                                               std::uint32_t offset) {
    std::uint32_t v;
    __builtin_memcpy(&v, reinterpret_cast<const unsigned char*>(table.data()) + offset, 4);
    return v;
}

// The compiler folds three of the loads into xors from memory, so the four
// look-ups join one after another; the one whose index takes longest to
// extract (bits 16 to 23: a shift, then a mask) joins last. That index is
// taken as a byte offset, a load without a scaled index: on the processors
// measured, about 1 % off a block.
__attribute__((always_inline)) inline std::uint32_t G(std::uint32_t x) {
    return (SS0[x & 0xFF] ^ SS3[x >> 24]) ^ (SS1[(x >> 8) & 0xFF] ^ AtByteOffset(SS2, (x >> 14) & 0x3FC));
}

}  // namespace zolav::cipher::seed_detail
