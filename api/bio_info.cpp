// What the token says about itself and its holders.

#include <cstring>

#include "api_core.h"
#include "export_guard.h"
#include "protocol/messages.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav;
using namespace zolav::api;

namespace {

constexpr std::int32_t kSerialLength = 8;
constexpr std::int32_t kMaxIdNumber = 20;  // a 21-byte record: the length byte and the number

// One biometric message with no data; the answer into a 1024-byte buffer.
std::int32_t Message(std::int32_t command, std::uint8_t* answer, std::int32_t& length) {
    // Cleared first, so a call that sets no length counts as nothing received; bioGetFinger's test
    // for 6 bytes relies on this.
    length = 0;
    return USB_BIOHSMMSG(0, command, nullptr, 0, answer, &length);
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetTokenInfo(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                     std::uint8_t* information) {
    return RunHeld([&] {
        HolderSlots holder = FindHolderSlots(holderType);
        // A person without a user 0 to 2 owns no slot, which is an answer
        // here as it is for any holder without slots: byte 0 says 0.
        if (holder.result == ApiNoSlot) holder = HolderSlots{};
        if (holder.result != ApiOk) return holder.result;
        const Exchange table = Transmit(protocol::GetData(protocol::kSlotInfoTable, protocol::kSlotTableSize));
        if (table.result != 0) return MapComResult(table.result);
        if (table.dataLength() < SlotTableSize) return ComFailed;
        std::uint8_t out[6] = {static_cast<std::uint8_t>(holder.slots.size())};
        for (std::size_t i = 0; i < holder.slots.size(); ++i)
            out[1 + i] = table.data()[holder.slots[i]];
        std::memcpy(information, out, sizeof out);
        return ApiOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetCSN(std::int32_t /*sessionNumber*/, std::uint8_t* serial,
                                               std::int32_t* length) {
    return RunWhole([&] {
        const Exchange e = Transmit(protocol::kGetSerialNumber);
        if (e.result != 0) return MapComResult(e.result);
        // The caller gives room for the 8 bytes a token holds; more is no serial number.
        if (!WriteOutput(serial, kSerialLength, e.data(), e.dataLength(), length)) return ComFailed;
        return ApiOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetFWVersion() {
    return RunWhole([&] {
        std::uint8_t answer[1024];
        std::int32_t length = 0;
        return Message(protocol::CommandFirmwareVersion, answer, length);  // unmapped, the answer unused
    });
}

// Answers from a constant without contacting the token, so it needs no open session and no lock.
// The three characters get no terminating zero; the caller must go by length.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetManufacture(std::int32_t /*sessionNumber*/, std::uint8_t* code,
                                                       std::int32_t* length) {
    std::memcpy(code, "JXW", 3);
    *length = 3;
    return ApiOk;
}

// The message's result is returned as it comes, so ComNoAuth is not turned into 105 here, unlike
// in bioGetFinger.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetFPState() {
    return RunWhole([&] {
        std::uint8_t answer[1024];
        std::int32_t length = 0;
        return Message(protocol::CommandFingerprintState, answer, length);
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetFinger(std::uint8_t* information, std::int32_t* length) {
    return RunWhole([&] {
        std::uint8_t answer[1024] = {};
        std::int32_t received = 0;
        if (const std::int32_t result = Message(protocol::CommandFingerInfo, answer, received); result != 0)
            return MapComResult(result);
        if (received < 6) return ComFailed;  // bytes 4 and 5 were not delivered
        information[0] = answer[4];
        information[1] = answer[5];
        *length = 2;
        return ApiOk;
    });
}

// One command is the whole exchange, so RunWhole is enough and no other process has to be held
// off.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetIDN(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                               std::uint8_t* number, std::int32_t* length) {
    return RunWhole([&] {
        std::uint8_t p2 = 0;
        const std::int32_t user = ApiState().currentUserId.load();
        // P2 is a file number times 8 plus 4: the company gives 0x0C, and users 0, 1 and 2 give
        // 0x14, 0x1C and 0x24. A person without such a user gets 4000 before anything is sent,
        // where the slot functions would answer 201.
        if (holderType == 1)
            p2 = 0x0C;
        else if (holderType == 2 && user >= 0 && user <= 2)
            p2 = static_cast<std::uint8_t>((2 + user) * 8 + 4);
        else
            return ApiBadArgument;
        const Exchange e = Transmit(protocol::ReadRecord(p2));
        if (e.result != 0) return MapComResult(e.result);
        if (e.dataLength() < 1) return ComFailed;
        // The first data byte counts the characters after it. With 21 data bytes n may be up to
        // 20; with 11 data bytes an n of 12 exceeds the 10 that follow and is refused.
        const std::int32_t n = e.data()[0];
        // The length byte must stay within what was delivered and the record.
        if (n > e.dataLength() - 1 || !WriteOutput(number, kMaxIdNumber, e.data() + 1, n, length)) return ComFailed;
        return ApiOk;
    });
}

}  // extern "C"
