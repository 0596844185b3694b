// Reading a slot's certificate and clearing a holder's slots.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "api_core.h"
#include "api_export.h"
#include "busy_window.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav::api;

namespace {

constexpr std::int32_t kMaxCertificate = 2048;
constexpr int kBlock = 200;

// Byte 0 counts the occupied slots: less by the cleared ones, unless that
// would go below zero.
void FreeSlots(std::array<std::uint8_t, SlotTableSize>& table, const std::vector<int>& slots) {
    for (int s : slots) table[static_cast<std::size_t>(s)] = 0;
    if (table[0] >= slots.size()) table[0] = static_cast<std::uint8_t>(table[0] - slots.size());
}

std::int32_t PutTable(std::uint8_t p2, const std::array<std::uint8_t, SlotTableSize>& table) {
    std::uint8_t command[5 + SlotTableSize] = {0x00, 0xDA, 0x01, p2, 0x12};
    std::memcpy(command + 5, table.data(), table.size());
    const Exchange e = Transmit(command);
    return e.result == 0 ? ApiOk : MapComResult(e.result);
}

// The table from its GET DATA, or a failure.
std::int32_t GetTable(std::uint8_t p2, std::array<std::uint8_t, SlotTableSize>& table) {
    const std::uint8_t command[] = {0x00, 0xCA, 0x01, p2, 0x12};
    const Exchange e = Transmit(command);
    if (e.result != 0) return MapComResult(e.result);
    if (e.dataLength() < SlotTableSize) return ComFailed;
    std::memcpy(table.data(), e.data(), table.size());
    return ApiOk;
}

std::int32_t ReadCertificate(std::int32_t holderType, std::int32_t slotIndex, std::uint8_t* certificate,
                             std::int32_t* length) {
    const int position = slotIndex > 0 ? slotIndex - 1 : slotIndex;
    const HolderSlots holder = FindHolderSlots(holderType);
    if (holder.result != ApiOk) return holder.result;
    if (holder.slots.empty()) return ApiNoSlot;
    if (position < 0 || position >= static_cast<int>(holder.slots.size())) return ApiBadArgument;
    const int s = holder.slots[static_cast<std::size_t>(position)];

    const std::uint8_t getLength[] = {0x00, 0xCA, 0x01, static_cast<std::uint8_t>(0x50 + s), 0x02};
    const Exchange size = Transmit(getLength);
    if (size.result != 0) return MapComResult(size.result);
    if (size.dataLength() < 2) return ComFailed;
    const int n = size.data()[0] << 8 | size.data()[1];
    if (n > kMaxCertificate) return ApiBadArgument;  // it would not fit the caller's 2048 bytes
    if (n == 0) {
        *length = 0;
        return ApiOk;
    }

    std::array<std::uint8_t, kMaxCertificate> assembled{};
    int offset = 0;
    std::uint8_t p1 = static_cast<std::uint8_t>(0x80 + SlotObjectId(s, 3));
    std::uint8_t p2 = 0;
    while (offset < n) {
        const int le = n - offset > kBlock ? kBlock : n - offset;
        const std::uint8_t readBinary[] = {0x00, 0xB0, p1, p2, static_cast<std::uint8_t>(le)};
        Exchange block = Transmit(readBinary);
        if (block.result != 0) return MapComResult(block.result);
        // Le bytes are taken whatever came: a short answer leaves zeros.
        std::array<std::uint8_t, 256> area{};
        std::memcpy(area.data(), block.data(), static_cast<std::size_t>(std::min(block.dataLength(), 256)));
        std::memcpy(assembled.data() + offset, area.data(), static_cast<std::size_t>(le));
        offset += le;
        p1 = static_cast<std::uint8_t>(offset >> 8);
        p2 = static_cast<std::uint8_t>(offset & 0xFF);
    }
    std::memcpy(certificate, assembled.data(), static_cast<std::size_t>(n));
    *length = n;
    return ApiOk;
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetCertificate(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                       std::int32_t slotIndex, std::uint8_t* certificate,
                                                       std::int32_t* length) {
    return GuardExport([&] {
        BusyWindowScope busy;  // hidden and destroyed on every way out
        return ReadCertificate(holderType, slotIndex, certificate, length);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioClearCertificate(std::int32_t /*sessionNumber*/, std::int32_t holderType) {
    return GuardExport([&] {
        static const std::uint8_t kOwnerTable[] = {0x00, 0xCA, 0x01, 0x92, 0x12};
        const Exchange table = Transmit(kOwnerTable);
        if (table.result != 0) return MapComResult(table.result);
        const int selector = HolderSelector(holderType);
        if (selector < 0) return ApiBadArgument;
        if (table.dataLength() < SlotTableSize) return ComFailed;
        std::array<std::uint8_t, SlotTableSize> owners{};
        std::memcpy(owners.data(), table.data(), owners.size());
        // Every matching slot is freed, not only the first four.
        std::vector<int> cleared;
        for (int s = 1; s <= 16; ++s)
            if (owners[static_cast<std::size_t>(s)] == selector) cleared.push_back(s);
        FreeSlots(owners, cleared);
        if (const std::int32_t result = PutTable(0x92, owners); result != ApiOk) return result;

        std::array<std::uint8_t, SlotTableSize> info{};
        if (const std::int32_t result = GetTable(0x91, info); result != ApiOk) return result;
        FreeSlots(info, cleared);
        if (const std::int32_t result = PutTable(0x91, info); result != ApiOk) return result;

        for (std::size_t i = 0; i < cleared.size() && i < 4; ++i) {
            for (int k = 1; k <= 4; ++k) {
                const std::uint8_t remove[] = {0x90, 0x0C, static_cast<std::uint8_t>(SlotObjectId(cleared[i], k)), 0x00,
                                               0x00};
                if (const Exchange e = Transmit(remove); e.result != 0) return MapComResult(e.result);
            }
        }
        return ApiOk;
    });
}

}  // extern "C"
