// Which view shows the fingerprint dialog on this host.
#pragma once

#include "ui/dialog_view.h"

namespace zolav::ui {

// Windows: the Win32 dialog of template 18002. Elsewhere: the window of
// zolav-dialog, the program beside ZOLAV_com, when there is a display and it
// starts, else the terminal.
ModalRunner& PlatformRunner();

// The runner in use; tests put their own in its place (nullptr: the platform's).
ModalRunner& CurrentRunner();
void SetRunnerForTesting(ModalRunner* runner);

}  // namespace zolav::ui
