// The fingerprint run's handling of the answers to its starts and polls: the
// dialog's run with its exchange and animation threads, driven by a token
// whose every answer (result, event form or final answer, error text) and
// whose every cancel click the fuzzer chooses. The run must end, with a
// result it may report and a finger only from an answer that gave one.

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fuzz_input.h"
#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"

using namespace zolav;

namespace {

class FuzzedExchange final : public ui::FingerprintExchange {
public:
    FuzzedExchange(fuzz::Input& input, ui::testing::HeadlessRunner& runner) : input_(input), runner_(runner) {}

    std::int32_t Event(std::uint8_t* answer, std::int32_t) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (input_.empty() || ++events_ > 64) return 100;  // the token is gone
        const std::uint8_t how = input_.Byte();
        static const std::int32_t kResults[] = {0, 0, 0, 0, 131, 132, 133, 134, 135, 136, 141, 142, 100, 103};
        const std::int32_t result = kResults[how % std::size(kResults)];
        const fuzz::Bytes bytes = input_.Take(input_.Byte());
        if (!bytes.empty()) std::memcpy(answer, bytes.data(), bytes.size());
        if (how & 0x80) runner_.Do([](ui::DialogEvents& e) { e.OnCancelClicked(); });
        return result;
    }
    void Cancel() override {}
    void Other() override {}

private:
    fuzz::Input& input_;
    ui::testing::HeadlessRunner& runner_;
    std::mutex lock_;
    int events_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    ui::testing::HeadlessRunner runner;
    FuzzedExchange exchange(input, runner);
    ui::CFPEnrollDlg dialog(exchange, ui::DialogTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(0)});
    dialog.hideCancel = (size & 1) != 0;
    dialog.DoModal(runner);
    const std::int32_t state = dialog.authState();
    if (state == ui::kAuthRunning) std::abort();  // the run did not end
    if (dialog.resultCode() == 0 && state != ui::kAuthSucceeded) std::abort();
    return 0;
}
