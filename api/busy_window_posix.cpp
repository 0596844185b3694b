// On Linux the busy window is the Qt view's: a plugin beside ZOLAV_api,
// loaded by its full path at first use, so that hosts without Qt or without
// a display still load the library and simply show nothing.

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "busy_window.h"
#include "posix_host.h"

namespace zolav::api {
namespace {

using Entry = int (*)();

// Qt's widgets belong to one thread: every call into the plugin runs on one
// thread that ZOLAV_api starts for it at first use and keeps for the life of
// the process, and the caller waits for each. Its state is never destroyed,
// so the thread may outlive the library's static objects at exit.
class QtThread {
public:
    int Run(Entry entry) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            std::thread([this] { Loop(); }).detach();
            started_ = true;
        }
        task_ = entry;
        done_ = false;
        wake_.notify_all();
        wake_.wait(lock, [&] { return done_; });
        return result_;
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return task_ != nullptr; });
            const Entry entry = task_;
            task_ = nullptr;
            lock.unlock();
            const int result = entry();
            lock.lock();
            result_ = result;
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Entry task_ = nullptr;
    bool started_ = false, done_ = false;
    int result_ = 0;
};

QtThread& PluginThread() {
    static QtThread* thread = new QtThread;
    return *thread;
}

// Bio functions run one at a time, so the show and hide of one call pair up.
class QtBusyWindow final : public BusyWindowView {
public:
    void Show() override {
        if (Entry show = Lookup("zolav_qt_busy_show")) shown_ = PluginThread().Run(show) == 0;
    }
    void Hide() override {
        if (!shown_) return;
        if (Entry hide = Lookup("zolav_qt_busy_hide")) PluginThread().Run(hide);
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
