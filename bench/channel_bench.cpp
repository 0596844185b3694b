// What one protected APDU costs the host in cipher work: the session key from
// the token's 16-byte challenge, sealing a 300-byte APDU and opening a
// 258-byte answer (272 bytes on the wire). Ours is the library's channel:
// DeriveSessionKey, SealMessage and OpenAnswer (one-shot SEED-CBC with
// one-and-zeros padding through a staging buffer, cleared after use); the peer
// writes the same three steps with OpenSSL's EVP interface, a new cipher
// context per message. Each step alone and the three together,
// in interleaved rounds.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands/channel.h"
#include "rounds.h"

namespace {

using namespace zolav;

// Sealing pads 300 bytes to 304, since (300 / 16 + 1) * 16 = 304, which fits the kApdu + 16 bytes
// of the output buffers.
constexpr int kApdu = 300;
constexpr int kAnswer = 258;
constexpr std::size_t kStaging = 1024 + 16;  // the channel's staging buffer

const commands::ChannelKey kMaster = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                      0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
const std::uint8_t kChallenge[16] = {0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x48, 0xBD, 0x16,
                                     0x6F, 0xC3, 0x29, 0x84, 0xD0, 0x5B, 0x72, 0x1E};
// The peer's CBC starts every message from this same block, so one key and one message give one
// ciphertext, which SameResults can compare with the library's.
const std::uint8_t kZeroIv[16] = {};

struct Messages {
    std::vector<std::uint8_t> apdu = std::vector<std::uint8_t>(kApdu, 0x5A);
    std::vector<std::uint8_t> answer;  // the sealed 258-byte answer
    std::uint8_t sealed[kApdu + 16] = {};
    // Receives a fresh copy of the sealed answer before each open, because opening replaces the
    // ciphertext with the plaintext in place.
    std::uint8_t opened[kStaging] = {};
};

// ---- ours ------------------------------------------------------------------------------

bool OurDerive() { return commands::DeriveSessionKey(kChallenge, sizeof kChallenge, kMaster); }

bool OurSeal(const std::uint8_t* data, std::int32_t n, std::uint8_t* out, std::int32_t& outLength) {
    return commands::SealMessage(data, n, out, outLength);
}

bool OurOpen(std::uint8_t* data, std::int32_t n, std::int32_t& outLength) {
    return commands::OpenAnswer(data, n, outLength);
}

// ---- the peer --------------------------------------------------------------------------

EVP_CIPHER* g_fetchedEcb = nullptr;
EVP_CIPHER* g_fetchedCbc = nullptr;
const EVP_CIPHER* g_ecb = nullptr;  // the peer that runs
const EVP_CIPHER* g_cbc = nullptr;
std::uint8_t g_peerKey[16];

// Switches the globals that the Peer functions read. The EVP_seed_* objects make OpenSSL look up
// the implementation when a context is initialised, while the fetched ones were resolved once in
// main. A failed fetch leaves null here, which main checks before timing.
void UsePeer(bool fetched) {
    g_ecb = fetched ? g_fetchedEcb : EVP_seed_ecb();
    g_cbc = fetched ? g_fetchedCbc : EVP_seed_cbc();
}

// One message through a fresh context, no padding of OpenSSL's own.
bool EvpRun(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, int encrypt,
            const std::uint8_t* in, int n, std::uint8_t* out, int& outLength) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    // Padding goes off after the init has set the cipher and before any data. Left on, decryption
    // would hold back the last block and reject one-and-zeros padding as malformed. With it off,
    // the final call fails unless the input is a multiple of 16 bytes.
    const bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &a, in, n) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    outLength = a + b;
    return ok;
}

// 0x80 and zeros up to a whole block (the data here never ends like padding).
int PadOneAndZeros(std::uint8_t* buffer, int n) {
    buffer[n] = 0x80;
    // Padding is added even to a full block: n = 16 gives 32, and n = 258 gives 272, the 0x80 and
    // 13 zeros. The buffer needs up to 16 bytes of room past n.
    const int padded = (n / 16 + 1) * 16;
    std::memset(buffer + n + 1, 0, static_cast<std::size_t>(padded - n - 1));
    return padded;
}

// The session key is the challenge encrypted as a single ECB block under the master key. g_peerKey
// changes only on success, and PeerSeal and PeerOpen use whatever it holds, so this runs before
// them.
bool PeerDerive() {
    std::uint8_t out[32];
    int n = 0;
    const bool ok = EvpRun(g_ecb, kMaster.data(), nullptr, 1, kChallenge, 16, out, n) && n >= 16;
    if (ok) std::memcpy(g_peerKey, out, 16);
    OPENSSL_cleanse(out, sizeof out);
    return ok;
}

bool PeerSeal(const std::uint8_t* data, int n, std::uint8_t* out, int& outLength) {
    // The input is const and has no room for padding, so it is padded in a copy. n must stay below
    // 1040 for the padded message to fit.
    std::uint8_t plain[kStaging];
    std::memcpy(plain, data, static_cast<std::size_t>(n));
    const int padded = PadOneAndZeros(plain, n);
    const bool ok = EvpRun(g_cbc, g_peerKey, kZeroIv, 1, plain, padded, out, outLength);
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

bool PeerOpen(std::uint8_t* data, int n, int& outLength) {
    std::uint8_t plain[kStaging];
    int length = 0;
    bool ok = EvpRun(g_cbc, g_peerKey, kZeroIv, 0, data, n, plain, length);
    while (ok && length > 0 && plain[length - 1] == 0) --length;
    // For the 272-byte answer, dropping 13 zeros leaves length 259 with 0x80 at index 258, so 258
    // bytes are returned. Without the marker the open fails, and data and outLength stay
    // untouched.
    ok = ok && length > 0 && plain[length - 1] == 0x80;
    if (ok) {
        outLength = length - 1;
        std::memcpy(data, plain, static_cast<std::size_t>(outLength));
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

// ---- the cases -------------------------------------------------------------------------

enum class Step { Derive, Seal, Open, All };

template <bool ours>
void Run(benchmark::State& state, Step step, bool fetched = false) {
    // The rounds interleave both peers over the same globals, so each run selects its own again.
    UsePeer(fetched);
    Messages m;
    m.answer.assign(kAnswer + 16, 0);
    std::vector<std::uint8_t> answerPlain(kAnswer, 0xC3);
    std::int32_t answerLength = 0;
    // Untimed setup: the key and a valid sealed answer must exist even when only sealing or
    // opening is measured.
    if (ours) {
        OurDerive();
        OurSeal(answerPlain.data(), kAnswer, m.answer.data(), answerLength);
    } else {
        PeerDerive();
        int n = 0;
        PeerSeal(answerPlain.data(), kAnswer, m.answer.data(), n);
        answerLength = n;
    }
    std::vector<std::uint8_t> wire(m.answer.begin(), m.answer.begin() + answerLength);
    for (auto _ : state) {
        bool ok = true;
        std::int32_t n = 0;
        // Deriving again from the same challenge and master key gives the same key, so in the All
        // case the answer sealed during setup still opens.
        if (step == Step::Derive || step == Step::All) ok &= ours ? OurDerive() : PeerDerive();
        if (step == Step::Seal || step == Step::All) {
            int sealed = 0;
            ok &= ours ? OurSeal(m.apdu.data(), kApdu, m.sealed, n) : PeerSeal(m.apdu.data(), kApdu, m.sealed, sealed);
        }
        if (step == Step::Open || step == Step::All) {
            // This copy is inside the timed loop for both sides, so it adds the same work to each.
            std::memcpy(m.opened, wire.data(), wire.size());
            int opened = 0;
            const auto size = static_cast<std::int32_t>(wire.size());
            ok &= ours ? OurOpen(m.opened, size, n) : PeerOpen(m.opened, size, opened);
        }
        if (!ok) return state.SkipWithError("step failed");
        // Makes the compiler treat both buffers as used and their writes as visible, so that it
        // cannot drop work whose results are not read.
        benchmark::DoNotOptimize(m.sealed);
        benchmark::DoNotOptimize(m.opened);
        benchmark::ClobberMemory();
    }
}

// Both sides must give the same bytes, or the comparison says nothing.
bool SameResults() {
    std::uint8_t a[kApdu + 16], b[kApdu + 16];
    std::int32_t na = 0;
    int nb = 0;
    const std::vector<std::uint8_t> apdu(kApdu, 0x5A);
    if (!OurDerive() || !PeerDerive() || !OurSeal(apdu.data(), kApdu, a, na) || !PeerSeal(apdu.data(), kApdu, b, nb))
        return false;
    std::int32_t oa = 0;
    int ob = 0;
    // The ciphertexts are compared before either open, because opening overwrites a and b. The &&
    // order matters here: moving the memcmp after OurOpen would compare plaintext with ciphertext.
    return na == nb && std::memcmp(a, b, static_cast<std::size_t>(na)) == 0 && OurOpen(a, na, oa) &&
           PeerOpen(b, nb, ob) && oa == kApdu && ob == kApdu && std::memcmp(a, apdu.data(), kApdu) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // SEED is in OpenSSL's legacy provider. Loading a provider explicitly stops the default one
    // from being loaded automatically, so it is loaded by hand too.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    g_fetchedEcb = EVP_CIPHER_fetch(nullptr, "SEED-ECB", nullptr);
    g_fetchedCbc = EVP_CIPHER_fetch(nullptr, "SEED-CBC", nullptr);
    commands::InstallProtectedChannel();
    UsePeer(false);
    // The result is kept because UsePeer(true) then replaces the ciphers, and both peers must
    // match the library before anything is timed. The null tests come first so that SameResults
    // never runs without a cipher.
    const bool conventional = g_ecb != nullptr && g_cbc != nullptr && SameResults();
    UsePeer(true);
    if (g_ecb == nullptr || g_cbc == nullptr || !conventional || !SameResults()) {
        std::fprintf(stderr, "OpenSSL SEED unavailable, or its results differ from ours\n");
        return 1;
    }

    zolav::bench::Rounds rounds(7, 0.05);
    // These names label the cases and are used again to find their times when the ratios are
    // printed.
    const std::pair<const char*, Step> steps[] = {
        {"derive", Step::Derive}, {"seal-300", Step::Seal}, {"open-258", Step::Open}, {"apdu", Step::All}};
    for (const auto& [name, step] : steps)
        rounds.Add(name, {{"ours", [step](benchmark::State& s) { Run<true>(s, step); }},
                          {"openssl", [step](benchmark::State& s) { Run<false>(s, step); }},
                          {"openssl-fetched", [step](benchmark::State& s) { Run<false>(s, step, true); }}});
    rounds.RunAll(argc, argv);
    // Only the three steps together carry a target; single steps pass nullptr.
    for (const auto& [name, step] : steps)
        for (const char* peer : {"openssl", "openssl-fetched"})
            rounds.PrintRatio(std::string(name) + " vs " + peer, name, "ours", peer, step == Step::All ? ">= 2" : nullptr);

    benchmark::Shutdown();
    // Fetched ciphers are owned here and released before their providers are unloaded; the
    // EVP_seed_* objects belong to OpenSSL and are not freed.
    EVP_CIPHER_free(g_fetchedEcb);
    EVP_CIPHER_free(g_fetchedCbc);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
    return 0;
}
