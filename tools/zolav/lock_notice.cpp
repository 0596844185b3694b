/*
 * A background thread looks at the exchange lock every 50 ms and writes one line to standard error
 * once other processes have kept it for half a second. Open prompts raise a shared counter that
 * silences the thread, and the destructor stops and joins it.
 */
#include "lock_notice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "link/exchange_lock_owner.h"

namespace zolav::cli {
namespace {

std::atomic<int> prompts{0};

std::uint32_t ThisProcess() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(getpid());
#endif
}

}  // namespace

// The thread is the last member declared, so the mutex, condition and flag exist before Run uses
// them.
OtherUseNotice::OtherUseNotice() : thread_([this] { Run(); }) {}

OtherUseNotice::~OtherUseNotice() {
    {
        // Set under the mutex, so the change cannot fall between Run's test of the flag and its
        // wait.
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void OtherUseNotice::Run() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPatience = std::chrono::milliseconds(500);
    constexpr auto kLook = std::chrono::milliseconds(50);
    const std::uint32_t me = ThisProcess();
    std::unique_lock<std::mutex> guard(lock_);
    Clock::time_point since{};  // another program holds the lock since then
    bool held = false;
    while (!wake_.wait_for(guard, kLook, [this] { return done_; })) {
        const link::ExchangeLockHolderNote holder = link::ExchangeLockHolder();
        const std::uint32_t owner = holder.pid;
        if (owner == 0 || owner == me || prompts.load() > 0) {
            held = false;
            continue;
        }
        // The clock starts at the first look that finds a foreign owner. A change from one foreign
        // process to another does not restart it.
        if (!held) since = Clock::now();
        held = true;
        if (Clock::now() - since >= kPatience) {
            std::cerr << "zolav: waiting for another program's use of the token";
            if (owner != link::kUnknownOwner) {
                std::cerr << " (process " << owner;
                if (!holder.program.empty()) std::cerr << ", " << holder.program;
                std::cerr << ")";
            }
            std::cerr << "...\n";
            return;  // once per command
        }
    }
}

PromptScope::PromptScope() { ++prompts; }
PromptScope::~PromptScope() { --prompts; }

}  // namespace zolav::cli
