// win32_shots DIR: shows the fingerprint dialog (in its time-out state) and
// then the busy window, each until DIR/<name>.done appears, so that
// scripts/windows-dialog-shots can take the screen's picture of each.
// Before waiting it writes DIR/<name>.ready: the window's left, top, width
// and height on the screen, then its client width and height.

#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "busy_window.h"
#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/texts.h"
#include "ui/win32/win32_view.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Writes the ready file, then returns once the done file is there.
void Announce(HWND window, const std::string& dir, const char* name) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    GdiFlush();
    RECT outer, client;
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    const std::string base = dir + "\\" + name;
    if (FILE* f = std::fopen((base + ".ready.part").c_str(), "w")) {
        std::fprintf(f, "%ld %ld %ld %ld %ld %ld\n", outer.left, outer.top, outer.right - outer.left,
                     outer.bottom - outer.top, client.right, client.bottom);
        std::fclose(f);
        MoveFileA((base + ".ready.part").c_str(), (base + ".ready").c_str());
    }
    while (!Exists(base + ".done")) Sleep(50);
}

BOOL CALLBACK FirstVisible(HWND hwnd, LPARAM out) {
    if (!IsWindowVisible(hwnd)) return TRUE;
    *reinterpret_cast<HWND*>(out) = hwnd;
    return FALSE;
}

HWND ThreadWindow() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FirstVisible, reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32_shots DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    HMODULE com = LoadLibraryW(L"ZOLAV_com.dll");
    HMODULE api = LoadLibraryW(L"ZOLAV_api.dll");  // the busy window's resources
    if (com == nullptr || api == nullptr) return 1;

    win32::Win32Runner runner(com);
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 132, TextAnswer("FPAE_ER_TIMEOUT")}}, nullptr);
    CFPEnrollDlg dialog(exchange);
    std::thread waiter;
    runner.onShown = [&](HWND hwnd, const DialogFace& face) {
        if (face.line1 != text::kTimedOut || waiter.joinable()) return;
        waiter = std::thread([&, hwnd] {
            while (dialog.threadsRecorded()) Sleep(10);
            Announce(hwnd, dir, "fingerprint");
            PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
    };
    const bool shown = dialog.DoModal(runner);
    if (waiter.joinable()) waiter.join();
    if (!shown) return 1;

    auto& busy = zolav::api::PlatformBusyWindow();
    busy.Show();
    HWND window = ThreadWindow();
    if (window == nullptr) return 1;
    std::thread done([&] { Announce(window, dir, "busy"); });
    // The busy window has no loop of its own: this thread paints it.
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (Exists(dir + "\\busy.done")) break;
        Sleep(20);
    }
    done.join();
    busy.Hide();
    return 0;
}
