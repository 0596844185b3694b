// Reading a slot's certificate and clearing a holder's slots.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "api_core.h"
#include "busy_window.h"
#include "export_guard.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;
using namespace zolav::api;

namespace {

constexpr std::int32_t kMaxCertificate = 2048;
constexpr int kBlock = 200;

// Frees those of the slots that are not free yet; byte 0, which counts the
// occupied slots, goes down by their number unless that would go below zero.
// A slot that an interrupted clear already freed is not counted twice.
void FreeSlots(SlotTable& table, const std::vector<int>& slots) {
    std::size_t freed = 0;
    for (int s : slots) {
        std::uint8_t& entry = table[static_cast<std::size_t>(s)];
        if (entry != 0) ++freed;
        entry = 0;
    }
    if (table[0] >= freed) table[0] = static_cast<std::uint8_t>(table[0] - freed);
}

std::int32_t PutTable(std::uint8_t p2, const SlotTable& table) {
    std::array<std::uint8_t, 5 + SlotTableSize> command{};
    const auto header = protocol::PutDataHeader(p2, protocol::kSlotTableSize);
    std::memcpy(command.data(), header.data(), header.size());
    std::memcpy(command.data() + header.size(), table.data(), table.size());
    const Exchange e = Transmit(command);
    return e.result == 0 ? ApiOk : MapComResult(e.result);
}

// The table from its GET DATA, or a failure.
std::int32_t GetTable(std::uint8_t p2, SlotTable& table) {
    const Exchange e = Transmit(protocol::GetData(p2, protocol::kSlotTableSize));
    if (e.result != 0) return MapComResult(e.result);
    if (e.dataLength() < SlotTableSize) return ComFailed;
    std::memcpy(table.data(), e.data(), table.size());
    return ApiOk;
}

// The token's "no such object" to a delete.
bool AlreadyDeleted(const Exchange& e) {
    return e.result == ComTokenRefused && e.length == 2 && e.answer[0] == 0x6A && e.answer[1] == 0x82;
}

std::int32_t ReadCertificate(std::int32_t holderType, std::int32_t slotIndex, std::uint8_t* certificate,
                             std::int32_t* length) {
    // Index 0 takes the first slot, like 1.
    const SlotChoice choice = ChooseSlot(holderType, slotIndex, SlotIndexing::ZeroIsFirst);
    if (choice.result != ApiOk) return choice.result;
    const int s = choice.slot;

    const Exchange size = Transmit(protocol::GetData(static_cast<std::uint8_t>(0x50 + s), 0x02));
    if (size.result != 0) return MapComResult(size.result);
    if (size.dataLength() < 2) return ComFailed;
    const int n = size.data()[0] << 8 | size.data()[1];
    if (n > kMaxCertificate) return ComFailed;  // no certificate of the token's is larger: a faulty answer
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
        const Exchange block = Transmit(protocol::ReadBinary(p1, p2, static_cast<std::uint8_t>(le)));
        if (block.result != 0) return MapComResult(block.result);
        // A block of any other length than asked is no part of the certificate.
        if (block.dataLength() != le) return ComFailed;
        std::memcpy(assembled.data() + offset, block.data(), static_cast<std::size_t>(le));
        offset += le;
        p1 = static_cast<std::uint8_t>(offset >> 8);
        p2 = static_cast<std::uint8_t>(offset & 0xFF);
    }
    WriteOutput(certificate, kMaxCertificate, assembled.data(), n, length);  // n fits, see above
    return ApiOk;
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetCertificate(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                       std::int32_t slotIndex, std::uint8_t* certificate,
                                                       std::int32_t* length) {
    return RunWhole([&] {
        BusyWindowScope busy;  // hidden and destroyed on every way out
        const ExchangeRun run;  // after the window: it shows while another process finishes
        return ReadCertificate(holderType, slotIndex, certificate, length);
    });
}

// The keys go first and the owner table, which says whose the slots are, is
// written last: a clear that is cut short leaves the slots the holder's, so
// running it again finds them and finishes. An object an earlier run already
// deleted (6A 82) counts as deleted.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioClearCertificate(std::int32_t /*sessionNumber*/, std::int32_t holderType) {
    return RunHeld([&] {
        HolderTable table = ReadHolderTable(holderType);
        if (table.result != ApiOk) return table.result;
        // Every matching slot is cleared, not only the first four.
        const std::vector<int> cleared = table.Slots(16);
        for (int slot : cleared) {
            for (int k = 1; k <= 4; ++k) {
                const auto remove = protocol::RemoveObject(static_cast<std::uint8_t>(SlotObjectId(slot, k)));
                const Exchange e = Transmit(remove);
                if (e.result != 0 && !AlreadyDeleted(e)) return MapComResult(e.result);
            }
        }

        SlotTable info{};
        if (const std::int32_t result = GetTable(protocol::kSlotInfoTable, info); result != ApiOk) return result;
        FreeSlots(info, cleared);
        if (const std::int32_t result = PutTable(protocol::kSlotInfoTable, info); result != ApiOk) return result;

        FreeSlots(table.owners, cleared);
        return PutTable(protocol::kSlotOwnerTable, table.owners);
    });
}

}  // extern "C"
