// One process of the lock test across bitnesses, built 32-bit and 64-bit,
// with ZOLAV_com's exports built in so that it can use a lock of the test's
// own name; the token is the one of ZOLAV_VIRTUAL_BUS.
//   lock_worker LOCK exchange N     N protected exchanges, each answer checked,
//                                   beside the worker of the other bitness;
//                                   prints the record it read, in hex
//   lock_worker LOCK hold           takes the lock and waits to be killed
//   lock_worker LOCK takeover EXE   starts "EXE LOCK hold", kills it once it
//                                   holds the lock, then takes the lock over
//   lock_worker LOCK other EXE      starts "EXE LOCK hold" and, once it holds
//                                   the lock, takes another token's at once
// Exit code 0 when everything came out right; otherwise the reason is on stderr.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/exchange_lock.h"
#include "link/usb_transport.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int Fail(const char* what, long at = -1) {
    std::fprintf(stderr, "lock_worker %lu (%u-bit): %s (at %ld)\n", GetCurrentProcessId(),
                 static_cast<unsigned>(sizeof(void*) * 8), what, at);
    return 1;
}

bool Transmit(Bytes apdu, std::int32_t& result, Bytes& answer) {
    answer.assign(ZOLAV_TRANSMIT_ANSWER_SIZE, 0);
    std::int32_t length = 0;
    result = USB_SCardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()), answer.data(), &length);
    if (length < 0 || length > static_cast<std::int32_t>(answer.size())) return false;
    answer.resize(static_cast<std::size_t>(length));
    return true;
}

// Waits until the worker of the other bitness is connected too, so that the
// two runs overlap.
bool MeetTheOther(const std::string& lock) {
    const unsigned bits = sizeof(void*) * 8;
    auto event = [&](unsigned b) {
        return CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + lock + "-connected-" + std::to_string(b)).c_str());
    };
    HANDLE mine = event(bits), other = event(bits == 64 ? 32 : 64);
    const bool met = mine != nullptr && other != nullptr && SetEvent(mine) &&
                     WaitForSingleObject(other, 120000) == WAIT_OBJECT_0;
    // Both stay open until the process ends, so the other side still finds its event set.
    return met;
}

// Protected exchanges, alternately a VERIFY of user 0's PIN, whose answer is
// exactly 90 00, and a READ RECORD, whose every answer must equal the first.
int Exchange(const std::string& lock, long count) {
    std::int32_t devices = 0;
    std::uint8_t names[512];
    USB_ListDevices(&devices, names);
    if (USB_ConnectDevice(0) != 0) return Fail("no token");
    if (!MeetTheOther(lock)) return Fail("the other worker never connected");
    const Bytes verify = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'};
    const Bytes readRecord = {0x00, 0xB2, 0x01, 0x0C, 0x15};
    Bytes record;
    for (long i = 0; i < count; ++i) {
        std::int32_t result = -1;
        Bytes answer;
        if (!Transmit(i % 2 == 0 ? verify : readRecord, result, answer) || result != 0) return Fail("exchange failed", i);
        if (i % 2 == 0) {
            if (answer != Bytes{0x90, 0x00}) return Fail("wrong VERIFY answer", i);
        } else if (record.empty()) {
            if (answer.size() != 0x15 + 2 || answer[0x15] != 0x90 || answer[0x16] != 0x00)
                return Fail("wrong READ RECORD answer", i);
            record = answer;
        } else if (answer != record) {
            return Fail("READ RECORD answer differs from the first", i);
        }
    }
    USB_DisconnectDevice(0);
    for (std::uint8_t b : record) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}

// Starts "EXE LOCK hold": true once its take shows in this process,
// whatever its bitness.
bool StartHolder(const std::string& lock, const std::string& holderExe, PROCESS_INFORMATION& holder) {
    std::string command = "\"" + holderExe + "\" " + lock + " hold";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &holder))
        return false;
    const ULONGLONG deadline = GetTickCount64() + 120000;  // a process starts slowly under wine on a loaded machine
    while (!zolav::link::CurrentExchangeLock().Taken() && GetTickCount64() < deadline &&
           WaitForSingleObject(holder.hProcess, 20) == WAIT_TIMEOUT) {
    }
    return zolav::link::CurrentExchangeLock().Taken();
}

void Kill(PROCESS_INFORMATION& holder) {
    if (holder.hProcess == nullptr) return;
    TerminateProcess(holder.hProcess, 9);
    WaitForSingleObject(holder.hProcess, INFINITE);
    CloseHandle(holder.hProcess);
    CloseHandle(holder.hThread);
}

int OtherToken(const std::string& lock, const std::string& holderExe) {
    PROCESS_INFORMATION holder{};
    const bool held = StartHolder(lock, holderExe, holder);
    int result = 0;
    if (!held) {
        result = Fail("the holder never took the lock");
    } else {
        // Generous for a loaded machine, far below the longest hold.
        zolav::link::SetExchangeLockWaitForTesting(20000);
        zolav::link::ExchangeLock& other = zolav::link::ExchangeLock::ForToken("another token");
        const std::uint64_t ticket = other.Take();
        if (ticket == 0) result = Fail("another token's lock waited for the held one");
        other.Release(ticket);
    }
    Kill(holder);
    return result;
}

int Takeover(const std::string& lock, const std::string& holderExe) {
    PROCESS_INFORMATION holder{};
    const bool held = StartHolder(lock, holderExe, holder);
    Kill(holder);
    if (!held) return Fail("the holder never took the lock");

    zolav::link::CurrentExchangeLock().Take();
    const std::uint64_t takeovers = zolav::link::ExchangeLockTakeovers();
    zolav::link::CurrentExchangeLock().ReleaseAny();
    if (takeovers != 1) return Fail("the lock was not taken over");
    if (zolav::link::CurrentExchangeLock().Taken()) return Fail("the lock stayed taken after its release");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    zolav::link::SetExchangeLockNameForTesting(argv[1]);
    const std::string mode = argv[2];
    if (mode == "exchange" && argc == 4) return Exchange(argv[1], std::strtol(argv[3], nullptr, 10));
    if (mode == "takeover" && argc == 4) return Takeover(argv[1], argv[3]);
    if (mode == "other" && argc == 4) return OtherToken(argv[1], argv[3]);
    if (mode == "hold" && argc == 3) {
        zolav::link::CurrentExchangeLock().Take();
        Sleep(INFINITE);  // until the test kills it, however long a loaded machine takes
        return 3;
    }
    return 2;
}
