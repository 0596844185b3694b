// The fingerprint dialog in Qt Widgets: the same layout, images and
// controls as the Win32 template 18002, drawn by the skinned controls'
// state machines.
#pragma once

#include <functional>

#include "ui/dialog_view.h"

class QWidget;

namespace zolav::ui::qt {

class QtRunner final : public ModalRunner {
public:
    // Runs on the calling thread, which must be the QApplication's.
    bool RunModal(DialogEvents& events) override;

    // Tests: called on the dialog's thread after each face is shown, with
    // the dialog's window.
    std::function<void(QWidget& dialog, const DialogFace& face)> onShown;
};

// The control of that id in a dialog window made by QtRunner (object name
// "control-<id>"), for tests.
QWidget* Control(QWidget& dialog, int id);

}  // namespace zolav::ui::qt
