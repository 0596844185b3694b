// On POSIX systems the gate is a flag under a mutex, with this thread's
// count of entries beside it.

#include "link/call_gate.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace zolav::link {
namespace {

struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool taken = false;  // under `lock`: a thread is inside
};

// Made in place, so that a forked child can make it anew (below).
alignas(Gate) unsigned char gateStore[sizeof(Gate)];
Gate* gate = nullptr;

Gate& TheGate() {
    static const bool made = (gate = new (gateStore) Gate, true);
    (void)made;
    return *gate;
}

// This thread's entries; only the thread inside has any.
thread_local int Entries = 0;

void Open() {
    Gate& g = TheGate();
    {
        const std::lock_guard<std::mutex> guard(g.lock);
        g.taken = false;
    }
    g.opened.notify_one();
}

// A thread that ends inside the gate opens it: no other thread could.
struct LeaveAtThreadExit {
    ~LeaveAtThreadExit() {
        if (Entries == 0) return;
        Entries = 0;
        Open();
    }
};
thread_local LeaveAtThreadExit leaveAtThreadExit;

// A child made by fork has only the forking thread: the gate is free there,
// whoever was inside in the parent. It is made anew (the old one is not
// destroyed: its mutex may be taken).
void FreeGateInChild() {
    gate = new (gateStore) Gate;
    Entries = 0;
}
const bool kWatchingForks = pthread_atfork(nullptr, nullptr, FreeGateInChild) == 0;

}  // namespace

bool CallGateEnter() {
    (void)&leaveAtThreadExit;  // made for this thread, so that its end is seen
    (void)kWatchingForks;
    if (Entries > 0) {
        ++Entries;
        return true;
    }
    Gate& g = TheGate();
    std::unique_lock<std::mutex> guard(g.lock);
    g.opened.wait(guard, [&] { return !g.taken; });
    g.taken = true;
    Entries = 1;
    return true;
}

void CallGateLeave() {
    if (Entries == 0 || --Entries > 0) return;
    Open();
}

}  // namespace zolav::link
