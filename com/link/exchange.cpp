// Framing, the answer-code judgement and the lock rules of one exchange.

#include "link/exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "cipher/secure_zero.h"
#include "link/exchange_lock.h"
#include "link/link_state.h"
#include "link/pipe_channel.h"

namespace zolav::link {
namespace {

std::atomic<ProtectedChannel*> Channel{nullptr};
std::atomic<StatusWindowSink> StatusWindow{nullptr};

constexpr int kMaxStalePackets = 2048;  // more than the longest answer has

// What an exchange that gave up before the end of its answer left on the
// in-pipe (the rest of a garbled or late answer) must not be taken for the
// next message's answer.
void DropStaleAnswers() {
    if (!TakeInPipeStale()) return;
    std::array<std::uint8_t, MaxPipeRead> scratch{};
    std::size_t got = 0;
    for (int i = 0; i < kMaxStalePackets && PipeRead(scratch.data(), scratch.size(), got, 0); ++i) {
    }
}

// Holds of this thread, and whether its last held exchange left the lock to a scan.
thread_local int HoldDepth = 0;
thread_local bool HoldKeptForScan = false;

bool PassesLock(std::uint8_t command) {
    return command == CommandNoLock || command == CommandCancelScan || command == CommandPoll;
}

}  // namespace

std::int32_t ExchangeTimeout(std::uint32_t command, std::uint8_t first, std::uint8_t second) {
    switch (command & 0xFF) {
    case CommandSelect:
        if (first == 0x00) return second == 0xB0 ? 10000 : 5000;
        if (first == 0x90) {
            if (second == 0x46) return 600000;
            if (second == 0x0C) return 10000;
            return 20000;
        }
        return 5000;
    case CommandPoll:
        return 25000;
    default:
        return 5000;
    }
}

bool SendFrame(std::uint32_t command, const std::uint8_t* data, std::int32_t n) {
    if (n < 0) n = 0;
    if (n > MaxMessageData) return false;
    std::array<std::uint8_t, FrameBufferSize> frame{};
    frame[0] = static_cast<std::uint8_t>(command & 0xFF);
    frame[1] = static_cast<std::uint8_t>(n >> 8);
    frame[2] = static_cast<std::uint8_t>(n & 0xFF);
    if (n > 0) std::memcpy(frame.data() + 3, data, static_cast<std::size_t>(n));
    const std::size_t total = static_cast<std::size_t>(n) + 3;
    // Every packet but the last is 64 bytes; the last is not padded.
    for (std::size_t at = 0; at < total; at += PacketSize) {
        const std::size_t size = std::min(PacketSize, total - at);
        std::array<std::uint8_t, FrameBufferSize> packet{};
        std::memcpy(packet.data(), frame.data() + at, size);
        const bool written = PipeWrite(packet.data(), size);
        cipher::SecureZero(packet.data(), packet.size());
        if (!written) {
            cipher::SecureZero(frame.data(), frame.size());
            return false;
        }
    }
    // A plain message may carry a PIN (setting a new one is not protected).
    cipher::SecureZero(frame.data(), frame.size());
    return true;
}

Receive ReceiveFrame(std::uint8_t& code, std::uint8_t* answer, std::size_t capacity, std::int32_t& length,
                     std::int32_t timeoutMs) {
    std::uint8_t header[3];
    std::size_t got = 0;
    if (!PipeRead(header, 3, got, timeoutMs) || got != 3) return Receive::Failed;
    const std::size_t n = static_cast<std::size_t>(header[1]) << 8 | header[2];
    const std::size_t reads = (n + PacketSize - 1) / PacketSize;

    // An answer too long for the caller's buffer goes to a scratch packet,
    // read as far as the token sends it, and is dropped.
    const bool fits = n <= capacity;
    std::array<std::uint8_t, PacketSize> scratch{};
    std::size_t received = 0;
    for (std::size_t i = 0; i < reads; ++i) {
        const std::size_t ask = std::min(PacketSize, n - received);
        std::uint8_t* into = fits ? answer + received : scratch.data();
        std::size_t delivered = 0;
        if (!PipeRead(into, ask, delivered, timeoutMs)) return Receive::Failed;
        received += delivered;  // a short read still counts as one of the reads
    }
    if (!fits) return Receive::TooLong;
    code = header[0];
    length = static_cast<std::int32_t>(received);
    return Receive::Ok;
}

void SetProtectedChannel(ProtectedChannel* channel) { Channel.store(channel); }

ExchangeHold::ExchangeHold() {
    if (HoldDepth++ == 0) {
        ExchangeLockTake();
        HoldKeptForScan = false;
    }
}

ExchangeHold::~ExchangeHold() {
    if (--HoldDepth == 0 && !HoldKeptForScan) ExchangeLockRelease();
}

std::int32_t TokenExchange(std::int32_t /*device*/, std::uint32_t command, const std::uint8_t* data, std::int32_t n,
                           std::uint8_t* answer, std::size_t capacity, std::int32_t& answerLength) {
    const auto cmd = static_cast<std::uint8_t>(command & 0xFF);
    const bool owns = !PassesLock(cmd);
    // Within a hold the lock is the hold's to take and to free.
    const bool held = HoldDepth > 0;
    if (owns && !held) ExchangeLockTake();
    auto release = [&] {
        if (!held) ExchangeLockRelease();
    };
    auto fail = [&](std::int32_t result) {
        release();
        answerLength = 0;
        return result;
    };

    // Message data; command 182 is encrypted first.
    std::array<std::uint8_t, AnswerBufferSize + 16> sealed{};
    const std::uint8_t* message = data;
    std::int32_t messageLength = n < 0 ? 0 : n;
    if (cmd == CommandProtected) {
        messageLength = 0;
        if (n > 0) {
            ProtectedChannel* channel = Channel.load();
            if (n > static_cast<std::int32_t>(AnswerBufferSize) - 16 || channel == nullptr ||
                !channel->Encrypt(data, n, sealed.data(), messageLength))
                return fail(ExchangeEncryptFailed);
        }
        message = sealed.data();
    }
    if (messageLength > MaxMessageData) return fail(ExchangeRefused);  // does not fit the frame

    // Only an exchange that owns the token may clear its in-pipe: the ones
    // that pass the lock run beside a scan whose answers are still due.
    if (owns) DropStaleAnswers();
    if (cmd != CommandPoll && cmd != CommandReadOnly) {
        if (!SendFrame(cmd, message, messageLength)) return fail(ExchangeLinkLost);
    }
    std::memset(sealed.data(), 0, sealed.size());
    if (cmd == CommandCancelScan) return fail(ExchangeOk);

    std::uint8_t code = 0;
    std::int32_t received = 0;
    switch (ReceiveFrame(code, answer, capacity, received, LinkState().currentTimeout.load())) {
    case Receive::Failed:
        MarkInPipeStale();
        return fail(ExchangeLinkLost);
    case Receive::TooLong:
        return fail(ExchangeRefused);
    case Receive::Ok:
        break;
    }

    std::int32_t delivered = received;
    if (cmd == CommandProtected && code != AnswerPlain) {
        ProtectedChannel* channel = Channel.load();
        if (channel == nullptr || !channel->Decrypt(answer, received, delivered)) return fail(ExchangeDecryptFailed);
    }
    answerLength = delivered;

    if (code == AnswerEvent) {
        ShowScanPrompt(answer[0]);
        answer[2] = AnswerEvent;
    } else if (code == 168 || code == 169 || code == 170) {
        answer[2] = code;
    }

    if (code == 168 || code == 169 || code == 170 || code == AnswerEvent || code == cmd) {
        // An event answer keeps the token: the scan goes on with polls,
        // which pass the lock, until an answer of another kind. Only a scan
        // has one to keep; an event answering any other message is out of
        // turn, and keeping the lock for it would leave this process waiting
        // for itself at its next exchange.
        const bool keepsForScan = code == AnswerEvent && (cmd == CommandScanStart || cmd == CommandPoll);
        if (!keepsForScan) release();
        if (held) HoldKeptForScan = keepsForScan;
        return ExchangeOk;
    }
    release();
    if (code == 0) return ExchangeLinkLost;
    answerLength = received;  // for 182 the length before decryption
    return ExchangeMismatch;
}

void SetStatusWindow(StatusWindowSink sink) { StatusWindow.store(sink); }

const char* ScanPromptText(std::uint8_t status) {
    switch (status) {
    case 18: return "1초에서 2초사이에 손가락을 스캔해주세요.";
    case 19: return "손가락을 천천히 스캔해주세요.\r\n지문을 다시 인증해주세요.";
    case 20: return "손가락의 끝까지 스캔해주세요.\r\n지문을 다시 인증해주세요.";
    case 21: return "지문 상태가 좋지 않습니다. \r\n지문을 다시 인증해주세요.";
    default: return nullptr;
    }
}

void ShowScanPrompt(std::uint8_t status) {
    if (StatusWindowSink sink = StatusWindow.load()) sink(status, ScanPromptText(status));
}

}  // namespace zolav::link
