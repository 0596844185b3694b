// The fingerprint dialog shown by zolav-dialog (Linux).
#pragma once

#include <string>

#include "ui/dialog_view.h"

namespace zolav::ui {

// Runs the dialog in the window of `program` (zolav-dialog) on the calling
// thread, as ModalRunner::RunModal does. False, with nothing of `events`
// called, when the program cannot start or shows no window.
bool RunInDialogProgram(const std::string& program, DialogEvents& events);

}  // namespace zolav::ui
