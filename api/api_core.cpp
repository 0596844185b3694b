#include "api_core.h"

#include <cstring>

#include "zolav/ZOLAV_com.h"

namespace zolav::api {

ApiStateRecord& ApiState() {
    static ApiStateRecord state;
    return state;
}

std::int32_t MapComResult(std::int32_t result) { return result == 142 ? ApiNoAuth : result; }

Exchange Transmit(const std::uint8_t* apdu, std::size_t length) {
    Exchange e;
    std::uint8_t command[1024];
    std::memcpy(command, apdu, length);
    e.result = USB_SCardTransmit(0, command, static_cast<std::int32_t>(length), e.answer.data(), &e.length);
    if (e.length < 0 || e.length > static_cast<std::int32_t>(e.answer.size())) e.length = 0;
    // It may have held a PIN. A plain memset of a buffer about to go out of
    // scope is a dead store the optimiser drops; stores through volatile stay.
    volatile std::uint8_t* clear = command;
    for (std::size_t i = 0; i < sizeof command; ++i) clear[i] = 0;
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
    if (holderType == 2) return ((ApiState().currentUserId.load() & 0xFF) + 1) & 0xFF;
    return -1;
}

HolderSlots FindHolderSlots(std::int32_t holderType) {
    HolderSlots found;
    static const std::uint8_t kOwnerTable[] = {0x00, 0xCA, 0x01, 0x92, 0x12};
    const Exchange table = Transmit(kOwnerTable);
    if (table.result != 0) {
        found.result = MapComResult(table.result);
        return found;
    }
    const int selector = HolderSelector(holderType);
    if (selector < 0) {
        found.result = ApiBadArgument;
        return found;
    }
    // Owner codes of slots 1 to 16 are bytes 1 to 16; a table cut short is
    // no table.
    if (table.dataLength() < SlotTableSize) {
        found.result = ComFailed;
        return found;
    }
    for (int s = 1; s <= 16 && found.slots.size() < 4; ++s)
        if (table.data()[s] == selector) found.slots.push_back(s);
    return found;
}

int SlotObjectId(int slot, int k) { return 32 * ((slot - 1) / 4) + 4 * ((slot - 1) % 4) + k; }

}  // namespace zolav::api
