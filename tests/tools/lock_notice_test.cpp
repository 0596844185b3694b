// zolav tells its user when another program keeps the token. The holder
// takes the exchange lock that zolav uses. Where it may, this program makes
// that lock its own (a private /dev/shm), so that no other program on the
// machine holds it meanwhile; else it is the machine's lock, and the program
// runs alone (RUN_SERIAL) so that no other test waits behind the hold or
// sees the notice.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "private_shared_memory.h"
#include "token_on_bus.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace vt = zolav::vtoken;

// The notice names the holder: its process and its program.
const std::string kNotice = "zolav: waiting for another program's use of the token (process ";

// Before main, while there is one thread.
const bool kOwnLock = zolav::testing::PrivateSharedMemory();

// A program with its standard output and error in one pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
    std::string seen;

    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pipe_[2];
        if (pipe(pipe_) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe_[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipe_[0]);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_[1]);
        output = pipe_[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) close(output);
    }
    // Reads until `text` was seen or the output ended; generous for a loaded machine.
    bool WaitFor(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (seen.find(text) == std::string::npos) {
            pollfd fd{output, POLLIN, 0};
            if (Clock::now() >= deadline || poll(&fd, 1, 200) < 0) return false;
            if (!(fd.revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(output, buffer, sizeof buffer);
            if (n <= 0) return seen.find(text) != std::string::npos;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    int Wait() {
        WaitFor(std::string(1, '\0'));  // everything, to the end
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
};

class LockNotice : public ::testing::Test {
protected:
    void SetUp() override {
        RecordProperty("exchange_lock", kOwnLock ? "this program's own" : "the machine's");
        zolav::testing::UseTokenBus(dir_.path());
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        device_ = std::make_unique<zolav::testing::TokenOnBus>(dir_.path());
    }
    vt::test::TempDir dir_;
    std::unique_ptr<zolav::testing::TokenOnBus> device_;
};

TEST_F(LockNotice, AnotherProgramsHoldIsToldAfterHalfASecondAndTheCommandThenGoesOn) {
    Child holder({ZOLAV_LINK_WORKER, "/zolav-exchange-lock", (dir_.path() / "bus").string(), "hold", "0"});
    ASSERT_TRUE(holder.WaitFor("held\n")) << holder.seen;
    const auto began = Clock::now();
    Child zolav({ZOLAV_PROGRAM, "info"});
    ASSERT_TRUE(zolav.WaitFor(kNotice)) << zolav.seen;
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(500));
    ASSERT_TRUE(zolav.WaitFor("...\n")) << zolav.seen;
    EXPECT_NE(zolav.seen.find(kNotice + std::to_string(holder.pid) + ", link_worker)...\n"), std::string::npos)
        << zolav.seen;
    kill(holder.pid, SIGKILL);  // the other program ends, and its hold with it
    EXPECT_EQ(zolav.Wait(), 0) << zolav.seen;
    EXPECT_NE(zolav.seen.find("serial"), std::string::npos) << zolav.seen;
    EXPECT_EQ(zolav.seen.find(kNotice), zolav.seen.rfind(kNotice)) << "told once";
}

// zolav's own long hold, a fingerprint scan, is no other program's. The
// person is told to place the finger before the dialog's prompts, and
// nothing of the tool's comes between them however long the scan takes.
TEST_F(LockNotice, ItsOwnScanIsNoOtherProgramsUse) {
    device_->token->queue_scan(vt::ScanScript::from_json(vt::Json::parse(R"({"outcome_pause_ms":1500})")));
    ::setenv("LC_ALL", "C", 1);  // the dialog's texts in English
    Child zolav({ZOLAV_PROGRAM, "login", "--fingerprint"});
    ::unsetenv("LC_ALL");
    EXPECT_EQ(zolav.Wait(), 0) << zolav.seen;
    const std::size_t told = zolav.seen.find("Place your finger on the token's sensor.\n");
    const std::size_t prompt = zolav.seen.find("Press OK to start the fingerprint check.");
    ASSERT_NE(told, std::string::npos) << zolav.seen;
    ASSERT_NE(prompt, std::string::npos) << zolav.seen;
    EXPECT_LT(told, prompt) << zolav.seen;
    EXPECT_EQ(zolav.seen.find("zolav: waiting for"), std::string::npos) << zolav.seen;
    EXPECT_EQ(zolav.seen.find(kNotice), std::string::npos) << zolav.seen;
}

}  // namespace
