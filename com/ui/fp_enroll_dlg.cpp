#include "ui/fp_enroll_dlg.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/com_result.h"
#include "protocol/messages.h"
#include "protocol/prompts.h"
#include "ui/texts.h"

namespace zolav::ui {
namespace {

constexpr std::int32_t kNoMatchOrBreak = ComNotCertified;
constexpr std::int32_t kNoEnrolledFinger = ComNoFingerprint;
constexpr std::int32_t kScanTimeout = ComScanTimedOut;
constexpr std::uint8_t kEventMark = protocol::AnswerEvent;
constexpr std::uint8_t kStartEvent = protocol::EventScanStarted;

struct AnimationFrame {
    int bitmap;
    int ticks;
};
constexpr AnimationFrame kAnimation[] = {
    {kBitmapFrame1, 14}, {kBitmapFrame2, 10}, {kBitmapFrame3, 10}, {kBitmapFrame4, 10}, {kBitmapFrame5, 10},
};

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

// The token's error text "FPAE_ER_BREAK": the user broke the scan off.
bool IsBreak(const std::array<std::uint8_t, 1024>& answer) { return std::memcmp(&answer[8], "BREAK", 5) == 0; }

}  // namespace

FinalState FinalStateFor(std::int32_t authState) {
    switch (authState) {
    case kAuthSucceeded: return {text::kSucceeded, kBitmapSuccess};
    case kAuthBrokenOff: return {text::kCancelled, kBitmapFailure};
    case ComLinkLost: return {text::kNoToken, kBitmapFailure};
    case kNoEnrolledFinger: return {text::kNoFingerprint, kBitmapFailure};
    case kScanTimeout: return {text::kTimedOut, kBitmapTimeout};
    default: return {text::kFailed, kBitmapFailure};
    }
}

CFPEnrollDlg::CFPEnrollDlg(FingerprintExchange& exchange, DialogTiming timing, ThreadFactory threads)
    : exchange_(exchange), timing_(timing), threads_(threads ? std::move(threads) : ThreadFactory(StartThread)) {}

CFPEnrollDlg::~CFPEnrollDlg() { JoinThreads(); }

bool CFPEnrollDlg::DoModal(ModalRunner& runner) {
    const bool shown = runner.RunModal(*this);
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
        wakeTarget_ = nullptr;
    }
    // The threads' last accesses are to this object and the view's Wake:
    // neither may outlive the call.
    JoinThreads();
    if (!shown) {
        resultCode_ = ComFailed;
        return false;
    }
    // A run the system closed is broken off, whatever the token said last.
    if (closeRequested_ && resultCode_ == ComOk) resultCode_ = kNoMatchOrBreak;
    return true;
}

void CFPEnrollDlg::JoinThreads() {
    if (exchangeThread_.joinable()) exchangeThread_.join();
    if (animationThread_.joinable()) animationThread_.join();
}

bool CFPEnrollDlg::ThreadsRecorded() const {
    return exchangeRecorded_.load(std::memory_order_acquire) || animationRecorded_.load(std::memory_order_acquire);
}

// ---- the dialog's thread ------------------------------------------------

void CFPEnrollDlg::OnInitDialog(DialogView& view) {
    view_ = &view;
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
        wakeTarget_ = &view;
    }
    retryEnabled_.store(1, std::memory_order_relaxed);
    face_ = DialogFace{};
    face_.picture = kBitmapFrame1;

    authState_.store(kAuthRunning, std::memory_order_release);
    // The animation thread first; the exchange thread only when it exists,
    // since only the animation thread ever shows a final state.
    try {
        animationRecorded_.store(true, std::memory_order_release);
        animationThread_ = threads_([this] { AnimationThread(); });
    } catch (...) {
        animationRecorded_.store(false, std::memory_order_release);
        animationMissing_ = true;
    }
    if (animationMissing_) {
        resultCode_ = ComFailed;
        authState_.store(ComFailed, std::memory_order_release);
    } else {
        try {
            exchangeRecorded_.store(true, std::memory_order_release);
            exchangeThread_ = threads_([this] { ExchangeThread(); });
        } catch (...) {
            exchangeRecorded_.store(false, std::memory_order_release);
            resultCode_ = ComFailed;
            authState_.store(ComFailed, std::memory_order_release);  // the animation thread shows it
        }
    }

    face_.okEnabled = false;
    if (hideCancel) {
        face_.cancelVisible = false;
        hideCancel = false;
    }
    if (animationMissing_) {
        // Nobody else will show the end of this run.
        const FinalState final = FinalStateFor(ComFailed);
        face_.line1 = final.line1;
        face_.line2.clear();
        face_.picture = final.picture;
        face_.okEnabled = true;
        face_.cancelEnabled = false;
    }
    view_->Show(face_);
}

void CFPEnrollDlg::OnWake() {
    std::vector<std::vector<Change>> groups;
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        groups.swap(pending_);
    }
    bool closeOk = false;
    for (auto& group : groups) {
        bool changed = false;
        for (auto& change : group) {
            switch (change.kind) {
            case Change::Line1: face_.line1 = std::move(change.text); break;
            case Change::Line2: face_.line2 = std::move(change.text); break;
            case Change::Picture: face_.picture = change.value; break;
            case Change::OkEnabled: face_.okEnabled = change.value != 0; break;
            case Change::CancelEnabled: face_.cancelEnabled = change.value != 0; break;
            case Change::CloseOk: closeOk = true; break;
            case Change::Nothing: continue;
            }
            changed = true;
        }
        if (ended_) return;
        // Every group reaches the view, even when the next one came within
        // the same wake: a prompt followed at once by the final state is
        // still shown before it.
        if (changed) view_->Show(face_);
    }
    if (ended_) return;
    if (closeOk) OnOkClicked();
    if (closeRequested_ && !ThreadsRecorded()) End();
}

void CFPEnrollDlg::OnOkClicked() {
    // A disabled button sends nothing; the run's own close comes after it
    // has enabled the button.
    if (face_.okEnabled) End();
}

void CFPEnrollDlg::OnCancelClicked() {
    if (!face_.cancelVisible || !face_.cancelEnabled) return;
    Cancel();
}

void CFPEnrollDlg::OnOtherClicked() { exchange_.Other(); }

bool CFPEnrollDlg::OnKeyDown(Key key) {
    if (key == Key::Enter && !ThreadsRecorded()) End();
    return true;  // Escape never closes; Enter waits for both threads
}

void CFPEnrollDlg::OnCloseRequest() {
    if (!ThreadsRecorded()) {
        End();
        return;
    }
    // Like the cancel button; the window goes once both threads are done.
    closeRequested_ = true;
    Cancel();
}

void CFPEnrollDlg::Cancel() {
    retryEnabled_.store(0, std::memory_order_relaxed);
    exchange_.Cancel();
}

void CFPEnrollDlg::End() {
    if (ended_) return;
    ended_ = true;
    std::lock_guard<std::mutex> hold(wakeLock_);
    wakeTarget_ = nullptr;
    view_->End();
}

// ---- hand-over from the worker threads ---------------------------------

void CFPEnrollDlg::Post(Change change) {
    std::vector<Change> one;
    one.push_back(std::move(change));
    Post(std::move(one));
}

void CFPEnrollDlg::Post(std::vector<Change> changes) {
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        pending_.push_back(std::move(changes));
    }
    Wake();
}

void CFPEnrollDlg::Wake() {
    std::lock_guard<std::mutex> hold(wakeLock_);
    if (wakeTarget_ != nullptr) wakeTarget_->Wake();
}

void CFPEnrollDlg::Prompt(std::string first, std::string second) {
    std::vector<Change> changes;
    changes.push_back({Change::Line1, std::move(first)});
    changes.push_back({Change::Line2, std::move(second)});
    Post(std::move(changes));
}

// ---- exchange thread ---------------------------------------------------

void CFPEnrollDlg::ExchangeThread() {
    try {
        RunExchange();
    } catch (...) {
        // Out of memory for a prompt: the run still ends, as a failure.
        if (authState_.load(std::memory_order_acquire) == kAuthRunning) {
            resultCode_ = ComFailed;
            authState_.store(ComFailed, std::memory_order_release);
        }
    }
    exchangeRecorded_.store(false, std::memory_order_release);
    Wake();  // a close request waits for this
}

void CFPEnrollDlg::RunExchange() {
    std::array<std::uint8_t, 1024> answer{};
    Prompt(text::kStart, "");
    attempts_ = 0;
    std::int32_t r = ComOk;
    for (;;) {
        // Start.
        r = exchange_.Event(answer.data(), 0);
        if (r == kNoMatchOrBreak && IsBreak(answer)) return BrokenOff();  // a cancel the start answered
        if (r != ComOk || answer[0] == 0) return Finish(r, answer);
        std::this_thread::sleep_for(timing_.afterStart);
        if (attempts_ > 0) {
            char line[128];
            std::snprintf(line, sizeof line, text::kRetryFormat, attempts_);
            Prompt(line, text::kRetrySecond);
        }
        ++attempts_;

        if (answer[3] == kStartEvent) {
            // Poll while the answers are events.
            do {
                r = exchange_.Event(answer.data(), 1);
                if (r != ComOk && r != kNoMatchOrBreak) return Finish(r, answer);
                if (r == kNoMatchOrBreak && IsBreak(answer)) return BrokenOff();
                switch (answer[3]) {
                case 18: Prompt(protocol::kPromptTiming, protocol::kPromptTimingScan); break;
                case 19: Prompt(protocol::kPromptSlowly, protocol::kPromptAgain); break;
                case 20: Prompt(protocol::kPromptToTheTip, protocol::kPromptAgain); break;
                case 21: Prompt(protocol::kPromptPoorPrint, protocol::kPromptAgain); break;
                default: break;
                }
            } while (answer[0] == kEventMark && r != kNoMatchOrBreak);
            if (r == ComOk) return Finish(r, answer);
        }
        // Retry: a failed match, or a start answer that was no start event.
        const bool again = retryEnabled_.load(std::memory_order_relaxed) != 0 && attempts_ < kMaxStarts;
        if (again) continue;
        // A start answer that was no start event was confirmed by no poll:
        // the last one ends the run, never as a success.
        if (r == ComOk) {
            if (retryEnabled_.load(std::memory_order_relaxed) == 0) return BrokenOff();
            r = kNoMatchOrBreak;
        }
        return Finish(r, answer);
    }
}

void CFPEnrollDlg::BrokenOff() {
    resultCode_ = kNoMatchOrBreak;
    authState_.store(kAuthBrokenOff, std::memory_order_release);
}

void CFPEnrollDlg::Finish(std::int32_t r, const std::array<std::uint8_t, 1024>& answer) {
    if (r != ComOk) {
        resultCode_ = r;
        authState_.store(r, std::memory_order_release);
        return;
    }
    resultBytes_ = {answer[0], answer[1]};
    resultCode_ = ComOk;
    authState_.store(kAuthSucceeded, std::memory_order_release);
}

// ---- animation thread --------------------------------------------------

void CFPEnrollDlg::AnimationThread() {
    bool running = true;
    while (running) {
        for (const auto& frame : kAnimation) {
            Post({Change::Picture, {}, frame.bitmap});
            for (int t = 0; t < frame.ticks && running; ++t) {
                std::this_thread::sleep_for(timing_.tick);
                running = authState_.load(std::memory_order_acquire) == kAuthRunning;
            }
            if (!running) break;
        }
    }
    ShowFinalState();
}

void CFPEnrollDlg::ShowFinalState() {
    const std::int32_t state = authState_.load(std::memory_order_acquire);
    animationRecorded_.store(false, std::memory_order_release);
    const FinalState final = FinalStateFor(state);
    std::vector<Change> changes;
    changes.push_back({Change::Line1, final.line1});
    changes.push_back({Change::Line2, ""});
    changes.push_back({Change::Picture, {}, final.picture});
    changes.push_back({Change::OkEnabled, {}, 1});
    if (state == kAuthSucceeded)
        changes.push_back({Change::CloseOk, {}, 0});
    else
        changes.push_back({Change::CancelEnabled, {}, 0});
    Post(std::move(changes));
}

}  // namespace zolav::ui
