// Block modes, padding and the one-shot buffer functions over SEED.
#pragma once

#include <cstdint>

#include "seed.h"

namespace zolav::cipher {

// Stores mode, padding type and IV (16 bytes; nullptr gives an all-zero IV). No checks.
void CipherInit(std::uint32_t mode, std::uint32_t paddingType, const std::uint8_t* iv, CipherContext& ctx);

namespace modes_detail {

inline bool KnownMode(std::uint32_t mode) { return mode >= ModeECB && mode <= ModeCFB; }

// The cases the inline calls below leave to modes.cpp: bytes carried between
// updates, part blocks, padding, the stream modes and refused arguments.
std::uint32_t EncryptUpdateCarrying(CipherContext& ctx, const std::uint8_t* in, std::uint32_t inLength,
                                    std::uint8_t* out, std::uint32_t& outLength);
std::uint32_t DecryptUpdateCarrying(CipherContext& ctx, const std::uint8_t* in, std::uint32_t inLength,
                                    std::uint8_t* out, std::uint32_t& outLength);
std::uint32_t EncryptFinishPadding(CipherContext& ctx, std::uint8_t* out, std::uint32_t& outLength);
std::uint32_t DecryptFinishPadding(CipherContext& ctx, std::uint8_t* out, std::uint32_t& outLength);

}  // namespace modes_detail

// The usual calls of a run, whole blocks with nothing carried over, go
// straight from the caller to the cipher: one block is about a thousand
// instructions, and the calls, checks and saved registers of the general
// case would be a noticeable part of it.

// Begins a run: no pending bytes, and the chain set from the IV (all modes but ECB).
inline std::uint32_t CipherStart(CipherContext& ctx) {
    ctx.pendingCount = 0;
    if (ctx.mode != ModeECB) ctx.chain = ctx.iv;
    return CipherOk;
}

// Write whole blocks to out and set outLength to the bytes written (a multiple of 16).
// out needs room for pendingCount + inLength bytes, and does not overlap in.
inline std::uint32_t CipherEncryptUpdate(CipherContext& ctx, const std::uint8_t* in, std::uint32_t inLength,
                                         std::uint8_t* out, std::uint32_t& outLength) {
    if (ctx.pendingCount == 0 && inLength >= SeedBlockSize && inLength % SeedBlockSize == 0 && out != in &&
        (ctx.mode == ModeECB || ctx.mode == ModeCBC)) {
        outLength = inLength;
        if (ctx.mode == ModeECB)
            SeedEncryptBlocks(ctx.roundKeys.data(), in, out, inLength / SeedBlockSize);
        else
            SeedCbcEncryptBlocks(ctx.roundKeys.data(), ctx.chain.data(), in, out, inLength / SeedBlockSize);
        return CipherOk;
    }
    return modes_detail::EncryptUpdateCarrying(ctx, in, inLength, out, outLength);
}

// Decryption always holds the last 1 to 16 bytes back for the finish, a lone
// block with nothing carried over too.
inline std::uint32_t CipherDecryptUpdate(CipherContext& ctx, const std::uint8_t* in, std::uint32_t inLength,
                                         std::uint8_t* out, std::uint32_t& outLength) {
    if (ctx.pendingCount == 0 && inLength == SeedBlockSize && modes_detail::KnownMode(ctx.mode)) {
        __builtin_memcpy(ctx.pending.data(), in, SeedBlockSize);
        ctx.pendingCount = SeedBlockSize;
        outLength = 0;
        return CipherOk;
    }
    return modes_detail::DecryptUpdateCarrying(ctx, in, inLength, out, outLength);
}

// Write the last 0 to 16 bytes; out needs 16 bytes.
inline std::uint32_t CipherEncryptFinish(CipherContext& ctx, std::uint8_t* out, std::uint32_t& outLength) {
    outLength = 0;
    if (ctx.pendingCount == 0 && ctx.paddingType == NoPadding && (ctx.mode == ModeECB || ctx.mode == ModeCBC))
        return CipherOk;  // nothing held back and nothing to add
    return modes_detail::EncryptFinishPadding(ctx, out, outLength);
}

inline std::uint32_t CipherDecryptFinish(CipherContext& ctx, std::uint8_t* out, std::uint32_t& outLength) {
    if (ctx.pendingCount == SeedBlockSize && ctx.paddingType == NoPadding &&
        (ctx.mode == ModeECB || ctx.mode == ModeCBC)) {
        // No padding to check before writing: the last block goes straight to out.
        outLength = SeedBlockSize;
        ctx.pendingCount = 0;  // the block stays in pending until it is decrypted
        if (ctx.mode == ModeECB)
            SeedDecryptBlocks(ctx.roundKeys.data(), ctx.pending.data(), out, 1);
        else
            SeedCbcDecryptBlocks(ctx.roundKeys.data(), ctx.chain.data(), ctx.pending.data(), out, 1);
        return CipherOk;
    }
    outLength = 0;
    return modes_detail::DecryptFinishPadding(ctx, out, outLength);
}

// Conditional one-and-zeros padding in place after `length` bytes of data (the
// buffer needs 16 spare bytes). Returns the number of 16-byte blocks the padded
// data fills. Data that is whole blocks gets a padding block only when it
// already ends in what looks like padding (0x80 then zeros), and empty data
// gets one whole padding block, so that decryption gives back exactly the input.
std::int32_t AppendOneAndZeros(std::uint8_t* buffer, std::int32_t length);

// Completes ctx.pending for the ECB/CBC encryption finish under NoPadding or
// LengthBytePadding. On CipherOk, haveBlock tells whether pending now holds a
// block to encrypt and write.
std::uint32_t FillPadding(CipherContext& ctx, bool& haveBlock);

// Padding length (0 to 16) of the last plaintext block, or CipherBadPadding /
// CipherBadArgument.
std::uint32_t MeasurePadding(std::uint32_t paddingType, const std::uint8_t* lastBlock);

// One-shot runs with a 16-byte key and IV. Return 1 on success, -1 on any
// failure. Encryption output needs inLength + 16 bytes; with OneAndZerosPadding
// the input itself is padded in place and needs 16 spare bytes after the data.
// Decryption output needs inLength bytes (rounded up to a block under NoPadding
// in ECB and CBC, and the input must then hold those bytes too). In ECB and
// CBC the output's last block is written whole: after outLength it holds the
// padding, and on a bad padding it is cleared.
std::int32_t SeedEncryptBuffer(std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const std::uint8_t* key,
                               std::uint8_t* out, std::int32_t& outLength);
std::int32_t SeedDecryptBuffer(const std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const std::uint8_t* key,
                               std::uint8_t* out, std::int32_t& outLength);

// The same with the key already expanded (SeedExpandKey), for a key that
// serves several runs.
std::int32_t SeedEncryptBuffer(std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const RoundKeys& roundKeys,
                               std::uint8_t* out, std::int32_t& outLength);
std::int32_t SeedDecryptBuffer(const std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const RoundKeys& roundKeys,
                               std::uint8_t* out, std::int32_t& outLength);

}  // namespace zolav::cipher
