// What the PKCS#11 module adds to a signature, in one run against one
// software token: C_Sign with CKM_SHA256_RSA_PKCS through the module, against
// bioGetSign on the block that the module makes of the same data. Times are
// real (wall-clock) times. A shared machine's load shifts between two runs
// taken one after the other, so the ratio comes from the two calls taken in
// turns, round by round, and compares their medians.
//
// Then the fixed costs a program pays before its first operation, beside
// SoftHSM's for the same calls, taken in turns: loading the module (in a
// fresh process each time), C_Initialize, C_GetSlotList and C_OpenSession
// (with no other session open), and how often the module connects to the
// token from C_Initialize to C_OpenSession.
//
// Where the process may (root), it runs with a /dev/shm of its own, so that
// no other program's hold of the exchange lock stalls it; the first line
// printed says which.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "private_shared_memory.h"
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

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double MicrosSince(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Run as `pkcs11_bench --time-dlopen MODULE`: loads the module into this
// fresh process and prints how long that took, in microseconds.
int TimeDlopen(const char* path) {
    const auto t0 = Clock::now();
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const bool found = handle != nullptr && dlsym(handle, "C_GetFunctionList") != nullptr;
    const double us = MicrosSince(t0);
    if (!found) return 1;
    std::printf("%.1f\n", us);
    return 0;
}

double DlopenOnce(const std::string& module) {
    static const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + self + "' --time-dlopen '" + module + "'";
    std::FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    double us = -1;
    if (std::fscanf(child, "%lf", &us) != 1) us = -1;
    return pclose(child) == 0 ? us : -1;
}

// One module under measurement: its functions and a slot with a token.
struct Subject {
    const char* name;
    std::string path;
    CK_FUNCTION_LIST_PTR p = nullptr;
    CK_SLOT_ID slot = 0;
};

bool Load(Subject& s) {
    void* handle = dlopen(s.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
    return get != nullptr && get(&s.p) == CKR_OK;
}

// SoftHSM with one initialised token in `dir`; false when SoftHSM is not there.
bool PrepareSoftHsm(Subject& s, const fs::path& dir) {
    for (const char* path : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
        if (fs::exists(path)) s.path = path;
    if (s.path.empty()) return false;
    fs::create_directories(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    if (!Load(s) || s.p->C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "bench", 5);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    bool ok = s.p->C_GetSlotList(CK_FALSE, slots, &n) == CKR_OK && n > 0 &&
              s.p->C_InitToken(slots[0], pin, sizeof pin, label) == CKR_OK;
    n = 8;
    ok = ok && s.p->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n > 0;
    if (ok) s.slot = slots[0];
    s.p->C_Finalize(nullptr);
    return ok;
}

// The fixed costs of both subjects, taken in turns; medians in microseconds.
void FixedCosts(std::vector<Subject>& subjects, zolav::vtoken::Token& token) {
    const int rounds = 200;
    struct Cost {
        const char* name;
        std::function<double(Subject&)> once;
        int rounds;
    };
    const std::vector<Cost> costs = {
        {"load (dlopen)", [](Subject& s) { return DlopenOnce(s.path); }, 20},
        {"C_Initialize",
         [](Subject& s) {
             const auto t0 = Clock::now();
             if (s.p->C_Initialize(nullptr) != CKR_OK) return -1.0;
             const double us = MicrosSince(t0);
             s.p->C_Finalize(nullptr);
             return us;
         },
         rounds},
        {"C_GetSlotList",
         [](Subject& s) {
             CK_SLOT_ID slots[8];
             CK_ULONG n = 8;
             const auto t0 = Clock::now();
             return s.p->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK ? MicrosSince(t0) : -1.0;
         },
         rounds},
        {"C_OpenSession",
         [](Subject& s) {
             CK_SESSION_HANDLE session = 0;
             const auto t0 = Clock::now();
             if (const CK_RV rv = s.p->C_OpenSession(s.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
                 rv != CKR_OK) {
                 std::fprintf(stderr, "%s: C_OpenSession: 0x%lx\n", s.name, rv);
                 return -1.0;
             }
             const double us = MicrosSince(t0);
             s.p->C_CloseSession(session);
             return us;
         },
         rounds},
    };
    std::printf("\nfixed costs, medians of calls in turns (us):\n");
    for (const Cost& cost : costs) {
        const bool initialised = std::strcmp(cost.name, "C_GetSlotList") == 0 || std::strcmp(cost.name, "C_OpenSession") == 0;
        for (Subject& s : subjects) {
            if (!initialised) continue;
            s.p->C_Initialize(nullptr);
            CK_SLOT_ID slots[8];
            CK_ULONG n = 8;
            if (s.p->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n > 0) s.slot = slots[0];  // the token's slot now
        }
        std::vector<std::vector<double>> times(subjects.size());
        bool failed = false;
        for (int r = 0; r < cost.rounds && !failed; ++r)
            for (std::size_t i = 0; i < subjects.size(); ++i) {
                const double us = cost.once(subjects[i]);
                failed = failed || us < 0;
                times[i].push_back(us);
            }
        for (Subject& s : subjects)
            if (initialised) s.p->C_Finalize(nullptr);
        if (failed) {
            std::printf("  %-14s failed\n", cost.name);
            continue;
        }
        std::printf("  %-14s", cost.name);
        for (std::size_t i = 0; i < subjects.size(); ++i) std::printf("  %s %9.1f", subjects[i].name, Median(times[i]));
        if (subjects.size() == 2) std::printf("  (%.1fx)", Median(times[0]) / Median(times[1]));
        std::printf("\n");
    }

    auto connections = [&] {
        int n = 0;
        for (const auto& e : token.log()) n += e.kind == "connect";
        return n;
    };
    Subject& ours = subjects[0];
    const int before = connections();
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    CK_SESSION_HANDLE session = 0;
    if (ours.p->C_Initialize(nullptr) == CKR_OK && ours.p->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK &&
        ours.p->C_OpenSession(ours.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK)
        std::printf("connections to the token from C_Initialize to C_OpenSession: %d\n", connections() - before);
    ours.p->C_Finalize(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--time-dlopen") == 0) return TimeDlopen(argv[2]);
    std::printf("exchange lock: %s\n", zolav::testing::PrivateSharedMemory() ? "this run's own (a private /dev/shm)"
                                                                            : "shared with the machine's other programs");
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

        std::vector<Subject> subjects = {{"ours", ZOLAV_PKCS11_MODULE, g_module, 1}};
        Subject softHsm{"SoftHSM", ""};
        if (PrepareSoftHsm(softHsm, dir / "softhsm"))
            subjects.push_back(softHsm);
        else
            std::printf("\nSoftHSM (Debian's softhsm2) is not installed: our fixed costs alone\n");
        FixedCosts(subjects, token);
    }
    fs::remove_all(dir);
    return 0;
}
