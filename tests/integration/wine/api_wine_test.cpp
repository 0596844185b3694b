// ZOLAV_api.dll under wine, loading ZOLAV_com.dll by its decorated names,
// against a native software token on loopback TCP.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Wine maps drive Z: to the root of the Linux file system, so an absolute path in
// ZOLAV_WINE_TOKENS becomes one that Windows code can open.
std::string Dir(const char* name) { return std::string("Z:") + ZOLAV_WINE_TOKENS + "/" + name; }

// SetEnvironmentVariableA does not reach the C runtime's own copy of the environment, which getenv
// reads. Writing both makes the value visible whichever way it is looked up.
void Set(const char* variable, const std::string& value) {
    SetEnvironmentVariableA(variable, value.c_str());
    _putenv_s(variable, value.c_str());
}

TEST(WineApi, OpenLoginSignAndClose) {
    Set("ZOLAV_CHANNEL_KEY_FILE", Dir("channel.key"));
    Set("ZOLAV_VIRTUAL_BUS", Dir("bus"));
    std::int32_t session = -1;
    ASSERT_EQ(bioOpenin(&session), 0);
    EXPECT_GE(session, 0);
    EXPECT_LT(session, 10000);

    std::uint8_t serial[8];
    std::int32_t length = 0;
    ASSERT_EQ(bioGetCSN(session, serial, &length), 0);
    EXPECT_EQ(length, 8);
    std::uint8_t code[3];
    EXPECT_EQ(bioGetManufacture(session, code, &length), 0);

    std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
    ASSERT_EQ(bioLoginSC(session, pin), 0);
    Bytes certificate(2048);
    ASSERT_EQ(bioGetCertificate(session, 1, 1, certificate.data(), &length), 0);
    EXPECT_GT(length, 500);
    EXPECT_EQ(certificate[0], 0x30);  // a DER SEQUENCE

    Bytes block(256, 0x01), signature(256);
    block[0] = 0x00;
    ASSERT_EQ(bioGetSign(session, 1, 1, signature.data(), block.data(), 256), 0);
    ASSERT_EQ(bioLogoutSC(), 0);
    // The call that succeeded before the logout is repeated unchanged, so 105 can only come from
    // the lost login. The session itself is still open, which is why bioCloseOut returns 0.
    EXPECT_EQ(bioGetSign(session, 1, 1, signature.data(), block.data(), 256), 105);
    EXPECT_EQ(bioCloseOut(), 0);
}

// The dialogs this thread creates, seen from a CBT hook.
std::vector<HWND> dialogs;
LRESULT CALLBACK WatchCreation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) {
        auto* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam);
        // Dialogs have the predefined class atom 0x8002. For an atom, lpszClass holds the number
        // itself and not a string address, so it is compared as a number and never dereferenced.
        if (reinterpret_cast<ULONG_PTR>(create->lpcs->lpszClass) == 0x8002) dialogs.push_back(reinterpret_cast<HWND>(wParam));
    }
    // The hook must pass the event on: a nonzero result for HCBT_CREATEWND would stop the window
    // from being created.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(WineApi, TheBusyWindowIsShownWhileACertificateIsReadThenDestroyed) {
    Set("ZOLAV_CHANNEL_KEY_FILE", Dir("channel.key"));
    Set("ZOLAV_VIRTUAL_BUS", Dir("bus"));
    std::int32_t session = -1;
    ASSERT_EQ(bioOpenin(&session), 0);
    dialogs.clear();
    // The hook covers this thread only, so a dialog is counted only if the library creates it on
    // the thread that calls bioGetCertificate. Until the hook is removed the checks are EXPECT,
    // because a failing ASSERT would leave the test with the hook still installed.
    HHOOK hook = SetWindowsHookExW(WH_CBT, WatchCreation, nullptr, GetCurrentThreadId());
    Bytes certificate(2048);
    std::int32_t length = 0;
    EXPECT_EQ(bioGetCertificate(session, 1, 1, certificate.data(), &length), 0);
    EXPECT_EQ(bioGetCertificate(session, 1, 9, certificate.data(), &length), 4000);  // a failing path too
    UnhookWindowsHookEx(hook);
    ASSERT_EQ(dialogs.size(), 2u);  // dialog 1007, once per call
    for (HWND dialog : dialogs) EXPECT_FALSE(IsWindow(dialog));
    bioCloseOut();
}

// The fixture's bus "two" holds tokens a (ZV260001) and b (ZV260002).
TEST(WineApi, BioOpeninOpensTheTokenThatUsbSelectDeviceNames) {
    Set("ZOLAV_CHANNEL_KEY_FILE", Dir("channel.key"));
    Set("ZOLAV_VIRTUAL_BUS", Dir("two"));
    // Gives the serial number of the token that bioOpenin reached, or "result N" for a failure, so
    // one string comparison covers both. The serial fills its 8 bytes with no terminator, hence
    // the explicit length.
    const auto opened = [] {
        std::int32_t session = 0;
        if (const std::int32_t r = bioOpenin(&session); r != 0) return "result " + std::to_string(r);
        char serial[8] = {};
        std::int32_t length = 0;
        const std::int32_t r = bioGetCSN(session, reinterpret_cast<std::uint8_t*>(serial), &length);
        bioCloseOut();
        return r != 0 ? "result " + std::to_string(r) : std::string(serial, 8);
    };
    EXPECT_EQ(USB_SelectDevice(1), 0);
    EXPECT_EQ(opened(), "ZV260002");
    EXPECT_EQ(USB_SelectDevice(0), 0);
    EXPECT_EQ(opened(), "ZV260001");
    // Index 2 is past the bus's two tokens, yet selecting it succeeds; only the open then fails,
    // with 102. In contrast, -2 is refused at once, and after -1 the first token is opened again.
    EXPECT_EQ(USB_SelectDevice(2), 0);
    EXPECT_EQ(opened(), "result 102");
    EXPECT_EQ(USB_SelectDevice(-2), 101);
    EXPECT_EQ(USB_SelectDevice(-1), 0);
    EXPECT_EQ(opened(), "ZV260001");
}

DWORD WINAPI EnterTheGateAndEnd(LPVOID) {
    USB_HoldExchange(2);  // a bio call's turn, as ZOLAV_api takes it
    return 0;
}

DWORD WINAPI HoldAndEnd(LPVOID) {
    USB_HoldExchange(1);
    return 0;
}

DWORD WINAPI ReadSerial(LPVOID result) {
    std::uint8_t serial[8];
    std::int32_t length = 0;
    *static_cast<std::int32_t*>(result) = bioGetCSN(0, serial, &length);
    return 0;
}

// A thread of the program's own (the library is not told when it ends) that
// ends inside the call gate, or inside a hold, leaves it: the next bio call
// of another thread goes through.
TEST(WineApi, AThreadThatEndsInsideTheGateOrAHoldLeavesTheNextCallFree) {
    Set("ZOLAV_CHANNEL_KEY_FILE", Dir("channel.key"));
    Set("ZOLAV_VIRTUAL_BUS", Dir("bus"));
    std::int32_t session = 0;
    ASSERT_EQ(bioOpenin(&session), 0);
    for (LPTHREAD_START_ROUTINE enter : {EnterTheGateAndEnd, HoldAndEnd}) {
        SCOPED_TRACE(enter == HoldAndEnd ? "a hold" : "a bio call's turn");
        HANDLE ended = CreateThread(nullptr, 0, enter, nullptr, 0, nullptr);
        ASSERT_NE(ended, nullptr);
        WaitForSingleObject(ended, INFINITE);
        CloseHandle(ended);
        // On a thread of its own, so that a gate left taken fails the test
        // rather than hang it.
        std::int32_t result = -1;
        HANDLE call = CreateThread(nullptr, 0, ReadSerial, &result, 0, nullptr);
        ASSERT_NE(call, nullptr);
        ASSERT_EQ(WaitForSingleObject(call, 120000), WAIT_OBJECT_0) << "the call waits for a thread that has ended";
        CloseHandle(call);
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(bioCloseOut(), 0);
}

TEST(WineApi, ExportsThePlainNames) {
    HMODULE api = GetModuleHandleA("ZOLAV_api.dll");
    ASSERT_NE(api, nullptr);
    EXPECT_NE(GetProcAddress(api, "bioOpenin"), nullptr);
    EXPECT_NE(GetProcAddress(api, "bioClearCertificate"), nullptr);
    // A 32-bit stdcall function with one pointer argument is decorated with @4, its 4 argument
    // bytes. That form must not be found.
    EXPECT_EQ(GetProcAddress(api, "bioOpenin@4"), nullptr);
}

}  // namespace
