// The call gate: one thread at a time in the process makes a bio call or
// keeps a hold (USB_HoldExchange). Whoever takes both takes the gate first
// and the exchange lock second, so a thread that holds the token and then
// makes a bio call cannot meet another thread that is inside a bio call and
// waits for the token: that one waits at the gate, before it has anything.
// Threads that only exchange (a fingerprint scan's own thread, the raw
// exports) never take the gate, so a scan runs while its caller keeps it.
#pragma once

namespace zolav::link {

// Waits until no other thread is inside the gate and enters it. A thread
// inside already enters again (entries nest); each entry has its leave. A
// thread that ends inside the gate leaves it. False when the process has no
// gate to give (Windows could not make it): nothing was entered.
bool CallGateEnter();

// Leaves one entry of this thread; the last one opens the gate to the next
// thread. A leave without an entry of this thread does nothing.
void CallGateLeave();

}  // namespace zolav::link
