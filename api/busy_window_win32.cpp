// On Windows the busy window is the modeless dialog 1007 of ZOLAV_api,
// centred over the foreground window and kept topmost.

#include <windows.h>

#include "busy_window.h"

namespace zolav::api {
namespace {

constexpr int kTemplate = 1007;

class DialogBusyWindow final : public BusyWindowView {
public:
    void Show() override {
        HWND owner = GetForegroundWindow();
        RECT ownerRect{};
        if (owner != nullptr && !GetWindowRect(owner, &ownerRect)) {
            owner = GetForegroundWindow();
            if (owner != nullptr && !GetWindowRect(owner, &ownerRect)) owner = nullptr;
        }
        HMODULE self = GetModuleHandleW(L"ZOLAV_api");
        window_ = CreateDialogParamW(self, MAKEINTRESOURCEW(kTemplate), owner, nullptr, 0);
        if (window_ == nullptr) return;
        RECT rect{};
        GetWindowRect(window_, &rect);
        const int width = rect.right - rect.left;
        const int height = rect.bottom - rect.top;
        if (owner == nullptr) {
            // No owner to centre on: the middle of the screen.
            ownerRect = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        }
        const int x = ownerRect.left + (ownerRect.right - ownerRect.left) / 2 - width / 2;
        const int y = ownerRect.top + (ownerRect.bottom - ownerRect.top) / 2 - height / 2;
        SetWindowPos(window_, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);
        ShowWindow(window_, SW_SHOW);
        UpdateWindow(window_);
    }
    void Hide() override {
        if (window_ == nullptr) return;
        ShowWindow(window_, SW_HIDE);
        DestroyWindow(window_);
        window_ = nullptr;
    }

private:
    HWND window_ = nullptr;
};

}  // namespace

BusyWindowView& PlatformBusyWindow() {
    static DialogBusyWindow window;
    return window;
}

}  // namespace zolav::api
