// ECB, CBC, OFB and CFB-128 over SEED, with the three padding types.
//
// Data goes block by block from the caller's input to the caller's output;
// only a partial block is carried in the context between updates.

#include "modes.h"
#include "zolav_support/secure_zero.h"

#include <algorithm>
#include <cstring>


namespace zolav::cipher {

using support::SecureZero;

namespace {

constexpr std::uint32_t kBlock = SeedBlockSize;

using modes_detail::KnownMode;

// Copies up to a block. A whole block, the common case, is copied inline
// rather than by a call into the C library.
void CopyUpToBlock(std::uint8_t* to, const std::uint8_t* from, std::uint32_t n) {
    if (n == kBlock)
        std::memcpy(to, from, kBlock);
    else if (n > 0)
        std::memcpy(to, from, n);
}

void Xor(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
}

// Next keystream block of OFB, or the encrypted feedback of CFB.
void EncryptChain(CipherContext& ctx) { SeedEncryptBlock(ctx.roundKeys.data(), ctx.chain.data()); }

// OFB and CFB, block by block through the chain. Out of line, so that the
// calls for ECB and CBC do not save the registers of these loops.
__attribute__((noinline)) void EncryptStreamBlocks(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out,
                                                   std::uint32_t blocks) {
    for (; blocks > 0; --blocks, in += kBlock, out += kBlock) {
        EncryptChain(ctx);
        if (ctx.mode == ModeOFB) {
            Xor(out, in, ctx.chain.data(), kBlock);
        } else {
            Xor(ctx.chain.data(), ctx.chain.data(), in, kBlock);
            std::memcpy(out, ctx.chain.data(), kBlock);
        }
    }
}

__attribute__((noinline)) void CfbDecryptBlocks(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out,
                                                std::uint32_t blocks) {
    for (; blocks > 0; --blocks, in += kBlock, out += kBlock) {
        std::uint8_t cipherText[kBlock];
        std::memcpy(cipherText, in, kBlock);
        EncryptChain(ctx);
        Xor(out, ctx.chain.data(), cipherText, kBlock);
        std::memcpy(ctx.chain.data(), cipherText, kBlock);
    }
}

// Encrypts whole blocks from in to out under the context's mode (known).
void EncryptBlocks(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks) {
    if (ctx.mode == ModeECB)
        SeedEncryptBlocks(ctx.roundKeys.data(), in, out, blocks);
    else if (ctx.mode == ModeCBC)
        SeedCbcEncryptBlocks(ctx.roundKeys.data(), ctx.chain.data(), in, out, blocks);
    else
        EncryptStreamBlocks(ctx, in, out, blocks);
}

void DecryptBlocks(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks) {
    if (ctx.mode == ModeECB)
        SeedDecryptBlocks(ctx.roundKeys.data(), in, out, blocks);
    else if (ctx.mode == ModeCBC)
        SeedCbcDecryptBlocks(ctx.roundKeys.data(), ctx.chain.data(), in, out, blocks);
    else if (ctx.mode == ModeOFB)
        EncryptStreamBlocks(ctx, in, out, blocks);
    else
        CfbDecryptBlocks(ctx, in, out, blocks);
}

}  // namespace

void CipherInit(std::uint32_t mode, std::uint32_t paddingType, const std::uint8_t* iv, CipherContext& ctx) {
    ctx.mode = mode;
    ctx.paddingType = paddingType;
    if (iv != nullptr)
        std::memcpy(ctx.iv.data(), iv, kBlock);
    else
        ctx.iv.fill(0);
}

namespace modes_detail {

std::uint32_t EncryptUpdateCarrying(CipherContext& ctx, const std::uint8_t* in, std::uint32_t inLength,
                                    std::uint8_t* out, std::uint32_t& outLength) {
    outLength = 0;
    if (!KnownMode(ctx.mode)) return CipherBadArgument;
    if (std::uint64_t{ctx.pendingCount} + inLength < kBlock) {
        if (inLength > 0) std::memcpy(ctx.pending.data() + ctx.pendingCount, in, inLength);  // nothing may be no pointer
        ctx.pendingCount += inLength;
        return CipherOk;
    }
    if (out == in) return CipherBadArgument;

    // Bytes carried from the last update make up the first block; without
    // them the blocks go straight from in to out.
    std::uint32_t written = 0;
    if (ctx.pendingCount > 0) {
        const std::uint32_t fill = kBlock - ctx.pendingCount;
        std::memcpy(ctx.pending.data() + ctx.pendingCount, in, fill);
        EncryptBlocks(ctx, ctx.pending.data(), out, 1);
        in += fill;
        inLength -= fill;
        written = kBlock;
    }

    const std::uint32_t whole = inLength / kBlock;
    if (whole > 0) EncryptBlocks(ctx, in, out + written, whole);
    const std::uint32_t rest = inLength - whole * kBlock;
    CopyUpToBlock(ctx.pending.data(), in + whole * kBlock, rest);
    ctx.pendingCount = rest;
    outLength = written + whole * kBlock;
    return CipherOk;
}

std::uint32_t DecryptUpdateCarrying(CipherContext& ctx, const std::uint8_t* in, std::uint32_t inLength,
                                    std::uint8_t* out, std::uint32_t& outLength) {
    outLength = 0;
    if (!KnownMode(ctx.mode)) return CipherBadArgument;
    // The last 1 to 16 bytes always stay pending, so that the finish sees the
    // last block and can take its padding off.
    if (std::uint64_t{ctx.pendingCount} + inLength <= kBlock) {
        CopyUpToBlock(ctx.pending.data() + ctx.pendingCount, in, inLength);
        ctx.pendingCount += inLength;
        return CipherOk;
    }
    if (out == in) return CipherBadArgument;

    std::uint32_t written = 0;
    if (ctx.pendingCount > 0) {
        const std::uint32_t fill = kBlock - ctx.pendingCount;
        std::memcpy(ctx.pending.data() + ctx.pendingCount, in, fill);
        DecryptBlocks(ctx, ctx.pending.data(), out, 1);
        in += fill;
        inLength -= fill;  // at least 1 byte is left here
        written = kBlock;
    }

    const std::uint32_t whole = (inLength - 1) / kBlock;
    if (whole > 0) DecryptBlocks(ctx, in, out + written, whole);
    const std::uint32_t rest = inLength - whole * kBlock;
    CopyUpToBlock(ctx.pending.data(), in + whole * kBlock, rest);
    ctx.pendingCount = rest;
    outLength = written + whole * kBlock;
    return CipherOk;
}

}  // namespace modes_detail

std::uint32_t FillPadding(CipherContext& ctx, bool& haveBlock) {
    haveBlock = false;
    switch (ctx.paddingType) {
    case NoPadding:
        return ctx.pendingCount == 0 ? CipherOk : CipherPartialBlock;
    case LengthBytePadding: {
        const auto value = static_cast<std::uint8_t>(kBlock - ctx.pendingCount);
        std::fill(ctx.pending.begin() + ctx.pendingCount, ctx.pending.end(), value);
        haveBlock = true;
        return CipherOk;
    }
    default:
        return CipherBadArgument;
    }
}

namespace modes_detail {

std::uint32_t EncryptFinishPadding(CipherContext& ctx, std::uint8_t* out, std::uint32_t& outLength) {
    switch (ctx.mode) {
    case ModeECB:
    case ModeCBC: {
        if (ctx.paddingType == OneAndZerosPadding) {
            // The one-shot function padded the data to whole blocks already.
            ctx.pendingCount = 0;
            return CipherOk;
        }
        bool haveBlock = false;
        const std::uint32_t result = FillPadding(ctx, haveBlock);
        if (result != CipherOk) return result;
        if (haveBlock) {
            EncryptBlocks(ctx, ctx.pending.data(), out, 1);
            outLength = kBlock;
        }
        ctx.pendingCount = 0;
        return CipherOk;
    }
    case ModeOFB:
        EncryptChain(ctx);
        Xor(out, ctx.pending.data(), ctx.chain.data(), ctx.pendingCount);
        outLength = ctx.pendingCount;
        return CipherOk;
    case ModeCFB:
        EncryptChain(ctx);
        Xor(ctx.chain.data(), ctx.chain.data(), ctx.pending.data(), ctx.pendingCount);
        std::memcpy(out, ctx.chain.data(), ctx.pendingCount);
        outLength = ctx.pendingCount;
        return CipherOk;
    default:
        return CipherBadArgument;
    }
}

}  // namespace modes_detail

std::uint32_t MeasurePadding(std::uint32_t paddingType, const std::uint8_t* lastBlock) {
    switch (paddingType) {
    case NoPadding:
        return 0;
    case LengthBytePadding: {
        const std::uint8_t value = lastBlock[kBlock - 1];
        if (value == 0 || value > kBlock) return CipherBadPadding;
        for (std::uint32_t i = kBlock - value; i < kBlock; ++i)
            if (lastBlock[i] != value) return CipherBadPadding;
        return value;
    }
    case OneAndZerosPadding: {
        std::uint32_t i = kBlock;
        while (i > 0 && lastBlock[i - 1] == 0) --i;
        if (i > 0 && lastBlock[i - 1] == 0x80) return kBlock - (i - 1);
        return 0;  // no padding found: nothing is removed
    }
    default:
        return CipherBadArgument;
    }
}

namespace modes_detail {

std::uint32_t DecryptFinishPadding(CipherContext& ctx, std::uint8_t* out, std::uint32_t& outLength) {
    switch (ctx.mode) {
    case ModeECB:
    case ModeCBC: {
        if (ctx.pendingCount == 0) return CipherOk;
        if (ctx.pendingCount != kBlock) return CipherBadLength;
        std::uint8_t plain[kBlock];
        DecryptBlocks(ctx, ctx.pending.data(), plain, 1);
        const std::uint32_t padding = MeasurePadding(ctx.paddingType, plain);
        std::uint32_t result = CipherOk;
        if (padding > kBlock) {
            result = padding;
        } else {
            CopyUpToBlock(out, plain, kBlock - padding);
            outLength = kBlock - padding;
            ctx.pendingCount = 0;
        }
        SecureZero(plain, sizeof plain);
        return result;
    }
    case ModeOFB:
    case ModeCFB:
        EncryptChain(ctx);
        Xor(out, ctx.pending.data(), ctx.chain.data(), ctx.pendingCount);
        outLength = ctx.pendingCount;
        return CipherOk;
    default:
        return CipherBadArgument;
    }
}

}  // namespace modes_detail

std::int32_t AppendOneAndZeros(std::uint8_t* buffer, std::int32_t length) {
    if (length <= 0) {
        // Nothing to look back at: one whole padding block, so that
        // decryption gives back the empty input.
        buffer[0] = 0x80;
        std::memset(buffer + 1, 0, kBlock - 1);
        return 1;
    }
    const std::int32_t rest = length % static_cast<std::int32_t>(kBlock);
    const std::int32_t blocks = length / static_cast<std::int32_t>(kBlock);
    if (rest != 0) {
        buffer[length] = 0x80;
        std::memset(buffer + length + 1, 0, kBlock - 1 - rest);
        return blocks + 1;
    }
    std::int32_t i = length;
    const std::int32_t stop = length - static_cast<std::int32_t>(kBlock);
    while (i > stop && buffer[i - 1] == 0) --i;
    if (i > stop && buffer[i - 1] == 0x80) {
        // Whole-block data that ends like padding: add a block so the
        // decryption does not take the data's own tail for padding.
        buffer[length] = 0x80;
        std::memset(buffer + length + 1, 0, kBlock - 1);
        return blocks + 1;
    }
    return blocks;
}

namespace {

// The one-shot runs on a context whose round keys are set.
std::int32_t EncryptKeyed(CipherContext& ctx, std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                          std::uint32_t mode, const std::uint8_t* iv, std::uint8_t* out, std::int32_t& outLength) {
    std::int32_t length = inLength;
    if (paddingType == OneAndZerosPadding) length = AppendOneAndZeros(in, inLength) * 16;
    CipherInit(mode, paddingType, iv, ctx);
    CipherStart(ctx);
    std::uint32_t written = 0;
    std::uint32_t last = 0;
    if (CipherEncryptUpdate(ctx, in, static_cast<std::uint32_t>(length), out, written) != CipherOk ||
        CipherEncryptFinish(ctx, out + written, last) != CipherOk)
        return -1;
    outLength = static_cast<std::int32_t>(written + last);
    return 1;
}

std::int32_t DecryptKeyed(CipherContext& ctx, const std::uint8_t* in, std::int32_t inLength,
                          std::uint32_t paddingType, std::uint32_t mode, const std::uint8_t* iv, std::uint8_t* out,
                          std::int32_t& outLength) {
    CipherInit(mode, paddingType, iv, ctx);
    CipherStart(ctx);
    outLength = 0;
    auto length = static_cast<std::uint32_t>(inLength);
    const bool blockMode = mode == ModeECB || mode == ModeCBC;
    // Without padding a partial last block of ECB or CBC is taken as a
    // whole block from the caller's buffer. The stream modes need no
    // rounding: they give back exactly as many bytes as came in.
    if (paddingType == NoPadding && blockMode && length % kBlock != 0) length += kBlock - length % kBlock;

    if (blockMode && length > 0 && length % kBlock == 0 && in != out) {
        // Whole blocks: all of them in one run, the last one too, so that it
        // goes side by side with the others rather than alone after them;
        // its padding is then measured where it was written. When the
        // padding is bad that block is cleared again.
        DecryptBlocks(ctx, in, out, length / kBlock);
        std::uint8_t* lastBlock = out + length - kBlock;
        const std::uint32_t padding = MeasurePadding(paddingType, lastBlock);
        if (padding > kBlock) {
            SecureZero(lastBlock, kBlock);
            return -1;
        }
        outLength = static_cast<std::int32_t>(length - padding);
        return 1;
    }

    std::uint8_t last[kBlock];
    std::uint32_t written = 0;
    std::uint32_t tail = 0;
    std::int32_t result = -1;
    if (CipherDecryptUpdate(ctx, in, length, out, written) == CipherOk &&
        CipherDecryptFinish(ctx, last, tail) == CipherOk) {
        CopyUpToBlock(out + written, last, tail);
        outLength = static_cast<std::int32_t>(written + tail);
        result = 1;
    }
    SecureZero(last, sizeof last);
    return result;
}

}  // namespace

std::int32_t SeedEncryptBuffer(std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const std::uint8_t* key,
                               std::uint8_t* out, std::int32_t& outLength) {
    if (in == nullptr || out == nullptr || key == nullptr || inLength < 0) return -1;
    std::uint8_t keyCopy[SeedKeySize];
    std::memcpy(keyCopy, key, SeedKeySize);
    CipherContext ctx;
    std::int32_t result = -1;
    if (SeedExpandKey(keyCopy, SeedKeySize, ctx) == CipherOk)
        result = EncryptKeyed(ctx, in, inLength, paddingType, mode, iv, out, outLength);
    SecureZero(keyCopy, sizeof keyCopy);
    SecureZero(ctx);
    return result;
}

std::int32_t SeedEncryptBuffer(std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const RoundKeys& roundKeys,
                               std::uint8_t* out, std::int32_t& outLength) {
    if (in == nullptr || out == nullptr || inLength < 0) return -1;
    CipherContext ctx;
    ctx.roundKeys = roundKeys;
    const std::int32_t result = EncryptKeyed(ctx, in, inLength, paddingType, mode, iv, out, outLength);
    SecureZero(ctx);
    return result;
}

std::int32_t SeedDecryptBuffer(const std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const std::uint8_t* key,
                               std::uint8_t* out, std::int32_t& outLength) {
    if (in == nullptr || out == nullptr || key == nullptr || inLength < 0) return -1;
    std::uint8_t keyCopy[SeedKeySize];
    std::memcpy(keyCopy, key, SeedKeySize);
    CipherContext ctx;
    std::int32_t result = -1;
    if (SeedExpandKey(keyCopy, SeedKeySize, ctx) == CipherOk)
        result = DecryptKeyed(ctx, in, inLength, paddingType, mode, iv, out, outLength);
    SecureZero(keyCopy, sizeof keyCopy);
    SecureZero(ctx);
    return result;
}

std::int32_t SeedDecryptBuffer(const std::uint8_t* in, std::int32_t inLength, std::uint32_t paddingType,
                               std::uint32_t mode, const std::uint8_t* iv, const RoundKeys& roundKeys,
                               std::uint8_t* out, std::int32_t& outLength) {
    if (in == nullptr || out == nullptr || inLength < 0) return -1;
    CipherContext ctx;
    ctx.roundKeys = roundKeys;
    const std::int32_t result = DecryptKeyed(ctx, in, inLength, paddingType, mode, iv, out, outLength);
    SecureZero(ctx);
    return result;
}

}  // namespace zolav::cipher
