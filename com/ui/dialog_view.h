// What the fingerprint dialog shows, and the two interfaces between the
// toolkit-free run (CFPEnrollDlg) and a view (Win32, the window of
// zolav-dialog on Linux, terminal). On Linux the run is in ZOLAV_com and the
// Qt view in zolav-dialog, each with its own side of these interfaces, and
// the wire of ui/dialog_wire.h between them.
#pragma once

#include <string>

namespace zolav::ui {

// Bitmap resource ids; every view shows the same images under these ids.
inline constexpr int kBitmapFrame1 = 18004;
inline constexpr int kBitmapFrame2 = 18005;
inline constexpr int kBitmapFrame3 = 18006;
inline constexpr int kBitmapFrame4 = 18008;
inline constexpr int kBitmapFrame5 = 18009;
inline constexpr int kBitmapFailure = 18011;
inline constexpr int kBitmapSuccess = 18012;
inline constexpr int kBitmapTimeout = 18017;
inline constexpr int kBitmapOkStrip = 18018;
inline constexpr int kBitmapBackground = 18019;
inline constexpr int kBitmapCancelStrip = 18020;

// Dialog and control ids of template 18002.
inline constexpr int kDialogId = 18002;
inline constexpr int kStatusDialogId = 18001;
inline constexpr int kControlPicture = 18003;
inline constexpr int kControlLine1 = 18007;
inline constexpr int kControlLine2 = 18010;
inline constexpr int kControlOk = 1;
inline constexpr int kControlCancel = 18011;
inline constexpr int kControlOther = 18012;

// Positions and sizes of template 18002's controls in dialog units.
struct ControlLayout {
    int id, x, y, width, height;
};
inline constexpr ControlLayout kLayout[] = {
    {kControlPicture, 12, 21, 81, 62}, {kControlLine1, 129, 37, 213, 16}, {kControlLine2, 129, 53, 213, 16},
    {kControlOk, 311, 94, 35, 14},     {kControlCancel, 246, 94, 59, 14}, {kControlOther, 135, 94, 58, 14},
};

// The background bitmap is drawn for dialog units at the base units of
// the template's font on the system it was made for, 6 x 13 pixels; the
// views place the controls by these, whatever font the host maps
// "MS Shell Dlg" to, so that they sit on the frames the background draws.
inline constexpr int DluToPixelsX(int du) { return (du * 6 + 2) / 4; }
inline constexpr int DluToPixelsY(int du) { return (du * 13 + 4) / 8; }

// Text lines: text 0xC06020 on white, "Arial" 20, weight 900.
inline constexpr unsigned kLineTextColor = 0xC06020;  // 0x00BBGGRR
inline constexpr unsigned kLineBackColor = 0xFFFFFF;

// The dialog as the person sees it. Only the dialog's own thread reads or
// writes it; the worker threads hand their changes over (CFPEnrollDlg::Post).
struct DialogFace {
    std::string line1;  // UTF-8
    std::string line2;
    int picture = kBitmapFrame1;
    bool okEnabled = true;
    bool cancelEnabled = true;
    bool cancelVisible = true;
};

enum class Key { Escape, Enter };

// Implemented by a view, for the run.
class DialogView {
public:
    // Any thread, never blocks: asks the dialog's thread to call
    // DialogEvents::OnWake soon. Wakes may be merged.
    virtual void Wake() = 0;
    // Dialog's thread: show the face (it changed).
    virtual void Show(const DialogFace& face) = 0;
    // Dialog's thread: close the window and leave the modal loop.
    virtual void End() = 0;

protected:
    ~DialogView() = default;
};

// Implemented by the run (CFPEnrollDlg); a view calls these on the dialog's
// thread, from its modal loop.
class DialogEvents {
public:
    // The window exists: the run starts. The view stays valid until the
    // modal loop has returned.
    virtual void OnInitDialog(DialogView& view) = 0;
    virtual void OnWake() = 0;
    virtual void OnOkClicked() = 0;
    virtual void OnCancelClicked() = 0;
    virtual void OnOtherClicked() = 0;  // the hidden button 18012
    // A key-down before it is dispatched; true when the run took it (the
    // view must then neither dispatch it nor act on it).
    virtual bool OnKeyDown(Key key) = 0;
    // The system asks the window to close (not OK, Enter or Escape).
    virtual void OnCloseRequest() = 0;
    virtual const DialogFace& Face() const = 0;

protected:
    ~DialogEvents() = default;
};

// A modal loop on the calling thread. Returns false, without calling
// anything of `events`, when it cannot show the dialog at all (no display,
// no toolkit); otherwise true once the view's End() has run.
class ModalRunner {
public:
    virtual ~ModalRunner() = default;
    virtual bool RunModal(DialogEvents& events) = 0;
};

}  // namespace zolav::ui
