// The token's own cryptography, all of it from OpenSSL: SEED for the channel and the device
// authentication, RSA for the slot keys, X.509 for their certificates, and the random source.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bytes.hpp"

struct evp_pkey_st;

namespace zolav::vtoken::crypto {

Bytes random_bytes(std::size_t count);

// SEED-128 on whole 16-byte blocks; the padding rule of the channel is applied separately.
Bytes seed_ecb_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks);
Bytes seed_ecb_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks);
Bytes seed_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks);
Bytes seed_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blocks);

// The channel's conditional one-and-zeros padding: data that is a whole number of blocks is
// padded only when it already ends in what looks like padding (0x80 then zero bytes).
Bytes pad_one_and_zeros(std::span<const std::uint8_t> data);
// Removes 0x80 and the zero bytes after it from the last block, if the block ends so.
Bytes unpad_one_and_zeros(std::span<const std::uint8_t> data);

std::string sha256_hex(std::string_view text);

class RsaKey {
public:
    RsaKey() = default;
    ~RsaKey();
    RsaKey(RsaKey&& other) noexcept;
    RsaKey& operator=(RsaKey&& other) noexcept;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    static RsaKey generate(int bits);
    static RsaKey load_private_pem(const std::filesystem::path& path);

    explicit operator bool() const { return key_ != nullptr; }
    int bits() const;
    std::size_t size_bytes() const { return static_cast<std::size_t>(bits() + 7) / 8; }

    std::string private_pem() const;
    std::string public_pem() const;
    Bytes public_der() const;

    // The raw private-key operation m^d mod n on one modulus-sized block; nullopt when the
    // block does not lie below the modulus.
    std::optional<Bytes> raw_private(std::span<const std::uint8_t> block) const;

    evp_pkey_st* get() const { return key_; }

private:
    explicit RsaKey(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_ = nullptr;
};

// A self-signed certificate over the key. The subject is "CN=..., O=..." or a bare common name.
struct Certificate {
    Bytes der;
    std::string pem;
};
Certificate make_self_signed(const RsaKey& key, const std::string& subject, long serial);

}  // namespace zolav::vtoken::crypto
