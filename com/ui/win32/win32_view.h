// The fingerprint dialog as the Win32 dialog of template 18002 in
// ZOLAV_com's resources, its controls subclassed by the skinned controls.
#pragma once

#include <windows.h>

#include <functional>

#include "ui/dialog_view.h"

namespace zolav::ui::win32 {

class Win32Runner final : public ModalRunner {
public:
    // The module that holds the dialog and bitmap resources (nullptr: the
    // one holding this code, ZOLAV_com).
    explicit Win32Runner(HMODULE resources = nullptr) : resources_(resources) {}
    bool RunModal(DialogEvents& events) override;

    // Tests: called on the dialog's thread after each face is shown.
    std::function<void(HWND dialog, const DialogFace& face)> onShown;

private:
    HMODULE resources_;
};

}  // namespace zolav::ui::win32
