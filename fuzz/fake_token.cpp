/*
 * Keeps one in-memory bus for the whole process and connects the link to its single token on the
 * first call; later calls only reset that token. ConnectFakeToken must run before Token, which
 * needs a token on the bus.
 */
#include "fake_token.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "link/exchange_lock.h"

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
        // Mapped now and unlinked at once: nothing is left behind in /dev/shm.
        link::ExchangeLockRelease();
        shm_unlink(lock.c_str());
        // The token has to be on the bus before UsbConnect looks for it.
        Bus().Add();
        link::SetUsbBackendForTesting(&Bus());
        return link::UsbConnect();
    }();
    (void)connected;
    Token().Forget();
}

}  // namespace zolav::fuzz
