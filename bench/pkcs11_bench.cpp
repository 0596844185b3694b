// What the PKCS#11 module adds to a signature, in one run against one
// software token: C_Sign with CKM_SHA256_RSA_PKCS through the module, against
// bioGetSign on the block that the module makes of the same data. Times are
// real (wall-clock) times. A shared machine's load shifts between two runs
// taken one after the other, so the ratio on the last line comes from the
// two calls taken in turns, round by round, and compares their medians.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "vtoken.hpp"
#include "zolav/ZOLAV_api.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kData = "a document of the benchmark";
std::uint8_t kPin[] = {'1', '1', '1', '1', '1', '1', '1', '1'};

// The PKCS#1 v1.5 block of SHA-256 of the data for a 2048-bit key.
Bytes SignatureBlock() {
    static const std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const std::size_t t = sizeof kPrefix + 32;
    block[256 - t - 1] = 0x00;
    std::copy(std::begin(kPrefix), std::end(kPrefix), block.end() - static_cast<long>(t));
    unsigned int n = 0;
    EVP_Digest(kData.data(), kData.size(), block.data() + 256 - 32, &n, EVP_sha256(), nullptr);
    return block;
}

void BioGetSign(benchmark::State& state) {
    std::int32_t session = 0;
    if (bioOpenin(&session) != 0 || bioLoginSC(session, kPin) != 0) return state.SkipWithError("open or login");
    Bytes block = SignatureBlock(), signature(256);
    for (auto _ : state) {
        if (bioGetSign(session, 1, 1, signature.data(), block.data(), 256) != 0) return state.SkipWithError("sign");
    }
    bioCloseOut();
}

CK_FUNCTION_LIST_PTR g_module = nullptr;

// Opens a session of the module, logs in and finds company key 1.
bool ModuleOpen(CK_SESSION_HANDLE& s, CK_OBJECT_HANDLE& key) {
    CK_FUNCTION_LIST_PTR p = g_module;
    if (p->C_Initialize(nullptr) != CKR_OK || p->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        p->C_Login(s, CKU_USER, kPin, sizeof kPin) != CKR_OK)
        return false;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    const std::string label = "company key 1";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_ULONG n = 0;
    p->C_FindObjectsInit(s, t, 2);
    p->C_FindObjects(s, &key, 1, &n);
    p->C_FindObjectsFinal(s);
    return n == 1;
}

bool ModuleSignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data(kData.begin(), kData.end()), signature(256);
    CK_ULONG length = signature.size();
    return g_module->C_SignInit(s, &mech, key) == CKR_OK &&
           g_module->C_Sign(s, data.data(), data.size(), signature.data(), &length) == CKR_OK;
}

void ModuleSign(benchmark::State& state) {
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE key = 0;
    if (!ModuleOpen(s, key)) return state.SkipWithError("open, login or key");
    for (auto _ : state) {
        if (!ModuleSignOnce(s, key)) return state.SkipWithError("sign");
    }
    g_module->C_Finalize(nullptr);
}

// Median times of the two calls taken in turns: bioGetSign, then C_Sign.
bool Interleaved(int rounds, double& bio, double& module) {
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE key = 0;
    if (!ModuleOpen(s, key)) return false;
    Bytes block = SignatureBlock(), signature(256);
    std::vector<double> bioTimes, moduleTimes;
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (bioGetSign(0, 1, 1, signature.data(), block.data(), 256) != 0) return false;
        const auto t1 = Clock::now();
        if (!ModuleSignOnce(s, key)) return false;
        const auto t2 = Clock::now();
        bioTimes.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        moduleTimes.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    g_module->C_Finalize(nullptr);
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    bio = median(bioTimes);
    module = median(moduleTimes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    void* handle = dlopen(ZOLAV_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&g_module) != CKR_OK) {
        std::fprintf(stderr, "cannot load %s\n", ZOLAV_PKCS11_MODULE);
        return 1;
    }
    char pattern[] = "/tmp/zolav-p11bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    {
        const fs::path key = dir / "channel.key";
        std::ofstream(key) << "QWERTYUIOPASDFGH\n";
        chmod(key.c_str(), 0600);
        setenv("ZOLAV_CHANNEL_KEY_FILE", key.c_str(), 1);
        setenv("ZOLAV_VIRTUAL_BUS", (dir / "bus").c_str(), 1);

        zolav::vtoken::TokenConfig config;
        config.bus_dir = dir / "bus";
        config.name.assign(1, 't');  // GCC 12 warns falsely (-Wrestrict) on a literal here
        config.state_dir = dir / "state";
        config.control_socket = false;
        config.profile = zolav::vtoken::default_profile();
        zolav::vtoken::Token token(config);

        benchmark::RegisterBenchmark("bioGetSign", BioGetSign)->MinTime(2.0)->UseRealTime();
        benchmark::RegisterBenchmark("C_Sign_SHA256_RSA_PKCS", ModuleSign)->MinTime(2.0)->UseRealTime();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        std::fflush(stdout);
        double bio = 0, module = 0;
        const int rounds = 2000;
        if (Interleaved(rounds, bio, module))
            std::printf("\nmodule overhead vs bioGetSign, medians of %d rounds in turns: %.3f (module %.1f us, "
                        "bioGetSign %.1f us; target <= 1.05)\n",
                        rounds, module / bio, module, bio);
    }
    fs::remove_all(dir);
    return 0;
}
