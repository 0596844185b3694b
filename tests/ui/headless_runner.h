// A modal loop without a window, on the test's thread: the dialog's thread
// of a run that the tests script. It records every face shown and lets
// other threads click, as a person would, through Do().
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/dialog_view.h"
#include "ui/fingerprint_exchange.h"

namespace zolav::ui::testing {

class HeadlessRunner final : public ModalRunner, private DialogView {
public:
    // OK at once when it becomes enabled, as the terminal does without a person.
    bool autoOk = true;
    // Called on the dialog's thread after each face shown.
    std::function<void(const DialogFace&, DialogEvents&)> onShow;
    std::vector<DialogFace> shown;

    bool RunModal(DialogEvents& events) override {
        events_ = &events;
        events.OnInitDialog(*this);
        std::unique_lock<std::mutex> hold(lock_);
        while (!ended_) {
            wakeup_.wait(hold, [&] { return wake_ || ended_ || !actions_.empty(); });
            if (ended_) break;
            busy_ = true;
            if (!actions_.empty()) {
                auto action = std::move(actions_.front());
                actions_.pop_front();
                hold.unlock();
                action(events);
                hold.lock();
            } else {
                wake_ = false;
                hold.unlock();
                events.OnWake();
                hold.lock();
            }
            busy_ = false;
            idle_.notify_all();
        }
        idle_.notify_all();
        return true;
    }

    // Any thread: run `action` on the dialog's thread.
    void Do(std::function<void(DialogEvents&)> action) {
        std::lock_guard<std::mutex> hold(lock_);
        actions_.push_back(std::move(action));
        wakeup_.notify_all();
    }

    // Any thread: wait until the dialog's thread has taken every change
    // handed to it so far.
    void WaitIdle() {
        std::unique_lock<std::mutex> hold(lock_);
        idle_.wait(hold, [&] { return ended_ || (!wake_ && !busy_ && actions_.empty()); });
    }

    // The first lines shown, each once in the order they appeared.
    std::vector<std::string> FirstLines() const {
        std::vector<std::string> lines;
        for (const auto& f : shown)
            if (lines.empty() || lines.back() != f.line1) lines.push_back(f.line1);
        return lines;
    }

private:
    void Wake() override {
        std::lock_guard<std::mutex> hold(lock_);
        wake_ = true;
        wakeup_.notify_all();
    }
    void Show(const DialogFace& face) override {
        shown.push_back(face);
        if (onShow) onShow(face, *events_);
        if (autoOk && face.okEnabled) Do([](DialogEvents& e) { e.OnOkClicked(); });
    }
    void End() override {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
        wakeup_.notify_all();
    }

    DialogEvents* events_ = nullptr;
    std::mutex lock_;
    std::condition_variable wakeup_, idle_;
    std::deque<std::function<void(DialogEvents&)>> actions_;
    bool wake_ = false;
    bool busy_ = false;
    bool ended_ = false;
};

// The token's side as a script of EventMSG answers.
class ScriptedExchange final : public FingerprintExchange {
public:
    struct Step {
        int request;                  // 0 start, 1 poll
        std::int32_t result;
        std::vector<std::uint8_t> answer;
        bool cancelFirst = false;     // the step waits for a click on cancel before the token answers
    };

    ScriptedExchange(std::vector<Step> steps, HeadlessRunner* runner) : steps_(std::move(steps)), runner_(runner) {}

    std::int32_t Event(std::uint8_t* answer, std::int32_t request) override {
        if (runner_ != nullptr) runner_->WaitIdle();  // every prompt so far is on the screen
        std::unique_lock<std::mutex> hold(lock_);
        requests_.push_back(request);
        if (next_ >= steps_.size()) {
            overrun_ = true;
            return 103;
        }
        const Step step = steps_[next_++];
        if (step.request != request) mismatch_ = true;
        if (step.cancelFirst) {
            if (runner_ != nullptr) {
                hold.unlock();
                runner_->Do([](DialogEvents& e) { e.OnCancelClicked(); });
                hold.lock();
            }
            // Without a runner the test's view clicks; a missing click fails the script.
            if (!cancelled_.wait_for(hold, std::chrono::seconds(20), [&] { return cancels_ > 0; })) mismatch_ = true;
        }
        if (!step.answer.empty()) std::memcpy(answer, step.answer.data(), step.answer.size());
        return step.result;
    }
    void Cancel() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++cancels_;
        cancelled_.notify_all();
    }
    void Other() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++others_;
    }

    std::vector<int> requests() const {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    int cancels() const {
        std::lock_guard<std::mutex> hold(lock_);
        return cancels_;
    }
    bool followedScript() const {
        std::lock_guard<std::mutex> hold(lock_);
        return !overrun_ && !mismatch_;
    }

private:
    std::vector<Step> steps_;
    HeadlessRunner* runner_;
    mutable std::mutex lock_;
    std::condition_variable cancelled_;
    std::size_t next_ = 0;
    std::vector<int> requests_;
    int cancels_ = 0;
    int others_ = 0;
    bool overrun_ = false;
    bool mismatch_ = false;
};

// Answers in the form EventMSG hands them over.
inline std::vector<std::uint8_t> EventAnswer(std::uint8_t code, std::uint8_t extra = 0) {
    if (code == 17) return {0xFF, 0x00, 0x02, code, extra};
    return {0xFF, 0x00, 0x01, code};
}
inline std::vector<std::uint8_t> FinalAnswer(std::uint8_t finger, std::uint8_t second = 0) {
    return {finger, second, 0xA9};
}
inline std::vector<std::uint8_t> TextAnswer(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

}  // namespace zolav::ui::testing
