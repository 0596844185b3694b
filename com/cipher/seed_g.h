// The G function of SEED: one look-up per input byte in the four SS tables.
// The cipher's rounds and the benchmark that measures the latency of G alone
// share this one definition.
#pragma once

#include <array>
#include <cstdint>

namespace zolav::cipher::seed_detail {

#include "seed_tables.inc"

// The four SS tables and a doubled SS0 in one object, so that every look-up
// is one base register plus a constant offset: the rounds keep one register
// for all tables instead of one each.
struct SeedTables {
    std::array<std::uint32_t, 256> ss0, ss1, ss2, ss3;
    std::array<std::uint32_t, 512> ss0Twice;  // SS0 twice over: a row SS0Twice + i takes any byte
};

inline constexpr SeedTables kSS = [] {
    SeedTables t{SS0, SS1, SS2, SS3, {}};
    for (std::size_t i = 0; i < t.ss0Twice.size(); ++i) t.ss0Twice[i] = SS0[i % 256];
    return t;
}();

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
    return (kSS.ss0[x & 0xFF] ^ kSS.ss3[x >> 24]) ^ (kSS.ss1[(x >> 8) & 0xFF] ^ AtByteOffset(kSS.ss2, (x >> 14) & 0x3FC));
}

// G(a + t) for an a known well before t, as in the second and third G of a
// round. The low byte of a sum is the sum of the low bytes, with no carry
// from below: SS0[(a + t) & 0xFF] is SS0Twice[(a & 0xFF) + (t & 0xFF)], a
// look-up in the row that starts at a's low byte, which waits only for t's
// low byte and not for the addition, so it goes ahead of the other three. The
// empty asm keeps the two pairs of xors apart. Measured: 1 to 2 % off a lone
// block, about 1 % off CBC encryption.
// The bits 24 to 31 look-up waits for the sum too; like bits 16 to 23 it is
// taken as a byte offset (shift, mask, a load without a scaled index), which
// on the processors measured takes about 1 % more off CBC encryption than a
// shift and a scaled load. G itself keeps the scaled form: as fast there.
__attribute__((always_inline)) inline std::uint32_t GOfSum(std::uint32_t a, std::uint32_t t) {
    const std::uint32_t* row = kSS.ss0Twice.data() + (a & 0xFF);
    asm("" : "+r"(row));  // a pointer of its own: not an index added to t's byte
    const std::uint32_t x = a + t;
    std::uint32_t low = row[t & 0xFF] ^ kSS.ss1[(x >> 8) & 0xFF];
    std::uint32_t high = AtByteOffset(kSS.ss3, (x >> 22) & 0x3FC) ^ AtByteOffset(kSS.ss2, (x >> 14) & 0x3FC);
    asm("" : "+r"(low), "+r"(high));
    return low ^ high;
}

}  // namespace zolav::cipher::seed_detail
