// The token link's own cost, in one run:
//  1. one 165 exchange through the USB transport over the virtual bus, against a
//     bare socket round trip of the same records to the same software token;
//  2. the hand-over of the exchange lock between two processes, from one's
//     release to the other's take (the 100 ms poll alone would give ~50 ms).
// Times are real (wall-clock) times; the two sides of 1 run in interleaved
// rounds. The last lines print the exchange overhead as the median ratio over
// the rounds with its spread, and the hand-over times in milliseconds.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_wire.h"
#include "link/usb_transport.h"
#include "link/exchange_lock.h"
#include "link/pipe_channel.h"
#include "rounds.h"
#include "vtoken.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolav::link;

const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
fs::path g_socket;

// ---- the bare round trip: the records written and read by hand --------------------------

void BareRoundTrip(benchmark::State& state) {
    const int fd = zolav::bench::ConnectUnix(g_socket);
    if (fd < 0) return state.SkipWithError("connect");
    zolav::bench::RecordReader reader(fd);
    std::vector<std::uint8_t> payload;
    std::uint8_t type = 0;
    reader.Next(type, payload);  // the device descriptor

    std::uint8_t record[3 + 3 + sizeof kSelect] = {'O', 0, 3 + sizeof kSelect, 165, 0, sizeof kSelect};
    std::memcpy(record + 6, kSelect, sizeof kSelect);
    for (auto _ : state) {
        send(fd, record, sizeof record, MSG_NOSIGNAL);
        std::uint8_t code = 0;
        if (!reader.Answer(code)) return state.SkipWithError("answer");
    }
    close(fd);
}

void OurExchange(benchmark::State& state) {
    setenv("ZOLAV_VIRTUAL_BUS", g_socket.parent_path().c_str(), 1);
    if (!UsbConnect()) return state.SkipWithError("connect");
    std::uint8_t answer[AnswerBufferSize];
    for (auto _ : state) {
        if (UsbTransport().Exchange(165, kSelect, sizeof kSelect, answer, sizeof answer, 5000).result != LinkResult::Ok)
            return state.SkipWithError("exchange");
    }
    UsbDisconnect();
}

// ---- lock hand-over between two processes -----------------------------------------------

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The second process: waits for the lock each round and reports when it got it.
int LockChild(const char* name, int rounds) {
    SetExchangeLockNameForTesting(name);
    for (int i = 0; i < rounds; ++i) {
        char go = 0;
        if (read(0, &go, 1) != 1) return 1;
        CurrentExchangeLock().Take();
        const double taken = Now();
        CurrentExchangeLock().ReleaseAny();
        if (write(1, &taken, sizeof taken) != sizeof taken) return 1;
    }
    return 0;
}

std::string LockName() { return "/zolav-bench-lock-" + std::to_string(getpid()); }

std::vector<double> LockHandOvers(const char* self, int rounds) {
    const std::string name = LockName();
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execl(self, self, "--lock-child", name.c_str(), std::to_string(rounds).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        CurrentExchangeLock().Take();
        const char go = 1;
        if (write(toChild[1], &go, 1) != 1) break;
        usleep(2000);  // the other process is waiting for the lock by now
        const double released = Now();
        CurrentExchangeLock().ReleaseAny();
        double taken = 0;
        if (read(fromChild[0], &taken, sizeof taken) != sizeof taken) break;
        ms.push_back((taken - released) * 1000.0);
    }
    close(toChild[1]);
    close(fromChild[0]);
    waitpid(child, nullptr, 0);
    zolav::link::RemoveExchangeLockForTesting(name.c_str());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--lock-child") == 0) return LockChild(argv[2], std::atoi(argv[3]));

    // A lock of the bench's own, so that it neither waits for nor delays
    // other programs on this machine.
    const std::string lockName = LockName();
    SetExchangeLockNameForTesting(lockName.c_str());

    char pattern[] = "/tmp/zolav-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    int handOvers = 0;
    {
        zolav::vtoken::TokenConfig config;
        config.bus_dir = dir / "bus";
        config.name = "t";
        config.state_dir = dir / "state";
        config.control_socket = false;
        zolav::vtoken::Token token(config);
        g_socket = token.socket_path();

        zolav::bench::Rounds rounds(9, 0.3);
        rounds.Add("165", {{"bare_socket_round_trip", BareRoundTrip}, {"token_exchange", OurExchange}}, true);
        rounds.RunAll(argc, argv);

        std::vector<double> ms = LockHandOvers(argv[0], 200);
        handOvers = static_cast<int>(ms.size());
        std::sort(ms.begin(), ms.end());
        const auto bare = zolav::bench::SpreadOf(rounds.Times("165", "bare_socket_round_trip"));
        const auto ours = zolav::bench::SpreadOf(rounds.Times("165", "token_exchange"));
        const auto overhead = rounds.RatioOf("165", "bare_socket_round_trip", "token_exchange");
        if (overhead.rounds > 0)
            std::printf("exchange overhead vs bare socket round trip: %.3f (%.3f-%.3f over %d rounds; ours %.1f us, "
                        "bare %.1f us; target <= 1.10)\n",
                        overhead.median, overhead.low, overhead.high, overhead.rounds, ours.median * 1e6,
                        bare.median * 1e6);
        if (!ms.empty())
            std::printf("lock hand-over between processes: median %.3f ms, p90 %.3f ms, max %.3f ms over %d (target median <= 1 ms)\n",
                        ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), handOvers);
    }
    fs::remove_all(dir);
    return 0;
}
