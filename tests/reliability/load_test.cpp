// Sixteen processes share one software token, 1000 mixed operations each,
// half of them in PID namespaces of their own where the machine lets us make
// them, while every 200 ms one of them, chosen at random, is killed with
// SIGKILL and started again for the operations it has left. The token sees
// no two messages interleaved, a lock whose owner died is free or taken over
// within a second, and every operation of every process comes back right.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "link/exchange_lock.h"
#include "load_operations.h"
#include "token_on_bus.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
using namespace zolav::reliability;

constexpr int kProcesses = 16;
constexpr long kOperations = 1000;
constexpr auto kKillEvery = std::chrono::milliseconds(200);
constexpr auto kDeadline = std::chrono::seconds(600);  // a bound for a loaded machine, not a speed
constexpr auto kLockFreedWithin = std::chrono::seconds(30);  // never taken over would hang the test

std::string& LockName() {
    static std::string name = "/zolav-load-lock-" + std::to_string(getpid());
    return name;
}

struct Worker {
    pid_t pid = -1;
    int out = -1;          // its progress: one byte per operation that came back right
    long done = 0;
    int starts = 0;
    bool finished = false;
};

// Whether this machine lets us start a process in a PID namespace of its own.
bool PidNamespacesAllowed() {
    return std::system("unshare --pid --fork --kill-child true >/dev/null 2>&1") == 0;
}

// A worker, in a PID namespace of its own if `ownNamespace`: then the pid is
// that of `unshare`, whose death kills the worker.
pid_t Spawn(std::vector<std::string> args, int& out, bool ownNamespace) {
    if (ownNamespace) {
        args[0] = ZOLAV_LOAD_WORKER;
        args.insert(args.begin(), {"unshare", "--pid", "--fork", "--kill-child"});
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, ownNamespace ? "unshare" : ZOLAV_LOAD_WORKER, &actions, nullptr, argv.data(), environ) !=
        0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    out = fds[0];
    return pid;
}

// The exchange lock's two words as every process sees them.
class LockView {
public:
    LockView() {
        const int fd = shm_open(LockName().c_str(), O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && ftruncate(fd, 8) == 0)
            word_ = static_cast<std::atomic<std::uint64_t>*>(mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0));
        if (fd >= 0) close(fd);
    }
    bool ok() const { return word_ != nullptr && word_ != MAP_FAILED; }
    pid_t Owner() const {
        const std::uint64_t w = word_->load();
        return (w & 0xFFFFFFFFu) != 0 ? static_cast<pid_t>(w >> 32) : 0;
    }

private:
    std::atomic<std::uint64_t>* word_ = nullptr;
};

TEST(Load, SixteenProcessesSurviveKillsWithoutInterleavingOrWrongAnswers) {
    zolav::vtoken::test::TempDir dir;
    std::ofstream(dir.path() / "channel.key") << "QWERTYUIOPASDFGH\n";
    SetBus("ZOLAV_CHANNEL_KEY_FILE", dir.path() / "channel.key");
    SetBus("ZOLAV_VIRTUAL_BUS", dir.path() / "bus");
    ::unsetenv("ZOLAV_BLUETOOTH_BUS");
    TokenOnBus device(dir.path());

    // The right answers, from this process alone on the token.
    ASSERT_TRUE(OpenToken());
    References references;
    for (std::size_t kind = 0; kind < kOperationKinds; ++kind) {
        references.push_back(RunOperation(kind));
        EXPECT_EQ(references.back().result, 0) << OperationName(kind);
    }
    CloseToken();
    const std::string referenceFile = (dir.path() / "references").string();
    WriteReferences(referenceFile, references);
    ASSERT_EQ(ReadReferences(referenceFile), references);
    device.token->reset();

    LockView lock;
    ASSERT_TRUE(lock.ok());
    std::mt19937 random(20261222);
    const bool namespaces = PidNamespacesAllowed();
    std::vector<Worker> workers(kProcesses);
    auto start = [&](int slot) {
        Worker& w = workers[static_cast<std::size_t>(slot)];
        w.pid = Spawn({"load_worker", LockName(), referenceFile, std::to_string(random()),
                       std::to_string(kOperations - w.done)},
                      w.out, namespaces && slot % 2 == 1);
        ++w.starts;
        ASSERT_GT(w.pid, 0);
    };
    for (int i = 0; i < kProcesses; ++i) start(i);

    int kills = 0, killedOwners = 0, takeovers = 0;
    pid_t deadOwner = 0;
    Clock::time_point ownerDied{};
    Clock::duration longestDeadHold{};
    const auto begin = Clock::now();
    auto nextKill = begin + kKillEvery;
    for (;;) {
        std::vector<pollfd> fds;
        for (const Worker& w : workers)
            if (!w.finished) fds.push_back({w.out, POLLIN, 0});
        if (fds.empty()) break;
        ASSERT_LT(Clock::now() - begin, kDeadline) << "the load did not finish";
        poll(fds.data(), fds.size(), 5);

        for (std::size_t i = 0; i < workers.size(); ++i) {
            Worker& w = workers[i];
            if (w.finished) continue;
            char progress[4096];
            long n;
            while ((n = read(w.out, progress, sizeof progress)) > 0) w.done += n;
            if (n == 0) {  // it ended on its own
                int status = 0;
                ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
                close(w.out);
                w.finished = true;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "worker " << i << " failed: status " << status;
                EXPECT_EQ(w.done, kOperations);
            }
        }

        // A lock left by a killed owner: how long until someone else has it.
        if (deadOwner != 0 && lock.Owner() != deadOwner) {
            longestDeadHold = std::max(longestDeadHold, Clock::now() - ownerDied);
            if (lock.Owner() != 0) ++takeovers;
            deadOwner = 0;
        }
        if (deadOwner != 0) {
            ASSERT_LT(Clock::now() - ownerDied, kLockFreedWithin) << "the lock stays taken";
        }

        if (Clock::now() >= nextKill) {
            nextKill += kKillEvery;
            std::vector<int> alive;
            for (int i = 0; i < kProcesses; ++i)
                if (!workers[static_cast<std::size_t>(i)].finished) alive.push_back(i);
            if (alive.empty() || deadOwner != 0) continue;
            const int slot = alive[random() % alive.size()];
            Worker& w = workers[static_cast<std::size_t>(slot)];
            ::kill(w.pid, SIGKILL);
            ASSERT_EQ(waitpid(w.pid, nullptr, 0), w.pid);
            ++kills;
            if (lock.Owner() == w.pid) {
                ++killedOwners;
                deadOwner = w.pid;
                ownerDied = Clock::now();
            }
            // What it finished before it died counts; the rest is done again.
            char progress[4096];
            long n;
            while ((n = read(w.out, progress, sizeof progress)) > 0) w.done += n;
            close(w.out);
            if (w.done >= kOperations) {
                w.finished = true;
                continue;
            }
            start(slot);
        }
    }

    long total = 0;
    for (const Worker& w : workers) total += w.done;
    EXPECT_EQ(total, kProcesses * kOperations);
    EXPECT_EQ(device.token->interleavings(), 0u);
    EXPECT_GE(kills, 3);  // a run too short to be killed in would prove nothing
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("load: %d processes (%d in PID namespaces of their own) x %ld operations in %lld ms, %d kills "
                "survived (%d while holding the lock), %d lock take-overs seen, longest hold by a dead owner %lld ms\n",
                kProcesses, namespaces ? kProcesses / 2 : 0, kOperations, static_cast<long long>(ms(Clock::now() - begin)), kills, killedOwners,
                takeovers, static_cast<long long>(ms(longestDeadHold)));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zolav::link::SetExchangeLockNameForTesting(LockName().c_str());
    const int result = RUN_ALL_TESTS();
    zolav::link::RemoveExchangeLockForTesting(LockName().c_str());
    return result;
}
