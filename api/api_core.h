// What every bio function shares: the library's state, the judgement of an
// exchange, the holder lookup and the slot choice.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolav::api {

inline constexpr std::int32_t ApiOk = 0;
inline constexpr std::int32_t ApiNoAuth = 105;
inline constexpr std::int32_t ApiNoSlot = 201;
inline constexpr std::int32_t ApiBadArgument = 4000;
inline constexpr std::int32_t ComFailed = 103;
inline constexpr std::int32_t ComTokenRefused = 104;

// Room for the largest answer one USB_SCardTransmit can hand back.
inline constexpr std::size_t AnswerSize = 2048;

// The library's state: plain process-wide values, no lock; atomic only so
// that a whole value is always read.
struct ApiStateRecord {
    std::atomic<std::int32_t> currentUserId{-2};
    std::atomic<bool> bioAuthFlag{false};
};
ApiStateRecord& ApiState();

// 142 (the token's "NO AUTH") becomes 105; everything else passes unchanged.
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
Exchange Transmit(const std::uint8_t (&apdu)[N]) {
    return Transmit(apdu, N);
}

// USB_SCardConnect with its answer discarded; 0 or MapComResult.
std::int32_t OpenAppletSession();

// The holder's owner code: 0x10 for the company, the current user's low
// byte + 1 for the person; -1 for any other holder type.
int HolderSelector(std::int32_t holderType);

// The holder's slots (0 to 4, ascending) from the slot owner table.
struct HolderSlots {
    std::int32_t result = 0;
    std::vector<int> slots;
};
HolderSlots FindHolderSlots(std::int32_t holderType);

// Slot objects: object k (1 to 4) of slot s (1 to 16).
int SlotObjectId(int slot, int k);

// The slot tables are 18 bytes; an answer that delivers fewer is refused.
inline constexpr std::int32_t SlotTableSize = 18;

}  // namespace zolav::api
