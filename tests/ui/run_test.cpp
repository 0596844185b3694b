// The fingerprint run against scripted EventMSG answers: prompts, attempts,
// final states, cancel, keys and the failures the dialog decides itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"
#include "protocol/prompts.h"
#include "ui/texts.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;
using Step = ScriptedExchange::Step;
using Bytes = std::vector<std::uint8_t>;

// Every prompt reaches the view however the threads are scheduled, so the
// tick only sets how fast the tests run.
const DialogTiming kFast{std::chrono::milliseconds(10), std::chrono::milliseconds(1)};

// A start that the token accepts: request 0, result 0 and the answer FF 00 02 11 00. The run takes
// it as an event and goes on to poll. By the cases below, a start answer that begins with 00 is a
// result at once, and one that begins with 05 makes the run start again.
const Step kStart{0, 0, EventAnswer(17)};
// A poll answered with a failed match. It uses up one attempt and sends the run back to request 0,
// so in a script the step after it must be a start, unless the run ends here.
const Step kCertify{1, 133, TextAnswer("FPAE_ER_CERTIFY")};

// Builds the expected line from the dialog's own format, so a change of wording needs no change
// here. It returns a std::string because the lines are compared by content.
std::string Retry(int count) {
    char line[128];
    std::snprintf(line, sizeof line, text::kRetryFormat, count);
    return line;
}

// One script and everything the run must make of it. The two codes differ in two outcomes: a
// success has resultCode 0 with authState 900, a cancelled run 133 with 901. In the other rows
// they are equal.
struct RunCase {
    const char* name;
    std::vector<Step> script;
    std::int32_t resultCode;
    std::int32_t authState;
    const char* finalLine;
    int finalPicture;
    Bytes resultBytes;                    // checked on success
    std::vector<std::string> firstLines;  // the first lines shown, in order
    std::vector<int> requests;            // the EventMSG requests made
};

// Ten steps, a start and a failed poll for each attempt. The first four failures show Retry(1) to
// Retry(4); the fifth shows the failed text instead, so Retry(5) never appears.
std::vector<Step> FiveFailedMatches() {
    std::vector<Step> s;
    for (int i = 0; i < 5; ++i) {
        s.push_back(kStart);
        s.push_back(kCertify);
    }
    return s;
}

// In each row firstLines begins with the empty line shown before the start prompt. After a click
// on cancel the token's answer still decides: FPAE_ER_BREAK, or a start answer that is no event,
// gives 901, while FPAE_ER_CERTIFY gives 133, and at once instead of after five attempts. In the
// feedback row the events 19, 18, 20 and 21 each change the prompt and lead to one more poll,
// which makes five polls with the final answer.
const RunCase kCases[] = {
    {"MatchOnFirstPollSucceedsAndCloses",
     {kStart, {1, 0, FinalAnswer(4, 0)}},
     0, 900, text::kSucceeded, kBitmapSuccess, {4, 0},
     {"", text::kStart, text::kSucceeded}, {0, 1}},
    {"FiveFailedMatchesCountOneToFourThenFail",
     FiveFailedMatches(),
     133, 133, text::kFailed, kBitmapFailure, {},
     {"", text::kStart, Retry(1), Retry(2), Retry(3), Retry(4), text::kFailed}, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
    {"CancelWhilePollWaitsThenBreakIsCancelled",
     {kStart, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}},
     133, 901, text::kCancelled, kBitmapFailure, {},
     {"", text::kStart, text::kCancelled}, {0, 1}},
    {"CancelThenFailedMatchStartsNoMore",
     {kStart, {1, 133, TextAnswer("FPAE_ER_CERTIFY"), true}},
     133, 133, text::kFailed, kBitmapFailure, {},
     {"", text::kStart, text::kFailed}, {0, 1}},
    {"NoEnrolledFingerEndsAtTheStart",
     {{0, 131, TextAnswer("FPAE_ER_EMPTY")}},
     131, 131, text::kNoFingerprint, kBitmapFailure, {},
     {"", text::kStart, text::kNoFingerprint}, {0}},
    {"ScanTimeOutShowsTheClock",
     {kStart, {1, 132, TextAnswer("FPAE_ER_TIMEOUT")}},
     132, 132, text::kTimedOut, kBitmapTimeout, {},
     {"", text::kStart, text::kTimedOut}, {0, 1}},
    {"LinkLostSaysNoToken",
     {kStart, {1, 100, {}}},
     100, 100, text::kNoToken, kBitmapFailure, {},
     {"", text::kStart, text::kNoToken}, {0, 1}},
    {"UnknownTokenErrorFails",
     {{0, 103, {}}},
     103, 103, text::kFailed, kBitmapFailure, {},
     {"", text::kStart, text::kFailed}, {0}},
    {"StartAnswerWithByteZeroZeroSucceedsWithoutPolling",
     {{0, 0, {0x00, 0x07, 0xA9}}},
     0, 900, text::kSucceeded, kBitmapSuccess, {0, 7},
     {"", text::kStart, text::kSucceeded}, {0}},
    {"ScanFeedbackShowsItsPromptAndPollingGoesOn",
     {kStart, {1, 0, EventAnswer(19)}, {1, 0, EventAnswer(18)}, {1, 0, EventAnswer(20)}, {1, 0, EventAnswer(21)},
      {1, 0, FinalAnswer(7, 1)}},
     0, 900, text::kSucceeded, kBitmapSuccess, {7, 1},
     {"", text::kStart, zolav::protocol::kPromptSlowly, zolav::protocol::kPromptTiming, zolav::protocol::kPromptToTheTip, zolav::protocol::kPromptPoorPrint,
      text::kSucceeded},
     {0, 1, 1, 1, 1, 1}},
    {"StartAnswersThatAreNoEventRestartUntilFiveThenFail",
     {{0, 0, FinalAnswer(5, 9)}, {0, 0, FinalAnswer(5, 9)}, {0, 0, FinalAnswer(5, 9)}, {0, 0, FinalAnswer(5, 9)},
      {0, 0, FinalAnswer(5, 9)}},
     133, 133, text::kFailed, kBitmapFailure, {},
     {"", text::kStart, Retry(1), Retry(2), Retry(3), Retry(4), text::kFailed}, {0, 0, 0, 0, 0}},
    {"CancelThenAStartAnswerThatIsNoEventIsCancelled",
     {{0, 0, FinalAnswer(5, 9), true}},
     133, 901, text::kCancelled, kBitmapFailure, {},
     {"", text::kStart, text::kCancelled}, {0}},
    {"FailedMatchThenCancelThenAStartAnswerThatIsNoEventIsCancelled",
     {kStart, kCertify, {0, 0, FinalAnswer(5, 9), true}},
     133, 901, text::kCancelled, kBitmapFailure, {},
     {"", text::kStart, Retry(1), text::kCancelled}, {0, 1, 0}},
    {"CancelAnsweredOnTheStartWithBreakIsCancelled",
     {{0, 133, TextAnswer("FPAE_ER_BREAK"), true}},
     133, 901, text::kCancelled, kBitmapFailure, {},
     {"", text::kStart, text::kCancelled}, {0}},
    {"FailedMatchThenMatchOnTheSecondStart",
     {kStart, kCertify, kStart, {1, 0, EventAnswer(18)}, {1, 0, FinalAnswer(2)}},
     0, 900, text::kSucceeded, kBitmapSuccess, {2, 0},
     {"", text::kStart, Retry(1), zolav::protocol::kPromptTiming, text::kSucceeded}, {0, 1, 0, 1, 1}},
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of RunCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Run : public ::testing::TestWithParam<RunCase> {};

TEST_P(Run, EndsAsScripted) {
    const RunCase& c = GetParam();
    // The exchange and the dialog keep using the runner during the run, so it is declared first
    // and destroyed last.
    HeadlessRunner runner;
    const bool succeeds = c.resultCode == 0;
    runner.autoOk = !succeeds;  // a success must close the dialog by itself
    ScriptedExchange exchange(c.script, &runner);
    CFPEnrollDlg dialog(exchange, kFast);
    // The modal loop runs on this thread until the dialog ends. In a success row nobody clicks OK,
    // so a dialog that failed to close itself would show up as a test that hangs here, not as a
    // failed check.
    ASSERT_TRUE(dialog.DoModal(runner));

    EXPECT_TRUE(exchange.followedScript());
    EXPECT_EQ(exchange.requests(), c.requests);
    EXPECT_EQ(dialog.resultCode(), c.resultCode);
    EXPECT_EQ(dialog.authState(), c.authState);
    if (succeeds) {
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Bytes{dialog.resultBytes()[0], dialog.resultBytes()[1]}), c.resultBytes);
    }
    // FirstLines drops neighbouring repeats, so the number of animation ticks during a prompt has
    // no influence on this list.
    EXPECT_EQ(runner.FirstLines(), c.firstLines);

    const DialogFace& last = runner.shown.back();
    EXPECT_EQ(last.line1, c.finalLine);
    EXPECT_EQ(last.line2, "");
    EXPECT_EQ(last.picture, c.finalPicture);
    EXPECT_TRUE(last.okEnabled);
    EXPECT_EQ(last.cancelEnabled, succeeds);  // a failed run disables cancel
    // OK is disabled for the whole run.
    for (std::size_t i = 0; i + 1 < runner.shown.size(); ++i) {
        // The bound leaves out the last face, which is the one with OK enabled. It is written as i
        // + 1 < size because size - 1 would wrap around on an empty list.
        EXPECT_FALSE(runner.shown[i].okEnabled) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Script, Run, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fifth attempt gets scan feedback (event 19) before its failed match. Feedback is no attempt
// of its own: five kCertify steps give attempts() == 5, although the run polls six times.
TEST(RunPrompts, RetryShowsTheSecondLineWithTheCount) {
    HeadlessRunner runner;
    ScriptedExchange exchange({kStart, kCertify, kStart, kCertify, kStart, kCertify, kStart, kCertify, kStart,
                               {1, 0, EventAnswer(19)}, kCertify},
                              &runner);
    CFPEnrollDlg dialog(exchange, kFast);
    dialog.DoModal(runner);
    EXPECT_EQ(dialog.attempts(), 5);
    // Proves that the loop met the fourth retry face; otherwise its check on line2 could be passed
    // over without notice.
    bool sawFourth = false;
    for (const auto& f : runner.shown) {
        if (f.line1 == Retry(4)) {
            EXPECT_EQ(f.line2, text::kRetrySecond);
            sawFourth = true;
        }
        if (f.line1 == zolav::protocol::kPromptSlowly) {
            EXPECT_EQ(f.line2, zolav::protocol::kPromptAgain);
        }
    }
    EXPECT_TRUE(sawFourth);
    EXPECT_EQ(dialog.resultCode(), 133);
}

TEST(RunAnimation, CyclesTheFiveFramesInOrderWhileRunning) {
    HeadlessRunner runner;
    runner.autoOk = false;
    // The token holds its answer to the poll until the view has been through
    // more than one whole cycle, however slowly the machine runs.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> pictures;
    // Runs on the dialog's thread while the held poll reads the list on another, hence the mutex.
    // Faces that change only their text repeat the picture and are not added, so each entry is a
    // real change of frame.
    runner.onShow = [&](const DialogFace& face, DialogEvents&) {
        std::lock_guard<std::mutex> hold(lock);
        if (pictures.empty() || pictures.back() != face.picture) pictures.push_back(face.picture);
        changed.notify_all();
    };
    // Passes everything on to the scripted exchange, but lets hold() block first on a poll. The
    // start goes straight through, as the animation has to run on while the token is waiting.
    struct HeldPoll final : FingerprintExchange {
        ScriptedExchange& inner;
        std::function<void()> hold;
        HeldPoll(ScriptedExchange& e, std::function<void()> h) : inner(e), hold(std::move(h)) {}
        std::int32_t Event(std::uint8_t* a, std::int32_t r) override {
            if (r == 1) hold();
            return inner.Event(a, r);
        }
        void Cancel() override { inner.Cancel(); }
        void Other() override { inner.Other(); }
    };
    ScriptedExchange scripted({kStart, {1, 0, FinalAnswer(1)}}, &runner);
    HeldPoll exchange(scripted, [&] {
        std::unique_lock<std::mutex> hold(lock);
        // Seven entries are one cycle of five frames and two more, enough to see the wrap. The
        // wait releases the mutex, so onShow can go on adding. After 60 seconds the check fails,
        // but the run still gets its answer and ends.
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return pictures.size() >= 7; }));
    });
    CFPEnrollDlg dialog(exchange, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    dialog.DoModal(runner);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_GE(pictures.size(), 7u);
    const std::vector<int> cycle{kBitmapFrame1, kBitmapFrame2, kBitmapFrame3, kBitmapFrame4, kBitmapFrame5};
    // The last entry is the final picture and is left out. The index wraps by the cycle's length:
    // entry 4 is frame 5, entry 5 is frame 1 again, entry 6 is frame 2.
    for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i], cycle[i % 5]) << i;
    }
    EXPECT_EQ(pictures.back(), kBitmapSuccess);
}

TEST(RunCancel, HiddenWhenAskedAndTheFlagIsCleared) {
    for (bool hide : {false, true}) {
        HeadlessRunner runner;
        ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, &runner);
        CFPEnrollDlg dialog(exchange, kFast);
        dialog.hideCancel = hide;
        dialog.DoModal(runner);
        // The first face already has to carry the choice, before any prompt is shown.
        EXPECT_EQ(runner.shown.front().cancelVisible, !hide);
        EXPECT_TRUE(runner.shown.front().cancelEnabled);  // enabled during the run
        // The flag holds for one run only: DoModal leaves it false even when it was set before.
        EXPECT_FALSE(dialog.hideCancel);
    }
}

// The exchange clicks cancel through the runner and holds back its answer until Cancel() has
// arrived, so the message is sure to be counted before the run can end.
TEST(RunCancel, ClickSendsTheCancelMessageOnce) {
    HeadlessRunner runner;
    runner.autoOk = true;
    ScriptedExchange exchange({kStart, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}}, &runner);
    CFPEnrollDlg dialog(exchange, kFast);
    dialog.DoModal(runner);
    EXPECT_EQ(exchange.cancels(), 1);
    EXPECT_EQ(dialog.authState(), 901);
}

// Keys: Escape never closes; Enter only once both threads are done.
TEST(RunKeys, EscapeNeverClosesAndEnterOnlyAfterTheRun) {
    HeadlessRunner runner;
    runner.autoOk = false;
    // The callback needs the dialog, which is constructed only later. It therefore captures this
    // pointer, which must be set before DoModal.
    CFPEnrollDlg* dialog = nullptr;
    bool pressedDuring = false;
    bool pressedAfter = false;
    runner.onShow = [&](const DialogFace& face, DialogEvents& events) {
        // The animation shows the same text many times, so the flag limits the key presses to the
        // first such face. Both keys count as handled, though neither closes the dialog.
        if (!pressedDuring && face.line1 == text::kStart) {
            pressedDuring = true;
            EXPECT_TRUE(events.OnKeyDown(Key::Escape));
            EXPECT_TRUE(events.OnKeyDown(Key::Enter));
        }
        if (!pressedAfter && face.line1 == text::kFailed) {
            pressedAfter = true;
            EXPECT_TRUE(events.OnKeyDown(Key::Escape));
            // Enter after a failed run closes, once both threads are done.
            runner.Do([&](DialogEvents& e) {
                while (dialog->threadsRecorded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                e.OnKeyDown(Key::Enter);
            });
        }
    };
    ScriptedExchange exchange({kStart, kCertify, kStart, kCertify, kStart, kCertify, kStart, kCertify, kStart,
                               kCertify},
                              &runner);
    CFPEnrollDlg run(exchange, kFast);
    dialog = &run;
    ASSERT_TRUE(run.DoModal(runner));
    EXPECT_TRUE(pressedDuring);
    EXPECT_TRUE(pressedAfter);
    EXPECT_EQ(runner.shown.back().line1, text::kFailed);  // the run went on to its end
    EXPECT_EQ(run.resultCode(), 133);
}

// The script has no cancelFirst, because the close request itself must send the one cancel
// message. The token's result 0 is then overruled, and the dialog reports 133.
TEST(RunClose, SystemCloseDuringTheRunCancelsAndWaitsForBothThreads) {
    HeadlessRunner runner;
    runner.autoOk = false;  // nobody clicks OK: the close must end the dialog
    bool asked = false;
    runner.onShow = [&](const DialogFace& face, DialogEvents& events) {
        if (!asked && face.line1 == text::kStart) {
            asked = true;
            events.OnCloseRequest();
        }
    };
    // The token still reports a match after the close: it is not taken for one.
    ScriptedExchange exchange({kStart, {1, 0, FinalAnswer(3)}}, &runner);
    CFPEnrollDlg dialog(exchange, kFast);
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_EQ(exchange.cancels(), 1);
    EXPECT_TRUE(dialog.closedBySystem());
    EXPECT_EQ(dialog.resultCode(), 133);
}

TEST(RunClose, SystemCloseAfterAFailedRunJustCloses) {
    HeadlessRunner runner;
    runner.autoOk = false;
    ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, &runner);
    CFPEnrollDlg dialog(exchange, kFast);
    runner.onShow = [&](const DialogFace& face, DialogEvents&) {
        if (face.line1 != text::kNoFingerprint) return;
        // Queued, so that the close comes after this face has been handled, and held until no
        // thread is recorded: the run is over and there is nothing left to cancel.
        runner.Do([&](DialogEvents& e) {
            while (dialog.threadsRecorded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            e.OnCloseRequest();
        });
    };
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_EQ(exchange.cancels(), 0);
    EXPECT_EQ(dialog.resultCode(), 131);
}

// Threads the system will not give: the run ends with 103 and says so,
// and never waits for a thread that does not exist.
TEST(RunThreads, AThreadThatCannotBeCreatedFailsTheRun) {
    // With 1 no thread comes into being. With 2 the first one runs and the second is refused, so
    // the dialog must also bring the first to its end.
    for (int failing : {1, 2}) {
        int made = 0;
        ThreadFactory factory = [&](std::function<void()> body) {
            // Throws what std::thread's constructor throws when the system has no thread to give.
            if (++made == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        HeadlessRunner runner;
        ScriptedExchange exchange({}, &runner);
        CFPEnrollDlg dialog(exchange, kFast, factory);
        ASSERT_TRUE(dialog.DoModal(runner)) << failing;
        EXPECT_EQ(dialog.resultCode(), 103) << failing;
        // The empty script would itself answer a request with 103, so this check is what shows
        // that the code came from the dialog and the token was never asked.
        EXPECT_TRUE(exchange.requests().empty()) << failing;
        const DialogFace& last = runner.shown.back();
        EXPECT_EQ(last.line1, text::kFailed) << failing;
        EXPECT_EQ(last.picture, kBitmapFailure) << failing;
        EXPECT_TRUE(last.okEnabled) << failing;
        EXPECT_FALSE(last.cancelEnabled) << failing;
    }
}

TEST(RunThreads, ARunnerThatCannotShowReportsAFailure) {
    // Returns without calling any event, so the run never starts. The exchange gets no runner, as
    // there is no loop whose idle state it could wait for.
    struct NoDisplay final : ModalRunner {
        bool RunModal(DialogEvents&) override { return false; }
    } runner;
    ScriptedExchange exchange({}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    EXPECT_FALSE(dialog.DoModal(runner));
    EXPECT_EQ(dialog.resultCode(), 103);
    EXPECT_TRUE(exchange.requests().empty());
}

TEST(RunOther, TheHiddenButtonSendsItsMessage) {
    HeadlessRunner runner;
    // Clicks from the dialog's thread on each face with the start text. The run goes on regardless
    // and ends with the token's own 131.
    runner.onShow = [&](const DialogFace& face, DialogEvents& events) {
        if (face.line1 == text::kStart) events.OnOtherClicked();
    };
    ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, &runner);
    CFPEnrollDlg dialog(exchange, kFast);
    dialog.DoModal(runner);
    EXPECT_EQ(dialog.resultCode(), 131);
}

TEST(FinalStates, TableByAuthState) {
    EXPECT_STREQ(FinalStateFor(900).line1, text::kSucceeded);
    EXPECT_STREQ(FinalStateFor(901).line1, text::kCancelled);
    EXPECT_STREQ(FinalStateFor(100).line1, text::kNoToken);
    EXPECT_STREQ(FinalStateFor(131).line1, text::kNoFingerprint);
    EXPECT_STREQ(FinalStateFor(132).line1, text::kTimedOut);
    // Any state without an entry of its own falls back to the failed text and picture, even values
    // such as 200 or -1 that no script here produces.
    for (int other : {133, 103, 134, 200, -1}) {
        EXPECT_STREQ(FinalStateFor(other).line1, text::kFailed);
        EXPECT_EQ(FinalStateFor(other).picture, kBitmapFailure);
    }
    EXPECT_EQ(FinalStateFor(132).picture, kBitmapTimeout);
    EXPECT_EQ(FinalStateFor(900).picture, kBitmapSuccess);
}

}  // namespace
