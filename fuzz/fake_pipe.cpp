#include "fake_pipe.h"

#include <sys/mman.h>
#include <unistd.h>

#include "link/exchange_lock.h"

namespace zolav::fuzz {

void ConnectFakeToken() {
    static const bool connected = [] {
        static std::string lock = "/zolav-fuzz-lock-" + std::to_string(getpid());
        link::SetExchangeLockNameForTesting(lock.c_str());
        // Mapped now and unlinked at once: nothing is left behind in /dev/shm.
        link::ExchangeLockRelease();
        shm_unlink(lock.c_str());
        static FakeBus bus;
        link::SetUsbBackendForTesting(&bus);
        return link::UsbConnect();
    }();
    (void)connected;
}

}  // namespace zolav::fuzz
