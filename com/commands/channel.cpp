#include "commands/channel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/modes.h"
#include "link/link_context.h"
#include "commands/key_file.h"
#include "protocol/messages.h"
#include "zolav_support/secure_zero.h"

namespace zolav::commands {
namespace {

using support::SecureZero;
using protocol::AnswerBufferSize;

const std::uint8_t ChannelIv[16] = {};

// The protected channel of one token, kept with its link context: zero until
// its first challenge, then replaced after every challenge.
struct SessionChannel final : link::ChannelState {
    SessionChannel() { cipher::SeedExpandKey(key.data(), 16, rounds); }
    ~SessionChannel() override {
        SecureZero(key.data(), key.size());
        SecureZero(&rounds, sizeof rounds);
    }
    ChannelKey key{};
    // The key expanded, once per challenge, for every message sealed or
    // opened under it; only its round keys are used.
    cipher::CipherContext rounds;
    // Set by the first protected APDU: until then no message 182 is sealed
    // or opened.
    bool installed = false;
};

// Runs `body` on the calling thread's token's channel, under its lock.
template <class Body>
auto WithChannel(Body&& body) {
    link::LinkContext& context = link::LinkProcess::Get().Caller();
    support::MutexLock guard(context.channelLock);
    if (!context.channel) context.channel = std::make_unique<SessionChannel>();
    return body(static_cast<SessionChannel&>(*context.channel));
}

std::atomic<WorkingBufferProbe> Probe{nullptr};

}  // namespace

std::optional<ChannelKey> ReadChannelMasterKey() {
    std::uint8_t head[kKeyFileHead];
    const int n = ReadKeptChannelKeyFile(ChannelKeyPath(), head);
    std::optional<ChannelKey> key;
    if (n >= 0 && IsChannelKey(head, static_cast<std::size_t>(n))) {
        key.emplace();
        std::memcpy(key->data(), head, 16);
    }
    SecureZero(head, sizeof head);
    ShowWorkingBuffer("key file", head, sizeof head);
    return key;
}

namespace {
// This thread's hold of the token: whether it is on, and its key once read.
struct HoldKeyState {
    bool on = false;
    bool read = false;
    std::optional<ChannelKey> key;
};
thread_local HoldKeyState Hold;
}  // namespace

void BeginHoldKey() {
    Hold.on = true;
    // A file kept open since its checks is read again from its descriptor,
    // with no walk of its path: then only a hold that sends a protected APDU
    // reads it, so that the many holds that send none pay nothing for the key.
    Hold.read = !KeyFileReadsCheaply(ChannelKeyPath());
    if (Hold.read) Hold.key = ReadChannelMasterKey();
}

void EndHoldKey() {
    if (Hold.key) {
        SecureZero(Hold.key->data(), Hold.key->size());
        ShowWorkingBuffer("hold key", Hold.key->data(), Hold.key->size());
    }
    Hold = HoldKeyState{};
}

std::optional<ChannelKey> MasterKeyForApdu() {
    if (!Hold.on) return ReadChannelMasterKey();
    if (!Hold.read) {
        Hold.key = ReadChannelMasterKey();
        Hold.read = true;
    }
    return Hold.key;
}

bool DeriveSessionKey(const std::uint8_t* challenge, std::int32_t length, const ChannelKey& masterKey) {
    if (length <= 0 || static_cast<std::size_t>(length) > AnswerBufferSize) return false;
    // ECB encrypts each block on its own, so the first 16 bytes come from the
    // first block alone, and the padding changes that block only when the
    // challenge is shorter than a block.
    std::array<std::uint8_t, 16> block;
    std::memcpy(block.data(), challenge, static_cast<std::size_t>(std::min<std::int32_t>(length, 16)));
    if (length < 16) cipher::AppendOneAndZeros(block.data(), length);
    cipher::SeedEncryptBlockWithKey(masterKey.data(), block.data());
    WithChannel([&](SessionChannel& channel) {
        std::memcpy(channel.key.data(), block.data(), 16);
        cipher::SeedExpandKey(channel.key.data(), 16, channel.rounds);
    });
    SecureZero(block.data(), block.size());
    ShowWorkingBuffer("session key derivation", block.data(), block.size());
    return true;
}

void InstallProtectedChannel() {
    WithChannel([](SessionChannel& channel) { channel.installed = true; });
}

namespace {

bool Seal(const SessionChannel& channel, const std::uint8_t* data, std::int32_t n, std::uint8_t* out,
          std::int32_t& outLength) {
    if (!channel.installed || n < 0 || static_cast<std::size_t>(n) > AnswerBufferSize - 16) return false;
    // The message is padded where its ciphertext goes and encrypted there in
    // place, in one run from the first block to the padding: the chain of
    // blocks has no break, and no plaintext is left behind.
    if (n > 0) std::memcpy(out, data, static_cast<std::size_t>(n));  // no data may be no pointer
    const std::int32_t blocks = cipher::AppendOneAndZeros(out, n);
    std::array<std::uint8_t, 16> chain;
    std::memcpy(chain.data(), ChannelIv, chain.size());
    cipher::SeedCbcEncryptBlocks(channel.rounds.roundKeys.data(), chain.data(), out, out,
                                 static_cast<std::uint32_t>(blocks));
    outLength = blocks * 16;
    return true;
}

bool Open(const SessionChannel& channel, std::uint8_t* data, std::int32_t n, std::int32_t& outLength) {
    if (!channel.installed || n < 0 || static_cast<std::size_t>(n) > AnswerBufferSize) return false;
    // The decryption writes at most the n bytes it is given, also when it fails.
    std::array<std::uint8_t, AnswerBufferSize + 16> plain;
    std::int32_t length = 0;
    const bool ok = cipher::SeedDecryptBuffer(data, n, cipher::OneAndZerosPadding, cipher::ModeCBC, ChannelIv,
                                              channel.rounds.roundKeys, plain.data(), length) == 1;
    if (ok) {
        std::memcpy(data, plain.data(), static_cast<std::size_t>(length));
        outLength = length;
    }
    SecureZero(plain.data(), static_cast<std::size_t>(n));
    ShowWorkingBuffer("channel answer plaintext", plain.data(), static_cast<std::size_t>(n));
    return ok;
}

}  // namespace

bool SealMessage(const std::uint8_t* data, std::int32_t n, std::uint8_t* out, std::int32_t& outLength) {
    return WithChannel([&](SessionChannel& channel) { return Seal(channel, data, n, out, outLength); });
}

bool OpenAnswer(std::uint8_t* data, std::int32_t n, std::int32_t& outLength) {
    return WithChannel([&](SessionChannel& channel) { return Open(channel, data, n, outLength); });
}

ChannelKey SessionKeyForTesting() {
    return WithChannel([](const SessionChannel& channel) { return channel.key; });
}

void SetWorkingBufferProbeForTesting(WorkingBufferProbe probe) { Probe.store(probe); }

void ShowWorkingBuffer(const char* buffer, const void* data, std::size_t size) {
    if (WorkingBufferProbe probe = Probe.load()) probe(buffer, static_cast<const std::uint8_t*>(data), size);
}

}  // namespace zolav::commands
