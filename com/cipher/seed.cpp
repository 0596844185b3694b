// SEED-128: 16 Feistel rounds over four 32-bit words, the key schedule of
// 16 steps and the G function on the four SS tables.
//
// Rounds and key-schedule steps are written out one by one: with no loop the
// round-key offsets are constants and each round's look-ups can start as soon
// as its input word is known.

#include "seed.h"

#include <cstring>

#include "seed_g.h"
#include "secure_zero.h"

#define ZOLAV_INLINE __attribute__((always_inline)) inline
#define ZOLAV_INLINE_LAMBDA __attribute__((always_inline))

namespace zolav::cipher {
namespace {

using seed_detail::G;
using seed_detail::GOfSum;

ZOLAV_INLINE std::uint32_t LoadBig(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

ZOLAV_INLINE void StoreBig(std::uint8_t* p, std::uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// Sets the words to zero in a way the optimiser keeps: they are dead afterwards.
ZOLAV_INLINE void WipeWord(std::uint32_t& word) {
    word = 0;
    asm volatile("" : "+r"(word));
}

template <typename... Words>
ZOLAV_INLINE void WipeWords(Words&... words) {
    (WipeWord(words), ...);
}

// Keeps the compiler from regrouping a sum of terms in which these words
// appear: each stays one value, computed where it stands.
template <typename Word>
ZOLAV_INLINE void SettleWord(Word& word) {
    asm("" : "+r"(word));
}

template <typename... Words>
ZOLAV_INLINE void Settle(Words&... words) {
    (SettleWord(words), ...);
}

// One round of a lone block, arranged for the shortest dependency chain: the
// round changes (l0, l1) and takes the other half as a = r0 ^ k0 and
// c = r0 ^ r1 ^ k0 ^ k1. It hands on a and c of the half it changed, for the
// round keys kNext of the next round; the parts of those that do not depend on
// this round's G outputs (p0, pc) are settled, so the compiler cannot mix the
// G outputs in among their terms, and only an addition and an xor separate the
// last look-up of a round from the first of the next. They are written after
// the G steps and c first, before the state updates that are not needed until
// two rounds on: their inputs are ready long before, so they still run while
// the look-ups are under way, but as the younger work they do not take an
// execution slot from the chain when both are ready (about 1 % off CBC
// encryption).
ZOLAV_INLINE void ChainedRound(std::uint32_t& l0, std::uint32_t& l1, std::uint32_t& a, std::uint32_t& c,
                               const std::uint32_t* kNext) {
    std::uint32_t t1 = G(c);
    std::uint32_t t0 = GOfSum(a, t1);
    t1 = GOfSum(t1, t0);
    t0 += t1;
    std::uint32_t p0 = l0 ^ kNext[0];
    std::uint32_t pc = p0 ^ l1 ^ kNext[1];
    Settle(p0, pc);
    c = (pc ^ t1) ^ t0;
    a = p0 ^ t0;
    l0 ^= t0;
    l1 ^= t1;
}

ZOLAV_INLINE void LastRound(std::uint32_t& l0, std::uint32_t& l1, std::uint32_t a, std::uint32_t c) {
    std::uint32_t t1 = G(c);
    std::uint32_t t0 = GOfSum(a, t1);
    t1 = GOfSum(t1, t0);
    t0 += t1;
    l0 ^= t0;
    l1 ^= t1;
}

// All 16 rounds of one block; k points at the key pair of the first round and
// step is +2 (encryption) or -2 (decryption).
template <int step>
ZOLAV_INLINE void ChainedRounds(const std::uint32_t* k, std::uint32_t& l0, std::uint32_t& l1, std::uint32_t& r0,
                                std::uint32_t& r1) {
    std::uint32_t a = r0 ^ k[0];
    std::uint32_t c = a ^ r1 ^ k[1];
    ChainedRound(l0, l1, a, c, k + 1 * step);
    ChainedRound(r0, r1, a, c, k + 2 * step);
    ChainedRound(l0, l1, a, c, k + 3 * step);
    ChainedRound(r0, r1, a, c, k + 4 * step);
    ChainedRound(l0, l1, a, c, k + 5 * step);
    ChainedRound(r0, r1, a, c, k + 6 * step);
    ChainedRound(l0, l1, a, c, k + 7 * step);
    ChainedRound(r0, r1, a, c, k + 8 * step);
    ChainedRound(l0, l1, a, c, k + 9 * step);
    ChainedRound(r0, r1, a, c, k + 10 * step);
    ChainedRound(l0, l1, a, c, k + 11 * step);
    ChainedRound(r0, r1, a, c, k + 12 * step);
    ChainedRound(l0, l1, a, c, k + 13 * step);
    ChainedRound(r0, r1, a, c, k + 14 * step);
    ChainedRound(l0, l1, a, c, k + 15 * step);
    LastRound(r0, r1, a, c);
    WipeWords(a, c);
}

// The same round on N independent blocks; the lane loop is unrolled by the
// compiler, so the N dependency chains run side by side.
template <int N>
ZOLAV_INLINE void RoundN(std::uint32_t (&l0)[N], std::uint32_t (&l1)[N], const std::uint32_t (&r0)[N],
                         const std::uint32_t (&r1)[N], const std::uint32_t* k) {
    std::uint32_t t0[N], t1[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        t0[j] = r0[j] ^ k[0];
        t1[j] = (r1[j] ^ k[1]) ^ t0[j];
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) t1[j] = G(t1[j]);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) t0[j] = G(t0[j] + t1[j]);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) t1[j] = G(t1[j] + t0[j]);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        t0[j] += t1[j];
        l0[j] ^= t0[j];
        l1[j] ^= t1[j];
    }
}

// Encryption uses the round keys from the first pair to the last. The result
// is (r0, r1, l0, l1): the last round does not swap the halves.
template <typename W, typename RoundFn>
ZOLAV_INLINE void EncryptRounds(const std::uint32_t* k, W& l0, W& l1, W& r0, W& r1, RoundFn round) {
    round(l0, l1, r0, r1, k + 0);
    round(r0, r1, l0, l1, k + 2);
    round(l0, l1, r0, r1, k + 4);
    round(r0, r1, l0, l1, k + 6);
    round(l0, l1, r0, r1, k + 8);
    round(r0, r1, l0, l1, k + 10);
    round(l0, l1, r0, r1, k + 12);
    round(r0, r1, l0, l1, k + 14);
    round(l0, l1, r0, r1, k + 16);
    round(r0, r1, l0, l1, k + 18);
    round(l0, l1, r0, r1, k + 20);
    round(r0, r1, l0, l1, k + 22);
    round(l0, l1, r0, r1, k + 24);
    round(r0, r1, l0, l1, k + 26);
    round(l0, l1, r0, r1, k + 28);
    round(r0, r1, l0, l1, k + 30);
}

// Decryption runs the same rounds with the key pairs from the last to the first.
template <typename W, typename RoundFn>
ZOLAV_INLINE void DecryptRounds(const std::uint32_t* k, W& l0, W& l1, W& r0, W& r1, RoundFn round) {
    round(l0, l1, r0, r1, k + 30);
    round(r0, r1, l0, l1, k + 28);
    round(l0, l1, r0, r1, k + 26);
    round(r0, r1, l0, l1, k + 24);
    round(l0, l1, r0, r1, k + 22);
    round(r0, r1, l0, l1, k + 20);
    round(l0, l1, r0, r1, k + 18);
    round(r0, r1, l0, l1, k + 16);
    round(l0, l1, r0, r1, k + 14);
    round(r0, r1, l0, l1, k + 12);
    round(l0, l1, r0, r1, k + 10);
    round(r0, r1, l0, l1, k + 8);
    round(l0, l1, r0, r1, k + 6);
    round(r0, r1, l0, l1, k + 4);
    round(l0, l1, r0, r1, k + 2);
    round(r0, r1, l0, l1, k + 0);
}

template <int N>
struct Lanes {
    std::uint32_t w[4][N];
};

template <int N>
ZOLAV_INLINE void RunLanes(const std::uint32_t* k, Lanes<N>& s, bool encrypt) {
    auto round = [](std::uint32_t(&l0)[N], std::uint32_t(&l1)[N], std::uint32_t(&r0)[N],
                    std::uint32_t(&r1)[N], const std::uint32_t* key) ZOLAV_INLINE_LAMBDA {
        RoundN<N>(l0, l1, r0, r1, key);
    };
    if (encrypt)
        EncryptRounds(k, s.w[0], s.w[1], s.w[2], s.w[3], round);
    else
        DecryptRounds(k, s.w[0], s.w[1], s.w[2], s.w[3], round);
}

template <int N>
ZOLAV_INLINE void LoadLanes(Lanes<N>& s, const std::uint8_t* in) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < 4; ++i) s.w[i][j] = LoadBig(in + 16 * j + 4 * i);
}

// Stores the halves swapped back: (r0, r1, l0, l1).
template <int N>
ZOLAV_INLINE void StoreLanes(const Lanes<N>& s, std::uint8_t* out) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        StoreBig(out + 16 * j + 0, s.w[2][j]);
        StoreBig(out + 16 * j + 4, s.w[3][j]);
        StoreBig(out + 16 * j + 8, s.w[0][j]);
        StoreBig(out + 16 * j + 12, s.w[1][j]);
    }
}

constexpr int kLanes = 4;

ZOLAV_INLINE void KeyPair(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t kc,
                          std::uint32_t* rk) {
    rk[0] = G(a + c - kc);
    rk[1] = G(b - d + kc);
}

// The 64-bit value hi:lo rotated by 8 bits.
ZOLAV_INLINE void RotateRight8(std::uint32_t& hi, std::uint32_t& lo) {
    const std::uint32_t t = hi;
    hi = (hi >> 8) | (lo << 24);
    lo = (lo >> 8) | (t << 24);
}

ZOLAV_INLINE void RotateLeft8(std::uint32_t& hi, std::uint32_t& lo) {
    const std::uint32_t t = hi;
    hi = (hi << 8) | (lo >> 24);
    lo = (lo << 8) | (t >> 24);
}

}  // namespace

std::uint32_t SeedExpandKey(const std::uint8_t* key, std::uint32_t length, CipherContext& ctx) {
    if (length != SeedKeySize) return CipherBadKeyLength;
    std::uint32_t a = LoadBig(key);
    std::uint32_t b = LoadBig(key + 4);
    std::uint32_t c = LoadBig(key + 8);
    std::uint32_t d = LoadBig(key + 12);
    std::uint32_t* rk = ctx.roundKeys.data();
    // KC_i is the golden-ratio constant 0x9e3779b9 rotated left by i bits.
    KeyPair(a, b, c, d, 0x9e3779b9u, rk + 0);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0x3c6ef373u, rk + 2);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0x78dde6e6u, rk + 4);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0xf1bbcdccu, rk + 6);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0xe3779b99u, rk + 8);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0xc6ef3733u, rk + 10);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0x8dde6e67u, rk + 12);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0x1bbcdccfu, rk + 14);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0x3779b99eu, rk + 16);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0x6ef3733cu, rk + 18);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0xdde6e678u, rk + 20);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0xbbcdccf1u, rk + 22);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0x779b99e3u, rk + 24);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0xef3733c6u, rk + 26);
    RotateLeft8(c, d);
    KeyPair(a, b, c, d, 0xde6e678du, rk + 28);
    RotateRight8(a, b);
    KeyPair(a, b, c, d, 0xbcdccf1bu, rk + 30);
    WipeWords(a, b, c, d);
    return CipherOk;
}

namespace {

// One block from in to out (in == out allowed); step +2 runs the round keys
// forwards (encryption), -2 backwards (decryption).
template <int step>
ZOLAV_INLINE void CryptBlock(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out) {
    std::uint32_t l0 = LoadBig(in), l1 = LoadBig(in + 4);
    std::uint32_t r0 = LoadBig(in + 8), r1 = LoadBig(in + 12);
    // out is needed only after the rounds: kept in memory until then, so
    // that the register goes to the round-key pointer, which is needed every
    // round (left to itself, the compiler keeps out and reloads the key
    // pointer from the stack each round: about 30 instructions a block more,
    // and 5 % on a loop of lone blocks).
    asm("" : "+m"(out));
    ChainedRounds<step>(step > 0 ? roundKeys : roundKeys + 30, l0, l1, r0, r1);
    StoreBig(out, r0);
    StoreBig(out + 4, r1);
    StoreBig(out + 8, l0);
    StoreBig(out + 12, l1);
    WipeWords(l0, l1, r0, r1);
}

}  // namespace

void SeedEncryptBlock(const std::uint32_t* roundKeys, std::uint8_t* block) {
    CryptBlock<2>(roundKeys, block, block);
}

void SeedDecryptBlock(const std::uint32_t* roundKeys, std::uint8_t* block) {
    CryptBlock<-2>(roundKeys, block, block);
}

namespace {

// CBC decryption's last step on a group: each block's output is xored with
// the ciphertext before it, (c0, c1, c2, c3) for the first block and the
// group's own blocks, still in `in`, for the others. In words, before the
// output is stored: read back through memory, the bytes of the stored words
// would wait for the stores.
template <int N>
ZOLAV_INLINE void XorPreviousCiphertext(Lanes<N>& s, const std::uint8_t* in, std::uint32_t c0, std::uint32_t c1,
                                        std::uint32_t c2, std::uint32_t c3) {
    s.w[2][0] ^= c0;
    s.w[3][0] ^= c1;
    s.w[0][0] ^= c2;
    s.w[1][0] ^= c3;
#pragma GCC unroll 8
    for (int j = 1; j < N; ++j) {
        const std::uint8_t* before = in + 16 * (j - 1);
        s.w[2][j] ^= LoadBig(before);
        s.w[3][j] ^= LoadBig(before + 4);
        s.w[0][j] ^= LoadBig(before + 8);
        s.w[1][j] ^= LoadBig(before + 12);
    }
}

// Groups of N blocks side by side, from in to out (in == out allowed). With
// cbc it is CBC decryption, and the chain is updated: the ciphertext a group
// needs is read before the group's output is written. Kept out of line, so
// that a call for a lone block does not set up the lanes' registers and stack.
template <int N, bool cbc>
__attribute__((noinline)) void CryptLanes(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                                          std::uint32_t groups, bool encrypt, std::uint8_t* chain) {
    Lanes<N> s;
    std::uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;  // CBC: the ciphertext block before the group
    if constexpr (cbc) {
        c0 = LoadBig(chain);
        c1 = LoadBig(chain + 4);
        c2 = LoadBig(chain + 8);
        c3 = LoadBig(chain + 12);
    }
    for (; groups > 0; --groups, in += 16 * N, out += 16 * N) {
        LoadLanes(s, in);
        RunLanes(roundKeys, s, encrypt);
        if constexpr (cbc) {
            XorPreviousCiphertext(s, in, c0, c1, c2, c3);
            const std::uint8_t* last = in + 16 * (N - 1);
            c0 = LoadBig(last);
            c1 = LoadBig(last + 4);
            c2 = LoadBig(last + 8);
            c3 = LoadBig(last + 12);
        }
        StoreLanes(s, out);
    }
    if constexpr (cbc) {
        StoreBig(chain, c0);
        StoreBig(chain + 4, c1);
        StoreBig(chain + 8, c2);
        StoreBig(chain + 12, c3);
    }
    WipeWords(c0, c1, c2, c3);
    SecureZero(s);
}

// The blocks in groups: as many of kLanes as fit (per block the fastest
// width; 5, 6 and 8 lanes measured slower). The last 1 to 3 go side by side
// too, where one after another they would cost a chained block's latency
// each: 2 or 3 lanes cost little more than one. A last single block joins
// the group before it as a fifth lane; a block on its own is left to the
// caller, to run chained.
template <bool cbc>
ZOLAV_INLINE std::uint32_t CryptLaneGroups(const std::uint32_t* roundKeys, const std::uint8_t*& in, std::uint8_t*& out,
                                           std::uint32_t blocks, bool encrypt, std::uint8_t* chain) {
    if (blocks < 2) return blocks;
    std::uint32_t groups = blocks / kLanes;
    const std::uint32_t rest = blocks % kLanes;
    if (rest == 1) --groups;  // the last group takes five
    if (groups > 0) CryptLanes<kLanes, cbc>(roundKeys, in, out, groups, encrypt, chain);
    in += 16 * kLanes * groups;
    out += 16 * kLanes * groups;
    if (rest == 1)
        CryptLanes<kLanes + 1, cbc>(roundKeys, in, out, 1, encrypt, chain);
    else if (rest == 2)
        CryptLanes<2, cbc>(roundKeys, in, out, 1, encrypt, chain);
    else if (rest == 3)
        CryptLanes<3, cbc>(roundKeys, in, out, 1, encrypt, chain);
    return 0;
}

// A block on its own, in a function of its own: inlined next to the set-up
// of the lanes, the same code came out about 20 instructions longer (the
// pointers saved for the lanes' path, more moves in the rounds). A run of
// lone blocks pays for every instruction, and those 20 cost it 2 to 3 %.
template <int step>
__attribute__((noinline)) void LoneBlock(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out) {
    CryptBlock<step>(roundKeys, in, out);
}

template <int step>
ZOLAV_INLINE void CryptBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                              std::uint32_t blocks) {
    if (blocks == 1)
        LoneBlock<step>(roundKeys, in, out);
    else
        CryptLaneGroups<false>(roundKeys, in, out, blocks, step > 0, nullptr);
}

}  // namespace

void SeedEncryptBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                       std::uint32_t blocks) {
    CryptBlocks<2>(roundKeys, in, out, blocks);
}

void SeedDecryptBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                       std::uint32_t blocks) {
    CryptBlocks<-2>(roundKeys, in, out, blocks);
}

void SeedCbcEncryptBlocks(const std::uint32_t* roundKeys, std::uint8_t* chain, const std::uint8_t* in,
                          std::uint8_t* out, std::uint32_t blocks) {
    // Each block depends on the one before, so the chain stays in registers.
    // The next plaintext block is read before this ciphertext block is
    // written: a load after the store would wait on it whenever out and in
    // share the low 12 address bits (16 bytes apart modulo 4096, as with two
    // buffers allocated one after the other). For in == out and for buffers
    // that do not overlap the result is the same; every caller passes one of
    // the two (seed.h).
    if (blocks == 0) return;
    std::uint32_t c0 = LoadBig(chain), c1 = LoadBig(chain + 4), c2 = LoadBig(chain + 8), c3 = LoadBig(chain + 12);
    std::uint32_t p0 = LoadBig(in), p1 = LoadBig(in + 4), p2 = LoadBig(in + 8), p3 = LoadBig(in + 12);
    for (;;) {
        std::uint32_t l0 = p0 ^ c0, l1 = p1 ^ c1, r0 = p2 ^ c2, r1 = p3 ^ c3;
        ChainedRounds<2>(roundKeys, l0, l1, r0, r1);
        c0 = r0;
        c1 = r1;
        c2 = l0;
        c3 = l1;
        const bool more = --blocks > 0;
        if (more) {
            in += 16;
            p0 = LoadBig(in), p1 = LoadBig(in + 4), p2 = LoadBig(in + 8), p3 = LoadBig(in + 12);
        }
        StoreBig(out, c0);
        StoreBig(out + 4, c1);
        StoreBig(out + 8, c2);
        StoreBig(out + 12, c3);
        if (!more) break;
        out += 16;
    }
    StoreBig(chain, c0);
    StoreBig(chain + 4, c1);
    StoreBig(chain + 8, c2);
    StoreBig(chain + 12, c3);
    WipeWords(c0, c1, c2, c3, p0, p1, p2, p3);
}

void SeedCbcDecryptBlocks(const std::uint32_t* roundKeys, std::uint8_t* chain, const std::uint8_t* in,
                          std::uint8_t* out, std::uint32_t blocks) {
    // Decryption of the blocks is independent, so they go in lanes as in ECB;
    // only the final xor needs the previous ciphertext.
    if (blocks == 1) {
        // A lone block: the previous ciphertext stays in registers.
        std::uint32_t c0 = LoadBig(chain), c1 = LoadBig(chain + 4), c2 = LoadBig(chain + 8), c3 = LoadBig(chain + 12);
        std::uint32_t l0 = LoadBig(in), l1 = LoadBig(in + 4), r0 = LoadBig(in + 8), r1 = LoadBig(in + 12);
        std::memcpy(chain, in, 16);
        ChainedRounds<-2>(roundKeys + 30, l0, l1, r0, r1);
        StoreBig(out, r0 ^ c0);
        StoreBig(out + 4, r1 ^ c1);
        StoreBig(out + 8, l0 ^ c2);
        StoreBig(out + 12, l1 ^ c3);
        WipeWords(l0, l1, r0, r1, c0, c1, c2, c3);
        return;
    }
    CryptLaneGroups<true>(roundKeys, in, out, blocks, false, chain);
}

}  // namespace zolav::cipher
