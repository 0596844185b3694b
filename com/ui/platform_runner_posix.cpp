// The Qt view is a plugin beside ZOLAV_com, opened by its full path at first
// use, so that a host without Qt or without a display still loads ZOLAV_com:
// it then gets the terminal view.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ui/platform_runner.h"
#include "ui/terminal/terminal_view.h"

namespace zolav::ui {
namespace {

using DialogRun = int (*)(DialogEvents*);

std::string OwnDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PlatformRunner), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool SocketAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Qt ends the process when it cannot reach the display it was told of, so
// the local display is tried first.
bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string socket = wayland[0] == '/' ? std::string(wayland)
                                   : runtime != nullptr ? std::string(runtime) + "/" + wayland
                                                        : std::string();
        if (!socket.empty() && SocketAnswers(socket)) return true;
    }
    const char* x = std::getenv("DISPLAY");
    if (x == nullptr || *x == '\0') return false;
    std::string display = x;
    if (display.rfind("unix:", 0) == 0) display = display.substr(4);
    if (display[0] != ':') return true;  // a remote display: Qt will tell
    std::string number = display.substr(1);
    number = number.substr(0, number.find('.'));
    return SocketAnswers("/tmp/.X11-unix/X" + number);
}

class QtPluginRunner final : public ModalRunner {
public:
    bool RunModal(DialogEvents& events) override {
        if (!HasDisplay()) return false;
        const DialogRun run = Entry();
        return run != nullptr && run(&events) == 0;
    }

private:
    DialogRun Entry() {
        std::call_once(once_, [this] {
            const std::string dir = OwnDirectory();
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
