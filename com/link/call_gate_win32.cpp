// On Windows the gate is a mutex of the process: the system keeps its owner
// thread and the count of its entries, and a thread that ends inside it
// leaves it (the next wait is an abandoned one, and takes the gate as any
// other). A thread-local destructor would not do: the library is not told
// when a thread that the program made itself ends.

#include "link/call_gate.h"

#include <windows.h>

namespace zolav::link {
namespace {

HANDLE Gate() {
    static const HANDLE gate = CreateMutexW(nullptr, FALSE, nullptr);
    return gate;
}

}  // namespace

bool CallGateEnter() {
    const HANDLE gate = Gate();
    if (gate == nullptr) return false;
    const DWORD waited = WaitForSingleObject(gate, INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void CallGateLeave() {
    // A thread that is not inside is refused by the system: nothing happens.
    if (const HANDLE gate = Gate()) ReleaseMutex(gate);
}

}  // namespace zolav::link
