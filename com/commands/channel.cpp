#include "commands/channel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// Below it: root and the system's own accounts.
constexpr uid_t kFirstOrdinaryUid = 1000;

// Whether every directory above `path` lets users of this class through
// (`search` is S_IXOTH or S_IXGRP): a file in a private directory is out of
// their reach whatever its own mode says.
bool ReachableBy(const std::string& path, mode_t search) {
    std::string dir = path;
    for (;;) {
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) return true;
        dir.resize(slash == 0 ? 1 : slash);
        struct stat info {};
        if (stat(dir.c_str(), &info) != 0 || (info.st_mode & search) == 0) return false;
        if (dir == "/") return true;
    }
}

// Whether someone other than the file's owner and root could put another
// file in its place: a directory on the way that others may write to and
// that is not sticky.
bool ReplaceableByOthers(std::string path) {
    for (;;) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return false;
        path.resize(slash == 0 ? 1 : slash);
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) return true;
        if ((info.st_mode & (S_IWOTH | S_IWGRP)) != 0 && (info.st_mode & S_ISVTX) == 0) return true;
        if (path == "/") return false;
    }
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* here = getcwd(nullptr, 0);
    if (here == nullptr) return path;
    std::string absolute = std::string(here) + "/" + path;
    std::free(here);
    return absolute;
}

// A key file is the token's secret: one that other users could read, that
// anyone but its owner could replace, or that another ordinary user owns is
// no key at all. Only a regular file counts, and it is opened without
// blocking, so a FIFO or a device in its place holds nobody up.
int OpenKeyFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string absolute = Absolute(path);
    const std::string real = resolved != nullptr ? resolved : absolute;
    std::free(resolved);
    // The path as given and as resolved are the same path when no link is on the way: checked once.
    const bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    (info.st_uid < kFirstOrdinaryUid || info.st_uid == geteuid()) &&
                    !((info.st_mode & (S_IROTH | S_IWOTH)) != 0 && ReachableBy(real, S_IXOTH)) &&
                    !((info.st_mode & S_IWGRP) != 0 && ReachableBy(real, S_IXGRP)) &&
                    !ReplaceableByOthers(absolute) && (real == absolute || !ReplaceableByOthers(real));
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}
#endif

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

// The bytes the one-and-zeros padding fills: the data and at least one
// padding byte, up to a whole block.
std::size_t PaddedSize(std::int32_t n) { return (static_cast<std::size_t>(n) / 16 + 1) * 16; }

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
    // 16 key bytes, a newline (LF or CR LF) allowed after them; one byte more
    // than that tells a longer file.
    std::uint8_t buffer[20];
    std::size_t n = 0;
#ifdef _WIN32
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
#else
    const int fd = OpenKeyFile(path);
    if (fd < 0) return std::nullopt;
    for (;;) {
        const ssize_t got = read(fd, buffer + n, sizeof buffer - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<std::size_t>(got);
        if (n == sizeof buffer) break;
    }
    close(fd);
#endif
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
    // The padding fills the input up to its last block and the encryption
    // writes no more than that: neither buffer needs filling first, and only
    // those bytes held a secret.
    std::array<std::uint8_t, AnswerBufferSize + 16> input;
    std::array<std::uint8_t, AnswerBufferSize + 32> output;
    const std::size_t used = PaddedSize(length);
    std::memcpy(input.data(), challenge, static_cast<std::size_t>(length));
    std::int32_t outLength = 0;
    const bool ok = cipher::SeedEncryptBuffer(input.data(), length, cipher::OneAndZerosPadding, cipher::ModeECB,
                                              nullptr, masterKey.data(), output.data(), outLength) == 1 &&
                    outLength >= 16;
    if (ok) std::memcpy(ChannelSessionKey.data(), output.data(), 16);
    SecureZero(output.data(), used);
    ShowWorkingBuffer("session key derivation", output.data(), used);
    return ok;
}

void InstallProtectedChannel() { ChannelInstalled.store(true); }

bool SealMessage(const std::uint8_t* data, std::int32_t n, std::uint8_t* out, std::int32_t& outLength) {
    if (!ChannelInstalled.load() || n < 0 || static_cast<std::size_t>(n) > AnswerBufferSize - 16) return false;
    // Padded in place, so the plaintext goes to a buffer of its own first;
    // the padding writes every byte up to the last block.
    std::array<std::uint8_t, AnswerBufferSize + 16> plain;
    const std::size_t used = PaddedSize(n);
    std::memcpy(plain.data(), data, static_cast<std::size_t>(n));
    const bool ok = cipher::SeedEncryptBuffer(plain.data(), n, cipher::OneAndZerosPadding, cipher::ModeCBC, ChannelIv,
                                              ChannelSessionKey.data(), out, outLength) == 1;
    SecureZero(plain.data(), used);
    ShowWorkingBuffer("channel plaintext", plain.data(), used);
    return ok;
}

bool OpenAnswer(std::uint8_t* data, std::int32_t n, std::int32_t& outLength) {
    if (!ChannelInstalled.load() || n < 0 || static_cast<std::size_t>(n) > AnswerBufferSize) return false;
    // The decryption writes at most the n bytes it is given, also when it fails.
    std::array<std::uint8_t, AnswerBufferSize + 16> plain;
    std::int32_t length = 0;
    const bool ok = cipher::SeedDecryptBuffer(data, n, cipher::OneAndZerosPadding, cipher::ModeCBC, ChannelIv,
                                              ChannelSessionKey.data(), plain.data(), length) == 1;
    if (ok) {
        std::memcpy(data, plain.data(), static_cast<std::size_t>(length));
        outLength = length;
    }
    SecureZero(plain.data(), static_cast<std::size_t>(n));
    ShowWorkingBuffer("channel answer plaintext", plain.data(), static_cast<std::size_t>(n));
    return ok;
}

ChannelKey SessionKeyForTesting() { return ChannelSessionKey; }

void SetWorkingBufferProbeForTesting(WorkingBufferProbe probe) { Probe.store(probe); }

void ShowWorkingBuffer(const char* buffer, const void* data, std::size_t size) {
    if (WorkingBufferProbe probe = Probe.load()) probe(buffer, static_cast<const std::uint8_t*>(data), size);
}

}  // namespace zolav::commands
