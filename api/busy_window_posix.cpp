// On Linux the busy window is a window of zolav-dialog, the program of ours
// beside the libraries, so that a host never gets a toolkit or a thread of
// ours for it. Showing it starts the program and hiding it ends the
// program's stream; neither waits for the program, so the window never slows
// the read it covers. Without a display, or without the program, nothing is
// shown.

#include <string>
#include <vector>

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
        ReapFinished();
        if (window_.running() || !host::HasDisplay()) return;
        if (program_.empty()) program_ = ui::DialogProgram(reinterpret_cast<void*>(&PlatformBusyWindow));
        if (!window_.Start(program_)) return;
        std::string hello;
        hello += static_cast<char>(wire::kVersion);
        hello += wire::kBusyWindow;
        hello += wire::LanguageCode(ui::text::UserLanguage());
        // The socket's buffer is empty: this never waits.
        window_.Send(wire::Record(wire::kHello, hello), std::chrono::milliseconds(0));
    }
    void Hide() override {
        // The end of its stream closes the window (or keeps it from ever
        // showing, when it comes first); the program is reaped later.
        const pid_t pid = window_.Release();
        if (pid > 0) finishing_.push_back(pid);
        ReapFinished();
    }

private:
    void ReapFinished() {
        std::erase_if(finishing_, [](pid_t pid) { return ui::DialogProcess::ReapIfDone(pid); });
    }

    std::string program_;
    ui::DialogProcess window_;
    std::vector<pid_t> finishing_;
};

}  // namespace

BusyWindowView& PlatformBusyWindow() {
    // Never destroyed: a window still up at exit simply sees its stream end.
    static ProgramBusyWindow* window = new ProgramBusyWindow;
    return *window;
}

}  // namespace zolav::api
