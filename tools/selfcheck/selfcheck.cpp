// Quick check of the channel cipher on this machine: the published SEED
// answers, and a protected-channel style round trip (CBC, one-and-zeros).

#include <cstdio>
#include <cstring>

#include "cipher/modes.h"

namespace {

using namespace zolav::cipher;

// The key is expanded first because the block cipher takes its round keys from ctx, not from the
// key. The block is then encrypted in place: the same 16 bytes are plaintext before the call and
// ciphertext at the compare.
bool KnownAnswer() {
    // RFC 4269, Appendix B, first vector.
    const std::uint8_t key[16] = {};
    std::uint8_t block[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::uint8_t expected[16] = {0x5E, 0xBA, 0xC6, 0xE0, 0x05, 0x4E, 0x16, 0x68,
                                       0x19, 0xAF, 0xF1, 0xCC, 0x6D, 0x34, 0x6C, 0xDB};
    CipherContext ctx;
    if (SeedExpandKey(key, 16, ctx) != CipherOk) return false;
    SeedEncryptBlock(ctx.roundKeys.data(), block);
    return std::memcmp(block, expected, 16) == 0;
}

bool ChannelRoundTrip() {
    const std::uint8_t key[16] = {'s', 'e', 'l', 'f', '-', 'c', 'h', 'e', 'c', 'k', '-', 'k', 'e', 'y', '!', '!'};
    const std::uint8_t iv[16] = {};
    std::uint8_t apdu[64] = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
    const std::int32_t length = 13;
    std::uint8_t original[13];
    // Copied before the cipher sees the non-const input, so the final compare does not depend on
    // that buffer staying unchanged.
    std::memcpy(original, apdu, sizeof original);
    std::uint8_t cipherText[64], plain[64];
    std::int32_t cipherLength = 0, plainLength = 0;
    if (SeedEncryptBuffer(apdu, length, OneAndZerosPadding, ModeCBC, iv, key, cipherText, cipherLength) != 1)
        return false;
    // 13 bytes plus 3 of padding fill one 16-byte block; any other length fails here, even if
    // decryption would undo it.
    if (cipherLength != 16) return false;
    if (SeedDecryptBuffer(cipherText, cipherLength, OneAndZerosPadding, ModeCBC, iv, key, plain, plainLength) != 1)
        return false;
    return plainLength == length && std::memcmp(plain, original, sizeof original) == 0;
}

}  // namespace

// Both checks run before anything is printed, so one failure does not hide the other's result;
// exit status 0 needs both.
int main() {
    const bool kat = KnownAnswer();
    const bool channel = ChannelRoundTrip();
    std::printf("SEED-128 known answer ............ %s\n", kat ? "ok" : "FAILED");
    std::printf("CBC one-and-zeros round trip ..... %s\n", channel ? "ok" : "FAILED");
    return kat && channel ? 0 : 1;
}
