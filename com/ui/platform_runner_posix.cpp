// The Qt view is a plugin beside ZOLAV_com, opened by its full path at first
// use, so that a host without Qt or without a display still loads ZOLAV_com:
// it then gets the terminal view.

#include <dlfcn.h>
#include <mutex>
#include <string>

#include "posix_host.h"
#include "ui/platform_runner.h"
#include "ui/terminal/terminal_view.h"

namespace zolav::ui {
namespace {

using DialogRun = int (*)(DialogEvents*);

class QtPluginRunner final : public ModalRunner {
public:
    bool RunModal(DialogEvents& events) override {
        if (!host::HasDisplay()) return false;
        const DialogRun run = Entry();
        return run != nullptr && run(&events) == 0;
    }

private:
    DialogRun Entry() {
        std::call_once(once_, [this] {
            const std::string dir = host::OwnDirectory(reinterpret_cast<void*>(&PlatformRunner));
            if (dir.empty() || dir[0] != '/') return;
            plugin_ = dlopen((dir + "/libZOLAV_ui_qt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
            if (plugin_ != nullptr) run_ = reinterpret_cast<DialogRun>(dlsym(plugin_, "zolav_qt_dialog_run"));
        });
        return run_;
    }

    std::once_flag once_;
    void* plugin_ = nullptr;
    DialogRun run_ = nullptr;
};

class HostRunner final : public ModalRunner {
public:
    bool RunModal(DialogEvents& events) override { return qt_.RunModal(events) || terminal_.RunModal(events); }

private:
    QtPluginRunner qt_;
    TerminalRunner terminal_;
};

}  // namespace

ModalRunner& PlatformRunner() {
    static HostRunner runner;
    return runner;
}

}  // namespace zolav::ui
