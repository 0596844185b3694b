// How close CBC encryption comes to the latency of SEED itself. Each block of
// CBC waits for the one before, so a block costs at least its 48 dependent G
// steps (3 per round, 16 rounds). The floor case runs those 48 steps per block
// and nothing else, with the cipher's own G; the CBC case encrypts the same
// number of blocks through the mode layer. A chain of dependent additions
// (one cycle each) converts times into core cycles.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "cipher/modes.h"
#include "cipher/seed_g.h"
#include "rounds.h"

namespace {

using namespace zolav::cipher;

constexpr std::uint32_t kBlocks = 4096;  // 64 KiB
constexpr int kAdds = 4096;

const std::uint8_t kKey[16] = {0x47, 0x06, 0x48, 0x08, 0x51, 0xE6, 0x1B, 0xE8,
                               0x5D, 0x74, 0xBF, 0xB3, 0xFD, 0x95, 0x61, 0x85};

void Floor(benchmark::State& state) {
    std::uint32_t x = 0x01234567;
    for (auto _ : state) {
        for (std::uint32_t b = 0; b < kBlocks; ++b) {
#pragma GCC unroll 48
            for (int i = 0; i < 48; ++i) x = seed_detail::G(x);
        }
        benchmark::DoNotOptimize(x);
    }
}

void Cbc(benchmark::State& state) {
    std::vector<std::uint8_t> in(16 * kBlocks, 0xA5), out(16 * kBlocks + 16);
    CipherContext ctx;
    CipherInit(ModeCBC, NoPadding, nullptr, ctx);
    SeedExpandKey(kKey, 16, ctx);
    for (auto _ : state) {
        CipherStart(ctx);
        std::uint32_t n = 0, tail = 0;
        CipherEncryptUpdate(ctx, in.data(), 16 * kBlocks, out.data(), n);
        CipherEncryptFinish(ctx, out.data() + n, tail);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// kAdds additions, each waiting for the one before: kAdds core cycles.
void Clock(benchmark::State& state) {
    std::uint32_t x = 0;
    for (auto _ : state) {
        for (int i = 0; i < kAdds; ++i) {
            x += 3;
            asm volatile("" : "+r"(x));  // keeps the additions apart
        }
        benchmark::DoNotOptimize(x);
    }
}

}  // namespace

int main(int argc, char** argv) {
    zolav::bench::Rounds rounds(7, 0.1);
    rounds.Add("64KiB", {{"floor", Floor}, {"cbc", Cbc}, {"clock", Clock}});
    rounds.RunAll(argc, argv);

    // Core cycles, round by round against that round's clock.
    const auto cycles = [&](const char* impl, double units) {
        const std::vector<double> t = rounds.Times("64KiB", impl), clock = rounds.Times("64KiB", "clock");
        std::vector<double> c;
        for (std::size_t r = 0; r < t.size() && r < clock.size(); ++r) c.push_back(t[r] / units / (clock[r] / kAdds));
        return zolav::bench::SpreadOf(c).median;
    };
    std::printf("floor: %.0f cycles a block (%.2f a G step); CBC encryption: %.0f cycles a block (%.1f a byte)\n",
                cycles("floor", kBlocks), cycles("floor", kBlocks * 48.0), cycles("cbc", kBlocks),
                cycles("cbc", kBlocks * 16.0));
    rounds.PrintRatio("cbc-encrypt-65536 vs floor (time of CBC / time of the floor)", "64KiB", "floor", "cbc",
                      "<= 1.10");
    benchmark::Shutdown();
    return 0;
}
