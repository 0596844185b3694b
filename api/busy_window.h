// The window that asks the user to wait while a certificate is read.
#pragma once

namespace zolav::api {

class BusyWindowView {
public:
    virtual ~BusyWindowView() = default;
    virtual void Show() = 0;
    virtual void Hide() = 0;  // hides and destroys it
};

// The platform's window: dialog 1007 on Windows; on Linux a frameless
// topmost window of zolav-dialog, the program beside the libraries, when
// there is a display and the program is installed; otherwise nothing.
BusyWindowView& PlatformBusyWindow();

// The view in use; tests put a double in its place (nullptr: the platform's).
BusyWindowView& CurrentBusyWindow();
void SetBusyWindowForTesting(BusyWindowView* view);

// Shown while it lives, hidden and destroyed on every way out.
class BusyWindowScope {
public:
    BusyWindowScope() : view_(CurrentBusyWindow()) { view_.Show(); }
    ~BusyWindowScope() { view_.Hide(); }
    BusyWindowScope(const BusyWindowScope&) = delete;
    BusyWindowScope& operator=(const BusyWindowScope&) = delete;

private:
    BusyWindowView& view_;
};

}  // namespace zolav::api
