// zolav-dialog driven as ZOLAV_com drives it, offscreen: a person clicks in
// its window, it is killed in the middle of a scan, it is missing or cannot
// show a window. The run stays in this process either way.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "headless_runner.h"
#include "ui/dialog_process.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/process_runner.h"
#include "ui/texts.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;
using Clock = std::chrono::steady_clock;

const DialogTiming kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};

class DialogProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("LC_ALL", "C", 1);
    }
    void TearDown() override {
        ::unsetenv("ZOLAV_DIALOG_TEST_PRESS");
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("LC_ALL");
    }
};

// The children of this process that are zolav-dialog.
std::vector<pid_t> DialogChildren() {
    std::vector<pid_t> found;
    // The program is the child of whichever thread started it: look at all.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(entry.path() / "children");
        pid_t pid;
        while (list >> pid) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            comm >> name;
            if (name.rfind("zolav-dialog", 0) == 0) found.push_back(pid);
        }
    }
    return found;
}

// The dialog in the window of the program as it is built here.
struct ProgramRunner : ModalRunner {
    bool RunModal(DialogEvents& events) override { return RunInDialogProgram(ZOLAV_DIALOG, events); }
};

// A person clicks OK to start, the token finds the finger, the window closes
// by itself: the run's result, with the clicks made in the program's window.
TEST_F(DialogProgram, APersonsClicksReachTheRun) {
    ::setenv("ZOLAV_DIALOG_TEST_PRESS", "ok", 1);
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 0, FinalAnswer(4)}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    ProgramRunner runner;
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_EQ(dialog.resultCode(), 0);
    EXPECT_TRUE(DialogChildren().empty());  // ended and reaped
}

// The cancel button in the program's window cancels the scan; OK closes it.
TEST_F(DialogProgram, CancelInTheWindowCancelsTheScan) {
    ::setenv("ZOLAV_DIALOG_TEST_PRESS", "cancel", 1);
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    ProgramRunner runner;
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_EQ(exchange.cancels(), 1);
    EXPECT_EQ(dialog.resultCode(), 133);
}

// The program killed in the middle of a scan: the run stops as at the
// window's close, ends as a failure at once, and nobody is waited for.
TEST_F(DialogProgram, KilledInTheMiddleOfAScanTheRunEndsCancelled) {
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    Clock::time_point killed{};
    struct Runner : ModalRunner {
        Runner(Clock::time_point& killed, const ScriptedExchange& exchange) : killed_(killed), exchange_(exchange) {}
        bool RunModal(DialogEvents& events) override {
            // Kill it once the scan runs: the run has asked for the scan's
            // progress, and the token's side waits for a cancel.
            std::thread killer([this] {
                const auto deadline = Clock::now() + std::chrono::seconds(60);
                while (exchange_.requests().size() < 2 && Clock::now() < deadline) std::this_thread::yield();
                const std::vector<pid_t> found = DialogChildren();
                if (found.empty()) return;
                killed_ = Clock::now();
                ::kill(found[0], SIGKILL);
            });
            const bool shown = RunInDialogProgram(ZOLAV_DIALOG, events);
            killer.join();
            return shown;
        }
        Clock::time_point& killed_;
        const ScriptedExchange& exchange_;
    } runner(killed, exchange);
    ASSERT_TRUE(dialog.DoModal(runner));
    const auto ended = Clock::now();
    ASSERT_NE(killed, Clock::time_point{});
    EXPECT_EQ(exchange.cancels(), 1);
    EXPECT_EQ(dialog.resultCode(), 133);
    EXPECT_TRUE(dialog.closedBySystem());
    EXPECT_TRUE(DialogChildren().empty());
    std::printf("the run ended %lld ms after the program was killed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count()));
}

// A program that is missing, or that exits before it shows a window, shows
// nothing: the run has not started, and another view may take it.
TEST_F(DialogProgram, MissingOrBrokenProgramLeavesTheRunToAnotherView) {
    for (const char* program : {"/nonexistent/zolav-dialog", "/bin/false"}) {
        ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 0, FinalAnswer(4)}}, nullptr);
        CFPEnrollDlg dialog(exchange, kFast);
        struct Runner : ModalRunner {
            explicit Runner(const char* p) : program(p) {}
            bool RunModal(DialogEvents& events) override {
                if (RunInDialogProgram(program, events)) return true;
                return fallback.RunModal(events);
            }
            std::string program;
            HeadlessRunner fallback;
        } runner(program);
        ASSERT_TRUE(dialog.DoModal(runner));
        EXPECT_EQ(dialog.resultCode(), 0) << program;
        EXPECT_FALSE(runner.fallback.shown.empty()) << program;  // the fallback showed the whole run
    }
}

// The program refuses to run without the libraries' socket.
TEST_F(DialogProgram, RefusesToStartByHand) {
    const std::string command = std::string(ZOLAV_DIALOG) + " 3>&- 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2);
}

}  // namespace
