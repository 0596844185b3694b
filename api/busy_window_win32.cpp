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
        FitToPicture(rect);
        const int width = rect.right - rect.left;
        const int height = rect.bottom - rect.top;
        if (owner == nullptr) {
            // No owner to centre on: the middle of the screen.
            ownerRect = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        }
        const int x = ownerRect.left + (ownerRect.right - ownerRect.left) / 2 - width / 2;
        const int y = ownerRect.top + (ownerRect.bottom - ownerRect.top) / 2 - height / 2;
        SetWindowPos(window_, HWND_TOPMOST, x, y, width, height, 0);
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
    // The template's size in dialog units comes to a number of pixels that
    // depends on the system's font; the picture's bitmap does not. The
    // picture goes to the client origin in the bitmap's size, and `rect`,
    // the window's rectangle, grows or shrinks to a client area of that size.
    void FitToPicture(RECT& rect) const {
        HWND picture = GetWindow(window_, GW_CHILD);
        if (picture == nullptr) return;
        const auto bitmap = reinterpret_cast<HBITMAP>(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
        BITMAP info{};
        if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) return;
        SetWindowPos(picture, nullptr, 0, 0, info.bmWidth, info.bmHeight, SWP_NOZORDER | SWP_NOACTIVATE);
        RECT frame{0, 0, info.bmWidth, info.bmHeight};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(window_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongW(window_, GWL_EXSTYLE)));
        rect.right = rect.left + (frame.right - frame.left);
        rect.bottom = rect.top + (frame.bottom - frame.top);
    }

    HWND window_ = nullptr;
};

}  // namespace

BusyWindowView& PlatformBusyWindow() {
    static DialogBusyWindow window;
    return window;
}

}  // namespace zolav::api
