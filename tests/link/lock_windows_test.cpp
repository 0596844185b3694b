// The exchange lock across Windows processes: the shared lock seen by a
// second process, and a holder that is killed taken over at once. The test
// uses a lock of its own name, so that test programs running beside it do not
// share it.
//   lock_windows_test              the test
//   lock_windows_test --hold NAME  takes the lock NAME and waits to be killed

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "link/exchange_lock.h"
#include "link/usb_transport.h"

namespace zolav::link {
namespace {

std::wstring Self() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

PROCESS_INFORMATION Start(const std::wstring& arguments) {
    std::wstring command = L"\"" + Self() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    return process;
}

std::string TestLockName() { return "zolav-lock-windows-test-" + std::to_string(GetCurrentProcessId()); }

TEST(ExchangeLockOnWindows, IsOneFlagForEveryProcessAndSurvivesAKilledOwner) {
    CurrentExchangeLock().ReleaseAny();
    const std::string name = TestLockName();
    PROCESS_INFORMATION holder = Start(L"--hold " + std::wstring(name.begin(), name.end()));
    ASSERT_NE(holder.hProcess, nullptr);
    // The other process's take shows in this one.
    // A process starts slowly under wine on a loaded machine: wait for the
    // event, with a bound that only a hang exceeds.
    for (int i = 0; i < 3000 && !CurrentExchangeLock().Taken(); ++i) Sleep(20);
    ASSERT_TRUE(CurrentExchangeLock().Taken());

    TerminateProcess(holder.hProcess, 9);
    WaitForSingleObject(holder.hProcess, 5000);
    CloseHandle(holder.hProcess);
    CloseHandle(holder.hThread);

    const ULONGLONG start = GetTickCount64();
    const std::uint64_t before = ExchangeLockTakeovers();
    CurrentExchangeLock().Take();
    EXPECT_LT(GetTickCount64() - start, 20000u);  // taken over, not waited for
    EXPECT_EQ(ExchangeLockTakeovers(), before + 1);
    CurrentExchangeLock().ReleaseAny();
    EXPECT_FALSE(CurrentExchangeLock().Taken());
}

}  // namespace
}  // namespace zolav::link

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        zolav::link::SetExchangeLockNameForTesting(argv[2]);
        zolav::link::CurrentExchangeLock().Take();
        Sleep(60000);
        return 3;
    }
    zolav::link::SetExchangeLockNameForTesting(zolav::link::TestLockName().c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
