// A call that takes as long as a test wants: the thread that makes it stops
// at the gate until the test opens it, and the test can wait until it has
// arrived there. Every wait has a generous deadline, so a fault shows as a
// failed expectation rather than a hung test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zolav::link::testing {

inline constexpr std::chrono::seconds kGateDeadline{60};

class CallGate {
public:
    // Called by the slow call: says it has arrived, then waits to be let through.
    void Enter() {
        std::unique_lock<std::mutex> guard(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, kGateDeadline, [this] { return released_; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kGateDeadline, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Waits until `done()` holds, which another thread brings about without a
// signal of its own to wait on; false when it never did.
template <class Condition>
bool WaitUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + kGateDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace zolav::link::testing
