/*
 * Runs the fingerprint dialog as a modeless Win32 dialog with its own message loop, skinning its
 * controls through window subclassing. RunModal builds a Dialog, whose Init attaches the controls
 * and then starts the run through DialogEvents. From there, input goes out as event calls, and the
 * answers come back as Wake, Show and End. Wake is posted to the window, so OnWake runs on the
 * dialog's thread; End raises a flag that lets Loop destroy the window. The Dialog object owns the
 * bitmaps and subclass objects and outlives the window they serve.
 */
#include "ui/win32/win32_view.h"

#include <commctrl.h>

#include <map>
#include <memory>
#include <string>

#include "ui/bitmap_push_button.h"
#include "ui/platform_runner.h"
#include "ui/text_button.h"

namespace zolav::ui {
namespace win32 {
namespace {

// Posted by Wake and answered with OnWake. It lies in the WM_APP range because dialogs already use
// values just above WM_USER, such as DM_SETDEFID, which is WM_USER + 1.
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr wchar_t kHangulSample[] = L"\uC9C0\uBB38";  // two syllables of the prompts

// Finds the module by the address of this very function, so it works in a DLL as well as in an
// executable. The reference count is left alone, so the handle must not be freed.
HMODULE OwnModule() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &self);
    return self;
}

// The texts are UTF-8 in the code; the wide functions show them on any
// system locale.
std::wstring Wide(const std::string& s) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (s.empty()) return {};
    // The first call measures and the second converts. With an explicit length no terminator is
    // counted: the two syllables of "확인" are 6 bytes and give n = 2.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

HFONT MakeFont(const FontDesc& desc, BYTE charset, const std::wstring& face) {
    LOGFONTW lf{};
    lf.lfHeight = desc.height;
    lf.lfWeight = desc.weight;
    lf.lfCharSet = charset;
    // Copies at most 31 characters; the zeroed structure keeps the last one as terminator for a
    // longer name.
    wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    return CreateFontIndirectW(&lf);
}

bool HasHangul(HDC dc, HFONT font) {
    HGDIOBJ old = SelectObject(dc, font);
    WORD glyphs[2] = {};
    // A missing glyph is marked 0xFFFF. Both syllables must be present, and a failed call returns
    // GDI_ERROR, which is not 2 and so counts as no Hangul.
    const DWORD n = GetGlyphIndicesW(dc, kHangulSample, 2, glyphs, GGI_MARK_NONEXISTING_GLYPHS);
    SelectObject(dc, old);
    return n == 2 && glyphs[0] != 0xFFFF && glyphs[1] != 0xFFFF;
}

// The described font; where it has no Hangul (a western "Arial" without
// font linking), the same size and weight from the Hangul character set.
HFONT FontFor(const FontDesc& desc) {
    // The caller owns the returned font and must delete it. The result is null if no font at all
    // could be made.
    HFONT font = MakeFont(desc, static_cast<BYTE>(desc.charset), Wide(desc.face));
    if (font == nullptr) font = MakeFont(kFallbackFont, 0, L"Arial");
    HDC screen = GetDC(nullptr);
    const bool hangul = font != nullptr && HasHangul(screen, font);
    ReleaseDC(nullptr, screen);
    if (!hangul) {
        // With no face name, GDI picks a font by character set. The first font is deleted once its
        // replacement exists; otherwise it is kept, even without Hangul.
        if (HFONT korean = MakeFont(desc, HANGUL_CHARSET, L"")) {
            if (font != nullptr) DeleteObject(font);
            font = korean;
        }
    }
    return font;
}

// ---- CBitmapPushButton on a subclassed BUTTON --------------------------

class SkinButton final : private ButtonWindow {
public:
    SkinButton() : button_(*this) {}
    ~SkinButton() {
        if (hwnd_ != nullptr) RemoveWindowSubclass(hwnd_, Proc, 1);
        if (images_ != nullptr) ImageList_Destroy(images_);
    }

    // The window keeps this object's address as its subclass data, so the object must not move or
    // go away while messages can still arrive.
    void Attach(HWND hwnd) {
        hwnd_ = hwnd;
        SetWindowSubclass(hwnd, Proc, 1, reinterpret_cast<DWORD_PTR>(this));
    }

    bool SetBitmap(HBITMAP strip, int frameWidth, int frameHeight, bool shift) {
        BITMAP info{};
        GetObjectW(strip, sizeof info, &info);
        if (images_ != nullptr) ImageList_Destroy(images_);
        images_ = ImageList_Create(frameWidth, frameHeight, ILC_COLOR32 | ILC_MASK, 0, 10);
        int width = 0;
        if (images_ != nullptr) {
            // Black becomes transparent. The list takes as many whole frames as fit the strip: 290
            // pixels at 71 per frame give 4 images, hence a width of 284. The pixels are copied,
            // so the strip stays with the caller.
            ImageList_AddMasked(images_, strip, RGB(0, 0, 0));
            width = ImageList_GetImageCount(images_) * frameWidth;
        }
        // If the image list could not be created, zero widths are passed on instead of a strip.
        return button_.SetBitmap(images_ != nullptr ? width : 0, images_ != nullptr ? frameWidth : 0, frameHeight,
                                 shift);
    }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR self) {
        return reinterpret_cast<SkinButton*>(self)->Handle(hwnd, message, w, l);
    }

    bool Inside(LPARAM l) const {
        RECT r;
        GetClientRect(hwnd_, &r);
        // The coordinates are signed: with the mouse captured, a pointer left of the button
        // arrives as 0xFFFB, which must read as -5 to count as outside.
        const POINT p{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
        return PtInRect(&r, p) != FALSE;
    }

    LRESULT Handle(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        // Until the skin is ready, messages go to the standard button, but a press is reported to
        // button_ first.
        if (message == WM_LBUTTONDOWN && !button_.Ready()) button_.OnLButtonDown();
        if (!button_.Ready()) return DefSubclassProc(hwnd, message, w, l);
        switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            Draw(dc);
            EndPaint(hwnd, &ps);
            return 0;
        }
        // Claims the background as erased, because Paint fills the whole area itself; a separate
        // erase would flicker.
        case WM_ERASEBKGND: return 1;
        // Repaints in the new state without passing the message on, since the standard button
        // would draw its own face.
        case WM_ENABLE: InvalidateRect(hwnd, nullptr, FALSE); return 0;
        case WM_LBUTTONDOWN: button_.OnLButtonDown(); return 0;
        case WM_MOUSEMOVE: button_.OnMouseMove(Inside(l)); return 0;
        case WM_LBUTTONUP: button_.OnLButtonUp(Inside(l)); return 0;
        // The second press of a quick pair arrives as a double click and is swallowed, as are
        // focus changes, so the standard button cannot react or draw its focus rectangle.
        case WM_LBUTTONDBLCLK:
        case WM_SETFOCUS:
        case WM_KILLFOCUS: return 0;
        case BM_CLICK: button_.Click(); return 0;
        // Check and push states are kept in button_, so these messages are answered from there and
        // not from the standard button.
        case BM_SETCHECK: return button_.SetCheck(static_cast<int>(w));
        case BM_SETSTATE: return button_.SetState(static_cast<int>(w));
        case BM_GETCHECK: return button_.GetCheck();
        case BM_GETSTATE: return button_.GetState();
        case BM_SETSTYLE:
            // The dialog manager moves the default-button style around; the
            // standard button would paint itself over the skin.
            DefSubclassProc(hwnd, message, w, FALSE);
            Draw(nullptr);
            return 0;
        // The standard button would redraw its focus and shortcut cues over the skin, so the skin
        // is drawn instead.
        case WM_UPDATEUISTATE: Draw(nullptr); return 0;
        default: return DefSubclassProc(hwnd, message, w, l);
        }
    }

    // The order matters: the grey ground first, then the edge, then the frame, whose transparent
    // pixels let the ground show. Without a face to draw, only the ground remains.
    void Paint(HDC dc, const RECT& r) {
        FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
        const FaceLayout face = button_.DrawFace({r.left, r.top, r.right, r.bottom}, button_.CurrentState());
        if (!face.draw) return;
        RECT image{face.image.left, face.image.top, face.image.right, face.image.bottom};
        DrawEdge(dc, &image, face.sunkenEdge ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
        ImageList_Draw(images_, face.frame, dc, image.left, image.top, ILD_TRANSPARENT);
    }

    // Through a memory bitmap in one copy where the device can; else straight.
    void Draw(HDC given) {
        RECT r;
        GetClientRect(hwnd_, &r);
        // WM_PAINT passes its own device context. Other callers pass null to draw at once, and
        // only the context fetched here is released below.
        HDC dc = given != nullptr ? given : GetDC(hwnd_);
        if (dc == nullptr) return;
        bool done = false;
        if (GetDeviceCaps(dc, RASTERCAPS) & RC_BITBLT) {
            HDC memory = CreateCompatibleDC(dc);
            HBITMAP bitmap = memory != nullptr ? CreateCompatibleBitmap(dc, r.right, r.bottom) : nullptr;
            if (bitmap != nullptr) {
                HGDIOBJ old = SelectObject(memory, bitmap);
                Paint(memory, r);
                done = BitBlt(dc, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY) != FALSE;
                // A bitmap cannot be deleted while selected, so the old one goes back first.
                SelectObject(memory, old);
                DeleteObject(bitmap);
            }
            if (memory != nullptr) DeleteDC(memory);
        }
        // Reached with done still false when the device cannot copy, the memory objects could not
        // be made, or the copy failed.
        if (!done) Paint(dc, r);
        if (given == nullptr) ReleaseDC(hwnd_, dc);
    }

    bool AnyCapture() const override { return GetCapture() != nullptr; }
    bool HasCapture() const override { return GetCapture() == hwnd_; }
    void Capture() override { SetCapture(hwnd_); }
    // The global qualifier is needed: without it this method would call itself without end.
    void ReleaseCapture() override { ::ReleaseCapture(); }
    void TakeFocus() override { SetFocus(hwnd_); }
    void PostClicked() override {
        // Posted rather than sent, so the dialog's WM_COMMAND handler runs after the current mouse
        // or click handling has returned.
        PostMessageW(GetParent(hwnd_), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd_), BN_CLICKED),
                     reinterpret_cast<LPARAM>(hwnd_));
    }
    void Redraw() override { Draw(nullptr); }
    void Resize(int w, int h) override { SetWindowPos(hwnd_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER); }
    bool IsEnabled() const override { return IsWindowEnabled(hwnd_) != FALSE; }
    std::uint32_t Style() const override { return static_cast<std::uint32_t>(GetWindowLongW(hwnd_, GWL_STYLE)); }

    HWND hwnd_ = nullptr;
    HIMAGELIST images_ = nullptr;
    CBitmapPushButton button_;
};

// ---- the sensor picture: a plain BUTTON that never takes the focus -------

// The focus it is given goes to the dialog, which hands it on to a control
// that takes it; the button never learns of it and so never draws the focus
// rectangle inside its frame (its click would otherwise take the focus).
LRESULT CALLBACK PictureProc(HWND hwnd, UINT message, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR) {
    if (message != WM_SETFOCUS) return DefSubclassProc(hwnd, message, w, l);
    SetFocus(GetParent(hwnd));
    return 0;
}

// ---- CTextButton on a subclassed STATIC ---------------------------------

class TextLine {
public:
    // Attach must come before the first SetText, because InvalidateRect with a null window
    // repaints every window on the screen. The new text is read later, when WM_PAINT calls the
    // label's Draw.
    TextLine() : label_([this] { InvalidateRect(hwnd_, nullptr, TRUE); }) {}
    ~TextLine() {
        if (hwnd_ != nullptr) RemoveWindowSubclass(hwnd_, Proc, 2);
        if (font_ != nullptr) DeleteObject(font_);
    }
    void Attach(HWND hwnd) {
        hwnd_ = hwnd;
        SetWindowSubclass(hwnd, Proc, 2, reinterpret_cast<DWORD_PTR>(this));
    }
    CTextButton& label() { return label_; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR self) {
        return reinterpret_cast<TextLine*>(self)->Handle(hwnd, message, w, l);
    }
    LRESULT Handle(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            // BeginPaint and EndPaint run even when the label is not ready; otherwise the area
            // would stay invalid and WM_PAINT would keep coming.
            if (const auto paint = label_.Draw()) Draw(dc, *paint);
            EndPaint(hwnd, &ps);
            return 0;
        }
        // The standard control could redraw its own text here, so the message stops.
        case WM_UPDATEUISTATE: return 0;
        default: return DefSubclassProc(hwnd, message, w, l);
        }
    }
    void Draw(HDC dc, const CTextButton::Paint& paint) {
        RECT r;
        GetClientRect(hwnd_, &r);
        HBRUSH back = CreateSolidBrush(paint.backColor);
        FillRect(dc, &r, back);
        DeleteObject(back);
        // The font is kept between paints and rebuilt only when its description changes, which
        // spares the glyph check in FontFor on each repaint.
        if (font_ == nullptr || !(fontDesc_ == paint.font)) {
            if (font_ != nullptr) DeleteObject(font_);
            font_ = FontFor(paint.font);
            fontDesc_ = paint.font;
        }
        HGDIOBJ old = SelectObject(dc, font_);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, paint.textColor);
        std::wstring text = Wide(paint.text);
        // Vertical centring works only together with DT_SINGLELINE.
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
        // Deselects font_, so that a later paint or the destructor can delete it.
        SelectObject(dc, old);
    }

    HWND hwnd_ = nullptr;
    CTextButton label_;
    HFONT font_ = nullptr;
    FontDesc fontDesc_;
};

// ---- the dialog ----------------------------------------------------------

class Dialog final : public DialogView {
public:
    // Both references are kept, so events and onShown must outlive the dialog.
    Dialog(DialogEvents& events, HMODULE module, std::function<void(HWND, const DialogFace&)>& onShown)
        : events_(events), module_(module), onShown_(onShown) {}
    ~Dialog() {
        // BM_SETIMAGE does not hand a bitmap over to the button, so the cache frees them all,
        // after Loop has destroyed the window.
        for (auto& [id, bitmap] : bitmaps_) DeleteObject(bitmap);
    }

    void Show() {
        ShowWindow(hwnd_, SW_SHOW);
        UpdateWindow(hwnd_);
    }

    bool Create() {
        // WM_INITDIALOG is handled inside this call, so Init has finished and the run has begun
        // before it returns.
        hwnd_ = CreateDialogParamW(module_, MAKEINTRESOURCEW(kDialogId), nullptr, Proc,
                                   reinterpret_cast<LPARAM>(this));
        return hwnd_ != nullptr;
    }

    // Pumps messages until End is called. A request to close does not leave the loop by itself; it
    // only asks the run to end.
    void Loop() {
        bool quit = false;
        WPARAM quitCode = 0;
        while (!ended_) {
            MSG msg;
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == -1) break;
            if (got == 0) {
                // The application is quitting: stop the run, then pass it on.
                quit = true;
                // GetMessageW has consumed WM_QUIT, so its code is remembered: an exit code of 3
                // is posted again as 3 after the window is gone, for the loop outside.
                quitCode = msg.wParam;
                events_.OnCloseRequest();
                continue;
            }
            // Keys are offered before IsDialogMessageW, which would turn Escape into IDCANCEL and
            // Enter into the default button. A key that OnKeyDown declines still goes that way.
            if (msg.message == WM_KEYDOWN && (msg.hwnd == hwnd_ || IsChild(hwnd_, msg.hwnd))) {
                if (msg.wParam == VK_ESCAPE && events_.OnKeyDown(Key::Escape)) continue;
                if (msg.wParam == VK_RETURN && events_.OnKeyDown(Key::Enter)) continue;
            }
            if (!IsDialogMessageW(hwnd_, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        if (!ended_) {
            // GetMessage failed: the run still has to end before the window goes.
            events_.OnCloseRequest();
            // Without GetMessageW the loop polls: it drains the queue, waits 10 ms and calls
            // OnWake directly, so progress does not depend on a posted wake arriving.
            while (!ended_) {
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                Sleep(10);
                events_.OnWake();
            }
        }
        if (hwnd_ != nullptr) DestroyWindow(hwnd_);
        hwnd_ = nullptr;
        if (quit) PostQuitMessage(static_cast<int>(quitCode));
    }

    // DialogView
    void Wake() override { PostMessageW(hwnd_, kWakeMessage, 0, 0); }
    void Show(const DialogFace& face) override {
        line1_.label().SetText(face.line1);
        line2_.label().SetText(face.line2);
        // Resends the image only on a change, so faces that differ just in text do not redraw the
        // picture.
        if (face.picture != picture_) {
            picture_ = face.picture;
            SendDlgItemMessageW(hwnd_, kControlPicture, BM_SETIMAGE, IMAGE_BITMAP,
                                reinterpret_cast<LPARAM>(Bitmap(face.picture)));
        }
        EnableWindow(GetDlgItem(hwnd_, kControlOk), face.okEnabled);
        EnableWindow(GetDlgItem(hwnd_, kControlCancel), face.cancelEnabled);
        ShowWindow(GetDlgItem(hwnd_, kControlCancel), face.cancelVisible ? SW_SHOWNA : SW_HIDE);
        // Runs last, when the window already shows the whole face.
        if (onShown_) onShown_(hwnd_, face);
    }
    // Only raises the flag. Loop tests it after the current handler has returned, so the window is
    // not destroyed from within its own message.
    void End() override { ended_ = true; }

private:
    // Loads each resource once and keeps it, a failed load included, which is then not tried
    // again. Callers borrow the handle and must not delete it.
    HBITMAP Bitmap(int id) {
        auto it = bitmaps_.find(id);
        if (it != bitmaps_.end()) return it->second;
        HBITMAP bitmap = static_cast<HBITMAP>(
            LoadImageW(module_, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
        bitmaps_[id] = bitmap;
        return bitmap;
    }

    static INT_PTR CALLBACK Proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no object yet and get the
        // default handling.
        if (message == WM_INITDIALOG) SetWindowLongPtrW(hwnd, DWLP_USER, l);
        auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
        return self != nullptr ? self->Handle(hwnd, message, w, l) : FALSE;
    }

    INT_PTR Handle(HWND hwnd, UINT message, WPARAM w, LPARAM) {
        switch (message) {
        case WM_INITDIALOG: Init(hwnd); return TRUE;
        case kWakeMessage: events_.OnWake(); return TRUE;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            PaintBackground(dc);
            EndPaint(hwnd, &ps);
            return TRUE;
        }
        case WM_SETFOCUS: {
            // The focus given to the dialog itself goes to its first control
            // that takes it; with none, the dialog keeps it (the dialog
            // manager would give it to the first control, the picture).
            HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE);
            if (first != nullptr && first != GetDlgItem(hwnd, kControlPicture)) SetFocus(first);
            return TRUE;
        }
        // Closing is only a request here; the window stays until End is called.
        case WM_CLOSE: events_.OnCloseRequest(); return TRUE;
        case WM_COMMAND:
            if (HIWORD(w) != BN_CLICKED) return FALSE;
            switch (LOWORD(w)) {
            case IDOK: events_.OnOkClicked(); return TRUE;
            case IDCANCEL: return TRUE;  // Escape and the system's cancel never close the dialog
            case kControlCancel: events_.OnCancelClicked(); return TRUE;
            case kControlOther: events_.OnOtherClicked(); return TRUE;
            default: return FALSE;
            }
        default: return FALSE;
        }
    }

    // The order matters: hwnd_ and the controls must be in place before OnInitDialog at the end,
    // as the run may show a face from there on.
    void Init(HWND hwnd) {
        hwnd_ = hwnd;
        line1_.Attach(GetDlgItem(hwnd, kControlLine1));
        line2_.Attach(GetDlgItem(hwnd, kControlLine2));
        for (TextLine* line : {&line1_, &line2_})
            line->label().SetColorsAndText(kLineTextColor, kLineBackColor, kLineTextColor, kLineBackColor, "",
                                           &kDialogLineFont);
        // The client area takes the background's size; the frame around it
        // is what the window's own styles give.
        BITMAP back{};
        GetObjectW(Bitmap(kBitmapBackground), sizeof back, &back);
        RECT frame{0, 0, back.bmWidth, back.bmHeight};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)), GetMenu(hwnd) != nullptr,
                           static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)));
        // The adjusted frame can start below zero: a client width of 400 with 3-pixel borders runs
        // from -3 to 403, so the width is 406.
        const int width = frame.right - frame.left;
        const int height = frame.bottom - frame.top;
        // Centres on the primary screen: a 400-pixel window on a 1920-pixel screen starts at 760.
        MoveWindow(hwnd, (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2,
                   width, height, FALSE);
        // The controls on the background's frames (see kLayout).
        for (const auto& c : kLayout)
            MoveWindow(GetDlgItem(hwnd, c.id), DluToPixelsX(c.x), DluToPixelsY(c.y), DluToPixelsX(c.width),
                       DluToPixelsY(c.height), FALSE);
        // Loaded ahead, so later faces find their pictures in the cache.
        for (int id : {kBitmapFrame1, kBitmapFrame2, kBitmapFrame3, kBitmapFrame4, kBitmapFrame5, kBitmapTimeout,
                       kBitmapSuccess, kBitmapFailure, kBitmapCancelStrip})
            Bitmap(id);
        // Must name the image set just below, since Show compares against it to decide whether to
        // send a new one.
        picture_ = kBitmapFrame1;
        SetWindowSubclass(GetDlgItem(hwnd, kControlPicture), PictureProc, 3, 0);
        SendDlgItemMessageW(hwnd, kControlPicture, BM_SETIMAGE, IMAGE_BITMAP,
                            reinterpret_cast<LPARAM>(Bitmap(kBitmapFrame1)));
        ok_.Attach(GetDlgItem(hwnd, kControlOk));
        cancel_.Attach(GetDlgItem(hwnd, kControlCancel));
        ok_.SetBitmap(Bitmap(kBitmapOkStrip), 71, 30, false);
        cancel_.SetBitmap(Bitmap(kBitmapCancelStrip), 100, 30, false);
        // The run: threads, the disabled OK, the hidden cancel.
        events_.OnInitDialog(*this);
    }

    void PaintBackground(HDC dc) {
        HBITMAP back = Bitmap(kBitmapBackground);
        BITMAP info{};
        GetObjectW(back, sizeof info, &info);
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(memory, back);
        // Copies the bitmap unscaled to the client origin; Init sized the client area to match it.
        BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
        SelectObject(memory, old);
        DeleteDC(memory);
    }

    DialogEvents& events_;
    HMODULE module_;
    std::function<void(HWND, const DialogFace&)>& onShown_;
    HWND hwnd_ = nullptr;
    // A plain flag without locking, so End belongs on the dialog's thread.
    bool ended_ = false;
    int picture_ = 0;
    std::map<int, HBITMAP> bitmaps_;
    TextLine line1_, line2_;
    SkinButton ok_, cancel_;
};

}  // namespace

bool Win32Runner::RunModal(DialogEvents& events) {
    HMODULE module = resources_ != nullptr ? resources_ : OwnModule();
    auto dialog = std::make_unique<Dialog>(events, module, onShown);
    // The only false result: no dialog could be created. How the run itself ended is left to
    // events.
    if (!dialog->Create()) return false;
    dialog->Show();
    dialog->Loop();
    return true;
}

}  // namespace win32

ModalRunner& PlatformRunner() {
    // One runner shared by all callers, created on first use. Having no resource module of its
    // own, it falls back to OwnModule.
    static win32::Win32Runner runner;
    return runner;
}

}  // namespace zolav::ui
