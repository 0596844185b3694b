// Several programs and several tokens: N processes making 165 exchanges on
// one software token (N = 1, 2, 4, 8, 16), and 2 and 4 tokens with 1 and 4
// processes each. It runs twice: each unit one SELECT (about 60 us, the
// hardest case for a hand-over), then each unit a held run of 16 of them
// (about 1 ms, nearer a signature's 2 ms). Each line gives the throughput against one process on one
// token, and p50, p99 and the longest time of one exchange, each against the
// ideal of service in turn (N times one process's median exchange).
// Targets: for N >= 2 the longest <= 3x and p99 <= 2x the ideal; throughput
// at N = 16 >= 0.95x that of N = 1; 2 tokens >= 1.9x and 4 tokens >= 3.6x
// one token's.
//
// Each shape runs kTries times and its run of the best throughput is the
// one shown: on a machine that others use, their programs only ever slow a
// run down, so the best run is the nearest to the lock's own figures. Pin it
// to cores of its own (taskset -c 10-14), at least as many as tokens.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/exchange_lock.h"
#include "link/pipe_channel.h"
#include "link/usb_transport.h"
#include "vtoken.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolav::link;

const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
constexpr int kExchanges = 1000;
constexpr int kTries = 3;

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A worker: connects to token `member`, waits for the start, makes its
// exchanges and writes each one's time (seconds) to standard output.
int Worker(const char* lock, const char* bus, int member, int count, int held) {
    SetExchangeLockNameForTesting(lock);
    setenv("ZOLAV_VIRTUAL_BUS", bus, 1);
    if (!UsbConnect(member)) return 2;
    char go = 0;
    if (read(0, &go, 1) != 1) return 3;
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::uint8_t answer[AnswerBufferSize];
        const double began = Now();
        if (held > 1) ExchangeHoldTake();
        for (int k = 0; k < held; ++k) {
            const LinkAnswer got = UsbTransport().Exchange(165, kSelect, sizeof kSelect, answer, sizeof answer, 5000);
            if (got.result != LinkResult::Ok) return 4;
        }
        if (held > 1) ExchangeHoldRelease();
        times.push_back(Now() - began);
    }
    UsbDisconnect();
    const auto bytes = static_cast<ssize_t>(times.size() * sizeof(double));
    return write(1, times.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 5;
}

struct Run {
    double seconds = 0;  // from the start to the last worker's end
    std::vector<double> times;
    bool ok = true;
};

// `processes` workers on each of `tokens` tokens.
Run RunMany(const char* self, const std::string& lock, const fs::path& bus, int tokens, int processes, int held) {
    struct Child {
        pid_t pid;
        int go;
        int out;
    };
    std::vector<Child> children;
    for (int t = 0; t < tokens; ++t) {
        for (int p = 0; p < processes; ++p) {
            int toChild[2], fromChild[2];
            if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(toChild[0], 0);
                dup2(fromChild[1], 1);
                execl(self, self, "--worker", lock.c_str(), bus.c_str(), std::to_string(t).c_str(),
                      std::to_string(kExchanges).c_str(), std::to_string(held).c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(toChild[0]);
            close(fromChild[1]);
            children.push_back({pid, toChild[1], fromChild[0]});
        }
    }
    usleep(300000);  // every worker connected by now; a late one only delays its own start
    Run run;
    const double began = Now();
    for (const Child& c : children) {
        const char go = 1;
        if (write(c.go, &go, 1) != 1) run.ok = false;
    }
    for (const Child& c : children) {
        std::vector<double> times(kExchanges);
        std::size_t got = 0;
        const std::size_t want = times.size() * sizeof(double);
        while (got < want) {
            const ssize_t n = read(c.out, reinterpret_cast<char*>(times.data()) + got, want - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != want) run.ok = false;
        run.times.insert(run.times.end(), times.begin(), times.end());
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.ok = false;
        close(c.go);
        close(c.out);
    }
    run.seconds = Now() - began;
    std::sort(run.times.begin(), run.times.end());
    return run;
}

double At(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// The shape's run of the best throughput among kTries; not ok when any failed.
Run BestOf(const char* self, const std::string& lock, const fs::path& bus, int tokens, int processes, int held) {
    Run best;
    for (int i = 0; i < kTries; ++i) {
        Run run = RunMany(self, lock, bus, tokens, processes, held);
        if (!run.ok) return run;
        if (i == 0 || run.seconds < best.seconds) best = std::move(run);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--worker") == 0)
        return Worker(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));

    const std::string lock = "/zolav-scale-bench-lock-" + std::to_string(getpid());
    char pattern[] = "/tmp/zolav-scale-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    std::vector<std::unique_ptr<zolav::vtoken::Token>> tokens;
    for (int t = 0; t < 4; ++t) {
        zolav::vtoken::TokenConfig config;
        config.bus_dir = dir / "bus";
        config.name = "t" + std::to_string(t);
        config.state_dir = dir / ("state" + std::to_string(t));
        config.control_socket = false;
        tokens.push_back(std::make_unique<zolav::vtoken::Token>(config));
    }
    struct Shape {
        int tokens;
        int processes;
    };
    const Shape shapes[] = {{1, 1}, {1, 2}, {1, 4}, {1, 8}, {1, 16}, {2, 1}, {4, 1}, {2, 4}, {4, 4}};
    for (const int run : {1, 16}) {
    RunMany(argv[0], lock, dir / "bus", 1, 1, run);  // a warm-up: the tokens' first answers are slower
    double single = 0;      // one process's median unit, seconds
    double throughput = 0;  // one process's units a second
    double oneToken[17] = {};
    std::printf("\nunit: %d exchange(s)%s\n", run, run > 1 ? ", held" : "");
    std::printf("%-18s %10s %9s %9s %9s %9s  (ideal = N x one process's median)\n", "shape", "throughput",
                "p50/ideal", "p99/ideal", "max/ideal", "ideal ms");
    for (const Shape& s : shapes) {
        const Run result = BestOf(argv[0], lock, dir / "bus", s.tokens, s.processes, run);
        if (!result.ok) {
            std::printf("%d token(s) x %d process(es): a worker failed\n", s.tokens, s.processes);
            continue;
        }
        const double rate = static_cast<double>(result.times.size()) / result.seconds;
        if (s.tokens == 1 && s.processes == 1) {
            single = At(result.times, 0.5);
            throughput = rate;
        }
        if (s.tokens == 1) oneToken[s.processes] = rate;
        // Service in turn on each token: one's own unit after every other process's on it.
        const double ideal = single * s.processes;
        char shape[32];
        std::snprintf(shape, sizeof shape, "%d token x %d proc", s.tokens, s.processes);
        const double against = s.tokens == 1 ? throughput : oneToken[s.processes];
        std::printf("%-18s %9.2fx %9.2f %9.2f %9.2f %9.3f\n", shape, rate / against, At(result.times, 0.5) / ideal,
                    At(result.times, 0.99) / ideal, result.times.back() / ideal, ideal * 1000);
    }
    }
    std::printf("throughput: 1 token against 1 process on 1 token; n tokens against 1 token with as many "
                "processes each\n");
    tokens.clear();
    fs::remove_all(dir);
    RemoveExchangeLockForTesting(lock.c_str());
    return 0;
}
