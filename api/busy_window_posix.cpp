// On Linux the busy window is a window of zolav-dialog, the program of ours
// beside the libraries, so that a host never gets a toolkit or a thread of
// ours for it. The program is started at the first read and kept for the
// life of this process (it ends with the process, at the end of its
// stream); each read shows and withdraws its window with one short record
// each, without waiting for the program, so the window never slows the read
// it covers. Without a display, or without the program, nothing is shown.

#include <string>

#include "busy_window.h"
#include "posix_host.h"
#include "ui/dialog_process.h"

namespace zolav::api {
namespace {

namespace wire = ui::wire;

// Bio functions run one at a time, so the show and hide of one call pair up.
class ProgramBusyWindow final : public BusyWindowView {
public:
    void Show() override {
        // A running program is told at once; the display is asked for only
        // when one is to be started (its program exits when it loses it).
        if (window_.running() && window_.Send(wire::Record(wire::kShow), kNoWait)) return;
        // A program that died, or a parent's in a forked child: let go of it
        // and start one of our own.
        window_.Finish(kNoWait);
        if (!host::HasDisplay()) return;
        if (program_.empty()) program_ = ui::DialogProgram(reinterpret_cast<void*>(&PlatformBusyWindow));
        if (!window_.Start(program_)) return;
        const std::string hello{static_cast<char>(wire::kVersion), wire::kBusyWindow,
                                wire::LanguageCode(ui::text::UserLanguage())};
        // The socket's buffer is empty: neither waits.
        window_.Send(wire::Record(wire::kHello, hello) + wire::Record(wire::kShow), kNoWait);
    }
    void Hide() override {
        if (window_.running() && !window_.Send(wire::Record(wire::kWithdraw), kNoWait)) window_.Finish(kNoWait);
    }

private:
    static constexpr std::chrono::milliseconds kNoWait{0};

    std::string program_;
    ui::DialogProcess window_;
};

}  // namespace

BusyWindowView& PlatformBusyWindow() {
    // Never destroyed: at exit the program simply sees its stream end.
    static ProgramBusyWindow* window = new ProgramBusyWindow;
    return *window;
}

}  // namespace zolav::api
