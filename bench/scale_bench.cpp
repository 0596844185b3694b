// Several programs and several tokens: N processes making exchanges on one
// software token (N = 1, 2, 4, 8, 16), and 2 and 4 tokens with 1 and 4
// processes each. It runs twice: each unit one SELECT (about 50 us, the
// hardest case for a hand-over), then each unit a held run of 16 of them
// (about 1 ms, nearer a signature's 2 ms). Each line gives the throughput
// against one process on one token (n tokens: against one token with as many
// processes), and p50, p99 and the longest time of one unit, each against the
// ideal of service in turn (N times one process's median unit).
// Targets: for N >= 2 the longest <= 3x and p99 <= 2x the ideal; throughput
// at N = 16 >= 0.95x that of N = 1; 2 tokens >= 1.9x and 4 tokens >= 3.6x
// one token's.
//
// Each shape runs in kRounds rounds, and each round runs what the shape is
// measured against right before it: how fast one exchange goes here depends
// on where the scheduler puts the token's thread and the client (it varies by
// a third from one run to the next on a virtual machine), so a figure taken
// against a run of another moment is mostly that variation. Each figure is the
// median over the rounds of the per-round figure, with the lowest and highest
// throughput beside it. Pin it to cores of its own (taskset -c 6-14), 8 or
// more.

#include <sched.h>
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
constexpr int kRounds = 7;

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
    const char ready = 'r';
    if (write(1, &ready, 1) != 1) return 3;
    char go = 0;
    if (read(0, &go, 1) != 1) return 3;
    std::vector<double> times;  // each unit's, then the first's start and the last's end
    times.reserve(static_cast<std::size_t>(count) + 2);
    double first = 0;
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
        if (i == 0) first = began;
    }
    times.push_back(first);
    times.push_back(Now());
    UsbDisconnect();
    const auto bytes = static_cast<ssize_t>(times.size() * sizeof(double));
    return write(1, times.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 5;
}

struct Run {
    double seconds = 0;  // from the first worker's first unit to the last worker's last
    std::vector<double> times;
    bool ok = true;
};

// The cores of the software tokens' threads, token t's at t, then the other
// cores; both empty: wherever the system puts them. A run's workers may run
// on every core but those of the tokens it uses.
std::vector<int> tokenCores, otherCores;

// `processes` workers on each of `tokens` tokens, `units` units each.
Run RunMany(const char* self, const std::string& lock, const fs::path& bus, int tokens, int processes, int held,
            int units) {
    struct Child {
        pid_t pid;
        int go;
        int out;
    };
    std::vector<Child> children;
    if (!otherCores.empty()) {  // the workers keep the cores of the thread that made them
        cpu_set_t free;
        CPU_ZERO(&free);
        for (const int c : otherCores) CPU_SET(c, &free);
        for (std::size_t t = static_cast<std::size_t>(tokens); t < tokenCores.size(); ++t) CPU_SET(tokenCores[t], &free);
        sched_setaffinity(0, sizeof free, &free);
    }
    for (int t = 0; t < tokens; ++t) {
        for (int p = 0; p < processes; ++p) {
            int toChild[2], fromChild[2];
            if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(toChild[0], 0);
                dup2(fromChild[1], 1);
                execl(self, self, "--worker", lock.c_str(), bus.c_str(), std::to_string(t).c_str(),
                      std::to_string(units).c_str(), std::to_string(held).c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(toChild[0]);
            close(fromChild[1]);
            children.push_back({pid, toChild[1], fromChild[0]});
        }
    }
    Run run;
    for (const Child& c : children) {  // each worker connected, and waits for the start
        char ready = 0;
        if (read(c.out, &ready, 1) != 1 || ready != 'r') run.ok = false;
    }
    for (const Child& c : children) {
        const char go = 1;
        if (write(c.go, &go, 1) != 1) run.ok = false;
    }
    double first = 0, last = 0;
    for (const Child& c : children) {
        std::vector<double> times(static_cast<std::size_t>(units) + 2);
        std::size_t got = 0;
        const std::size_t want = times.size() * sizeof(double);
        while (got < want) {
            const ssize_t n = read(c.out, reinterpret_cast<char*>(times.data()) + got, want - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != want) run.ok = false;
        const double began = times[times.size() - 2], ended = times.back();
        first = first == 0 ? began : std::min(first, began);
        last = std::max(last, ended);
        run.times.insert(run.times.end(), times.begin(), times.end() - 2);
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.ok = false;
        close(c.go);
        close(c.out);
    }
    run.seconds = last - first;
    std::sort(run.times.begin(), run.times.end());
    return run;
}

double At(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

double Rate(const Run& run) { return static_cast<double>(run.times.size()) / run.seconds; }

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    const std::size_t n = values.size();
    return {n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--worker") == 0)
        return Worker(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));

    const std::string lock = "/zolav-scale-bench-lock-" + std::to_string(getpid());
    char pattern[] = "/tmp/zolav-scale-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    // Where there are cores enough, each software token's thread has one of
    // its own and the workers have the others (with those of the tokens a
    // run leaves alone), so that no figure depends on whether the scheduler
    // happened to put a worker beside its token: on a virtual machine that
    // alone makes an exchange 4 times as fast. A thread keeps the cores of
    // the thread that made it.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    sched_getaffinity(0, sizeof cores, &cores);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &cores)) (tokenCores.size() < 4 ? tokenCores : otherCores).push_back(c);
    if (otherCores.size() < 4) {
        tokenCores.clear();
        otherCores.clear();
    }
    std::vector<std::unique_ptr<zolav::vtoken::Token>> tokens;
    for (int t = 0; t < 4; ++t) {
        if (!tokenCores.empty()) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(tokenCores[static_cast<std::size_t>(t)], &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        zolav::vtoken::TokenConfig config;
        config.bus_dir = dir / "bus";
        config.name = "t" + std::to_string(t);
        config.state_dir = dir / ("state" + std::to_string(t));
        config.control_socket = false;
        tokens.push_back(std::make_unique<zolav::vtoken::Token>(config));
    }
    sched_setaffinity(0, sizeof cores, &cores);
    if (otherCores.empty())
        std::printf("fewer than 8 cores: tokens and workers wherever the system puts them\n");
    else
        std::printf("each token's thread on a core of its own (%d to %d), the workers on the others\n",
                    tokenCores.front(), tokenCores.back());
    struct Shape {
        int tokens;
        int processes;
    };
    const Shape shapes[] = {{1, 1}, {1, 2}, {1, 4}, {1, 8}, {1, 16}, {2, 1}, {4, 1}, {2, 4}, {4, 4}};
    for (const int held : {1, 16}) {
        const int units = held == 1 ? 1000 : 250;  // a worker's; a held unit is 16 times as long
        // Each measured run comes right after a short one of its own shape:
        // the host of a virtual machine wakes a core that has just been busy
        // faster than one that has idled, by about a third of an exchange.
        const auto run = [&](int t, int p) {
            RunMany(argv[0], lock, dir / "bus", t, p, held, units / 5);
            return RunMany(argv[0], lock, dir / "bus", t, p, held, units);
        };
        run(1, 1);  // a warm-up: the tokens' first answers are slower
        std::printf("\nunit: %d exchange(s)%s; %d rounds, medians\n", held, held > 1 ? ", held" : "", kRounds);
        std::printf("%-18s %10s %13s %9s %9s %9s %9s\n", "shape", "throughput", "(low-high)", "p50/ideal",
                    "p99/ideal", "max/ideal", "ideal ms");
        for (const Shape& s : shapes) {
            std::vector<double> throughput, p50, p99, longest, ideals;
            bool ok = true;
            for (int r = 0; r < kRounds && ok; ++r) {
                const Run one = run(1, 1);
                const Run against = s.tokens == 1 ? one : run(1, s.processes);
                const Run shape = s.tokens == 1 && s.processes == 1 ? one : run(s.tokens, s.processes);
                ok = one.ok && against.ok && shape.ok;
                if (!ok) break;
                // Service in turn on each token: one's own unit after every other process's on it.
                const double ideal = At(one.times, 0.5) * s.processes;
                throughput.push_back(Rate(shape) / Rate(against));
                p50.push_back(At(shape.times, 0.5) / ideal);
                p99.push_back(At(shape.times, 0.99) / ideal);
                longest.push_back(shape.times.back() / ideal);
                ideals.push_back(ideal);
            }
            char name[32];
            std::snprintf(name, sizeof name, "%d token x %d proc", s.tokens, s.processes);
            if (!ok) {
                std::printf("%-18s a worker failed\n", name);
                continue;
            }
            const Spread t = SpreadOf(throughput);
            char range[32];
            std::snprintf(range, sizeof range, "(%.2f-%.2f)", t.low, t.high);
            std::printf("%-18s %9.2fx %13s %9.2f %9.2f %9.2f %9.3f\n", name, t.median, range, SpreadOf(p50).median,
                        SpreadOf(p99).median, SpreadOf(longest).median, SpreadOf(ideals).median * 1000);
        }
    }
    std::printf("throughput: 1 token against 1 process on 1 token; n tokens against 1 token with as many "
                "processes each\n");
    tokens.clear();
    fs::remove_all(dir);
    RemoveExchangeLockForTesting(lock.c_str());
    return 0;
}
