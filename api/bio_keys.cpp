// Signing, decryption, a slot's random value and device authentication.

#include <cstring>

#include "api_core.h"
#include "api_export.h"
#include "zolav/ZOLAV_com.h"

using namespace zolav::api;

namespace {

constexpr std::int32_t kMaxBlock = 256;    // the caller's room for a signature or plaintext
constexpr std::int32_t kRandomLength = 20;
constexpr std::int32_t kMaxAnswer = 256;   // no command of the library expects more

// Index 0 takes the first slot, like 1; a negative one stays out of range.
int Position(std::int32_t slotIndex) { return slotIndex > 0 ? slotIndex - 1 : slotIndex; }

std::int32_t PrivateKeyOperation(std::uint8_t ins, std::int32_t holderType, std::int32_t slotIndex,
                                 std::uint8_t* out, const std::uint8_t* data, std::int32_t dataLength) {
    const int position = Position(slotIndex);
    const HolderSlots holder = FindHolderSlots(holderType);
    if (holder.result != ApiOk) return holder.result;
    if (holder.slots.empty()) return ApiNoSlot;
    if (position < 0 || position >= static_cast<int>(holder.slots.size())) return ApiBadArgument;
    const int s = holder.slots[static_cast<std::size_t>(position)];

    std::uint8_t command[5 + 255];
    std::size_t length = 0;
    if (dataLength == 128) {
        const std::uint8_t header[] = {0x90, ins, static_cast<std::uint8_t>(s - 1), 0x00, 0x80};
        std::memcpy(command, header, 5);
        std::memcpy(command + 5, data, 128);
        length = 133;
    } else if (dataLength == 256) {
        // A short APDU carries 255 bytes: the first travels in P2.
        const std::uint8_t header[] = {0x90, ins, static_cast<std::uint8_t>(0x10 + s - 1), data[0], 0xFF};
        std::memcpy(command, header, 5);
        std::memcpy(command + 5, data + 1, 255);
        length = 260;
    } else {
        return ApiBadArgument;
    }
    const Exchange e = Transmit(command, length);
    std::memset(command, 0, sizeof command);
    if (e.result != 0) return MapComResult(e.result);
    if (e.dataLength() > kMaxBlock) return ComFailed;  // more than the caller's room
    std::memcpy(out, e.data(), static_cast<std::size_t>(e.dataLength()));
    return ApiOk;
}

}  // namespace

extern "C" {

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetSign(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                std::int32_t slotIndex, std::uint8_t* signature, std::uint8_t* data,
                                                std::int32_t dataLength) {
    return GuardExport([&] { return PrivateKeyOperation(0x2A, holderType, slotIndex, signature, data, dataLength); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioRSAPriDec(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                  std::int32_t slotIndex, std::uint8_t* plaintext, std::uint8_t* data,
                                                  std::int32_t dataLength) {
    return GuardExport([&] { return PrivateKeyOperation(0x2E, holderType, slotIndex, plaintext, data, dataLength); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetRandom(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                  std::int32_t slotIndex, std::uint8_t* random) {
    return GuardExport([&] {
        const HolderSlots holder = FindHolderSlots(holderType);
        if (holder.result != ApiOk) return holder.result;
        if (holder.slots.empty()) return ApiNoSlot;
        const int position = slotIndex - 1;  // index 0 is out of range here
        if (position < 0 || position >= static_cast<int>(holder.slots.size())) return ApiBadArgument;
        const int s = holder.slots[static_cast<std::size_t>(position)];
        const std::uint8_t getData[] = {0x00, 0xCA, 0x01, static_cast<std::uint8_t>(0x40 + s), 0x14};
        const Exchange e = Transmit(getData);
        if (e.result != 0) return MapComResult(e.result);
        if (e.dataLength() > kRandomLength) return ComFailed;
        std::memcpy(random, e.data(), static_cast<std::size_t>(e.dataLength()));
        return ApiOk;
    });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGenDevAuth(std::int32_t /*sessionNumber*/, std::int32_t reference,
                                                   std::uint8_t* challenge, std::int32_t challengeLength,
                                                   std::uint8_t* answer, std::int32_t* answerLength) {
    return GuardExport([&] {
        if (challengeLength != 16) return ApiBadArgument;
        std::uint8_t command[21] = {0x94, 0xED, 0x00, static_cast<std::uint8_t>(reference & 0xFF), 0x10};
        std::memcpy(command + 5, challenge, 16);
        const Exchange e = Transmit(command);
        if (e.result != 0) return MapComResult(e.result);
        if (e.dataLength() > kMaxAnswer) return ComFailed;
        std::memcpy(answer, e.data(), static_cast<std::size_t>(e.dataLength()));
        *answerLength = e.dataLength();
        return ApiOk;
    });
}

}  // extern "C"
