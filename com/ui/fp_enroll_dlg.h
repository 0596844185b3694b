// The fingerprint authentication dialog's run, without a toolkit: the
// exchange thread, the animation thread, the prompts, the attempts, the
// final states and the keys. A view (dialog_view.h) shows it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/com_result.h"
#include "ui/dialog_view.h"
#include "ui/fingerprint_exchange.h"

namespace zolav::ui {

inline constexpr std::int32_t kAuthRunning = -900;
inline constexpr std::int32_t kAuthSucceeded = 900;
inline constexpr std::int32_t kAuthBrokenOff = 901;
inline constexpr int kMaxStarts = 5;

struct DialogTiming {
    std::chrono::milliseconds tick{50};         // the animation thread's sleep
    std::chrono::milliseconds afterStart{100};  // the exchange thread's sleep after each start
};

// Starts a thread; throws (as std::thread does) when it cannot.
using ThreadFactory = std::function<std::thread(std::function<void()>)>;

// What the final state shows for an authState.
struct FinalState {
    const char* line1;
    int picture;
};
FinalState FinalStateFor(std::int32_t authState);

class CFPEnrollDlg final : public DialogEvents {
public:
    explicit CFPEnrollDlg(FingerprintExchange& exchange, DialogTiming timing = {}, ThreadFactory threads = {});
    ~CFPEnrollDlg();
    CFPEnrollDlg(const CFPEnrollDlg&) = delete;
    CFPEnrollDlg& operator=(const CFPEnrollDlg&) = delete;

    // Set before DoModal: the cancel button is not shown.
    bool hideCancel = false;

    // Runs the dialog on the calling thread; returns when it has closed and
    // both threads have ended. False when the runner could not show it (the
    // run did not start: resultCode is 103).
    bool DoModal(ModalRunner& runner);

    // After DoModal.
    std::int32_t resultCode() const { return resultCode_; }
    std::array<std::uint8_t, 2> resultBytes() const { return resultBytes_; }
    std::int32_t authState() const { return authState_.load(std::memory_order_acquire); }
    int attempts() const { return attempts_; }
    bool closedBySystem() const { return closeRequested_; }
    // While either thread is still recorded, Enter does nothing.
    bool threadsRecorded() const { return ThreadsRecorded(); }

    // DialogEvents, on the dialog's thread.
    void OnInitDialog(DialogView& view) override;
    void OnWake() override;
    void OnOkClicked() override;
    void OnCancelClicked() override;
    void OnOtherClicked() override;
    bool OnKeyDown(Key key) override;
    void OnCloseRequest() override;
    const DialogFace& Face() const override { return face_; }

private:
    struct Change {
        enum Kind { Line1, Line2, Picture, OkEnabled, CancelEnabled, CloseOk, Nothing } kind;
        std::string text;
        int value = 0;
    };

    // Worker threads: hand a change to the dialog's thread.
    void Post(Change change);
    void Post(std::vector<Change> changes);
    void Prompt(std::string first, std::string second);
    void Wake();

    void ExchangeThread();
    void AnimationThread();
    void RunExchange();
    void Finish(std::int32_t r, const std::array<std::uint8_t, 1024>& answer);
    void BrokenOff();  // the run ends in the cancelled state
    void ShowFinalState();
    void Cancel();
    void End();
    bool ThreadsRecorded() const;
    void JoinThreads();

    FingerprintExchange& exchange_;
    DialogTiming timing_;
    ThreadFactory threads_;

    // "Recorded handles": set by the creator, cleared by the exchange thread
    // at its end and by the final-state display. The Enter key reads them.
    std::thread exchangeThread_;
    std::atomic<bool> exchangeRecorded_{false};
    std::thread animationThread_;
    std::atomic<bool> animationRecorded_{false};

    // Written by the exchange thread before authState_, which it stores
    // with release ordering; readers load authState_ with acquire first.
    std::atomic<std::int32_t> authState_{0};
    std::int32_t resultCode_ = ComFailed;
    std::array<std::uint8_t, 2> resultBytes_{};
    std::atomic<std::int32_t> retryEnabled_{0};
    int attempts_ = 0;  // the exchange thread's

    // The worker threads' changes, one group per Post, in the order posted;
    // each group is shown on its own so that no prompt is overwritten before
    // the view has had it.
    std::mutex pendingLock_;
    std::vector<std::vector<Change>> pending_;

    // The view's Wake for the worker threads, until End() (after which the
    // view may go away while a worker still posts its last change).
    std::mutex wakeLock_;
    DialogView* wakeTarget_ = nullptr;

    // The dialog's thread only.
    DialogView* view_ = nullptr;
    DialogFace face_;
    bool ended_ = false;
    bool closeRequested_ = false;
    bool animationMissing_ = false;
};

}  // namespace zolav::ui
