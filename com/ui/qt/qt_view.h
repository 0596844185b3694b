// The fingerprint dialog in Qt Widgets: the same layout, images and
// controls as the Win32 template 18002, drawn by the skinned controls'
// state machines.
#pragma once

#include <functional>

#include "ui/dialog_view.h"
#include "ui/texts.h"

class QImage;
class QWidget;

namespace zolav::ui::qt {

class QtRunner final : public ModalRunner {
public:
    // Runs on the calling thread, which must be the QApplication's.
    bool RunModal(DialogEvents& events) override;

    // Tests: called on the dialog's thread after each face is shown, with
    // the dialog's window.
    std::function<void(QWidget& dialog, const DialogFace& face)> onShown;
    // The language of the window's own captions and art (the faces come in
    // the language they are to be shown in).
    text::Language language = text::Language::Korean;
};

// The art of that bitmap id in that language, from the embedded resources.
QImage LoadArt(int id, text::Language language);
// The busy window's picture (386 x 48) in that language.
QImage BusyArt(text::Language language);

// The control of that id in a dialog window made by QtRunner (object name
// "control-<id>"), for tests.
QWidget* Control(QWidget& dialog, int id);

}  // namespace zolav::ui::qt
