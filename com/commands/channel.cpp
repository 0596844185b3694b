#include "commands/channel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cipher/modes.h"
#include "cipher/secure_zero.h"
#include "protocol/messages.h"

namespace zolav::commands {
namespace {

using cipher::SecureZero;
using protocol::AnswerBufferSize;

// Zero when the library loads; replaced after every challenge. Each process
// has its own.
ChannelKey ChannelSessionKey{};
const std::uint8_t ChannelIv[16] = {};

std::atomic<WorkingBufferProbe> Probe{nullptr};

// Set by the first protected APDU: until then no message 182 is sealed or
// opened.
std::atomic<bool> ChannelInstalled{false};

#ifndef _WIN32
// Whether every directory above the file lets users of this class through
// (`search` is S_IXOTH or S_IXGRP): a file in a private directory is out of
// their reach whatever its own mode says.
bool ReachableBy(const char* path, mode_t search) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return true;
    std::string dir = resolved;
    std::free(resolved);
    for (;;) {
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) return true;
        dir.resize(slash == 0 ? 1 : slash);
        struct stat info {};
        if (stat(dir.c_str(), &info) != 0 || (info.st_mode & search) == 0) return false;
        if (dir == "/") return true;
    }
}
#endif

// A key file is the token's secret: one that other users could read, or that
// anyone but its owner could replace, is no key at all.
bool KeyFilePrivate([[maybe_unused]] std::FILE* file, [[maybe_unused]] const char* path) {
#ifdef _WIN32
    return true;
#else
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return false;
    const bool others = (info.st_mode & (S_IROTH | S_IWOTH)) != 0 && ReachableBy(path, S_IXOTH);
    const bool group = (info.st_mode & S_IWGRP) != 0 && ReachableBy(path, S_IXGRP);
    return !others && !group;
#endif
}

std::string KeyPath() {
    const char* setting = std::getenv("ZOLAV_CHANNEL_KEY_FILE");
    if (setting != nullptr && *setting != '\0') return setting;
#ifdef _WIN32
    const char* data = std::getenv("ProgramData");
    return std::string(data != nullptr ? data : "C:\\ProgramData") + "\\zolav\\channel.key";
#else
    return DefaultChannelKeyPath();
#endif
}

}  // namespace

const char* DefaultChannelKeyPath() {
#ifdef _WIN32
    return "%ProgramData%\\zolav\\channel.key";
#else
    return "/etc/zolav/channel.key";
#endif
}

std::optional<ChannelKey> ReadChannelMasterKey() {
    const std::string path = KeyPath();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    if (!KeyFilePrivate(file, path.c_str())) {
        std::fclose(file);
        return std::nullopt;
    }
    // 16 key bytes, a newline (LF or CR LF) allowed after them; one byte more
    // than that tells a longer file.
    std::uint8_t buffer[20];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    std::optional<ChannelKey> key;
    const bool newline = (n == 17 && buffer[16] == '\n') || (n == 18 && buffer[16] == '\r' && buffer[17] == '\n');
    if (n == 16 || newline) {
        key.emplace();
        std::memcpy(key->data(), buffer, 16);
    }
    SecureZero(buffer, sizeof buffer);
    ShowWorkingBuffer("key file", buffer, sizeof buffer);
    return key;
}

bool DeriveSessionKey(const std::uint8_t* challenge, std::int32_t length, const ChannelKey& masterKey) {
    if (length <= 0 || static_cast<std::size_t>(length) > AnswerBufferSize) return false;
    std::array<std::uint8_t, AnswerBufferSize + 16> input{};
    std::array<std::uint8_t, AnswerBufferSize + 32> output{};
    std::memcpy(input.data(), challenge, static_cast<std::size_t>(length));
    std::int32_t outLength = 0;
    const bool ok = cipher::SeedEncryptBuffer(input.data(), length, cipher::OneAndZerosPadding, cipher::ModeECB,
                                              nullptr, masterKey.data(), output.data(), outLength) == 1 &&
                    outLength >= 16;
    if (ok) std::memcpy(ChannelSessionKey.data(), output.data(), 16);
    SecureZero(output.data(), output.size());
    ShowWorkingBuffer("session key derivation", output.data(), output.size());
    return ok;
}

void InstallProtectedChannel() { ChannelInstalled.store(true); }

bool SealMessage(const std::uint8_t* data, std::int32_t n, std::uint8_t* out, std::int32_t& outLength) {
    if (!ChannelInstalled.load() || n < 0 || static_cast<std::size_t>(n) > AnswerBufferSize - 16) return false;
    // Padded in place, so the plaintext goes to a zero-filled buffer first.
    std::array<std::uint8_t, AnswerBufferSize + 16> plain{};
    std::memcpy(plain.data(), data, static_cast<std::size_t>(n));
    const bool ok = cipher::SeedEncryptBuffer(plain.data(), n, cipher::OneAndZerosPadding, cipher::ModeCBC, ChannelIv,
                                              ChannelSessionKey.data(), out, outLength) == 1;
    SecureZero(plain.data(), plain.size());
    ShowWorkingBuffer("channel plaintext", plain.data(), plain.size());
    return ok;
}

bool OpenAnswer(std::uint8_t* data, std::int32_t n, std::int32_t& outLength) {
    if (!ChannelInstalled.load() || n < 0 || static_cast<std::size_t>(n) > AnswerBufferSize) return false;
    std::array<std::uint8_t, AnswerBufferSize + 16> plain{};
    std::int32_t length = 0;
    const bool ok = cipher::SeedDecryptBuffer(data, n, cipher::OneAndZerosPadding, cipher::ModeCBC, ChannelIv,
                                              ChannelSessionKey.data(), plain.data(), length) == 1;
    if (ok) {
        std::memcpy(data, plain.data(), static_cast<std::size_t>(length));
        outLength = length;
    }
    SecureZero(plain.data(), plain.size());
    ShowWorkingBuffer("channel answer plaintext", plain.data(), plain.size());
    return ok;
}

ChannelKey SessionKeyForTesting() { return ChannelSessionKey; }

void SetWorkingBufferProbeForTesting(WorkingBufferProbe probe) { Probe.store(probe); }

void ShowWorkingBuffer(const char* buffer, const void* data, std::size_t size) {
    if (WorkingBufferProbe probe = Probe.load()) probe(buffer, static_cast<const std::uint8_t*>(data), size);
}

}  // namespace zolav::commands
