/*
 * Serves the USB_ functions from one shared record instead of a device. A call counts itself or
 * stores what it was sent (USB_SCardConnect alone leaves no trace), then returns the result or
 * reply that the test has put into Com(). The order is therefore reset, script the replies, run
 * the code under test, read the record.
 */
#include "fake_com.h"

#include <cstring>

#include "zolav/ZOLAV_com.h"

namespace zolav::api::testing {

FakeCom& Com() {
    static FakeCom com;
    return com;
}

// Assigns into the same object, so counters, lists and both callbacks go back to their defaults
// together and references got from Com() stay valid.
void ResetCom() { Com() = FakeCom{}; }

}  // namespace zolav::api::testing

using zolav::api::testing::Com;

extern "C" {

std::int32_t ZOLAV_CALL USB_ListDevices(std::int32_t* count, std::uint8_t* names) {
    ++Com().listings;
    *count = 1;
    // The names buffer must hold at least 512 bytes; one device with an empty name is reported.
    std::memset(names, 0, 512);
    return 0;
}

std::int32_t ZOLAV_CALL USB_ConnectDevice(std::int32_t) {
    ++Com().connects;
    return Com().connect;
}

std::int32_t ZOLAV_CALL USB_DisconnectDevice(std::int32_t) {
    ++Com().disconnects;
    return Com().disconnect;
}

std::int32_t ZOLAV_CALL USB_SCardConnect(std::int32_t, std::uint8_t* answer, std::int32_t* length) {
    answer[0] = 0x90;
    answer[1] = 0x00;
    *length = 2;
    return Com().selectApplet;
}

std::int32_t ZOLAV_CALL USB_SCardTransmit(std::int32_t, std::uint8_t* apdu, std::int32_t n, std::uint8_t* answer,
                                          std::int32_t* length) {
    zolav::api::testing::Bytes command(apdu, apdu + n);
    Com().apdus.push_back(command);
    // The command is already in the list here, so onApdu can see it as the last entry.
    const auto reply = Com().onApdu(command);
    // As ZOLAV_com does: the answer goes to the caller on success, on a
    // refusing status word and with an error text.
    if (reply.result == 0 || reply.result == 104 || reply.result == 142 || !reply.answer.empty()) {
        if (!reply.answer.empty()) std::memcpy(answer, reply.answer.data(), reply.answer.size());
        *length = static_cast<std::int32_t>(reply.answer.size());
    }
    return reply.result;
}

std::int32_t ZOLAV_CALL USB_BIOHSMMSG(std::int32_t, std::int32_t command, std::uint8_t*, std::int32_t,
                                      std::uint8_t* answer, std::int32_t* length) {
    Com().messages.push_back(command);
    const auto reply = Com().onMessage(command);
    // Unlike the APDU path, a failing result leaves answer and length untouched.
    if (reply.result == 0) {
        if (!reply.answer.empty()) std::memcpy(answer, reply.answer.data(), reply.answer.size());
        *length = static_cast<std::int32_t>(reply.answer.size());
    }
    return reply.result;
}

std::int32_t ZOLAV_CALL USB_FPCertification(std::int32_t, std::uint8_t* result) {
    ++Com().fingerprints;
    if (Com().fingerprint.result == 0) {
        result[0] = Com().fingerprint.answer.empty() ? 0 : Com().fingerprint.answer[0];
        result[1] = 0;
    }
    return Com().fingerprint.result;
}

}  // extern "C"
