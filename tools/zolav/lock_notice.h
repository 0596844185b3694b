// The notice that another program is using the token: the libraries wait
// for its exchanges to end, and the user is told so once that has taken
// half a second, as for the fingerprint.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zolav::cli {

// Watches the machine's exchange lock while it lives.
class OtherUseNotice {
public:
    OtherUseNotice();
    ~OtherUseNotice();
    OtherUseNotice(const OtherUseNotice&) = delete;
    OtherUseNotice& operator=(const OtherUseNotice&) = delete;

private:
    void Run();
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// A prompt waits for the user, not for the token: no notice while it lives.
class PromptScope {
public:
    PromptScope();
    ~PromptScope();
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;
};

}  // namespace zolav::cli
