// One process of the load test:
//   load_worker LOCK REFERENCE SEED COUNT
// makes COUNT operations of mixed kinds on the token of ZOLAV_VIRTUAL_BUS,
// compares every answer with the one in the REFERENCE file and writes one
// byte to stdout for each operation that came back right. A wrong answer
// ends it at once with exit code 1 and the operation on stderr; a finished
// run prints "done TAKEOVERS" on stderr and exits 0.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "link/exchange_lock.h"
#include "load_operations.h"

using namespace zolav::reliability;

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    zolav::link::SetExchangeLockNameForTesting(argv[1]);
    const References references = ReadReferences(argv[2]);
    if (references.size() != kOperationKinds) return 3;
    std::mt19937 random(static_cast<std::mt19937::result_type>(std::strtoul(argv[3], nullptr, 10)));
    const long count = std::strtol(argv[4], nullptr, 10);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");

    if (!OpenToken()) {
        std::fprintf(stderr, "load_worker %d: no token\n", getpid());
        return 4;
    }
    std::uniform_int_distribution<std::size_t> pick(0, kOperationKinds - 1);
    for (long i = 0; i < count; ++i) {
        const std::size_t kind = pick(random);
        const Outcome got = RunOperation(kind);
        if (got != references[kind]) {
            std::fprintf(stderr, "load_worker %d: operation %ld (%s) gave %d with %zu bytes, not %d with %zu\n",
                         getpid(), i, OperationName(kind), got.result, got.output.size(), references[kind].result,
                         references[kind].output.size());
            return 1;
        }
        const char done = '.';
        if (write(STDOUT_FILENO, &done, 1) != 1) return 5;
    }
    CloseToken();
    std::fprintf(stderr, "done %llu\n", static_cast<unsigned long long>(zolav::link::ExchangeLockTakeovers()));
    return 0;
}
