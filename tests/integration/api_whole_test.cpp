// Whole bio operations against the software token: certificates read while
// another caller signs, from several processes and from several threads of
// one process. The token keeps one selected file for everyone, so a READ
// BINARY that met another caller's SELECT would splice files together. Then
// holds (USB_HoldExchange) beside other threads' bio calls: a thread that
// holds and calls must never wait for a call that waits for its hold.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "signing.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

// POSIX leaves this declaration to the program. Workers are spawned with it, so they inherit the
// environment as SetUp has left it, without a display.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using zolav::testing::TokenOnBus;

constexpr int kRounds = 200;
// Applies to each call of Line, not to the whole test.
constexpr auto kDeadline = std::chrono::minutes(5);  // a loaded machine still meets it

class WholeOperations : public ::testing::Test {
protected:
    void SetUp() override {
        zolav::testing::UseTokenBus(dir_.path());
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        device_ = std::make_unique<TokenOnBus>(dir_.path());
    }
    std::string Stored(int slot) const {
        char name[32];
        std::snprintf(name, sizeof name, "slot%02d.cert.der", slot);
        return (device_->token->state_dir() / name).string();
    }
    // A file that can't be opened gives an empty vector rather than an error, so a caller has to
    // check for it.
    Bytes StoredBytes(int slot) const {
        std::ifstream file(Stored(slot), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }

    // Declared before device_ and so destroyed after it: the directory outlasts the token that
    // keeps its state there.
    zolav::vtoken::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
};

// A worker process with its standard input and output on pipes.
struct Worker {
    // Stays -1 when a pipe or the spawn fails; the test checks for a positive pid before it talks
    // to the worker.
    pid_t pid = -1;
    int in = -1, out = -1;

    explicit Worker(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        // posix_spawn wants non-const pointers. They point into args, which outlives the call.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        if (posix_spawn(&pid, ZOLAV_API_WORKER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        // The parent must drop its copy of the write end, or read would never report end of file
        // after the worker dies and Line would wait out the deadline.
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Worker() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
    // The next line it writes, or "" once the deadline has passed.
    std::string Line() {
        // Reads one byte at a time, so nothing of a following line is taken and lost. If the
        // worker closes its output, the part read so far is returned.
        std::string line;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        char c = 0;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            // Waits at most a second, so the deadline is checked again even when the worker stays
            // silent.
            if (poll(&p, 1, 1000) <= 0) continue;
            if (read(out, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }
    void Go() { EXPECT_EQ(write(in, "go\n", 3), 3); }
    // Waits without a deadline. A worker killed by a signal gives 128 plus its number, as in a
    // shell: signal 9 gives 137.
    int Exit() {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Each worker reports ready, waits for a go, runs, reports done and waits for a second go before
// it exits. Each loop finishes for all three workers before the next begins, which makes the loops
// act as barriers.
TEST_F(WholeOperations, ThreeProcessesReadAndSignWithoutSplicing) {
    const std::string rounds = std::to_string(kRounds);
    std::vector<std::unique_ptr<Worker>> workers;
    workers.push_back(std::make_unique<Worker>(std::vector<std::string>{"api_worker", "cert", "1", "1", Stored(1), rounds}));
    workers.push_back(std::make_unique<Worker>(std::vector<std::string>{"api_worker", "cert", "2", "1", Stored(3), rounds}));
    workers.push_back(std::make_unique<Worker>(std::vector<std::string>{"api_worker", "sign", "1", rounds}));
    // All open before any runs, all have run before any closes: opening and
    // closing log the token's PIN out.
    for (auto& w : workers) {
        ASSERT_GT(w->pid, 0);
        ASSERT_EQ(w->Line(), "ready");
    }
    for (auto& w : workers) w->Go();
    for (auto& w : workers) EXPECT_EQ(w->Line(), "done 0");
    for (auto& w : workers) w->Go();
    for (auto& w : workers) EXPECT_EQ(w->Exit(), 0);
    EXPECT_EQ(device_->token->interleavings(), 0u);
}

// One session, login and user choice serve all four threads, so they are set up before the first
// thread starts.
TEST_F(WholeOperations, FourThreadsReadAndSignWithoutSplicing) {
    std::int32_t session = 0;
    ASSERT_EQ(bioOpenin(&session), 0);
    std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
    ASSERT_EQ(bioLoginSC(0, pin), 0);
    ASSERT_EQ(bioSetUserID(0), 0);
    // Index 1 of holder 1 is slot 1; index 1 of holder 2, with user 0 set, is slot 3.
    const Bytes company = StoredBytes(1), person = StoredBytes(3);
    ASSERT_FALSE(company.empty());
    // With equal certificates, a read that returned the other holder's bytes would go unnoticed.
    ASSERT_NE(company, person);

    std::atomic<int> wrong{0};
    auto reader = [&](std::int32_t holder, const Bytes& expected) {
        Bytes out(2048);
        for (int i = 0; i < kRounds; ++i) {
            std::int32_t length = 0;
            // The result is tested first, so the length is used only after a successful call.
            if (bioGetCertificate(0, holder, 1, out.data(), &length) != 0 ||
                Bytes(out.begin(), out.begin() + length) != expected)
                ++wrong;
        }
    };
    auto signer = [&](std::int32_t holder, const Bytes& der) {
        // d2i_X509 advances the pointer it is given, hence a separate variable.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
        for (int i = 0; i < kRounds; ++i) {
            const std::string message = "thread round " + std::to_string(i);
            Bytes block = zolav::testing::Sha256SignatureBlock(message);
            Bytes signature(256);
            // Without a key every round counts as wrong, 200 in all, and the verification is never
            // reached with null.
            if (key == nullptr || bioGetSign(0, holder, 1, signature.data(), block.data(), 256) != 0 ||
                !zolav::testing::VerifiesSha256(key, message, signature))
                ++wrong;
        }
        EVP_PKEY_free(key);
        X509_free(cert);
    };
    {
        // jthread copies its arguments, so cref is needed to share the certificates. The closing
        // brace joins all four threads, so the count is read and the session closed only after the
        // last operation.
        std::jthread a(reader, 1, std::cref(company)), b(reader, 2, std::cref(person));
        std::jthread c(signer, 1, std::cref(company)), d(signer, 2, std::cref(person));
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bioCloseOut(), 0);
    EXPECT_EQ(device_->token->interleavings(), 0u);
}

// ---- holds beside other threads' calls ------------------------------------------------

// Far beyond what these runs take on a loaded machine, far below the lock's
// longest wait (about 11 minutes), which a deadlock would sit out.
constexpr auto kHang = std::chrono::seconds(120);

// Runs the jobs on threads of their own until all have finished. Threads that
// deadlock can be neither joined nor left behind, so past the deadline the
// test ends with its process, saying what hung.
void FinishTogether(const std::string& what, const std::vector<std::function<void()>>& jobs) {
    std::mutex lock;
    std::condition_variable finished;
    std::size_t done = 0;
    std::vector<std::thread> threads;
    for (const auto& job : jobs)
        threads.emplace_back([&, job] {
            job();
            {
                const std::lock_guard<std::mutex> guard(lock);
                ++done;
            }
            finished.notify_all();
        });
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!finished.wait_for(guard, kHang, [&] { return done == jobs.size(); })) {
            std::fprintf(stderr, "%s: %zu of %zu threads still waiting after %lld s: a deadlock\n", what.c_str(),
                         jobs.size() - done, jobs.size(), static_cast<long long>(kHang.count()));
            std::fflush(stderr);
            std::abort();
        }
    }
    for (auto& t : threads) t.join();
}

class HoldsBesideCalls : public WholeOperations {
protected:
    void SetUp() override {
        WholeOperations::SetUp();
        ::unsetenv("QT_QPA_PLATFORM");  // headless: the fingerprint dialog is the terminal view
        std::int32_t session = 0;
        ASSERT_EQ(bioOpenin(&session), 0);
    }
    void TearDown() override { EXPECT_EQ(bioCloseOut(), 0); }

    static std::int32_t ReadSerial() {
        std::uint8_t serial[8];
        std::int32_t length = 0;
        return bioGetCSN(0, serial, &length);
    }
};

constexpr int kTurns = 40;

// One thread holds the token and calls bio functions inside its hold while
// another makes bio calls of its own: each is a way in which the two met
// inside each other's locks.
TEST_F(HoldsBesideCalls, AHolderThatCallsAndAnotherThreadsCallsBothFinish) {
    const auto readInHold = [] {
        int wrong = 0;
        for (int i = 0; i < kTurns; ++i) {
            EXPECT_EQ(USB_HoldExchange(1), 0);
            wrong += ReadSerial() != 0;
            EXPECT_EQ(USB_HoldExchange(0), 0);
        }
        return wrong;
    };
    struct Case {
        const char* what;
        std::function<int()> holder;  // the count of bio calls that failed
        std::function<int()> other;
    } cases[] = {
        {"beside one-command calls", readInHold,
         [] {
             int wrong = 0;
             for (int i = 0; i < kTurns; ++i) wrong += ReadSerial() != 0;
             return wrong;
         }},
        {"beside calls that hold their own run", readInHold,
         [] {
             int wrong = 0;
             std::uint8_t info[6];
             for (int i = 0; i < kTurns; ++i) wrong += bioGetTokenInfo(0, 1, info) != 0;
             return wrong;
         }},
        {"beside another holder", readInHold, readInHold},
        {"nested holds, a stray gate leave inside them", [] {
             int wrong = 0;
             for (int i = 0; i < kTurns; ++i) {
                 EXPECT_EQ(USB_HoldExchange(1), 0);
                 EXPECT_EQ(USB_HoldExchange(1), 0);
                 USB_HoldExchange(3);  // leaves no gate it did not enter with 2
                 wrong += ReadSerial() != 0;
                 EXPECT_EQ(USB_HoldExchange(0), 0);
                 wrong += ReadSerial() != 0;
                 EXPECT_EQ(USB_HoldExchange(0), 0);
             }
             return wrong;
         },
         [] {
             int wrong = 0;
             for (int i = 0; i < 2 * kTurns; ++i) wrong += ReadSerial() != 0;
             return wrong;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> wrong{0};
        FinishTogether(c.what, {[&] { wrong += c.holder(); }, [&] { wrong += c.other(); }});
        EXPECT_EQ(wrong.load(), 0);
    }
}

// The scan's exchanges run on a thread of the fingerprint run while the
// caller waits in the login: a hold on a third thread waits for the login,
// and the scan never waits for the hold.
TEST_F(HoldsBesideCalls, AFingerprintLoginFinishesWhileAnotherThreadHoldsAndReleases) {
    std::atomic<bool> loggedIn{false};
    std::atomic<int> holds{0}, wrong{0};
    std::int32_t login = -1;
    FinishTogether("a fingerprint login beside holds",
                   {[&] {
                        login = bioLoginBioAuth(0);
                        loggedIn = true;
                    },
                    [&] {
                        while (!loggedIn || holds < 2) {
                            USB_HoldExchange(1);
                            wrong += ReadSerial() != 0;
                            USB_HoldExchange(0);
                            ++holds;
                        }
                    }});
    EXPECT_EQ(login, 0);
    std::int32_t user = -1;
    bioGetUserID(&user);
    EXPECT_EQ(user, 0);
    EXPECT_EQ(wrong.load(), 0);
}

// A thread that ends inside a hold, or inside a bio call's turn at the gate,
// leaves neither to anyone: the next call of another thread goes through.
TEST_F(HoldsBesideCalls, AThreadThatEndsInsideTheGateOpensIt) {
    struct Case {
        const char* what;
        std::function<void()> enter;
    } cases[] = {
        {"a hold", [] { USB_HoldExchange(1); }},
        {"nested holds", [] {
             USB_HoldExchange(1);
             USB_HoldExchange(1);
         }},
        {"a bio call's turn", [] { USB_HoldExchange(2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread(c.enter).join();
        std::int32_t read = -1, held = -1;
        FinishTogether(std::string("a call after a thread ended inside ") + c.what, {[&] {
                           read = ReadSerial();
                           USB_HoldExchange(1);
                           held = ReadSerial();
                           USB_HoldExchange(0);
                       }});
        EXPECT_EQ(read, 0);
        EXPECT_EQ(held, 0);
    }
}

}  // namespace
