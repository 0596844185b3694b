// The Win32 dialog from ZOLAV_com's own resources, under wine on a virtual
// X display: each final state captured to a PNG under <build>/screenshots/,
// checked by the pixels that prove the picture and the button frames;
// clicks and keys posted as the system posts a person's.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/texts.h"
#include "ui/win32/win32_view.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;
using Step = ScriptedExchange::Step;

const DialogTiming kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};
// The first number is the request (0 starts a scan, 1 polls it), the second the code returned with
// the answer.
const Step kStart{0, 0, EventAnswer(17)};

// ---- a PNG of a captured window (stored deflate: no library needed) -----

std::uint32_t Crc(const std::string& s) {
    std::uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
        c ^= b;
        // The CRC-32 of PNG, bit by bit from the low end: 0u - (c & 1) is all ones when the low
        // bit is set and 0 otherwise, so the polynomial is applied only for a set bit.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}
// PNG stores its numbers with the high byte first: 119 becomes 00 00 00 77.
void Be32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The length counts the data alone, while the checksum covers type and data together. The type
// must have four characters, as exactly four are read.
void Chunk(std::string& png, const char* type, const std::string& data) {
    Be32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    Be32(png, Crc(body));
}

// Pixels holds width * height values, row after row. An empty vector means that no capture was
// taken, which the tests use as their check.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, top-down
    // There is no range check, so the point must lie inside the picture. In a shot 300 wide, {8,
    // 20} is index 20 * 300 + 8 = 6008.
    std::uint32_t At(POINT p) const { return pixels[static_cast<std::size_t>(p.y * width + p.x)]; }

    void SavePng(const std::string& path) const {
        std::string raw;
        for (int y = 0; y < height; ++y) {
            // Each PNG row starts with its filter type; 0 means the bytes follow unchanged.
            raw += '\0';
            for (int x = 0; x < width; ++x) {
                const std::uint32_t c = pixels[static_cast<std::size_t>(y * width + x)];
                raw += static_cast<char>((c >> 16) & 0xFF);
                raw += static_cast<char>((c >> 8) & 0xFF);
                raw += static_cast<char>(c & 0xFF);
            }
        }
        std::string z = "\x78\x01";
        // The two sums of Adler-32, which zlib wants over the uncompressed bytes, row filter bytes
        // included; a starts at 1 and both are kept modulo 65521.
        std::uint32_t a = 1, b = 0;
        for (unsigned char ch : raw) {
            a = (a + ch) % 65521;
            b = (b + a) % 65521;
        }
        // A stored block has a 16-bit length, so it holds at most 65535 bytes: 100000 raw bytes
        // become blocks of 65535 and 34465.
        for (std::size_t i = 0; i < raw.size(); i += 65535) {
            const std::size_t n = std::min<std::size_t>(65535, raw.size() - i);
            // Bit 0 marks the last block, and the zero bits above it mean "stored". A reader would
            // run past the data if no block carried the mark.
            z += static_cast<char>(i + n == raw.size() ? 1 : 0);
            z += static_cast<char>(n & 0xFF);
            z += static_cast<char>(n >> 8);
            // The length is followed by its complement, both low byte first, unlike the big-endian
            // checksum after the blocks.
            z += static_cast<char>(~n & 0xFF);
            z += static_cast<char>((~n >> 8) & 0xFF);
            z.append(raw, i, n);
        }
        Be32(z, (b << 16) | a);
        std::string png = "\x89PNG\r\n\x1a\n";
        std::string header;
        Be32(header, static_cast<std::uint32_t>(width));
        Be32(header, static_cast<std::uint32_t>(height));
        // The explicit length 5 keeps the zero bytes, at which a plain C string would end. They
        // say 8 bits a channel, RGB without alpha, and the standard compression and filtering
        // without interlace.
        header += std::string("\x08\x02\x00\x00\x00", 5);
        Chunk(png, "IHDR", header);
        Chunk(png, "IDAT", z);
        Chunk(png, "IEND", "");
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(png.data(), 1, png.size(), f);
            std::fclose(f);
        }
    }
};

// The client area as the screen shows it.
Shot Capture(HWND dialog) {
    // Paints the window and its children at once, so that the copy below does not pick up an area
    // still waiting for its paint message.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    GdiFlush();
    RECT r;
    GetClientRect(dialog, &r);
    Shot shot;
    shot.width = r.right;
    shot.height = r.bottom;
    HDC dc = GetDC(dialog);
    HDC memory = CreateCompatibleDC(dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shot.width;
    // A negative height makes the bitmap top-down, so that row 0 is the top one, as At expects.
    info.bmiHeader.biHeight = -shot.height;
    info.bmiHeader.biPlanes = 1;
    // With 32 bits a pixel the rows need no padding, and the bits can be read as one run of width
    // * height values.
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, shot.width, shot.height, dc, 0, 0, SRCCOPY);
    // GDI may batch its drawing; the copy must be finished before the bits are read directly.
    GdiFlush();
    const auto* p = static_cast<const std::uint32_t*>(bits);
    shot.pixels.assign(p, p + shot.width * shot.height);
    // The fourth byte carries no colour; clearing it lets Name print six digits.
    for (auto& px : shot.pixels) px &= 0xFFFFFF;
    // The bits belong to the bitmap, so it is deleted only after the pixels were copied, and only
    // once it is no longer selected into the memory DC.
    SelectObject(memory, old);
    DeleteObject(dib);
    DeleteDC(memory);
    ReleaseDC(dialog, dc);
    return shot;
}

// Gives the control's rectangle in the dialog's client coordinates, the same ones Shot::At takes.
// The count of 2 maps the RECT as its two corner points.
RECT ControlRect(HWND dialog, int id) {
    RECT r;
    HWND control = GetDlgItem(dialog, id);
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int R(std::uint32_t c) { return (c >> 16) & 0xFF; }
int G(std::uint32_t c) { return (c >> 8) & 0xFF; }
int B(std::uint32_t c) { return c & 0xFF; }
// Compares each channel on its own: with the default tolerance, a red of 220 accepts 180 to 255.
bool Near(std::uint32_t c, int r, int g, int b, int tolerance = 40) {
    return std::abs(R(c) - r) <= tolerance && std::abs(G(c) - g) <= tolerance && std::abs(B(c) - b) <= tolerance;
}
// One buffer shared by all calls of Name: a second call overwrites the first text, so use only one
// result at a time.
char Hex[16];
const char* Name(std::uint32_t c) {
    std::snprintf(Hex, sizeof Hex, "#%06x", static_cast<unsigned>(c));
    return Hex;
}

// Loaded on the first call and kept for the rest of the program; null if the library could not be
// loaded.
HMODULE Resources() {
    static HMODULE module = LoadLibraryW(L"ZOLAV_com.dll");
    return module;
}

// Posted rather than sent, so this returns before the button reacts and the dialog handles the
// click later in its own message loop. The point is relative to the button.
void Click(HWND button) {
    PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
}
void Key(HWND dialog, WPARAM key) { PostMessageW(dialog, WM_KEYDOWN, key, 1); }

struct FinalCase {
    const char* name;
    std::vector<Step> script;
    const char* line1;
    POINT picturePixel;  // in the 119 x 100 picture
    int r, g, b;
    bool cancelAfterStart;
};

// Five rounds of a start and a failed poll, ten steps in all: a single failure is followed by a
// new start, and only after the fifth does the dialog show its failed state.
std::vector<Step> FiveFailures() {
    std::vector<Step> s;
    for (int i = 0; i < 5; ++i) {
        s.push_back(kStart);
        s.push_back({1, 133, TextAnswer("FPAE_ER_CERTIFY")});
    }
    return s;
}

const FinalCase kFinals[] = {
    {"succeeded_900", {kStart, {1, 0, FinalAnswer(4)}}, text::kSucceeded, {60, 12}, 30, 160, 70, false},
    {"cancelled_901", {kStart, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}}, text::kCancelled, {60, 51}, 220, 36, 36,
     true},
    {"no_token_100", {kStart, {1, 100, {}}}, text::kNoToken, {60, 51}, 220, 36, 36, false},
    {"no_fingerprint_131", {{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, text::kNoFingerprint, {60, 51}, 220, 36, 36,
     false},
    {"time_out_132", {kStart, {1, 132, TextAnswer("FPAE_ER_TIMEOUT")}}, text::kTimedOut, {91, 54}, 214, 60, 44, false},
    {"failed_133", FiveFailures(), text::kFailed, {60, 51}, 220, 36, 36, false},
};

// Found by GoogleTest when it prints a parameter, so a failure names the case instead of dumping
// its bytes.
void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

class Win32FinalState : public ::testing::TestWithParam<FinalCase> {};

TEST_P(Win32FinalState, ShowsItsTextPictureAndButtons) {
    const FinalCase& c = GetParam();
    ASSERT_NE(Resources(), nullptr);
    win32::Win32Runner runner(Resources());
    ScriptedExchange exchange(c.script, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    Shot finalShot, runningShot;
    RECT picture{}, ok{}, cancel{};
    bool clicked = false;
    runner.onShown = [&](HWND hwnd, const DialogFace& face) {
        // Running, and the animation has moved on: the screenshot of a run.
        if (!face.okEnabled && face.picture == kBitmapFrame2 && runningShot.pixels.empty()) {
            // The second frame can come round again, as in the five failures; the test for an
            // empty shot keeps the first one only.
            runningShot = Capture(hwnd);
            if (c.cancelAfterStart && !clicked) {
                clicked = true;
                Click(GetDlgItem(hwnd, kControlCancel));
            }
        }
        // The callback sees each face that is shown, so everything below waits for the final text.
        if (face.line1 != c.line1) return;
        finalShot = Capture(hwnd);
        picture = ControlRect(hwnd, kControlPicture);
        ok = ControlRect(hwnd, kControlOk);
        cancel = ControlRect(hwnd, kControlCancel);
        if (std::string(c.line1) == text::kSucceeded) return;  // it closes itself
        while (dialog.threadsRecorded()) Sleep(1);
        // Escape goes first, so that it meets a dialog that is still open. Both keys wait for the
        // run's threads to be gone, since Enter during a run does nothing.
        Key(hwnd, VK_ESCAPE);  // never closes
        Key(hwnd, VK_RETURN);  // confirms after the run
    };
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_TRUE(exchange.followedScript());
    // If the final text never appeared there are no pixels, and At below would read outside the
    // vector.
    ASSERT_FALSE(finalShot.pixels.empty());
    CreateDirectoryA(ZOLAV_SCREENSHOTS, nullptr);
    finalShot.SavePng(std::string(ZOLAV_SCREENSHOTS) + "/win32_" + c.name + ".png");
    if (c.cancelAfterStart) {
        ASSERT_FALSE(runningShot.pixels.empty());
        runningShot.SavePng(std::string(ZOLAV_SCREENSHOTS) + "/win32_running.png");
    }

    // The skinned buttons took their frame's size.
    EXPECT_EQ(ok.right - ok.left, 71);
    EXPECT_EQ(cancel.right - cancel.left, 100);
    // The picture is centred in its control: in a control 131 wide, (131 - 119) / 2 = 6, so
    // picture column 60 lies 66 to the right of the control's left edge.
    const POINT image{picture.left + (picture.right - picture.left - 119) / 2 + c.picturePixel.x,
                      picture.top + (picture.bottom - picture.top - 100) / 2 + c.picturePixel.y};
    EXPECT_TRUE(Near(finalShot.At(image), c.r, c.g, c.b)) << Name(finalShot.At(image));
    // A point near the button's left edge, on its frame. Comparing blue with red tells the frames
    // apart without needing an exact colour.
    const std::uint32_t okPixel = finalShot.At({ok.left + 8, ok.top + 20});
    EXPECT_GT(B(okPixel), R(okPixel) + 60) << Name(okPixel);  // the normal (blue) frame
    if (std::string(c.line1) != text::kSucceeded) {
        const std::uint32_t cancelPixel = finalShot.At({cancel.left + 8, cancel.top + 20});
        EXPECT_LT(std::abs(B(cancelPixel) - R(cancelPixel)), 20) << Name(cancelPixel);  // disabled (grey)
    }
}

// The name becomes part of the test's name, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Win32, Win32FinalState, ::testing::ValuesIn(kFinals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Win32View, TheFirstLineDrawsItsTextInItsColour) {
    win32::Win32Runner runner(Resources());
    ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    bool ink = false, white = false;
    runner.onShown = [&](HWND hwnd, const DialogFace& face) {
        if (face.line1 != text::kNoFingerprint) return;
        const Shot shot = Capture(hwnd);
        const RECT line = ControlRect(hwnd, kControlLine1);
        // With a tolerance of 0 the corner must be pure white, which shows that the line's
        // background is not the dialog's default colour.
        white = Near(shot.At({line.left + 1, line.top + 1}), 255, 255, 255, 0);
        // One pixel near the text colour is enough, and the search stops there; the tolerance of
        // 30 allows for smoothed glyph edges.
        for (int x = line.left; x < line.right && !ink; ++x)
            for (int y = line.top; y < line.bottom && !ink; ++y) ink = Near(shot.At({x, y}), 0x20, 0x60, 0xC0, 30);
        while (dialog.threadsRecorded()) Sleep(1);
        Click(GetDlgItem(hwnd, kControlOk));
    };
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_TRUE(white);
    EXPECT_TRUE(ink);
}

// If the bitmap cannot be loaded the structure stays zero, which the caller detects by the width.
BITMAP BitmapInfo(int id) {
    BITMAP info{};
    HANDLE bitmap = LoadImageW(Resources(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    GetObjectW(bitmap, sizeof info, &info);
    DeleteObject(bitmap);
    return info;
}

// The client area is the background's size, and the sensor picture never
// holds or shows the focus: not as the run starts (without the cancel button
// no other control can take it then), not given it, clicked or tabbed to.
class Win32Layout : public ::testing::TestWithParam<bool> {};

TEST_P(Win32Layout, TheClientIsTheBackgroundAndThePictureNeverHasTheFocus) {
    const BITMAP back = BitmapInfo(kBitmapBackground);
    ASSERT_GT(back.bmWidth, 0);
    win32::Win32Runner runner(Resources());
    ScriptedExchange exchange({kStart, {1, 131, TextAnswer("FPAE_ER_EMPTY")}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    // True hides the cancel button and gives the test its cancel_hidden name.
    dialog.hideCancel = GetParam();
    RECT client{};
    LONG pictureStyle = 0;
    int faces = 0;
    std::string faults;
    // Collects faults as text with the moment they occurred, so one run reports them all. It asks
    // both who has the focus and whether the button itself thinks it has it, since the two can
    // differ.
    auto check = [&](HWND hwnd, const char* when) {
        HWND picture = GetDlgItem(hwnd, kControlPicture);
        if (GetFocus() == picture) faults += std::string(when) + ": the picture has the focus\n";
        if (SendMessageW(picture, BM_GETSTATE, 0, 0) & BST_FOCUS) faults += std::string(when) + ": it draws it\n";
    };
    runner.onShown = [&](HWND hwnd, const DialogFace& face) {
        // The first face is shown before the dialog manager gives the focus.
        if (++faces > 1) check(hwnd, "running");
        if (face.line1 != text::kNoFingerprint) return;
        GetClientRect(hwnd, &client);
        HWND picture = GetDlgItem(hwnd, kControlPicture);
        pictureStyle = GetWindowLongW(picture, GWL_STYLE);
        check(hwnd, "final state");
        // SetFocus and the sent messages below take effect before they return, so each check sees
        // their result; posted ones would still be in the queue.
        SetFocus(picture);
        check(hwnd, "given the focus");
        SendMessageW(picture, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
        check(hwnd, "pressed");
        SendMessageW(picture, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
        check(hwnd, "clicked");
        for (int i = 0; i < 3; ++i) {
            // A wParam of 0 with FALSE means the next control in tab order, not a given window.
            SendMessageW(hwnd, WM_NEXTDLGCTL, 0, FALSE);  // as Tab does
            check(hwnd, "tabbed");
        }
        while (dialog.threadsRecorded()) Sleep(1);
        Click(GetDlgItem(hwnd, kControlOk));
    };
    ASSERT_TRUE(dialog.DoModal(runner));
    // The first face is not checked, so more than two faces prove that the check while running
    // took place at least twice.
    EXPECT_GT(faces, 2);
    EXPECT_EQ(client.right, back.bmWidth);
    EXPECT_EQ(client.bottom, back.bmHeight);
    EXPECT_EQ(pictureStyle & WS_TABSTOP, 0);
    EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Win32, Win32Layout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cancel_hidden" : "cancel_shown"; });

// The system's close (Alt+F4, the system menu) during a run stops it like
// cancel, and is no success.
TEST(Win32View, CloseByTheSystemDuringTheRunReportsAFailure) {
    win32::Win32Runner runner(Resources());
    // The poll answers with a matching finger even though the dialog was closed, so a dialog that
    // trusted the token's answer alone would report success here.
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 0, FinalAnswer(3), true}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    bool closed = false;
    runner.onShown = [&](HWND hwnd, const DialogFace& face) {
        // Waits for the second frame, which shows that the run is under way, and posts the close
        // only once, so that exactly one cancel is expected.
        if (closed || face.okEnabled || face.picture != kBitmapFrame2) return;
        closed = true;
        PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    };
    // Nobody presses OK in this test: the dialog has to end by itself after the close, or DoModal
    // would not return.
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_TRUE(dialog.closedBySystem());
    EXPECT_EQ(exchange.cancels(), 1);
    EXPECT_EQ(dialog.resultCode(), 133);
}

}  // namespace
