#include "fake_token.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "link/exchange_lock.h"
#include "link/link_context.h"
#include "link/usb_transport.h"

namespace zolav::fuzz {
namespace {

link::testing::FakeBus& Bus() {
    static link::testing::FakeBus bus;
    return bus;
}

}  // namespace

link::testing::FakeToken& Token() { return *Bus().tokens.front(); }

void ConnectFakeToken() {
    static const bool connected = [] {
        static std::string lock = "/zolav-fuzz-lock-" + std::to_string(getpid());
        link::SetExchangeLockNameForTesting(lock.c_str());
        Bus().Add();
        // The run's own process state, on the fake bus, for the life of the process.
        static link::LinkProcess process(Bus());
        static const link::LinkProcess::StandIn standing(process);
        const bool opened = link::UsbConnect();
        // The token's lock opened now, with every wake file its takes use,
        // and unlinked at once: nothing is left behind in /dev/shm.
        for (int i = 0; i < 65; ++i) link::CurrentExchangeLock().Release(link::CurrentExchangeLock().Take());
        link::RemoveExchangeLockForTesting(lock.c_str());
        return opened;
    }();
    (void)connected;
    Token().Forget();
}

}  // namespace zolav::fuzz
