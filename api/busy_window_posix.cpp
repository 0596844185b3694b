// On Linux the busy window is the Qt view's: a plugin beside ZOLAV_api,
// loaded by its full path at first use, so that hosts without Qt or without
// a display still load the library and simply show nothing.

#include <dlfcn.h>

#include <string>
#include <thread>

#include "busy_window.h"
#include "posix_host.h"

namespace zolav::api {
namespace {

using Entry = int (*)();

// Qt's widgets belong to one thread: the window is the Qt view's on the
// thread that first showed it, and a call on any other thread shows nothing.
// Bio functions run one at a time, so show and hide of one call pair up.
class QtBusyWindow final : public BusyWindowView {
public:
    void Show() override {
        Entry show = Lookup("zolav_qt_busy_show");
        if (show == nullptr) return;
        if (qtThread_ == std::thread::id{}) qtThread_ = std::this_thread::get_id();
        if (qtThread_ == std::this_thread::get_id()) shown_ = show() == 0;
    }
    void Hide() override {
        if (!shown_) return;
        if (Entry hide = Lookup("zolav_qt_busy_hide")) hide();
        shown_ = false;
    }

private:
    Entry Lookup(const char* name) {
        if (!tried_) {
            tried_ = true;
            const std::string dir = host::OwnDirectory(reinterpret_cast<void*>(&PlatformBusyWindow));
            if (host::HasDisplay() && !dir.empty())
                plugin_ = dlopen((dir + "/libZOLAV_ui_qt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        return plugin_ == nullptr ? nullptr : reinterpret_cast<Entry>(dlsym(plugin_, name));
    }

    std::thread::id qtThread_;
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
