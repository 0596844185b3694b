#include "api_core.h"

#include <cstring>
#include <mutex>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

#include "zolav/ZOLAV_com.h"
#include "zolav_support/secure_zero.h"

namespace zolav::api {

ApiStateRecord& ApiState() {
    static ApiStateRecord state;
    return state;
}

void ClearLogin() {
    // -2 lies outside users 0 to 2, so HolderSelector answers NoOwner for a person from here on.
    ApiState().currentUserId = -2;
    ApiState().bioAuthFlag = false;
}

void LogCall(const char* function, std::int32_t result, const log::Stopwatch& took) {
    log::Write("ZOLAV_api", std::string(function) + ": result " + std::to_string(result) + ", " + took.Elapsed());
}

namespace {

// The turn of a bio call where ZOLAV_com has no call gate.
alignas(std::recursive_mutex) unsigned char callMutexStore[sizeof(std::recursive_mutex)];
std::recursive_mutex* callMutex = nullptr;

#ifndef _WIN32
// A child made by fork has only the forking thread: a call another thread of
// the parent was making holds the mutex there for ever. The child's mutex is
// made anew (the old one is not destroyed: it may be taken).
void RenewCallMutexInChild() { callMutex = new (callMutexStore) std::recursive_mutex; }
const bool kWatchingForks = pthread_atfork(nullptr, nullptr, RenewCallMutexInChild) == 0;
#endif

std::recursive_mutex& CallMutex() {
#ifndef _WIN32
    (void)kWatchingForks;
#endif
    static const bool made = (callMutex = new (callMutexStore) std::recursive_mutex, true);
    (void)made;
    return *callMutex;
}

using HoldExchangeFn = std::int32_t(ZOLAV_CALL*)(std::int32_t);

// ZOLAV_com's USB_HoldExchange, or nullptr where the loaded ZOLAV_com lacks it.
HoldExchangeFn FindHoldExchange() {
#ifdef _WIN32
    HMODULE com = GetModuleHandleW(L"ZOLAV_com.dll");
    if (com == nullptr) return nullptr;
#if defined(_M_IX86) || defined(__i386__)
    // A 32-bit stdcall export carries its argument size in its name: one int32 makes @4.
    const char* name = "_USB_HoldExchange@4";
#else
    const char* name = "USB_HoldExchange";
#endif
    return reinterpret_cast<HoldExchangeFn>(reinterpret_cast<void*>(GetProcAddress(com, name)));
#else
    // The library that serves USB_SCardTransmit, asked by its own name.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&USB_SCardTransmit), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    // RTLD_NOLOAD yields a handle only if the library is already in the process, but still adds a
    // reference, which the dlclose below gives back.
    void* com = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (com == nullptr) return nullptr;
    auto hold = reinterpret_cast<HoldExchangeFn>(dlsym(com, "USB_HoldExchange"));
    dlclose(com);  // still loaded: ZOLAV_api links it
    return hold;
#endif
}

HoldExchangeFn HoldExchange() {
    // Looked up once per process; a nullptr is kept too, so a later load of the library changes
    // nothing.
    static const HoldExchangeFn hold = FindHoldExchange();
    return hold;
}

}  // namespace

// USB_HoldExchange's values for a turn at ZOLAV_com's call gate.
constexpr std::int32_t kEnterCallGate = 2;
constexpr std::int32_t kLeaveCallGate = 3;

CallTurn::CallTurn() {
    // The original DLLs have no USB_HoldExchange; a ZOLAV_com whose
    // USB_HoldExchange knows no gate answers the value with an error.
    atGate_ = HoldExchange() != nullptr && HoldExchange()(kEnterCallGate) == 0;
    if (!atGate_) CallMutex().lock();
}

CallTurn::~CallTurn() {
    if (atGate_)
        HoldExchange()(kLeaveCallGate);
    else
        CallMutex().unlock();
}

ExchangeRun::ExchangeRun() {
    if (HoldExchange() != nullptr) held_ = HoldExchange()(1) == 0;
}

ExchangeRun::~ExchangeRun() {
    // Releases only a hold that was granted: held_ stays false when the function is absent or
    // returned nonzero.
    if (held_) HoldExchange()(0);
}

std::int32_t MapComResult(std::int32_t result) { return result == ComNoAuth ? ApiNoAuth : result; }

Exchange Transmit(const std::uint8_t* apdu, std::size_t length) {
    Exchange e;
    std::array<std::uint8_t, 1024> command;  // only its first `length` bytes are written and sent
    std::memcpy(command.data(), apdu, length);
    e.result = USB_SCardTransmit(0, command.data(), static_cast<std::int32_t>(length), e.answer.data(), &e.length);
    if (e.length < 0 || e.length > static_cast<std::int32_t>(e.answer.size())) e.length = 0;
    support::SecureZero(command.data(), length);  // it may have held a PIN
    return e;
}

std::int32_t OpenAppletSession() {
    std::uint8_t answer[1024];
    std::int32_t length = 0;
    const std::int32_t result = USB_SCardConnect(0, answer, &length);
    return result == 0 ? ApiOk : MapComResult(result);
}

int HolderSelector(std::int32_t holderType) {
    if (holderType == 1) return 0x10;
    if (holderType != 2) return -1;
    // Users 0 to 2 own codes 1 to 3; any other user, or none, owns nothing.
    const std::int32_t user = ApiState().currentUserId.load();
    return user >= 0 && user <= 2 ? user + 1 : NoOwner;
}

// Counting starts at 1 because byte 0 of the table is no slot. With selector 2 and owners[3] and
// owners[7] equal to 2, the result is {3, 7}.
std::vector<int> HolderTable::Slots(std::size_t most) const {
    std::vector<int> slots;
    for (int s = 1; s <= 16 && slots.size() < most; ++s)
        if (owners[static_cast<std::size_t>(s)] == selector) slots.push_back(s);
    return slots;
}

HolderTable ReadHolderTable(std::int32_t holderType) {
    HolderTable table;
    const Exchange e = Transmit(protocol::GetData(protocol::kSlotOwnerTable, protocol::kSlotTableSize));
    if (e.result != 0) {
        table.result = MapComResult(e.result);
        return table;
    }
    table.selector = HolderSelector(holderType);
    // NoOwner is -2, so it must be tested before the general test for negative selectors, or such
    // a person would get 4000 instead of 201.
    if (table.selector == NoOwner) {
        table.result = ApiNoSlot;
        return table;
    }
    if (table.selector < 0) {
        table.result = ApiBadArgument;
        return table;
    }
    // A table cut short is no table.
    if (e.dataLength() < SlotTableSize) {
        table.result = ComFailed;
        return table;
    }
    std::memcpy(table.owners.data(), e.data(), table.owners.size());
    return table;
}

HolderSlots FindHolderSlots(std::int32_t holderType) {
    const HolderTable table = ReadHolderTable(holderType);
    HolderSlots found;
    found.result = table.result;
    if (table.result == ApiOk) found.slots = table.Slots(4);
    return found;
}

SlotChoice ChooseSlot(std::int32_t holderType, std::int32_t slotIndex, SlotIndexing indexing) {
    // With ZeroIsFirst a negative index stays out of range.
    const int position = indexing == SlotIndexing::ZeroIsFirst && slotIndex <= 0 ? slotIndex : slotIndex - 1;
    // With ZeroIsFirst, indexes 0 and 1 both give position 0, 2 gives 1 and -1 stays -1; with
    // FromOne, 0 gives -1.
    const HolderSlots holder = FindHolderSlots(holderType);
    SlotChoice choice;
    if (holder.result != ApiOk) {
        choice.result = holder.result;
    } else if (holder.slots.empty()) {
        choice.result = ApiNoSlot;
    } else if (position < 0 || position >= static_cast<int>(holder.slots.size())) {
        choice.result = ApiBadArgument;
    } else {
        choice.slot = holder.slots[static_cast<std::size_t>(position)];
    }
    return choice;
}

// Slots go in groups of four, 32 ids apart, though a group uses only 16. Slot 4 has ids 13 to 16,
// slot 5 starts at 33, and slot 6 with k = 3 gives 32 + 4 + 3 = 39.
int SlotObjectId(int slot, int k) { return 32 * ((slot - 1) / 4) + 4 * ((slot - 1) % 4) + k; }

}  // namespace zolav::api
