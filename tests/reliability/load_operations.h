// The operations of the load test and their answers, shared by the test and
// its worker processes: plain and protected APDUs, biometric messages and
// certificate reads, each with everything it hands back.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace zolav::reliability {

// Runs one of seven fixed token calls, picked by number, and keeps its result code and trimmed
// output as a value that can be compared with ==. A caller opens the token first, runs the
// operations and closes it afterwards. Outcomes gathered in order of kind can be written to a text
// file and read back equal, so the position in the list tells which operation an outcome belongs
// to.
struct Outcome {
    std::int32_t result = -1;
    std::vector<std::uint8_t> output;
    bool operator==(const Outcome&) const = default;
};
using References = std::vector<Outcome>;

inline constexpr std::size_t kOperationKinds = 7;

inline const char* OperationName(std::size_t kind) {
    // The order must match the case numbers in RunOperation.
    static const char* const names[kOperationKinds] = {
        "plain GET DATA", "protected VERIFY", "protected READ RECORD", "firmware message",
        "finger message", "bioGetCertificate", "bioLoginSC"};
    return kind < kOperationKinds ? names[kind] : "?";
}

inline Outcome TransmitOperation(std::vector<std::uint8_t> apdu) {
    Outcome o;
    std::vector<std::uint8_t> answer(ZOLAV_TRANSMIT_ANSWER_SIZE);
    std::int32_t length = 0;
    o.result = USB_SCardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()), answer.data(), &length);
    // A length of zero, below zero or beyond the buffer gives an empty output, so the zero-filled
    // buffer never counts as an answer.
    if (length > 0 && length <= static_cast<std::int32_t>(answer.size())) answer.resize(static_cast<std::size_t>(length));
    else answer.clear();
    o.output = answer;
    return o;
}

inline Outcome MessageOperation(std::int32_t command) {
    Outcome o;
    std::vector<std::uint8_t> answer(1024);
    std::int32_t length = 0;
    o.result = USB_BIOHSMMSG(0, command, nullptr, 0, answer.data(), &length);
    answer.resize(length > 0 && length <= 1024 ? static_cast<std::size_t>(length) : 0);
    o.output = answer;
    return o;
}

inline Outcome RunOperation(std::size_t kind) {
    switch (kind) {
    case 0: return TransmitOperation({0x00, 0xCA, 0x01, 0x11, 0x08});
    case 1: return TransmitOperation({0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'});
    case 2: return TransmitOperation({0x00, 0xB2, 0x01, 0x0C, 0x15});
    case 3: return MessageOperation(161);
    case 4: return MessageOperation(172);
    case 5: {
        // Every process reads the same certificate: its blocks after the
        // first are read from the token's current object.
        Outcome o;
        std::vector<std::uint8_t> certificate(2048);
        std::int32_t length = 0;
        o.result = bioGetCertificate(0, 1, 1, certificate.data(), &length);
        // Unlike the two helpers above, a non-zero result also empties the output, whatever length
        // was set.
        certificate.resize(o.result == 0 && length > 0 && length <= 2048 ? static_cast<std::size_t>(length) : 0);
        o.output = certificate;
        return o;
    }
    case 6: {
        std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
        return Outcome{bioLoginSC(0, pin), {}};
    }
    // An unknown kind gives result -1 and no output, without touching the token.
    default: return Outcome{};
    }
}

inline bool OpenToken() {
    std::int32_t count = 0;
    std::uint8_t names[512];
    // The result of the listing is ignored: the connect alone decides.
    USB_ListDevices(&count, names);
    return USB_ConnectDevice(0) == 0;
}

inline void CloseToken() { USB_DisconnectDevice(0); }

// One line per operation kind: the result, then the output in hex.
inline void WriteReferences(const std::string& path, const References& references) {
    std::ofstream out(path, std::ios::trunc);
    for (const Outcome& o : references) {
        out << o.result << ' ';
        for (std::uint8_t b : o.output) {
            static const char digits[] = "0123456789abcdef";
            // High half first, always two digits: 0x90 becomes "90", 0x0a becomes "0a".
            out << digits[b >> 4] << digits[b & 15];
        }
        out << "\n";
    }
}

inline References ReadReferences(const std::string& path) {
    References references;
    std::ifstream in(path);
    std::int32_t result = 0;
    std::string hex;
    while (in >> result) {
        Outcome o;
        o.result = result;
        // Only the one separator is taken. An empty output leaves nothing after it, and skipping
        // all whitespace would run on into the next line's result.
        if (in.peek() == ' ') in.get();
        std::getline(in, hex);
        // "9000" gives 0x90, then 0x00; an odd last digit is dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            o.output.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        references.push_back(o);
    }
    return references;
}

}  // namespace zolav::reliability
