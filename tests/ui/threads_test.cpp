// The three threads of a run meeting at random moments: a person cancels
// or the system closes while the token answers at its own pace. Run under
// ThreadSanitizer (linux-tsan) this is the race check of the dialog.

#include <gtest/gtest.h>

#include <random>

#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;

// A token that scans for a while, answers a cancel with "FPAE_ER_BREAK" and
// otherwise matches or fails by the dice.
class RandomToken final : public FingerprintExchange {
public:
    explicit RandomToken(unsigned seed) : random_(seed) {}
    // The lock is held for the whole call except inside the wait, so a cancel can get in during
    // the pause or between two calls, but not while an answer is being written.
    std::int32_t Event(std::uint8_t* answer, std::int32_t request) override {
        std::unique_lock<std::mutex> hold(lock_);
        const int pause = Dice(0, 3);
        // The predicate is tested before waiting, so a cancel that came between two calls is
        // answered at once, though its notification found nobody waiting.
        cancelled_.wait_for(hold, std::chrono::milliseconds(pause), [&] { return cancel_; });
        if (cancel_) {
            // One cancel breaks off one answer; left set, the flag would break off each later
            // request too.
            cancel_ = false;
            return Text(answer, "FPAE_ER_BREAK");
        }
        // A braced list of several values cannot become the int32 request, so this picks the
        // static overload. Calling the virtual one here would lock lock_ a second time.
        if (request == 0) return Event(answer, {0xFF, 0x00, 0x02, 17, 0});
        // Ten equally likely values: 0 is a failure text, 1 a finger from 0 to 8, the other eight
        // an event from 18 to 21. A single poll thus ends the scan about one time in five.
        switch (Dice(0, 9)) {
        case 0: return Text(answer, "FPAE_ER_CERTIFY");
        case 1: {
            answer[0] = static_cast<std::uint8_t>(Dice(0, 8));
            answer[1] = 0;
            answer[2] = 0xA9;
            answer[3] = 0;
            return 0;
        }
        default: return Event(answer, {0xFF, 0x00, 0x01, static_cast<std::uint8_t>(Dice(18, 21))});
        }
    }
    void Cancel() override {
        std::lock_guard<std::mutex> hold(lock_);
        cancel_ = true;
        cancelled_.notify_all();
    }
    void Other() override {}

private:
    // Both ends are included. The generator is not thread-safe, so this is called only with lock_
    // held.
    int Dice(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    static std::int32_t Event(std::uint8_t* answer, std::vector<std::uint8_t> bytes) {
        std::memcpy(answer, bytes.data(), bytes.size());
        return 0;
    }
    // Copies the text without its terminating zero and returns 133 whichever text it is.
    static std::int32_t Text(std::uint8_t* answer, const char* text) {
        std::memcpy(answer, text, std::strlen(text));
        return 133;
    }

    std::mutex lock_;
    std::condition_variable cancelled_;
    bool cancel_ = false;
    std::mt19937 random_;
};

TEST(RunThreads, RandomCancelsAndClosesEndEveryRunConsistently) {
    // The fixed seed repeats the same token seeds, actions and delays in each execution; how the
    // threads interleave still varies.
    std::mt19937 dice(20240611);
    int cancelledRuns = 0, succeeded = 0;
    for (int run = 0; run < 150; ++run) {
        HeadlessRunner runner;
        RandomToken token(dice());
        CFPEnrollDlg dialog(token, {std::chrono::milliseconds(1), std::chrono::milliseconds(0)});
        const int action = static_cast<int>(dice() % 3);  // 0 nothing, 1 cancel, 2 system close
        // From 0 to 7999 microseconds: with a delay near 0 the person may act before DoModal has
        // begun.
        const auto delay = std::chrono::microseconds(dice() % 8000);
        std::thread person([&] {
            std::this_thread::sleep_for(delay);
            if (action == 1) runner.Do([](DialogEvents& e) { e.OnCancelClicked(); });
            if (action == 2) runner.Do([](DialogEvents& e) { e.OnCloseRequest(); });
            runner.Do([](DialogEvents& e) { e.OnKeyDown(Key::Enter); });
        });
        ASSERT_TRUE(dialog.DoModal(runner));
        person.join();

        // Read only after the join, when the person can no longer send anything that changes the
        // dialog.
        const std::int32_t state = dialog.authState();
        const std::int32_t code = dialog.resultCode();
        EXPECT_NE(state, kAuthRunning) << run;
        EXPECT_FALSE(dialog.threadsRecorded()) << run;
        // The token may have matched just before the close; the code must still not be 0, which is
        // why the success check below leaves out closed runs.
        if (dialog.closedBySystem()) {
            EXPECT_NE(code, 0) << run;
        }
        if (state == kAuthSucceeded && !dialog.closedBySystem()) {
            EXPECT_EQ(code, 0) << run;
            ++succeeded;
        }
        if (state == kAuthBrokenOff) {
            EXPECT_EQ(code, 133) << run;
            ++cancelledRuns;
        }
        // Any other end keeps its result code as the state, so the two must be equal.
        if (state != kAuthSucceeded && state != kAuthBrokenOff) {
            EXPECT_EQ(code, state) << run;
        }
        EXPECT_LE(dialog.attempts(), kMaxStarts) << run;
    }
    // Without these two the loop could pass while never having met a cancel or a match.
    EXPECT_GT(cancelledRuns, 0);
    EXPECT_GT(succeeded, 0);
}

}  // namespace
