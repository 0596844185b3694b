// Message exchange with the token: a command byte, a 16-bit length and the
// data, in packets of at most 64 bytes, under the exchange lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolav::link {

// Results of one exchange; only the exports turn them into result codes.
inline constexpr std::int32_t ExchangeOk = 0;
inline constexpr std::int32_t ExchangeLinkLost = 2;       // write failed, no answer in time, short, or code 0
inline constexpr std::int32_t ExchangeMismatch = 3;       // unexpected answer code; the answer is delivered
inline constexpr std::int32_t ExchangeRefused = 4;        // too long for the frame, or the answer for the buffer
inline constexpr std::int32_t ExchangeEncryptFailed = 161;
inline constexpr std::int32_t ExchangeDecryptFailed = 162;

// Message commands the exchange treats apart.
inline constexpr std::uint8_t CommandReadOnly = 0;      // nothing sent, one answer read
inline constexpr std::uint8_t CommandSelect = 165;
inline constexpr std::uint8_t CommandNoLock = 167;
inline constexpr std::uint8_t CommandScanStart = 169;
inline constexpr std::uint8_t CommandCancelScan = 171;  // no lock, no answer
inline constexpr std::uint8_t CommandChallenge = 174;
inline constexpr std::uint8_t CommandProtected = 182;
inline constexpr std::uint8_t CommandPoll = 255;        // no lock, nothing sent, one answer read
inline constexpr std::uint8_t AnswerPlain = 210;        // for 182: the answer is not encrypted
inline constexpr std::uint8_t AnswerEvent = 255;

inline constexpr std::size_t FrameBufferSize = 512;
inline constexpr std::int32_t MaxMessageData = FrameBufferSize - 3;  // 509
inline constexpr std::size_t PacketSize = 64;
inline constexpr std::size_t AnswerBufferSize = 1024;  // what every caller in the library gives

// Response time-out in ms for a message command and its first two data bytes.
std::int32_t ExchangeTimeout(std::uint32_t command, std::uint8_t first, std::uint8_t second);

// Frames and writes one message. n must be 0 to 509.
bool SendFrame(std::uint32_t command, const std::uint8_t* data, std::int32_t n);

enum class Receive { Ok, Failed, TooLong };

// Reads one answer: a 3-byte header, then its data in reads of at most 64
// bytes. An answer announcing more than `capacity` bytes is read to its end
// and dropped (TooLong), so that the next exchange starts clean.
Receive ReceiveFrame(std::uint8_t& code, std::uint8_t* answer, std::size_t capacity, std::int32_t& length,
                     std::int32_t timeoutMs);

// The protected channel of command 182: filled in by the APDU transport.
class ProtectedChannel {
public:
    virtual ~ProtectedChannel() = default;
    // Encrypts n (1 to 1008) bytes into out (room for n + 16); false on failure.
    virtual bool Encrypt(const std::uint8_t* data, std::int32_t n, std::uint8_t* out, std::int32_t& outLength) = 0;
    // Decrypts the answer data in place; false when it does not decrypt.
    virtual bool Decrypt(std::uint8_t* data, std::int32_t n, std::int32_t& outLength) = 0;
};
void SetProtectedChannel(ProtectedChannel* channel);

// One exchange: waits for and takes the exchange lock (except 167, 171 and
// 255), sends, reads the answer within LinkState's current time-out into
// `answer` (room for `capacity` bytes, at least 3), judges its code and
// releases the lock (except after an event answer, code 255, to the start of
// a scan or to a poll).
std::int32_t TokenExchange(std::int32_t device, std::uint32_t command, const std::uint8_t* data, std::int32_t n,
                           std::uint8_t* answer, std::size_t capacity, std::int32_t& answerLength);

// Keeps the exchange lock across several exchanges of this thread, so that no
// other process's message comes between them: a protected APDU's challenge,
// the APDU and its follow-ups share one session key on the token, and the
// parts of a chained answer wait there for whoever asks next. Takes the lock
// (waiting without limit) unless this thread holds it already; the outermost
// hold frees it, unless its last exchange left it to a scan (an event answer
// to a scan's start or poll).
class ExchangeHold {
public:
    ExchangeHold();
    ~ExchangeHold();
    ExchangeHold(const ExchangeHold&) = delete;
    ExchangeHold& operator=(const ExchangeHold&) = delete;
};

// The scan prompt of a status answer, for a status window if there is one.
// Nothing in the library shows one: with no sink set the prompts stay unseen.
using StatusWindowSink = void (*)(int status, const char* text);
void SetStatusWindow(StatusWindowSink sink);
void ShowScanPrompt(std::uint8_t status);
const char* ScanPromptText(std::uint8_t status);  // UTF-8; nullptr outside 18 to 21

}  // namespace zolav::link
