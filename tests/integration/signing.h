// The PKCS#1 v1.5 signature block that the tests have the token sign, and its
// check against a certificate's key, on OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zolav::testing {

// 00 01 FF ... FF 00, the SHA-256 DigestInfo and the hash of `message`: a
// block for a 2048-bit key.
inline std::vector<std::uint8_t> Sha256SignatureBlock(const std::string& message) {
    std::vector<std::uint8_t> digest(32);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr);
    const std::vector<std::uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<std::uint8_t> block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const std::size_t at = 256 - info.size() - digest.size();
    block[at - 1] = 0x00;
    std::copy(info.begin(), info.end(), block.begin() + static_cast<long>(at));
    std::copy(digest.begin(), digest.end(), block.begin() + static_cast<long>(at + info.size()));
    return block;
}

inline bool VerifiesSha256(EVP_PKEY* key, const std::string& message, const std::vector<std::uint8_t>& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace zolav::testing
