// SEED-128 ECB and CBC, both directions, on 16 B, 1 KiB and 64 KiB: ours
// against OpenSSL's EVP SEED and Botan 2's SEED, all with keys set up once,
// as a protected channel or a bulk user would keep them. The three run in
// interleaved rounds; the last lines give our throughput as a multiple of each
// peer's, the median over the rounds with the lowest and highest.

#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cipher/modes.h"
#include "rounds.h"

namespace {

using namespace zolav::cipher;

const std::uint8_t kKey[16] = {0x47, 0x06, 0x48, 0x08, 0x51, 0xE6, 0x1B, 0xE8,
                               0x5D, 0x74, 0xBF, 0xB3, 0xFD, 0x95, 0x61, 0x85};
// Used for CBC only by the two peers. Ours also hands it to CipherInit for ECB, whose block
// functions take no chain value.
const std::uint8_t kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each size must be a multiple of 16: padding is off everywhere, the timed loops don't look at the
// return codes, and Botan's ECB path counts in whole blocks.
const std::vector<long> kSizes = {16, 1024, 65536};

struct Case {
    bool cbc;
    bool encrypt;
};

// Gives for example "cbc-decrypt-1024". Registration and the ratio lookup both build the name
// here, so the two match.
std::string CaseName(Case c, long size) {
    return std::string(c.cbc ? "cbc" : "ecb") + "-" + (c.encrypt ? "encrypt" : "decrypt") + "-" + std::to_string(size);
}

void Ours(benchmark::State& state, Case c, long bytes) {
    const auto size = static_cast<std::uint32_t>(bytes);
    // Decryption gets the same constant bytes; without padding, any whole blocks decrypt without a
    // padding error.
    std::vector<std::uint8_t> in(size, 0xA5), out(size + 16);
    CipherContext ctx;
    CipherInit(c.cbc ? ModeCBC : ModeECB, NoPadding, kIv, ctx);
    SeedExpandKey(kKey, 16, ctx);
    for (auto _ : state) {
        // Begins a new message in each iteration, while the round keys expanded above stay in the
        // context.
        CipherStart(ctx);
        std::uint32_t n = 0, tail = 0;
        if (c.encrypt) {
            CipherEncryptUpdate(ctx, in.data(), size, out.data(), n);
            CipherEncryptFinish(ctx, out.data() + n, tail);
        } else {
            // DecryptUpdateCarrying holds the last block back for the finish: 1024 bytes come out
            // as (1024 - 1) / 16 = 63 blocks, 1008 bytes, then 16 more.
            CipherDecryptUpdate(ctx, in.data(), size, out.data(), n);
            CipherDecryptFinish(ctx, out.data() + n, tail);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void OpenSsl(benchmark::State& state, Case c, long bytes) {
    const auto size = static_cast<int>(bytes);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(size), 0xA5), out(static_cast<std::size_t>(size) + 16);
    // Fetched once, outside the timed loop. SEED comes from the legacy provider, so this gives
    // null if main could not load it.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.cbc ? "SEED-CBC" : "SEED-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, cipher, kKey, c.cbc ? kIv : nullptr, c.encrypt ? 1 : 0, nullptr) != 1) {
        state.SkipWithError("OpenSSL SEED unavailable");
    } else {
        // With OpenSSL's default padding, encryption would add a block and decryption would reject
        // the constant input.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (auto _ : state) {
            // Null cipher and key keep the expanded key, and -1 keeps the direction. Only the IV
            // is set again, so that CBC does not chain on from the previous iteration.
            EVP_CipherInit_ex2(ctx, nullptr, nullptr, c.cbc ? kIv : nullptr, -1, nullptr);
            int n = 0, tail = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), size);
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void Botan2(benchmark::State& state, Case c, long bytes) {
    const auto size = static_cast<std::size_t>(bytes);
    if (!c.cbc) {
        auto cipher = Botan::BlockCipher::create("SEED");
        if (!cipher) return state.SkipWithError("Botan SEED unavailable");
        cipher->set_key(kKey, 16);
        std::vector<std::uint8_t> in(size, 0xA5), out(size);
        for (auto _ : state) {
            // The last argument counts blocks, not bytes: 1024 bytes are 64 blocks.
            if (c.encrypt)
                cipher->encrypt_n(in.data(), out.data(), size / 16);
            else
                cipher->decrypt_n(in.data(), out.data(), size / 16);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    } else {
        auto mode = Botan::Cipher_Mode::create("SEED/CBC/NoPadding", c.encrypt ? Botan::ENCRYPTION : Botan::DECRYPTION);
        if (!mode) return state.SkipWithError("Botan SEED/CBC unavailable");
        mode->set_key(kKey, 16);
        // finish works on a secure_vector and leaves its result there, so each iteration takes the
        // previous output as input. Without padding the length stays the same.
        Botan::secure_vector<std::uint8_t> buffer(size, 0xA5);
        for (auto _ : state) {
            mode->start(kIv, 16);
            mode->finish(buffer);  // in place, as Botan's modes work
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it
    // is loaded here too.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");

    const Case cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    // 4 cases, 3 sizes, 3 contenders and 7 rounds make 252 runs of at least about 0.05 s each,
    // some 13 s in all.
    zolav::bench::Rounds rounds(7, 0.05);
    for (const Case c : cases)
        for (long size : kSizes) {
            // Captures by value, because the benchmarks run in RunAll, after these loop variables
            // are gone.
            const auto bind = [c, size](void (*fn)(benchmark::State&, Case, long)) {
                return [fn, c, size](benchmark::State& state) { fn(state, c, size); };
            };
            rounds.Add(CaseName(c, size), {{"ours", bind(&Ours)}, {"openssl", bind(&OpenSsl)}, {"botan", bind(&Botan2)}});
        }
    rounds.RunAll(argc, argv);
    for (const Case c : cases)
        for (long size : kSizes)
            for (const char* peer : {"openssl", "botan"})
                rounds.PrintRatio(CaseName(c, size) + " vs " + peer, CaseName(c, size), "ours", peer);
    benchmark::Shutdown();
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
    return 0;
}
