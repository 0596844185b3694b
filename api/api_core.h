// What every bio function shares: the library's state, one APDU through
// ZOLAV_com, the holder's slot table and the slot choice.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "export_guard.h"
#include "log/exchange_log.h"

#include "protocol/apdu.h"
#include "protocol/com_result.h"

namespace zolav::api {

// The bio functions' own results; every other result is ZOLAV_com's, passed
// on through MapComResult.
inline constexpr std::int32_t ApiOk = zolav::ComOk;
using zolav::ApiBadArgument;
using zolav::ApiNoAuth;
using zolav::ApiNoSlot;
using zolav::ComFailed;
using zolav::ComTokenRefused;

// Room for the largest answer one USB_SCardTransmit can hand back.
inline constexpr std::size_t AnswerSize = 2048;

// The library's state: process-wide values, changed only within RunWhole;
// atomic so that a reader outside it sees a whole value.
struct ApiStateRecord {
    std::atomic<std::int32_t> currentUserId{-2};
    std::atomic<bool> bioAuthFlag{false};
};
ApiStateRecord& ApiState();

// No fingerprint login: no user identified, the flag off.
void ClearLogin();

// One bio call's turn in the process: ZOLAV_com's call gate, which
// USB_HoldExchange takes before its hold, so that a thread that holds the
// token and then calls a bio function never waits for a call that waits for
// its hold; a ZOLAV_com without the gate gives the turn by this library's
// own mutex, as before. Turns nest on one thread.
class CallTurn {
public:
    CallTurn();
    ~CallTurn();
    CallTurn(const CallTurn&) = delete;
    CallTurn& operator=(const CallTurn&) = delete;

private:
    bool atGate_ = false;
};

// Each bio function runs whole, one at a time in the process: one call's run
// of APDUs, its state and its busy window are never another's.
// With the exchange log on, each call is one line: the function, its result
// and the time it took.
void LogCall(const char* function, std::int32_t result, const log::Stopwatch& took);
template <typename Body>
std::int32_t RunWhole(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    return GuardExport([&]() -> std::int32_t {
        const CallTurn turn;
        if (!log::Enabled()) return body();
        const log::Stopwatch took;
        const std::int32_t result = body();
        LogCall(function, result, took);
        return result;
    });
}

// Keeps other processes' exchanges out while it lives, so that a run of
// APDUs (a holder lookup and the operation on it, a certificate's blocks, a
// clear) meets the token as it left it: through ZOLAV_com's USB_HoldExchange,
// found at run time; a ZOLAV_com without it gives no such guarantee. Never
// alive over a fingerprint scan.
class ExchangeRun {
public:
    ExchangeRun();
    ~ExchangeRun();
    ExchangeRun(const ExchangeRun&) = delete;
    ExchangeRun& operator=(const ExchangeRun&) = delete;

private:
    bool held_ = false;
};

// RunWhole, the whole run held.
template <typename Body>
std::int32_t RunHeld(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    return RunWhole(
        [&]() -> std::int32_t {
            const ExchangeRun run;
            return body();
        },
        function);
}

// ZOLAV_com's result as the bio functions report it: the token's "NO AUTH"
// becomes 105; everything else passes unchanged.
std::int32_t MapComResult(std::int32_t result);

// One APDU through USB_SCardTransmit with device 0.
struct Exchange {
    std::int32_t result = 0;
    std::array<std::uint8_t, AnswerSize> answer{};
    std::int32_t length = 0;
    // The response data: the answer without SW1 SW2.
    const std::uint8_t* data() const { return answer.data(); }
    std::int32_t dataLength() const { return length >= 2 ? length - 2 : 0; }
};
Exchange Transmit(const std::uint8_t* apdu, std::size_t length);
template <std::size_t N>
Exchange Transmit(const std::array<std::uint8_t, N>& apdu) {
    return Transmit(apdu.data(), N);
}

// USB_SCardConnect with its answer discarded; 0 or MapComResult.
std::int32_t OpenAppletSession();

// The holder's owner code: 0x10 for the company, user + 1 for the person of
// users 0 to 2; NoOwner for the person of any other user (or of none), who
// has no slots; -1 for any other holder type.
inline constexpr int NoOwner = -2;
int HolderSelector(std::int32_t holderType);

inline constexpr std::int32_t SlotTableSize = protocol::kSlotTableSize;
using SlotTable = std::array<std::uint8_t, SlotTableSize>;

// The slot owner table and the holder's code in it. An answer that delivers
// fewer than 18 bytes is refused; a person who owns no code gets 201.
struct HolderTable {
    std::int32_t result = 0;
    SlotTable owners{};
    int selector = -1;
    // The holder's slots (1 to 16, ascending), at most `most` of them.
    std::vector<int> Slots(std::size_t most) const;
};
HolderTable ReadHolderTable(std::int32_t holderType);

// The holder's first four slots.
struct HolderSlots {
    std::int32_t result = 0;
    std::vector<int> slots;
};
HolderSlots FindHolderSlots(std::int32_t holderType);

// How a function counts the holder's slots: from 1, or from 1 with 0 taken
// as the first too.
enum class SlotIndexing { FromOne, ZeroIsFirst };

// The slot a function's index names among the holder's slots: 201 when the
// holder has none, 4000 when the index is out of range.
struct SlotChoice {
    std::int32_t result = 0;
    int slot = 0;
};
SlotChoice ChooseSlot(std::int32_t holderType, std::int32_t slotIndex, SlotIndexing indexing);

// Slot objects: object k (1 to 4) of slot s (1 to 16).
int SlotObjectId(int slot, int k);

}  // namespace zolav::api
