// The busy window of ZOLAV_api's resources under wine on a virtual X display
// (built into the Win32 view's test program, which has one): the window is
// its bitmap's size, whatever size the template's dialog units come to with
// the system's font.

#include <gtest/gtest.h>
#include <windows.h>

#include "busy_window.h"

namespace {

BOOL CALLBACK FirstVisible(HWND hwnd, LPARAM out) {
    if (!IsWindowVisible(hwnd)) return TRUE;
    *reinterpret_cast<HWND*>(out) = hwnd;
    return FALSE;
}

TEST(BusyWindowWin32, TheWindowIsItsBitmapsSize) {
    HMODULE api = LoadLibraryW(L"ZOLAV_api.dll");
    ASSERT_NE(api, nullptr);
    BITMAP bitmap{};
    HANDLE image = LoadImageW(api, MAKEINTRESOURCEW(1003), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    ASSERT_NE(image, nullptr);
    GetObjectW(image, sizeof bitmap, &bitmap);
    DeleteObject(image);

    auto& view = zolav::api::PlatformBusyWindow();
    view.Show();
    HWND window = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FirstVisible, reinterpret_cast<LPARAM>(&window));
    ASSERT_NE(window, nullptr);
    RECT outer{}, client{}, picture{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    HWND control = GetWindow(window, GW_CHILD);
    GetWindowRect(control, &picture);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&picture), 2);
    view.Hide();
    EXPECT_FALSE(IsWindow(window));

    EXPECT_EQ(client.right, bitmap.bmWidth);
    EXPECT_EQ(client.bottom, bitmap.bmHeight);
    EXPECT_EQ(outer.right - outer.left, bitmap.bmWidth);  // no frame
    EXPECT_EQ(outer.bottom - outer.top, bitmap.bmHeight);
    EXPECT_EQ(picture.left, 0);
    EXPECT_EQ(picture.top, 0);
    EXPECT_EQ(picture.right, bitmap.bmWidth);
    EXPECT_EQ(picture.bottom, bitmap.bmHeight);
    FreeLibrary(api);
}

}  // namespace
