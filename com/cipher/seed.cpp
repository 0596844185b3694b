// SEED-128: 16 Feistel rounds over four 32-bit words, the key schedule of
// 16 steps and the G function on the four SS tables.
//
// Rounds and key-schedule steps are written out one by one: with no loop the
// round-key offsets are constants and each round's look-ups can start as soon
// as its input word is known.

#include "seed.h"

#include <bit>
#include <cstring>
#include <utility>

#include "seed_g.h"
#include "zolav_support/secure_zero.h"

#define ZOLAV_INLINE __attribute__((always_inline)) inline
#define ZOLAV_INLINE_LAMBDA __attribute__((always_inline))

namespace zolav::cipher {

using support::SecureZero;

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

// The F function of one round on the a and c handed on to it: t0 and t1, to
// be xored into the half that the round changes.
ZOLAV_INLINE void RoundOutput(std::uint32_t a, std::uint32_t c, std::uint32_t& t0, std::uint32_t& t1) {
    t1 = G(c);
    t0 = GOfSum(a, t1);
    t1 = GOfSum(t1, t0);
    t0 += t1;
}

// a and c for the round after one that xors (t0, t1) into (l0, l1), whose
// round keys are (k0, k1).
ZOLAV_INLINE void HandOn(std::uint32_t l0, std::uint32_t l1, std::uint32_t t0, std::uint32_t t1, std::uint32_t k0,
                         std::uint32_t k1, std::uint32_t& a, std::uint32_t& c) {
    std::uint32_t p0 = l0 ^ k0;
    std::uint32_t pc = p0 ^ l1 ^ k1;
    Settle(p0, pc);
    c = (pc ^ t1) ^ t0;
    a = p0 ^ t0;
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
    std::uint32_t t0, t1;
    RoundOutput(a, c, t0, t1);
    HandOn(l0, l1, t0, t1, kNext[0], kNext[1], a, c);
    l0 ^= t0;
    l1 ^= t1;
}

ZOLAV_INLINE void LastRound(std::uint32_t& l0, std::uint32_t& l1, std::uint32_t a, std::uint32_t c) {
    std::uint32_t t0, t1;
    RoundOutput(a, c, t0, t1);
    l0 ^= t0;
    l1 ^= t1;
}

// Rounds 2 to 14 of a block, the ones that neither begin nor end it.
template <int step>
ZOLAV_INLINE void InnerRounds(const std::uint32_t* k, std::uint32_t& l0, std::uint32_t& l1, std::uint32_t& r0,
                              std::uint32_t& r1, std::uint32_t& a, std::uint32_t& c) {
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
}

// All 16 rounds of one block; k points at the key pair of the first round and
// step is +2 (encryption) or -2 (decryption).
template <int step>
ZOLAV_INLINE void ChainedRounds(const std::uint32_t* k, std::uint32_t& l0, std::uint32_t& l1, std::uint32_t& r0,
                                std::uint32_t& r1) {
    std::uint32_t a = r0 ^ k[0];
    std::uint32_t c = a ^ r1 ^ k[1];
    ChainedRound(l0, l1, a, c, k + 1 * step);
    InnerRounds<step>(k, l0, l1, r0, r1, a, c);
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

// The key schedule a step at a time, the steps in order: step i (0 to 15)
// writes the key pair of round i + 1 to rk[2i] and rk[2i + 1].
class KeySchedule {
public:
    explicit KeySchedule(const std::uint8_t* key)
        : a_(LoadBig(key)), b_(LoadBig(key + 4)), c_(LoadBig(key + 8)), d_(LoadBig(key + 12)) {}
    ~KeySchedule() { WipeWords(a_, b_, c_, d_); }
    KeySchedule(const KeySchedule&) = delete;
    KeySchedule& operator=(const KeySchedule&) = delete;

    template <int i>
    ZOLAV_INLINE void Step(std::uint32_t* rk) {
        // KC_i is the golden-ratio constant 0x9e3779b9 rotated left by i bits.
        KeyPair(a_, b_, c_, d_, std::rotl(0x9e3779b9u, i), rk + 2 * i);
        if constexpr (i % 2 == 0)
            RotateRight8(a_, b_);
        else if constexpr (i < 15)
            RotateLeft8(c_, d_);
    }

private:
    std::uint32_t a_, b_, c_, d_;
};

}  // namespace

std::uint32_t SeedExpandKey(const std::uint8_t* key, std::uint32_t length, CipherContext& ctx) {
    if (length != SeedKeySize) return CipherBadKeyLength;
    KeySchedule schedule(key);
    std::uint32_t* rk = ctx.roundKeys.data();
    [&]<int... i>(std::integer_sequence<int, i...>) {
        (schedule.Step<i>(rk), ...);
    }(std::make_integer_sequence<int, 16>{});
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

void SeedEncryptBlockWithKey(const std::uint8_t* key, std::uint8_t* block) {
    // The key schedule runs between the rounds, each step three rounds
    // before the round that first takes its keys. The steps do not wait for
    // the block, so their look-ups go into the slots that the rounds' chain
    // leaves idle, where a whole schedule first would hold back the first
    // round (about 15 ns less than the two one after the other; one round
    // ahead and seven rounds ahead measured slower).
    RoundKeys roundKeys;
    std::uint32_t* rk = roundKeys.data();
    KeySchedule schedule(key);
    schedule.Step<0>(rk);
    schedule.Step<1>(rk);
    schedule.Step<2>(rk);
    schedule.Step<3>(rk);
    std::uint32_t l0 = LoadBig(block), l1 = LoadBig(block + 4);
    std::uint32_t r0 = LoadBig(block + 8), r1 = LoadBig(block + 12);
    std::uint32_t a = r0 ^ rk[0];
    std::uint32_t c = a ^ r1 ^ rk[1];
    schedule.Step<4>(rk);
    ChainedRound(l0, l1, a, c, rk + 2);
    schedule.Step<5>(rk);
    ChainedRound(r0, r1, a, c, rk + 4);
    schedule.Step<6>(rk);
    ChainedRound(l0, l1, a, c, rk + 6);
    schedule.Step<7>(rk);
    ChainedRound(r0, r1, a, c, rk + 8);
    schedule.Step<8>(rk);
    ChainedRound(l0, l1, a, c, rk + 10);
    schedule.Step<9>(rk);
    ChainedRound(r0, r1, a, c, rk + 12);
    schedule.Step<10>(rk);
    ChainedRound(l0, l1, a, c, rk + 14);
    schedule.Step<11>(rk);
    ChainedRound(r0, r1, a, c, rk + 16);
    schedule.Step<12>(rk);
    ChainedRound(l0, l1, a, c, rk + 18);
    schedule.Step<13>(rk);
    ChainedRound(r0, r1, a, c, rk + 20);
    schedule.Step<14>(rk);
    ChainedRound(l0, l1, a, c, rk + 22);
    schedule.Step<15>(rk);
    ChainedRound(r0, r1, a, c, rk + 24);
    ChainedRound(l0, l1, a, c, rk + 26);
    ChainedRound(r0, r1, a, c, rk + 28);
    ChainedRound(l0, l1, a, c, rk + 30);
    LastRound(r0, r1, a, c);
    for (std::uint32_t word : {r0, r1, l0, l1}) {
        StoreBig(block, word);
        block += 4;
    }
    WipeWords(l0, l1, r0, r1, a, c);
    SecureZero(roundKeys);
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
// the group before it as a fifth lane. A block on its own is the caller's,
// to run chained: here it, like no block at all, does nothing.
template <bool cbc>
ZOLAV_INLINE void CryptLaneGroups(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                                  std::uint32_t blocks, bool encrypt, std::uint8_t* chain) {
    if (blocks < 2) return;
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
    // The first round of a block takes only its right half, which is the
    // plaintext xored with the left half of the block before, and that half
    // is done with the last round but one. So round 15 hands on both to
    // round 16 and to the first round of the next block, which then starts
    // along with round 16 rather than after the whole block is put together
    // (about 1 % off a block). Merging the two rounds' outputs straight into
    // round 2's a and c, which would also let round 2 wait less for round 16,
    // measured slower.
    // The next plaintext block is read before this ciphertext block is
    // written: a load after the store would wait on it whenever out and in
    // share the low 12 address bits (16 bytes apart modulo 4096, as with two
    // buffers allocated one after the other). For in == out and for buffers
    // that do not overlap the result is the same; every caller passes one of
    // the two (seed.h).
    if (blocks == 0) return;
    const std::uint32_t* k = roundKeys;
    std::uint32_t l0 = LoadBig(in) ^ LoadBig(chain), l1 = LoadBig(in + 4) ^ LoadBig(chain + 4);
    std::uint32_t r0 = LoadBig(in + 8) ^ LoadBig(chain + 8), r1 = LoadBig(in + 12) ^ LoadBig(chain + 12);
    std::uint32_t a = r0 ^ k[0];
    std::uint32_t c = a ^ r1 ^ k[1];
    ChainedRound(l0, l1, a, c, k + 2);
    for (;;) {
        // The pointers and the count wait in memory while the rounds run,
        // which leaves the registers to the rounds and the key pointer
        // (left to itself the compiler reloads the key pointer every round).
        asm("" : "+m"(in), "+m"(out), "+m"(blocks), "+m"(chain));
        InnerRounds<2>(k, l0, l1, r0, r1, a, c);
        if (--blocks == 0) break;
        in += 16;
        const std::uint32_t n0 = LoadBig(in), n1 = LoadBig(in + 4), n2 = LoadBig(in + 8), n3 = LoadBig(in + 12);

        // Round 15. The next block's right half is (n2 ^ l0, n3 ^ l1) with
        // l0 and l1 as they leave this round: a1 and c1 for its first round.
        std::uint32_t t0, t1;
        RoundOutput(a, c, t0, t1);
        std::uint32_t a1, c1;
        HandOn(l0, l1, t0, t1, k[30], k[31], a, c);
        HandOn(l0, l1, t0, t1, n2 ^ k[0], n3 ^ k[1], a1, c1);
        l0 ^= t0;
        l1 ^= t1;

        // Round 16 of this block, then round 1 of the next, whose left half
        // is (n0 ^ r0, n1 ^ r1) with r0 and r1 as round 16 leaves them.
        LastRound(r0, r1, a, c);
        StoreBig(out, r0);
        StoreBig(out + 4, r1);
        StoreBig(out + 8, l0);
        StoreBig(out + 12, l1);
        out += 16;
        std::uint32_t next0 = n0 ^ r0, next1 = n1 ^ r1;
        r0 = n2 ^ l0;
        r1 = n3 ^ l1;
        l0 = next0;
        l1 = next1;
        a = a1;
        c = c1;
        ChainedRound(l0, l1, a, c, k + 2);
    }
    ChainedRound(l0, l1, a, c, k + 30);
    LastRound(r0, r1, a, c);
    StoreBig(out, r0);
    StoreBig(out + 4, r1);
    StoreBig(out + 8, l0);
    StoreBig(out + 12, l1);
    StoreBig(chain, r0);
    StoreBig(chain + 4, r1);
    StoreBig(chain + 8, l0);
    StoreBig(chain + 12, l1);
    WipeWords(l0, l1, r0, r1, a, c);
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
