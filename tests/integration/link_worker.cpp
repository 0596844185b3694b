// A second process on the token for the link tests:
//   link_worker LOCK BUS exchange N   N SELECT exchanges, each answer checked, no lock taken over
//   link_worker LOCK BUS hold N       takes the exchange lock of the bus's token N, says "held", waits to be killed
//   link_worker LOCK BUS turn N       takes it, says "took", frees it and ends

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/usb_transport.h"
#include "link/exchange_lock.h"
#include "link/pipe_channel.h"

using namespace zolav::link;

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    SetExchangeLockNameForTesting(argv[1]);
    setenv("ZOLAV_VIRTUAL_BUS", argv[2], 1);
    const std::string mode = argv[3];
    const int count = std::atoi(argv[4]);

    if (mode == "hold") {
        // The lock of the bus's token N.
        if (!UsbConnect(count)) return 4;
        CurrentExchangeLock().Take();
        std::printf("held\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 3;
    }

    if (mode == "turn") {
        if (!UsbConnect(count)) return 4;
        const std::uint64_t ticket = CurrentExchangeLock().Take();
        if (ticket == 0) return 5;
        std::printf("took\n");
        std::fflush(stdout);
        CurrentExchangeLock().Release(ticket);
        return 0;
    }

    if (!UsbConnect()) return 4;
    const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
    std::vector<std::uint8_t> first;
    for (int i = 0; i < count; ++i) {
        std::uint8_t answer[AnswerBufferSize];
        const LinkAnswer got = UsbTransport().Exchange(165, select, sizeof select, answer, sizeof answer, 5000);
        const std::int32_t length = got.length;
        if (got.result != LinkResult::Ok) return 5;
        if (length < 2 || answer[length - 2] != 0x90) return 6;
        if (first.empty())
            first.assign(answer, answer + length);
        else if (first != std::vector<std::uint8_t>(answer, answer + length))
            return 7;
    }
    UsbDisconnect();
    // Every other holder released whole: a take-over here is a miscount.
    return ExchangeLockTakeovers() == 0 ? 0 : 8;
}
