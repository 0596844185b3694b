// A stand-in for ZOLAV_com's seven exports that ZOLAV_api calls: it records
// every APDU and message and answers as the test scripts it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zolav::api::testing {

using Bytes = std::vector<std::uint8_t>;

struct Reply {
    std::int32_t result = 0;
    Bytes answer;  // with SW1 SW2 for an APDU
};

struct FakeCom {
    std::vector<Bytes> apdus;          // every USB_SCardTransmit, in order
    std::vector<int> messages;         // every USB_BIOHSMMSG command
    std::function<Reply(const Bytes&)> onApdu = [](const Bytes&) { return Reply{0, {0x90, 0x00}}; };
    std::function<Reply(int)> onMessage = [](int) { return Reply{0, {}}; };
    std::int32_t connect = 0, disconnect = 0, selectApplet = 0;
    Reply fingerprint{103, {}};        // result, and byte 0 the user index
    int fingerprints = 0, listings = 0, connects = 0, disconnects = 0;
};

FakeCom& Com();
void ResetCom();

}  // namespace zolav::api::testing
