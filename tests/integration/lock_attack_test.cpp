// The exchange lock against another local user and against callers that
// misuse it. Each case gives the sound result and how long it took. The
// other user is played by a process that drops root for an unused uid; the
// token's users are the members of a group, as /run/zolav is the group
// zolav's. Without root those cases are skipped, with a message.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "call_gate.h"
#include "fake_bus.h"
#include "link/call_gate.h"
#include "link/exchange_lock.h"
#include "link/link_context.h"
#include "link/pipe_channel.h"
#include "link/usb_bus.h"
#include "link/usb_transport.h"

namespace zolav::link {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kOtherUser = 4243;  // "eve": in no group of ours
constexpr gid_t kTokenGroup = 4244;

// A directory as the package makes /run/zolav: root's, for the token's group.
struct LockDirectory {
    std::string top;
    std::string dir;
    std::string file;
    LockDirectory() {
        char pattern[] = "/tmp/zolav-lock-attack-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        top = pattern;
        chmod(top.c_str(), 0755);
        dir = top + "/run";
        mkdir(dir.c_str(), 0700);
        if (chown(dir.c_str(), geteuid(), kTokenGroup) != 0 || chmod(dir.c_str(), 03770) != 0) {
            // Without root: the directory stays this user's own, which is as safe.
        }
        file = dir + "/" ZOLAV_EXCHANGE_LOCK_NAME;
    }
    ~LockDirectory() { std::filesystem::remove_all(top); }
};

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process, as another user when `uid` is not ours.
int InChild(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(90);
        _exit(body());
    }
    return Wait(pid);
}

class LockAttack : public ::testing::Test {
protected:
    void SetUp() override {
        SetExchangeLockNameForTesting(lock_.file.c_str());
        SetExchangeLockWaitForTesting(LongestHoldMs);
    }
    void TearDown() override {
        CurrentExchangeLock().ReleaseAny();
        SetExchangeLockWaitForTesting(LongestHoldMs);
    }
    LockDirectory lock_;
};

// How long each case took, for the record.
void Took(const char* what, Clock::time_point began) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    std::printf("  %-58s %6lld ms\n", what, static_cast<long long>(ms));
}

TEST_F(LockAttack, AnotherUserCanNeitherReachNorBreakTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    const std::uint64_t first = CurrentExchangeLock().Take();  // the file exists, as after any use
    ASSERT_NE(first, 0u);
    CurrentExchangeLock().Release(first);
    const std::string file = lock_.file;
    struct Case {
        const char* what;
        std::function<int()> attack;  // run as the other user: 0 when the attack got through
    } cases[] = {
        {"truncate the lock file", [&] { return truncate(file.c_str(), 0) == 0 ? 0 : 1; }},
        {"fill the lock directory", [&] {
             const int fd = open((lock_.dir + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
             return fd >= 0 ? 0 : 1;
         }},
        {"squat the lock file (remove and make it first)", [&] {
             if (unlink(file.c_str()) == 0) return 0;
             return mkfifo((lock_.dir + "/other").c_str(), 0600) == 0 ? 0 : 1;
         }},
        {"hold the lock", [&] {
             const int fd = open(file.c_str(), O_RDONLY);
             if (fd < 0) return 1;
             flock region{};
             region.l_type = F_RDLCK;
             region.l_len = 1;
             return fcntl(fd, F_OFD_SETLK, &region) == 0 ? 0 : 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto began = Clock::now();
        EXPECT_EQ(InChild(kOtherUser, c.attack), 1) << "the other user got through";
        // The token's users go on at once.
        const std::uint64_t ticket = CurrentExchangeLock().Take();
        EXPECT_NE(ticket, 0u);
        CurrentExchangeLock().Release(ticket);
        Took(c.what, began);
    }
}

TEST_F(LockAttack, MisuseByTheTokensOwnUsersAndCallersFailsSafe) {
    const std::string file = lock_.file;
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"a member cuts the lock file short during a hold", [&] {
             const std::uint64_t ticket = CurrentExchangeLock().Take();
             ASSERT_NE(ticket, 0u);
             ASSERT_EQ(truncate(file.c_str(), 0), 0);  // nothing is mapped: no fault at the next touch
             EXPECT_TRUE(CurrentExchangeLock().HeldBy(ticket));
             CurrentExchangeLock().Release(ticket);
             const std::uint64_t again = CurrentExchangeLock().Take();
             EXPECT_NE(again, 0u);
             CurrentExchangeLock().Release(again);
         }},
        {"fork with a hold: the child neither has it nor frees it", [&] {
             const std::uint64_t ticket = CurrentExchangeLock().Take();
             ASSERT_NE(ticket, 0u);
             EXPECT_EQ(InChild(geteuid(), [&] {
                           if (CurrentExchangeLock().HeldBy(ticket)) return 1;
                           CurrentExchangeLock().ReleaseAny();  // a stray release frees no parent's lock
                           SetExchangeLockWaitForTesting(300);
                           return CurrentExchangeLock().Take() == 0 ? 0 : 2;  // the parent still holds it
                       }),
                       0);
             EXPECT_TRUE(CurrentExchangeLock().HeldBy(ticket));
             CurrentExchangeLock().Release(ticket);
         }},
        {"fork with holds of two tokens: the child has neither, and a third is its own", [&] {
             ExchangeLock& first = ExchangeLock::ForToken("usb:001:002");
             ExchangeLock& second = ExchangeLock::ForToken("usb:001:003");
             const std::uint64_t one = first.Take(), two = second.Take();
             ASSERT_NE(one, 0u);
             ASSERT_NE(two, 0u);
             EXPECT_EQ(InChild(geteuid(), [&] {
                           if (first.HeldBy(one) || second.HeldBy(two)) return 1;
                           first.ReleaseAny();
                           second.ReleaseAny();
                           SetExchangeLockWaitForTesting(300);
                           if (first.Take() != 0 || second.Take() != 0) return 2;  // the parent still holds both
                           const std::uint64_t third = ExchangeLock::ForToken("usb:001:004").Take();
                           return third != 0 ? 0 : 3;
                       }),
                       0);
             EXPECT_TRUE(first.HeldBy(one));
             EXPECT_TRUE(second.HeldBy(two));
             first.Release(one);
             second.Release(two);
         }},
        {"fork without a hold: the child takes its own at once", [&] {
             EXPECT_EQ(InChild(geteuid(), [] {
                           const std::uint64_t ticket = CurrentExchangeLock().Take();
                           if (ticket == 0) return 1;
                           CurrentExchangeLock().Release(ticket);
                           return 0;
                       }),
                       0);
         }},
        {"fork while another thread is in the call gate: child enters", [&] {
             testing::CallGate keep;  // where the other thread stays inside
             std::thread inside([&] {
                 CallGateEnter();
                 keep.Enter();
                 CallGateLeave();
             });
             ASSERT_TRUE(keep.WaitEntered());
             EXPECT_EQ(InChild(geteuid(), [] {
                           alarm(60);  // a gate still taken ends the child rather than the test
                           CallGateEnter();
                           CallGateLeave();
                           return 0;
                       }),
                       0);
             keep.Release();
             inside.join();
         }},
        {"a thread that ends inside a hold frees it", [&] {
             std::thread([] { ExchangeHoldTake(); }).join();
             SetExchangeLockWaitForTesting(5000);
             const std::uint64_t ticket = CurrentExchangeLock().Take();
             EXPECT_NE(ticket, 0u);
             CurrentExchangeLock().Release(ticket);
         }},
        {"another thread's failure leaves this thread's hold", [&] {
             const std::uint64_t ticket = CurrentExchangeLock().Take();
             std::thread([] { CurrentExchangeLock().ReleaseOwn(); }).join();
             EXPECT_TRUE(CurrentExchangeLock().HeldBy(ticket));
             CurrentExchangeLock().ReleaseOwn();
             EXPECT_FALSE(CurrentExchangeLock().HeldBy(ticket));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto began = Clock::now();
        c.run();
        SetExchangeLockWaitForTesting(LongestHoldMs);
        Took(c.what, began);
    }
}

// A token that announces the longest answer and drips a packet at a time
// gets the exchange's time-out once, not once for each packet.
TEST_F(LockAttack, ASlowDripEndsAtTheExchangesDeadline) {
    testing::FakeBus bus;
    const auto token = bus.Add();
    LinkProcess process(bus);
    const LinkProcess::StandIn standing(process);
    ASSERT_TRUE(UsbConnect());
    token->dripMs = 50;
    token->packets.push_back({165, 0xFF, 0xFF});
    for (int i = 0; i < 1100; ++i) token->packets.push_back({0x00});
    std::uint8_t answer[AnswerBufferSize];
    const auto began = Clock::now();
    const LinkAnswer got = UsbTransport().Exchange(165, nullptr, 0, answer, sizeof answer, 500);
    const auto took = Clock::now() - began;
    Took("a token that drips a byte every 50 ms (time-out 500 ms)", began);
    EXPECT_NE(got.result, LinkResult::Ok);
    // A packet's whole time-out each would be over 50 s; generous for a busy machine.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_FALSE(CurrentExchangeLock().Taken());
    UsbDisconnect();
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A peer on the virtual bus that floods empty in-pipe records while the host
// waits for a control answer that never comes: the queue stays bounded.
TEST_F(LockAttack, EmptyRecordsOnTheVirtualBusStayBounded) {
    const std::string bus = lock_.top + "/bus";
    mkdir(bus.c_str(), 0700);
    const std::string path = bus + "/t.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    constexpr std::size_t kRecords = 3'000'000;  // unbounded, over 100 MB of queue entries
    std::thread peer([&] {
        const int s = accept(listener, nullptr, nullptr);
        if (s < 0) return;
        const std::uint8_t descriptor[] = {'D', 0, 18, 18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x91, 0x21, 0x01, 0x10, 0x00, 0x01, 1, 2, 3, 1};
        send(s, descriptor, sizeof descriptor, MSG_NOSIGNAL);
        std::vector<std::uint8_t> empties(3 * 65536);
        for (std::size_t i = 0; i < empties.size(); i += 3) empties[i] = 'I';
        for (std::size_t sent = 0; sent < kRecords; sent += empties.size() / 3)
            if (send(s, empties.data(), empties.size(), MSG_NOSIGNAL) <= 0) break;
        shutdown(s, SHUT_WR);
        char sink[4096];
        while (recv(s, sink, sizeof sink, 0) > 0) {
        }
        close(s);
    });
    [[maybe_unused]] const long before = ResidentKiB();
    const auto began = Clock::now();
    {
        auto backend = MakeVirtualUsbBackend(bus);
        auto device = backend->Open("t.sock");
        ASSERT_NE(device, nullptr);
        std::array<std::uint8_t, 256> config{};
        device->Control({0x80, 6, 0x00, 0x02, 0, 0, 0, 1}, config.data());  // answered by nothing but records
#if !defined(__SANITIZE_ADDRESS__)
        // (AddressSanitizer's allocator keeps what it frees and grows the
        // process by itself: the plain lanes measure the bound.)
        EXPECT_LT(ResidentKiB() - before, 32 * 1024) << "KiB grown while the records were queued";
#endif
    }
    Took("3 M empty records while the host waits for a control answer", began);
    peer.join();
    close(listener);
}

}  // namespace
}  // namespace zolav::link
