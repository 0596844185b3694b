// A host made of raw frames: it speaks the socket wire of the virtual bus byte by byte and
// frames messages itself, so the token's suite needs nothing of the host libraries. Its
// SEED comes straight from OpenSSL with its own padding code, not from the token's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zolav::vtoken::test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text);
std::string hex(const Bytes& bytes);
Bytes ascii(const std::string& text);

struct Record {
    char type = 0;
    Bytes payload;
};

struct Answer {
    int code = -1;
    Bytes data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

class RawHost {
public:
    explicit RawHost(const std::filesystem::path& socket);  // reads the D record
    RawHost(const std::string& host, int port);              // TCP
    ~RawHost();
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    const Bytes& descriptor() const { return descriptor_; }

    void send_record(char type, const Bytes& payload);
    // Frames the message as the host library does: 64-byte writes, the last one not padded.
    void send_message(int command, const Bytes& data, std::size_t packet = 64);
    std::optional<Record> read_record(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // A 3-byte header record and then the data records; nullopt when the answer breaks off.
    std::optional<Answer> read_answer(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    Answer exchange(int command, const Bytes& data = {});
    // True when nothing arrives within the time (the token stays silent).
    bool silent_for(std::chrono::milliseconds time);
    bool closed_by_token(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // Control request: the setup block (and data); the 's' payload, or nullopt on a stall.
    std::optional<Bytes> control(const Bytes& setup);

    // Message 165 with the APDU; the answer data (a response APDU or an error text).
    Answer plain(const Bytes& apdu);
    // Messages 174 then 182, as the protected channel wants it; the answer decrypted.
    Answer protect(const Bytes& apdu);
    // A follow-up over the same session key, without a new challenge.
    Answer protect_again(const Bytes& apdu);
    void set_master_key(const Bytes& key) { master_key_ = key; }
    const Bytes& session_key() const { return session_key_; }

private:
    void read_descriptor();
    bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    Bytes descriptor_;
    Bytes master_key_;
    Bytes session_key_;
};

// Host-side SEED (OpenSSL) with the channel's conditional one-and-zeros padding.
Bytes host_seed_ecb(const Bytes& key, const Bytes& blocks);
Bytes host_seed_cbc(const Bytes& key, const Bytes& data, bool encrypt);
Bytes host_pad(const Bytes& data);
Bytes host_unpad(const Bytes& data);
// The public RSA operation with the key exported by the token (PEM file).
Bytes rsa_public_raw(const std::filesystem::path& public_pem, const Bytes& block);

}  // namespace zolav::vtoken::test
