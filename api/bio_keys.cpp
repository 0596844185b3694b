// Signing, decryption, a slot's random value and device authentication.

#include <array>
#include <cstring>

#include "api_core.h"
#include "export_guard.h"
#include "zolav/ZOLAV_com.h"
#include "zolav_support/secure_zero.h"

using namespace zolav;
using namespace zolav::api;

namespace {

constexpr std::int32_t kMaxBlock = 256;    // the caller's room for a signature or plaintext
constexpr std::int32_t kRandomLength = 20;
constexpr std::int32_t kMaxAnswer = 256;   // no command of the library expects more

std::int32_t PrivateKeyOperation(std::uint8_t ins, std::int32_t holderType, std::int32_t slotIndex,
                                 std::uint8_t* out, const std::uint8_t* data, std::int32_t dataLength) {
    // Index 0 takes the first slot, like 1.
    const SlotChoice choice = ChooseSlot(holderType, slotIndex, SlotIndexing::ZeroIsFirst);
    if (choice.result != ApiOk) return choice.result;
    const int s = choice.slot;

    std::uint8_t command[5 + 255];
    std::size_t length = 0;
    if (dataLength == 128) {
        const auto header = protocol::PrivateKeyHeader(ins, static_cast<std::uint8_t>(s - 1), 0x00, 0x80);
        std::memcpy(command, header.data(), header.size());
        std::memcpy(command + 5, data, 128);
        length = 133;
    } else if (dataLength == 256) {
        // A short APDU carries 255 bytes: the first travels in P2.
        const auto header = protocol::PrivateKeyHeader(ins, static_cast<std::uint8_t>(0x10 + s - 1), data[0], 0xFF);
        std::memcpy(command, header.data(), header.size());
        std::memcpy(command + 5, data + 1, 255);
        length = 260;
    } else {
        return ApiBadArgument;
    }
    const Exchange e = Transmit(command, length);
    support::SecureZero(command, sizeof command);
    if (e.result != 0) return MapComResult(e.result);
    // The caller learns no length: only a whole block is an answer.
    if (e.dataLength() != dataLength) return ComFailed;
    WriteOutput(out, kMaxBlock, e.data(), e.dataLength());
    return ApiOk;
}

}  // namespace

extern "C" {

// Held, because the slot is looked up in one command and used in another: a clear by another
// process in between could take the key away.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetSign(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                std::int32_t slotIndex, std::uint8_t* signature, std::uint8_t* data,
                                                std::int32_t dataLength) {
    return RunHeld(
        [&] { return PrivateKeyOperation(protocol::kInsSign, holderType, slotIndex, signature, data, dataLength); });
}

// The caller receives the token's block whole, as long as the input; no padding is removed here.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioRSAPriDec(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                  std::int32_t slotIndex, std::uint8_t* plaintext, std::uint8_t* data,
                                                  std::int32_t dataLength) {
    return RunHeld(
        [&] { return PrivateKeyOperation(protocol::kInsDecrypt, holderType, slotIndex, plaintext, data, dataLength); });
}

ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGetRandom(std::int32_t /*sessionNumber*/, std::int32_t holderType,
                                                  std::int32_t slotIndex, std::uint8_t* random) {
    return RunHeld([&] {
        // Index 0 is out of range here.
        const SlotChoice choice = ChooseSlot(holderType, slotIndex, SlotIndexing::FromOne);
        if (choice.result != ApiOk) return choice.result;
        // The object number is 0x40 plus the slot: slot 1 reads 0x41 and slot 16 reads 0x50.
        const auto getRandom =
            protocol::GetData(static_cast<std::uint8_t>(0x40 + choice.slot), static_cast<std::uint8_t>(kRandomLength));
        const Exchange e = Transmit(getRandom);
        if (e.result != 0) return MapComResult(e.result);
        if (e.dataLength() != kRandomLength) return ComFailed;  // the caller learns no length
        WriteOutput(random, kRandomLength, e.data(), e.dataLength());
        return ApiOk;
    });
}

// No slot or holder is involved: the challenge goes out in a single command, so the run is not
// held. The answer may vary in length, and the caller learns it through answerLength.
ZOLAV_EXPORT std::int32_t ZOLAV_CALL bioGenDevAuth(std::int32_t /*sessionNumber*/, std::int32_t reference,
                                                   std::uint8_t* challenge, std::int32_t challengeLength,
                                                   std::uint8_t* answer, std::int32_t* answerLength) {
    return RunWhole([&] {
        // Checked before the copy, which takes exactly 16 bytes from challenge; 5 header bytes and
        // 16 make the 21 of command.
        if (challengeLength != 16) return ApiBadArgument;
        std::array<std::uint8_t, 21> command{};
        // Only the low byte of reference reaches the token: 0x0102 is sent as 0x02.
        const auto header = protocol::DeviceAuthHeader(static_cast<std::uint8_t>(reference & 0xFF));
        std::memcpy(command.data(), header.data(), header.size());
        std::memcpy(command.data() + header.size(), challenge, 16);
        const Exchange e = Transmit(command);
        if (e.result != 0) return MapComResult(e.result);
        if (!WriteOutput(answer, kMaxAnswer, e.data(), e.dataLength(), answerLength)) return ComFailed;
        return ApiOk;
    });
}

}  // extern "C"
