// The exchange lock across Windows processes and threads: a second process's
// hold seen here, a killed holder taken over at once, two tokens that never
// wait for each other, a hold that another thread ends, and a squatted lock.
// The test uses locks of its own name, so that test programs running beside
// it do not share them.
//   lock_windows_test                  the test
//   lock_windows_test --hold NAME KEY  takes the lock of token KEY under NAME and waits to be killed

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "link/exchange_lock.h"
#include "link/usb_transport.h"

namespace zolav::link {
namespace {

std::wstring Self() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::string TestLockName() { return "zolav-lock-windows-test-" + std::to_string(GetCurrentProcessId()); }

// Another process that holds the lock of token `key` until it is killed.
class Holder {
public:
    explicit Holder(const std::string& key) {
        const std::string arguments = "--hold " + TestLockName() + " \"" + key + "\"";
        std::wstring command = L"\"" + Self() + L"\" " + std::wstring(arguments.begin(), arguments.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_);
    }
    ~Holder() { Kill(); }
    // Whether it holds the lock now. A process starts slowly under wine on a
    // loaded machine: waited for, with a bound that only a hang exceeds.
    bool Holds(ExchangeLock& lock) {
        for (int i = 0; i < 3000 && process_.hProcess != nullptr && !lock.Taken(); ++i) Sleep(20);
        return lock.Taken();
    }
    void Kill() {
        if (process_.hProcess == nullptr) return;
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, INFINITE);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        process_ = {};
    }

private:
    PROCESS_INFORMATION process_{};
};

class LockOnWindows : public ::testing::Test {
protected:
    void TearDown() override { SetExchangeLockWaitForTesting(LongestHoldMs); }
};

TEST_F(LockOnWindows, AnotherProcessExcludesAndItsKilledHoldIsTakenOver) {
    ExchangeLock& lock = ExchangeLock::ForToken("token-a");
    Holder holder("token-a");
    ASSERT_TRUE(holder.Holds(lock));
    SetExchangeLockWaitForTesting(200);
    EXPECT_EQ(lock.Take(), 0u);  // still the other process's
    SetExchangeLockWaitForTesting(LongestHoldMs);
    holder.Kill();

    const ULONGLONG start = GetTickCount64();
    const std::uint64_t before = ExchangeLockTakeovers();
    const std::uint64_t ticket = lock.Take();
    EXPECT_NE(ticket, 0u);
    EXPECT_LT(GetTickCount64() - start, 20000u);  // taken over, not waited for
    EXPECT_EQ(ExchangeLockTakeovers(), before + 1);
    lock.Release(ticket);
    EXPECT_FALSE(lock.Taken());
}

TEST_F(LockOnWindows, TwoTokensNeverWaitForEachOther) {
    Holder holder("token-b");
    ASSERT_TRUE(holder.Holds(ExchangeLock::ForToken("token-b")));
    SetExchangeLockWaitForTesting(20000);  // a wait for the other token's would end in a failure, not a hang
    const std::uint64_t ticket = ExchangeLock::ForToken("token-c").Take();
    EXPECT_NE(ticket, 0u);
    ExchangeLock::ForToken("token-c").Release(ticket);
}

// The mutex belongs to the thread that took it. Another thread's release
// ends the hold at once; the owner gives the mutex back at its next call, or
// the system does when it ends, which is no take-over.
TEST_F(LockOnWindows, AHoldAnotherThreadEndsIsGivenBackByItsOwner) {
    ExchangeLock& lock = ExchangeLock::ForToken("token-d");
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE touch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::uint64_t ticket = 0;
    bool stillHeld = true;
    std::thread owner([&] {
        ticket = lock.Take();
        SetEvent(taken);
        WaitForSingleObject(ended, INFINITE);
        stillHeld = lock.HeldBy(ticket);  // its next call gives the mutex back
        SetEvent(touch);
    });
    WaitForSingleObject(taken, INFINITE);
    ASSERT_NE(ticket, 0u);
    lock.ReleaseAny();  // a cancel, from another thread
    EXPECT_FALSE(lock.HeldBy(ticket));
    SetEvent(ended);
    WaitForSingleObject(touch, INFINITE);
    EXPECT_FALSE(stillHeld);
    SetExchangeLockWaitForTesting(20000);
    const std::uint64_t mine = lock.Take();
    EXPECT_NE(mine, 0u);
    lock.Release(mine);
    owner.join();

    // An owner that ends before its next call: the system frees the mutex,
    // and this process knows the hold was over.
    ResetEvent(taken);
    std::thread([&] {
        ticket = lock.Take();
        SetEvent(taken);
    }).join();
    lock.ReleaseAny();
    const std::uint64_t before = ExchangeLockTakeovers();
    const std::uint64_t again = lock.Take();
    EXPECT_NE(again, 0u);
    EXPECT_EQ(ExchangeLockTakeovers(), before);
    lock.Release(again);
    for (HANDLE h : {taken, ended, touch}) CloseHandle(h);
}

TEST_F(LockOnWindows, AThreadThatEndsInsideAHoldFreesIt) {
    std::thread([] { ExchangeHoldTake(); }).join();
    SetExchangeLockWaitForTesting(20000);
    const std::uint64_t before = ExchangeLockTakeovers();
    const std::uint64_t ticket = CurrentExchangeLock().Take();
    EXPECT_NE(ticket, 0u);
    EXPECT_EQ(ExchangeLockTakeovers(), before);  // released, not abandoned
    CurrentExchangeLock().Release(ticket);
}

// A lock object made first by someone else with rights of its own (here
// everyone's, who could then change it) is refused at once, never used.
TEST_F(LockOnWindows, ASquattedLockIsRefused) {
    const std::string key = "token-squatted";
    std::wstring name = L"Global\\";
    for (const char c : ExchangeLockNameInUse(key)) name.push_back(static_cast<wchar_t>(c));
    SECURITY_DESCRIPTOR open{};
    InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);  // a null DACL: everything to everyone
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &open, FALSE};
    HANDLE squat = CreateMutexW(&attributes, FALSE, name.c_str());
    ASSERT_NE(squat, nullptr);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(ExchangeLock::ForToken(key).Take(), 0u);
    EXPECT_LT(GetTickCount64() - start, 20000u);  // at once, not after a wait
    CloseHandle(squat);
}

}  // namespace
}  // namespace zolav::link

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--hold") {
        zolav::link::SetExchangeLockNameForTesting(argv[2]);
        zolav::link::ExchangeLock::ForToken(argv[3]).Take();
        Sleep(INFINITE);  // until the test kills it, however long a loaded machine takes
        return 3;
    }
    zolav::link::SetExchangeLockNameForTesting(zolav::link::TestLockName().c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
