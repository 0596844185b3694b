// The protected channel: a session key drawn from the token's challenge under
// the channel master key, and SEED-CBC with one-and-zeros padding for every
// message 182 and its answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zolav::commands {

using ChannelKey = std::array<std::uint8_t, 16>;

// The master key the tokens hold, from the file that ZOLAV_CHANNEL_KEY_FILE
// names or from the default path, under the rules of key_file.h. Read each
// time it is needed (a hold's APDUs share one read), so that it stays in
// memory no longer than one derivation or one hold.
std::optional<ChannelKey> ReadChannelMasterKey();

// The master key for the protected APDUs of this thread's hold of the token
// (USB_HoldExchange), read once for all of the hold's APDUs and cleared as
// the hold ends. A file that must be checked in full (a new one, or one
// that has changed) is read as the outermost hold begins, before its lock
// is taken, so that no other process waits while its path is walked; one
// already checked and kept open is read at the hold's first protected APDU.
void BeginHoldKey();
void EndHoldKey();

// The hold's master key while a hold has one, else the key file's now.
std::optional<ChannelKey> MasterKeyForApdu();

// ChannelSessionKey = the first 16 bytes of SEED-ECB (one-and-zeros padded)
// of the challenge under the master key. False when the challenge is empty or
// longer than an answer.
bool DeriveSessionKey(const std::uint8_t* challenge, std::int32_t length, const ChannelKey& masterKey);

// From now on message 182 is sealed and its answers opened under the session
// key.
void InstallProtectedChannel();

// SEED-CBC of n (0 to 1008) bytes into out (room for n + 16); false when the
// channel is not installed or the encryption fails.
bool SealMessage(const std::uint8_t* data, std::int32_t n, std::uint8_t* out, std::int32_t& outLength);

// Decrypts an answer in place; false when the channel is not installed or the
// answer does not decrypt.
bool OpenAnswer(std::uint8_t* data, std::int32_t n, std::int32_t& outLength);

// The current session key, for tests.
ChannelKey SessionKeyForTesting();

// Tests: every working buffer that held key material or a PIN is shown to the
// probe at the end of its use, just before it goes out of scope, so a test can
// see that it was cleared without reading memory that is gone. nullptr
// switches the probe off.
using WorkingBufferProbe = void (*)(const char* buffer, const std::uint8_t* data, std::size_t size);
void SetWorkingBufferProbeForTesting(WorkingBufferProbe probe);
void ShowWorkingBuffer(const char* buffer, const void* data, std::size_t size);

}  // namespace zolav::commands
