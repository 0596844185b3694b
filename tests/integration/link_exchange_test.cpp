// The token link against the software token over the real socket wire:
// exchanges, a lost link, a scan that keeps the lock, and several processes
// sharing the token through the exchange lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "link/usb_transport.h"
#include "link/exchange_lock.h"
#include "link/exchange_lock_path.h"
#include "link/link_context.h"
#include "link/pipe_channel.h"
#include "token_on_bus.h"

// POSIX leaves this declaration to the program. Spawn() passes it on, so workers inherit the
// environment as the tests have set it.
extern char** environ;

namespace zolav::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using zolav::testing::TokenOnBus;

// Five header bytes and a name of 0x07 = 7 bytes, 12 in all; the frame test counts on that size.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};

// The process id keeps parallel runs of this program off each other's lock. The string is static
// and handed out by reference, so the pointer main() passes on stays valid to the end.
std::string& LockName() {
    static std::string name = "/zolav-test-lock-" + std::to_string(getpid());
    return name;
}

class LinkOnToken : public ::testing::Test {
protected:
    // A process state of the test's own: the bus is the one its setting names.
    LinkProcess process_;
    LinkProcess::StandIn standing_{process_};
    void SetUp() override {
        device_ = std::make_unique<TokenOnBus>(dir_.path());
        zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        int count = 0;
        ASSERT_TRUE(CountTokens(count));
        ASSERT_EQ(count, 1);
        ASSERT_TRUE(UsbConnect());
        CurrentExchangeLock().ReleaseAny();
    }
    void TearDown() override {
        CurrentExchangeLock().ReleaseAny();  // the token's, while it is current
        UsbDisconnect();
    }
    LinkResult Exchange(std::uint32_t command, const Bytes& data = {}, std::int32_t timeout = 5000) {
        answer_.assign(AnswerBufferSize, 0);
        const LinkAnswer got = UsbTransport().Exchange(command, data.data(), static_cast<std::int32_t>(data.size()),
                                                       answer_.data(), answer_.size(), timeout);
        length_ = got.length;
        code_ = got.code;
        return got.result;
    }
    Bytes Answer() const { return Bytes(answer_.begin(), answer_.begin() + length_); }
    vtoken::Token& token() { return *device_->token; }

    vtoken::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
    Bytes answer_;
    std::int32_t length_ = 0;
    std::uint8_t code_ = 0;
};

TEST_F(LinkOnToken, ASelectTravelsAsOneFrameAndItsAnswerComesBack) {
    ASSERT_EQ(Exchange(165, kSelect), LinkResult::Ok);
    const Bytes answer = Answer();
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer[answer.size() - 2], 0x90);

    bool seen = false;
    for (const auto& e : token().log()) {
        // Connecting leaves control entries in the same log, which are skipped here and counted
        // separately below.
        if (e.kind != "message") continue;
        EXPECT_EQ(e.command, 165);
        EXPECT_EQ(e.data, kSelect);
        EXPECT_EQ(e.writes, std::vector<int>{15});  // 3 header bytes and 12 of data in one packet
        seen = true;
    }
    EXPECT_TRUE(seen);
    // The connection read the configuration once, as the driver does.
    int controls = 0;
    for (const auto& e : token().log()) controls += e.kind == "control";
    EXPECT_EQ(controls, 2);
}

// Opening the token again reads no configuration; a token started anew at
// the same place is another plug, and its configuration is read.
TEST_F(LinkOnToken, TheConfigurationIsReadOnceForEachStartOfTheToken) {
    auto controls = [&] {
        int n = 0;
        for (const auto& e : token().log()) n += e.kind == "control";
        return n;
    };
    ASSERT_EQ(controls(), 2);
    ASSERT_TRUE(UsbDisconnect());
    ASSERT_TRUE(UsbConnect());
    EXPECT_EQ(controls(), 2);

    ASSERT_TRUE(UsbDisconnect());
    device_.reset();
    device_ = std::make_unique<TokenOnBus>(dir_.path());
    ASSERT_TRUE(UsbConnect());
    EXPECT_EQ(controls(), 2);
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
}

TEST_F(LinkOnToken, AnUnplugIsALostLinkAndStaysOne) {
    vtoken::Fault unplug;
    unplug.kind = vtoken::Fault::Kind::Unplug;
    token().set_fault(unplug);
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Lost);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
    token().clear_fault();
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Lost);  // the connection is gone
}

TEST_F(LinkOnToken, NoAnswerTimesOutWithinItsTimeout) {
    vtoken::Fault silent;
    silent.kind = vtoken::Fault::Kind::NoAnswer;
    token().set_fault(silent);
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(165, kSelect, 300), LinkResult::Lost);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lower bound leaves 10 ms below the timeout of 300 for clock rounding.
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 20000);  // it ends: a bound for a loaded machine, not a speed
}

TEST_F(LinkOnToken, AHugeAnswerIsRefusedAndTheNextExchangeIsClean) {
    vtoken::Fault huge;
    huge.kind = vtoken::Fault::Kind::HugeAnswer;
    token().set_fault(huge);
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Refused);
    EXPECT_EQ(length_, 0);
    // The refused answer must leave nothing behind in the stream, or this exchange would read its
    // remains as its own answer.
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
    EXPECT_EQ(Answer()[length_ - 2], 0x90);
}

// After a whole exchange the next one may skip its sweep of the in-pipe, but
// never once the pipes were used outside an exchange: an answer left there
// is dropped, not taken for the next message's.
TEST_F(LinkOnToken, WhatARawTransferLeftIsNeverTakenForTheNextAnswer) {
    const Bytes serial = {0x00, 0xCA, 0x01, 0x11, 0x08};
    const Bytes serialAnswer = {'Z', 'V', '2', '6', '0', '0', '0', '1', 0x90, 0x00};
    Bytes selectFrame = {165, 0, static_cast<std::uint8_t>(kSelect.size())};
    selectFrame.insert(selectFrame.end(), kSelect.begin(), kSelect.end());
    const struct {
        const char* name;
        bool readsAPacket;  // takes the answer's first packet, leaving the rest
    } cases[] = {{"a frame written, its answer left", false}, {"the first packet of its answer read", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Exchange(165, serial), LinkResult::Ok);  // whole: the next exchange may skip its sweep
        std::size_t answers = 0;
        for (const auto& e : token().log()) answers += e.kind == "answer";
        ASSERT_TRUE(PipeWrite(selectFrame.data(), selectFrame.size()));
        // The token logs an answer as it hands it to the socket.
        ASSERT_TRUE(vtoken::test::WaitUntil([&] {
            std::size_t now = 0;
            for (const auto& e : token().log()) now += e.kind == "answer";
            return now > answers;
        }));
        if (c.readsAPacket) {
            std::uint8_t packet[MaxPipeRead];
            std::size_t got = 0;
            ASSERT_TRUE(PipeRead(packet, sizeof packet, got, 5000));
        }
        ASSERT_EQ(Exchange(165, serial), LinkResult::Ok);
        EXPECT_EQ(Answer(), serialAnswer);
    }
}

TEST_F(LinkOnToken, AScanKeepsTheLockAcrossItsEventsUntilTheOutcome) {
    vtoken::ScanScript scan;
    scan.events = {vtoken::ScanScript::Event{18, 10}, vtoken::ScanScript::Event{19, 10}};
    scan.finger = 4;
    token().queue_scan(scan);

    ASSERT_EQ(Exchange(169), LinkResult::Ok);
    EXPECT_EQ(code_, 0xFF);  // the start event
    EXPECT_TRUE(CurrentExchangeLock().Taken());
    std::vector<int> events;
    for (int polls = 0; polls < 10; ++polls) {
        ASSERT_EQ(Exchange(255, {}, 25000), LinkResult::Ok);
        if (code_ != 0xFF) break;
        events.push_back(answer_[0]);
        EXPECT_TRUE(CurrentExchangeLock().Taken());
    }
    EXPECT_EQ(events, (std::vector<int>{18, 19}));
    EXPECT_EQ(answer_[0], 4);    // the matched finger
    EXPECT_EQ(code_, 169);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
}

// ---- several processes ----------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, int* out = nullptr) {
    std::vector<char*> argv;
    // posix_spawn wants pointers to non-const characters. They point into args, which lives until
    // the call has returned.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out != nullptr) {
        if (pipe(fds) != 0) return -1;
        // The worker's standard output goes into the pipe, and its copy of the read end is closed,
        // as only the parent reads.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, ZOLAV_LINK_WORKER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
        // The parent must drop its own write end. Otherwise a read would block forever, and not
        // see the end of the file, when a worker dies without writing.
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137. A killed
    // worker thus can't be mistaken for one that exited with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LinkOnToken, FourProcessesShareTheTokenWithoutInterleaving) {
    UsbDisconnect();  // the workers have the token to themselves
    const std::string bus = (dir_.path() / "bus").string();
    std::vector<pid_t> workers;
    // The workers all start before the first is waited for, so that their exchanges overlap. The
    // lock's name goes along as an argument because the setting made in main() holds only for this
    // process.
    for (int i = 0; i < 4; ++i) workers.push_back(Spawn({"link_worker", LockName(), bus, "exchange", "200"}));
    for (pid_t pid : workers) {
        ASSERT_GT(pid, 0);
        EXPECT_EQ(Wait(pid), 0);
    }
    EXPECT_EQ(token().interleavings(), 0u);
    int messages = 0;
    for (const auto& e : token().log()) messages += e.kind == "message";
    // This process has sent no message itself, so the log must hold exactly the 800 of the
    // workers.
    EXPECT_EQ(messages, 4 * 200);
}

TEST_F(LinkOnToken, AReleaserThatComesStraightBackQueuesBehindTheWaiter) {
    // The queue's drawn number (bytes 32 to 39 of the lock's file) tells
    // when the other process has queued.
    const std::string file = ExchangeLockPathForTesting(ExchangeLockNameInUse(CurrentLockKey()));
    const auto drawn = [&] {
        std::uint64_t word = 0;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && pread(fd, &word, sizeof word, 32) != static_cast<ssize_t>(sizeof word)) word = 0;
        if (fd >= 0) close(fd);
        return word;  // little-endian, as this machine
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t ticket = CurrentExchangeLock().Take();
        ASSERT_NE(ticket, 0u);
        const std::uint64_t before = drawn();
        int out = -1;
        const pid_t waiter = Spawn({"link_worker", LockName(), (dir_.path() / "bus").string(), "turn", "0"}, &out);
        ASSERT_GT(waiter, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (drawn() == before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_NE(drawn(), before) << "the other process never queued";
        CurrentExchangeLock().Release(ticket);
        // Straight back: the waiter has its turn first, and says so before
        // it frees the lock.
        const std::uint64_t again = CurrentExchangeLock().Take();
        ASSERT_NE(again, 0u);
        fcntl(out, F_SETFL, O_NONBLOCK);
        char line[8] = {};
        EXPECT_EQ(read(out, line, sizeof line - 1), 5) << "the lock came back before the waiter had its turn";
        CurrentExchangeLock().Release(again);
        close(out);
        EXPECT_EQ(Wait(waiter), 0);
    }
}

TEST_F(LinkOnToken, AKilledOwnerDoesNotKeepTheLock) {
    int out = -1;
    const pid_t holder = Spawn({"link_worker", LockName(), (dir_.path() / "bus").string(), "hold", "0"}, &out);
    ASSERT_GT(holder, 0);
    char line[16] = {};
    ASSERT_GT(read(out, line, sizeof line - 1), 0);  // "held": it owns the lock now
    close(out);
    EXPECT_TRUE(CurrentExchangeLock().Taken());
    kill(holder, SIGKILL);
    Wait(holder);

    const std::uint64_t before = ExchangeLockTakeovers();
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(ms, 20000);  // taken over, not waited out: a bound for a loaded machine
    EXPECT_EQ(ExchangeLockTakeovers(), before + 1);
}

// A worker that holds the lock: its pid once it says "held".
pid_t StartHolder(const std::string& lock, const std::string& bus) {
    int out = -1;
    const pid_t holder = Spawn({"link_worker", lock, bus, "hold", "0"}, &out);
    if (holder <= 0) return -1;
    char line[16] = {};
    // A worker that dies before it reports closes the pipe, read gives 0, and the caller gets -1.
    const bool held = read(out, line, sizeof line - 1) > 0;
    close(out);
    return held ? holder : -1;
}

TEST_F(LinkOnToken, AStoppedOwnerHoldsTheOthersOnlyUntilTheLongestHold) {
    const pid_t holder = StartHolder(LockName(), (dir_.path() / "bus").string());
    ASSERT_GT(holder, 0);
    // A stopped process is still alive and still owns the lock, so unlike a killed one it must not
    // be taken over. The exchange has to give up with Failed after the wait.
    kill(holder, SIGSTOP);
    SetExchangeLockWaitForTesting(1500);  // the longest hold, made short
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Failed);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 1450);
    EXPECT_LT(ms, 30000);
    int messages = 0;
    for (const auto& e : token().log()) messages += e.kind == "message";
    EXPECT_EQ(messages, 0);  // nothing went to the token unguarded
    // The wait is a setting of the whole process, so it must go back to its normal value before
    // later tests run.
    SetExchangeLockWaitForTesting(LongestHoldMs);
    // SIGKILL ends a stopped process too, without a SIGCONT first.
    kill(holder, SIGKILL);
    Wait(holder);
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
}

TEST_F(LinkOnToken, APollEndingAfterACancelLeavesTheNextOwnersLock) {
    vtoken::ScanScript scan;
    scan.outcome = vtoken::ScanScript::Outcome::Silent;  // until cancelled
    token().queue_scan(scan);
    ASSERT_EQ(Exchange(169), LinkResult::Ok);
    ASSERT_EQ(code_, 0xFF);
    // The cancel frees the lock; another process takes it before the
    // break-off answer to this process's poll comes.
    ASSERT_EQ(Exchange(171), LinkResult::Ok);
    const pid_t holder = StartHolder(LockName(), (dir_.path() / "bus").string());
    ASSERT_GT(holder, 0);
    Exchange(255, {}, 25000);
    EXPECT_NE(code_, 0xFF);  // the break-off answer ended the scan
    EXPECT_TRUE(CurrentExchangeLock().Taken());  // still the other process's
    kill(holder, SIGKILL);
    Wait(holder);
    EXPECT_FALSE(CurrentExchangeLock().Taken());
}

// ---- two tokens -------------------------------------------------------------

// Each token has a lock of its own: a hold of one never keeps the other.
class TwoTokens : public LinkOnToken {
protected:
    void SetUp() override {
        LinkOnToken::SetUp();
        second_ = std::make_unique<TokenOnBus>(dir_.path(), "u");  // member 1, after "t"
        ASSERT_TRUE(UsbConnect(1));
        keys_[1] = CurrentLockKey();
        ASSERT_TRUE(UsbConnect(0));
        keys_[0] = CurrentLockKey();
        ASSERT_NE(keys_[0], keys_[1]);
    }
    ExchangeLock& LockOf(int member) { return ExchangeLock::ForToken(keys_[member]); }
    std::unique_ptr<TokenOnBus> second_;
    std::string keys_[2];
};

TEST_F(TwoTokens, HoldsOfTwoThreadsKeepOnlyTheirOwnToken) {
    // This thread holds token 0; another thread, with token 1 current, takes
    // token 1's at once.
    ExchangeHoldTake();
    ASSERT_TRUE(UsbConnect(1));
    SetExchangeLockWaitForTesting(20000);  // a wait for token 0's would end in a failure, not a hang
    bool otherHeld = false;
    std::thread([&] {
        ExchangeHoldTake();
        otherHeld = LockOf(1).Taken();
        EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
        ExchangeHoldRelease();
    }).join();
    EXPECT_TRUE(otherHeld);
    EXPECT_EQ(second_->token->interleavings(), 0u);
    // This thread's hold is still token 0's and only that: an exchange with
    // token 1 within it would be unguarded, and is refused.
    EXPECT_TRUE(LockOf(0).Taken());
    EXPECT_FALSE(LockOf(1).Taken());
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Failed);
    ExchangeHoldRelease();  // frees the lock it took, not the current token's
    EXPECT_FALSE(LockOf(0).Taken());
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
    SetExchangeLockWaitForTesting(LongestHoldMs);
}

TEST_F(TwoTokens, AnotherProcessHoldingOneTokenLeavesTheOtherFree) {
    const std::string bus = (dir_.path() / "bus").string();
    const pid_t holder = StartHolder(LockName(), bus);  // token 0
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(UsbConnect(1));
    SetExchangeLockWaitForTesting(20000);  // a wait for token 0's would end in a failure, not a hang
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
    ASSERT_TRUE(UsbConnect(0));
    SetExchangeLockWaitForTesting(300);
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Failed);  // the held token still excludes
    SetExchangeLockWaitForTesting(LongestHoldMs);
    EXPECT_EQ(token().interleavings(), 0u);
    kill(holder, SIGKILL);
    Wait(holder);
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
}

// Runs `body` in a child process as user `uid` (root only): its exit status.
template <typename Body>
int AsUser(uid_t uid, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The group must change first, because after setuid the process no longer has the right to
        // change it. Exit status 90 marks a failed switch, apart from the results a body returns.
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
        // _exit ends the child here without running the exit handlers or flushing the buffers it
        // copied from the test program.
        _exit(body());
    }
    return Wait(pid);
}

TEST_F(LinkOnToken, NobodyCanForgeTheLockOrSwitchItOff) {
    // What the object holds means nothing to the lock: a forged owner
    // (flag 1, pid 1) neither blocks nor is believed.
    // The token's lock object, named by the test's name and the token.
    const int object = shm_open(ExchangeLockNameInUse(CurrentLockKey()).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(object, 0);
    ASSERT_EQ(fchmod(object, 0666), 0);
    const std::uint8_t forged[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(pwrite(object, forged, sizeof forged, 0), 8);
    close(object);
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(165, kSelect), LinkResult::Ok);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(CurrentExchangeLock().Taken());

    if (geteuid() != 0) GTEST_SKIP() << "other users need root to play them";
    struct Case {
        const char* what;
        uid_t maker;
        mode_t mode;
        int result;  // of a take by another user: 0 taken, 1 refused at once
    } cases[] = {
        {"another user's object shared with everyone", 4241, 0666, 0},
        {"an object another user keeps to himself", 4241, 0600, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = LockName() + "-" + std::to_string(c.mode);
        ASSERT_EQ(AsUser(c.maker, [&] {
                      SetExchangeLockNameForTesting(name.c_str());
                      const std::string object = ExchangeLockNameInUse(CurrentLockKey());
                      const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
                      return fd >= 0 && fchmod(fd, c.mode) == 0 ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(AsUser(4242, [&] {
                      SetExchangeLockNameForTesting(name.c_str());
                      const auto began = Clock::now();
                      const std::uint64_t ticket = CurrentExchangeLock().Take();
                      if (ticket == 0) return Clock::now() - began < std::chrono::seconds(20) ? 1 : 2;
                      CurrentExchangeLock().Release(ticket);
                      return 0;
                  }),
                  c.result);
        zolav::link::RemoveExchangeLockForTesting(name.c_str());
    }
}

}  // namespace
}  // namespace zolav::link

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zolav::link::SetExchangeLockNameForTesting(zolav::link::LockName().c_str());
    const int result = RUN_ALL_TESTS();
    zolav::link::RemoveExchangeLockForTesting(zolav::link::LockName().c_str());
    return result;
}
