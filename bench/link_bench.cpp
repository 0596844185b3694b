// The token link's own cost, in one run:
//  1. one 165 exchange through the USB transport over the virtual bus, against a
//     bare socket round trip of the same records to the same software token;
//  2. the hand-over of the exchange lock between two processes, from one's
//     release to the other's take (the 100 ms poll alone would give ~50 ms).
// Times are real (wall-clock) times. The last lines print the exchange overhead as a ratio and the hand-over
// times in milliseconds.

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
#include <map>
#include <string>
#include <vector>

#include "link/usb_transport.h"
#include "link/exchange_lock.h"
#include "link/pipe_channel.h"
#include "vtoken.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolav::link;

const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
fs::path g_socket;

// ---- the bare round trip: the records written and read by hand --------------------------

// Reads records from the socket through a buffer, as any careful client would.
class RecordReader {
public:
    explicit RecordReader(int fd) : fd_(fd) {}
    bool Next(std::uint8_t& type, std::vector<std::uint8_t>& payload) {
        for (;;) {
            if (end_ - begin_ >= 3) {
                const std::size_t size = static_cast<std::size_t>(buffer_[begin_ + 1] << 8 | buffer_[begin_ + 2]);
                if (end_ - begin_ >= 3 + size) {
                    type = buffer_[begin_];
                    payload.assign(buffer_ + begin_ + 3, buffer_ + begin_ + 3 + size);
                    begin_ += 3 + size;
                    return true;
                }
            }
            if (begin_ > 0) {
                std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            const ssize_t got = recv(fd_, buffer_ + end_, sizeof buffer_ - end_, 0);
            if (got <= 0) return false;
            end_ += static_cast<std::size_t>(got);
        }
    }

private:
    int fd_;
    std::uint8_t buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
};

void BareRoundTrip(benchmark::State& state) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, g_socket.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return state.SkipWithError("connect");
    RecordReader reader(fd);
    std::vector<std::uint8_t> payload;
    std::uint8_t type = 0;
    reader.Next(type, payload);  // the device descriptor

    std::uint8_t record[3 + 3 + sizeof kSelect] = {'O', 0, 3 + sizeof kSelect, 165, 0, sizeof kSelect};
    std::memcpy(record + 6, kSelect, sizeof kSelect);
    for (auto _ : state) {
        send(fd, record, sizeof record, MSG_NOSIGNAL);
        // The answer's header record, then its data records.
        if (!reader.Next(type, payload) || payload.size() != 3) return state.SkipWithError("header");
        std::size_t left = static_cast<std::size_t>(payload[1] << 8 | payload[2]);
        while (left > 0) {
            if (!reader.Next(type, payload)) return state.SkipWithError("data");
            left -= std::min(left, payload.size());
        }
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

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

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
        ExchangeLockTake();
        const double taken = Now();
        ExchangeLockRelease();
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
        ExchangeLockTake();
        const char go = 1;
        if (write(toChild[1], &go, 1) != 1) break;
        usleep(2000);  // the other process is waiting for the lock by now
        const double released = Now();
        ExchangeLockRelease();
        double taken = 0;
        if (read(fromChild[0], &taken, sizeof taken) != sizeof taken) break;
        ms.push_back((taken - released) * 1000.0);
    }
    close(toChild[1]);
    close(fromChild[0]);
    waitpid(child, nullptr, 0);
    shm_unlink(name.c_str());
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

        benchmark::RegisterBenchmark("bare_socket_round_trip", BareRoundTrip)->MinTime(1.0)->UseRealTime();
        benchmark::RegisterBenchmark("token_exchange", OurExchange)->MinTime(1.0)->UseRealTime();
        benchmark::Initialize(&argc, argv);
        Collector collector;
        benchmark::RunSpecifiedBenchmarks(&collector);

        std::vector<double> ms = LockHandOvers(argv[0], 200);
        handOvers = static_cast<int>(ms.size());
        std::sort(ms.begin(), ms.end());
        std::fflush(stdout);
        std::printf("\n");
        const auto bare = collector.seconds.find("bare_socket_round_trip");
        const auto ours = collector.seconds.find("token_exchange");
        if (bare != collector.seconds.end() && ours != collector.seconds.end())
            std::printf("exchange overhead vs bare socket round trip: %.3f (ours %.1f us, bare %.1f us; target <= 1.10)\n",
                        ours->second / bare->second, ours->second / 1000, bare->second / 1000);
        if (!ms.empty())
            std::printf("lock hand-over between processes: median %.3f ms, p90 %.3f ms, max %.3f ms over %d (target median <= 1 ms)\n",
                        ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), handOvers);
    }
    fs::remove_all(dir);
    return 0;
}
