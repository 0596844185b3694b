// SEED-128 block cipher and the context that the block modes run on.
#pragma once

#include <array>
#include <cstdint>

namespace zolav::cipher {

// Results of the cipher layer.
inline constexpr std::uint32_t CipherOk = 0;
inline constexpr std::uint32_t CipherBadArgument = 0x1001;
inline constexpr std::uint32_t CipherBadKeyLength = 0x1002;
inline constexpr std::uint32_t CipherBadPadding = 0x1003;
inline constexpr std::uint32_t CipherPartialBlock = 0x1004;
inline constexpr std::uint32_t CipherBadLength = 0x1005;

// Block modes.
inline constexpr std::uint32_t ModeECB = 1;
inline constexpr std::uint32_t ModeCBC = 2;
inline constexpr std::uint32_t ModeOFB = 3;
inline constexpr std::uint32_t ModeCFB = 4;  // 128-bit feedback

// Padding types.
inline constexpr std::uint32_t NoPadding = 1;
inline constexpr std::uint32_t LengthBytePadding = 2;
inline constexpr std::uint32_t OneAndZerosPadding = 3;

inline constexpr std::uint32_t SeedBlockSize = 16;
inline constexpr std::uint32_t SeedKeySize = 16;

using RoundKeys = std::array<std::uint32_t, 32>;

// One run of encryption or decryption. Owned by the caller; the one-shot
// functions keep theirs on the stack.
struct CipherContext {
    std::uint32_t mode = 0;
    std::uint32_t paddingType = 0;
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, 16> chain{};    // CBC: last ciphertext; OFB: keystream; CFB: feedback
    std::array<std::uint8_t, 16> pending{};  // bytes of a block carried between updates
    std::uint32_t pendingCount = 0;
    RoundKeys roundKeys{};
};

// Computes the 32 round-key words of a 16-byte key into ctx.roundKeys.
// Returns CipherOk, or CipherBadKeyLength (context untouched) when length != 16.
std::uint32_t SeedExpandKey(const std::uint8_t* key, std::uint32_t length, CipherContext& ctx);

// Encrypt / decrypt one 16-byte block in place. No checks: valid pointers assumed.
void SeedEncryptBlock(const std::uint32_t* roundKeys, std::uint8_t* block);
void SeedDecryptBlock(const std::uint32_t* roundKeys, std::uint8_t* block);

// Encrypts one block in place under a 16-byte key, expanded as the rounds go
// (for a key that serves one block); its round keys are cleared afterwards.
void SeedEncryptBlockWithKey(const std::uint8_t* key, std::uint8_t* block);

// Several independent blocks at once, from in to out (in == out allowed). The
// rounds of neighbouring blocks interleave, which keeps the table look-ups of
// one block from waiting on another's. Used by ECB and by CBC decryption.
void SeedEncryptBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                       std::uint32_t blocks);
void SeedDecryptBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                       std::uint32_t blocks);

// CBC over whole blocks with the chain kept in registers; chain is updated.
// Encryption takes in == out or buffers that do not overlap.
void SeedCbcEncryptBlocks(const std::uint32_t* roundKeys, std::uint8_t* chain, const std::uint8_t* in,
                          std::uint8_t* out, std::uint32_t blocks);
void SeedCbcDecryptBlocks(const std::uint32_t* roundKeys, std::uint8_t* chain, const std::uint8_t* in,
                          std::uint8_t* out, std::uint32_t blocks);

}  // namespace zolav::cipher
