// On Linux the busy window is the Qt view's: a plugin beside ZOLAV_api,
// loaded by its full path at first use, so that hosts without Qt or without
// a display still load the library and simply show nothing.

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "busy_window.h"

namespace zolav::api {
namespace {

using Entry = int (*)();

class QtBusyWindow final : public BusyWindowView {
public:
    void Show() override {
        if (Entry show = Lookup("zolav_qt_busy_show")) shown_ = show() == 0;
    }
    void Hide() override {
        if (!shown_) return;
        if (Entry hide = Lookup("zolav_qt_busy_hide")) hide();
        shown_ = false;
    }

private:
    static bool HasDisplay() {
        const char* x = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        return (x && *x) || (wayland && *wayland) || (platform && *platform);
    }
    Entry Lookup(const char* name) {
        if (!tried_) {
            tried_ = true;
            if (HasDisplay()) {
                Dl_info info{};
                if (dladdr(reinterpret_cast<void*>(&PlatformBusyWindow), &info) != 0 && info.dli_fname != nullptr) {
                    std::string path = info.dli_fname;
                    const auto slash = path.rfind('/');
                    if (slash != std::string::npos)
                        plugin_ = dlopen((path.substr(0, slash) + "/libZOLAV_ui_qt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
                }
            }
        }
        return plugin_ == nullptr ? nullptr : reinterpret_cast<Entry>(dlsym(plugin_, name));
    }

    bool tried_ = false;
    bool shown_ = false;
    void* plugin_ = nullptr;
};

}  // namespace

BusyWindowView& PlatformBusyWindow() {
    static QtBusyWindow window;
    return window;
}

}  // namespace zolav::api
