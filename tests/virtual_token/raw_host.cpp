#include "raw_host.hpp"

#include "zolav_support/unix_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zolav::vtoken::test {

using namespace std::chrono;

// Characters that aren't hex digits are skipped, so spaces may group bytes, and a lone last digit
// is dropped. high holds the first digit of a pair, or -1: "A5" keeps 10, then pushes 10 << 4 | 5
// = 165.
Bytes hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

RawHost::RawHost(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!support::UnixAddress(socket.string()).Connect(fd_))
        throw std::runtime_error("cannot connect to " + socket.string());
    read_descriptor();
}

RawHost::RawHost(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    read_descriptor();
}

RawHost::~RawHost() {
    if (fd_ >= 0) ::close(fd_);
}

void RawHost::read_descriptor() {
    auto r = read_record();
    if (!r || r->type != 'D') throw std::runtime_error("no D record after connect");
    descriptor_ = r->payload;
}

bool RawHost::read_exact(std::uint8_t* out, std::size_t n, steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // A negative time would make poll wait without limit; zero still picks up bytes that have
        // already arrived.
        if (left < 0) left = 0;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t k = ::read(fd_, out + got, n - got);
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

void RawHost::send_record(char type, const Bytes& payload) {
    Bytes r{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size() & 0xFF)};
    r.insert(r.end(), payload.begin(), payload.end());
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end the
    // whole test program.
    if (::send(fd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()))
        throw std::runtime_error("write to the token failed");
}

void RawHost::send_message(int command, const Bytes& data, std::size_t packet) {
    Bytes frame{static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(data.size() >> 8),
                static_cast<std::uint8_t>(data.size() & 0xFF)};
    frame.insert(frame.end(), data.begin(), data.end());
    // 100 data bytes make a 103-byte frame, sent as records of 64 and 39; a frame of exactly 64
    // gets no empty record after it. packet must not be 0, or off would never advance.
    for (std::size_t off = 0; off < frame.size(); off += packet)
        send_record('O', Bytes(frame.begin() + static_cast<long>(off),
                               frame.begin() + static_cast<long>(std::min(frame.size(), off + packet))));
}

std::optional<Record> RawHost::read_record(milliseconds timeout) {
    // Header and payload share this one deadline.
    auto deadline = steady_clock::now() + timeout;
    std::uint8_t head[3];
    if (!read_exact(head, 3, deadline)) return std::nullopt;
    Record r;
    r.type = static_cast<char>(head[0]);
    r.payload.resize(static_cast<std::size_t>(head[1] << 8 | head[2]));
    if (!r.payload.empty() && !read_exact(r.payload.data(), r.payload.size(), deadline)) return std::nullopt;
    return r;
}

std::optional<Answer> RawHost::read_answer(milliseconds timeout) {
    auto head = read_record(timeout);
    if (!head || head->type != 'I' || head->payload.size() != 3) return std::nullopt;
    Answer a;
    a.code = head->payload[0];
    std::size_t n = static_cast<std::size_t>(head->payload[1] << 8 | head->payload[2]);
    // Each record gets the full timeout again, so a long answer may take longer in total. With a
    // length of 0 nothing more is read.
    while (a.data.size() < n) {
        auto r = read_record(timeout);
        if (!r || r->type != 'I' || r->payload.size() > 64) return std::nullopt;
        a.data.insert(a.data.end(), r->payload.begin(), r->payload.end());
    }
    // Too much data fails as well: 70 bytes announced but 64 + 64 received is no answer.
    if (a.data.size() != n) return std::nullopt;
    return a;
}

// Returns the first answer only; for a scan, which gives several, the caller has to read the rest
// itself.
Answer RawHost::exchange(int command, const Bytes& data) {
    send_message(command, data);
    auto a = read_answer();
    if (!a) throw std::runtime_error("no answer to message " + std::to_string(command));
    return *a;
}

bool RawHost::silent_for(milliseconds time) {
    pollfd p{fd_, POLLIN, 0};
    // Only a time-out gives 0. Data, a hang-up and a poll error all count as not silent, and
    // nothing is read.
    return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

bool RawHost::closed_by_token(milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        std::uint8_t buf[4096];
        ssize_t k = ::read(fd_, buf, sizeof buf);
        if (k <= 0) return true;
    }
}

std::optional<Bytes> RawHost::control(const Bytes& setup) {
    send_record('S', setup);
    auto r = read_record();
    if (!r) throw std::runtime_error("no answer to a control request");
    if (r->type == 'x') return std::nullopt;
    if (r->type != 's') throw std::runtime_error("unexpected record to a control request");
    return r->payload;
}

Answer RawHost::plain(const Bytes& apdu) { return exchange(165, apdu); }

Answer RawHost::protect(const Bytes& apdu) {
    Answer challenge = exchange(174);
    if (challenge.code != 174 || challenge.data.size() != 16) throw std::runtime_error("no channel challenge");
    // The session key is the challenge encrypted under the master key. host_pad() adds a second
    // block if the challenge happens to end like padding, but ECB encrypts each block separately,
    // so the first 16 bytes are the same either way.
    Bytes sealed = host_seed_ecb(master_key_, host_pad(challenge.data));
    session_key_.assign(sealed.begin(), sealed.begin() + 16);
    return protect_again(apdu);
}

Answer RawHost::protect_again(const Bytes& apdu) {
    Answer a = exchange(182, host_seed_cbc(session_key_, host_pad(apdu), true));
    // An answer with another code, such as an error text, is passed on as it came.
    if (a.code == 182) a.data = host_unpad(host_seed_cbc(session_key_, a.data, false));
    return a;
}

namespace {

// SEED comes from OpenSSL's legacy provider. Loading a provider explicitly stops the default one
// from loading by itself, so that is loaded too. Members are initialised in declaration order, so
// the providers must stay above the fetches.
struct HostCiphers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "SEED-ECB", nullptr);
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "SEED-CBC", nullptr);
    ~HostCiphers() {
        EVP_CIPHER_free(ecb);
        EVP_CIPHER_free(cbc);
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(standard);
    }
};

const EVP_CIPHER* cipher(const char* name) {
    static HostCiphers c;
    return std::strcmp(name, "SEED-ECB") == 0 ? c.ecb : c.cbc;
}

Bytes run(const char* name, const Bytes& key, const Bytes& data, bool encrypt) {
    if (data.size() % 16) throw std::runtime_error("not whole blocks");
    static const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher(name), key.data(), iv, encrypt ? 1 : 0, nullptr);
    // OpenSSL's own padding would add a block when encrypting and expect one when decrypting;
    // host_pad() and host_unpad() do that work here.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 16);
    int n = 0, t = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &t);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + t));
    return out;
}

}  // namespace

Bytes host_seed_ecb(const Bytes& key, const Bytes& blocks) { return run("SEED-ECB", key, blocks, true); }
Bytes host_seed_cbc(const Bytes& key, const Bytes& data, bool encrypt) { return run("SEED-CBC", key, data, encrypt); }

Bytes host_pad(const Bytes& data) {
    std::size_t r = data.size() % 16;
    Bytes out = data;
    // Whole blocks are padded only if the last one already ends in 0x80 and zeros, since
    // host_unpad() would cut real data there. So 16 bytes ending in 80 00 grow to 32, 16 ending in
    // 90 00 stay as they are, and 5 bytes get 80 and ten zeros. Empty data becomes one block of
    // padding.
    if (r == 0 && !data.empty()) {
        std::size_t i = data.size();
        while (i > data.size() - 16 && data[i - 1] == 0) --i;
        if (i == data.size() - 16 || data[i - 1] != 0x80) return out;
    }
    out.push_back(0x80);
    while (out.size() % 16) out.push_back(0);
    return out;
}

Bytes host_unpad(const Bytes& data) {
    Bytes out = data;
    // The search stays within the last block. Without a 0x80 before the zeros the data is returned
    // whole, so a real 90 00 at the end survives.
    std::size_t floor = out.size() >= 16 ? out.size() - 16 : 0;
    std::size_t i = out.size();
    while (i > floor && out[i - 1] == 0) --i;
    if (i > floor && out[i - 1] == 0x80) out.resize(i - 1);
    return out;
}

Bytes rsa_public_raw(const std::filesystem::path& public_pem, const Bytes& block) {
    FILE* f = std::fopen(public_pem.c_str(), "r");
    if (!f) throw std::runtime_error("no public key " + public_pem.string());
    EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Without padding the block must be as long as the modulus, 256 bytes for a 2048-bit key, and
    // smaller than it as a number.
    Bytes out(block.size());
    std::size_t len = out.size();
    if (EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx, out.data(), &len, block.data(), block.size()) != 1)
        throw std::runtime_error("public RSA operation failed");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    out.resize(len);
    return out;
}

}  // namespace zolav::vtoken::test
