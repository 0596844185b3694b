// The message level of the token: command values, answer codes, the frame's
// limits and how long the token may take to answer each message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolav::protocol {

// Message commands (the first byte of a frame).
inline constexpr std::uint8_t CommandReadOnly = 0;        // nothing sent, one answer read
inline constexpr std::uint8_t CommandFirmwareVersion = 161;
inline constexpr std::uint8_t CommandOpenApplet = 163;
inline constexpr std::uint8_t CommandCloseApplet = 164;
inline constexpr std::uint8_t CommandApdu = 165;
inline constexpr std::uint8_t CommandOther = 166;         // the dialog's hidden button
inline constexpr std::uint8_t CommandNoLock = 167;
inline constexpr std::uint8_t CommandScanStart = 169;
inline constexpr std::uint8_t CommandCancelScan = 171;    // no lock, no answer
inline constexpr std::uint8_t CommandFingerInfo = 172;
inline constexpr std::uint8_t CommandChallenge = 174;
inline constexpr std::uint8_t CommandInitPin = 176;
inline constexpr std::uint8_t CommandClose = 179;
inline constexpr std::uint8_t CommandProtected = 182;     // an APDU under the channel's session key
inline constexpr std::uint8_t CommandFingerprintState = 183;
inline constexpr std::uint8_t CommandPoll = 255;          // no lock, nothing sent, one answer read

// Answer codes (the first byte of an answer's header) besides the echo of
// the command.
inline constexpr std::uint8_t AnswerLost = 0;
inline constexpr std::uint8_t AnswerScanFirst = 168;      // 168 to 170: answers of a scan
inline constexpr std::uint8_t AnswerScanLast = 170;
inline constexpr std::uint8_t AnswerPlain = 210;          // for 182: the answer is not encrypted
inline constexpr std::uint8_t AnswerEvent = 255;          // a scan's event; data: the status byte

inline constexpr bool IsScanAnswer(std::uint8_t code) { return code >= AnswerScanFirst && code <= AnswerScanLast; }

// Byte 2 of the answer the library hands over marks an answer of a scan or
// an event with its code.
inline constexpr std::size_t AnswerMarkIndex = 2;

// Scan statuses of an event answer.
inline constexpr std::uint8_t EventScanStarted = 17;      // carries one more byte

// Frames: a command byte, a 16-bit length (high byte first), the data; sent
// in packets of at most 64 bytes.
inline constexpr std::size_t FrameHeaderSize = 3;
inline constexpr std::size_t FrameBufferSize = 512;
inline constexpr std::int32_t MaxMessageData = FrameBufferSize - FrameHeaderSize;  // 509
inline constexpr std::size_t PacketSize = 64;
inline constexpr std::size_t AnswerBufferSize = 1024;     // what every caller in the library gives

// Response time-outs in ms.
inline constexpr std::int32_t DefaultTimeoutMs = 5000;
inline constexpr std::int32_t ScanTimeoutMs = 25000;      // a scan's start and its polls

// The time-out of a message command and its first two data bytes (for an
// APDU: CLA and INS).
constexpr std::int32_t ResponseTimeoutMs(std::uint32_t command, std::uint8_t first, std::uint8_t second) {
    switch (command & 0xFF) {
    case CommandApdu:
        if (first == 0x00) return second == 0xB0 ? 10000 : DefaultTimeoutMs;  // READ BINARY
        if (first == 0x90) {
            if (second == 0x46) return 600000;  // key pair generation
            if (second == 0x0C) return 10000;   // object removal
            return 20000;
        }
        return DefaultTimeoutMs;
    case CommandPoll:
        return ScanTimeoutMs;
    default:
        return DefaultTimeoutMs;
    }
}

}  // namespace zolav::protocol
