/*
 * Keeps and compares PINs in a single locked page that is set up on first use. Find picks a
 * token's pair by serial, taking over another pair if need be, and hands out a pointer into the
 * page for Keep, Holds and Forget. Without the page that pointer is null: Keep and Forget then do
 * nothing and Holds answers false.
 */
#include "pin_memory.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "zolav_support/secure_zero.h"

namespace zolav::pkcs11 {
namespace {

// Goes through all bytes without stopping at the first difference, so the time taken does not tell
// how many leading bytes agree.
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ |= a[i] ^ b[i];
    return differ == 0;
}

}  // namespace

void PinMemory::Keep(Entry* e, const std::uint8_t* pin, const std::string& serial) {
    if (e == nullptr) return;
    std::memcpy(e->pin, pin, kPinLength);
    std::memset(e->serial, 0, sizeof e->serial);
    std::memcpy(e->serial, serial.data(), std::min(serial.size(), sizeof e->serial - 1));
    e->set = true;
}

bool PinMemory::Holds(const Entry* e, const std::uint8_t* pin, const std::string& serial) {
    return e != nullptr && e->set && serial == e->serial && SameBytes(e->pin, pin, kPinLength);
}

void PinMemory::Forget(Entry* e) {
    if (e != nullptr) support::SecureZero(*e);
}

PinMemory::Entry* PinMemory::Find(const std::string& serial, bool refused) {
    Held* held = Page();
    if (held == nullptr) return nullptr;
    // Padded with zeros to the full field, because the whole array is compared below.
    char name[sizeof(Pair::serial)] = {};
    std::memcpy(name, serial.data(), std::min(serial.size(), sizeof name - 1));
    Pair* chosen = nullptr;
    for (Pair& pair : held->pairs)
        if (pair.used != 0 && std::memcmp(pair.serial, name, sizeof name) == 0) chosen = &pair;
    if (chosen == nullptr) {
        chosen = &held->pairs[0];
        for (Pair& pair : held->pairs)
            if (pair.used < chosen->used) chosen = &pair;  // a free pair (0) first, else the oldest
        // Wiped before the new serial goes in, or the former token's PINs would pass to this one.
        support::SecureZero(*chosen);
        std::memcpy(chosen->serial, name, sizeof name);
    }
    // Counts up from 1, so 0 marks a free pair and the smallest number the oldest: of 5, 3 and 9,
    // the pair with 3 is replaced.
    chosen->used = ++held->choices;
    return refused ? &chosen->refused : &chosen->own;
}

void PinMemory::ForgetAll() {
    if (Held* held = Page()) support::SecureZero(*held);
}

PinMemory::Held* PinMemory::Page() {
    static Held* held = []() -> Held* {
#if defined(_WIN32)
        void* p = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        // A page that cannot be locked is given back, and the static remembers the null for the
        // rest of the process.
        if (p != nullptr && !VirtualLock(p, 4096)) {
            VirtualFree(p, 0, MEM_RELEASE);
            p = nullptr;
        }
#else
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) p = nullptr;
        if (p != nullptr && mlock(p, 4096) != 0) {
            munmap(p, 4096);
            p = nullptr;
        }
#if defined(MADV_DONTDUMP)
        if (p != nullptr) madvise(p, 4096, MADV_DONTDUMP);
#endif
#endif
        return p ? new (p) Held() : nullptr;
    }();
    return held;
}

}  // namespace zolav::pkcs11
