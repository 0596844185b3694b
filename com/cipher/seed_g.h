// The G function of SEED: one look-up per input byte in the four SS tables.
// The cipher's rounds and the benchmark that measures the latency of G alone
// share this one definition.
#pragma once

#include <array>
#include <cstdint>

namespace zolav::cipher::seed_detail {

#include "seed_tables.inc"

// Two levels of xor after the loads: the pairs combine side by side. The index
// of bits 16 to 23 takes two instructions to extract, the others one, so its
// load finishes last and is paired with one that finished early.
__attribute__((always_inline)) inline std::uint32_t G(std::uint32_t x) {
    return (SS0[x & 0xFF] ^ SS3[x >> 24]) ^ (SS1[(x >> 8) & 0xFF] ^ SS2[(x >> 16) & 0xFF]);
}

}  // namespace zolav::cipher::seed_detail
