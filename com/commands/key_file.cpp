#include "commands/key_file.h"
#include "zolav_support/secure_zero.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif


namespace zolav::commands {
namespace {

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

// The directory on the way to `path` through which someone other than the
// file's owner and root could put another file in its place: one that others
// or the group may write to and that is not sticky (or one that cannot be
// examined).
std::optional<std::string> ReplaceableThrough(std::string path) {
    for (;;) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return std::nullopt;
        path.resize(slash == 0 ? 1 : slash);
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) return path;
        if ((info.st_mode & (S_IWOTH | S_IWGRP)) != 0 && (info.st_mode & S_ISVTX) == 0) return path;
        if (path == "/") return std::nullopt;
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

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the opened file may not hold the key; empty when it may.
std::string Refusal(int fd, const std::string& path) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_uid >= kFirstOrdinaryUid && info.st_uid != geteuid())
        return "owned by user " + std::to_string(info.st_uid) + ", neither root, a system account nor you";
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string absolute = Absolute(path);
    const std::string real = resolved != nullptr ? resolved : absolute;
    std::free(resolved);
    if ((info.st_mode & (S_IROTH | S_IWOTH)) != 0 && ReachableBy(real, S_IXOTH))
        return "other users can read or write it (mode " + ModeText(info.st_mode) + "; make it 640 or 600)";
    if ((info.st_mode & S_IWGRP) != 0 && ReachableBy(real, S_IXGRP))
        return "its group can write it (mode " + ModeText(info.st_mode) + "; make it 640 or 600)";
    // The path as given and as resolved are one path when no link is on the way: checked once.
    if (const auto dir = ReplaceableThrough(absolute))
        return "the directory " + *dir + " on its path can be written by others and is not sticky";
    if (real != absolute)
        if (const auto dir = ReplaceableThrough(real))
            return "the directory " + *dir + " on its path can be written by others and is not sticky";
    return {};
}
#endif

}  // namespace

std::string ChannelKeyPath() {
    const char* setting = std::getenv("ZOLAV_CHANNEL_KEY_FILE");
    if (setting != nullptr && *setting != '\0') return setting;
#ifdef _WIN32
    const char* data = std::getenv("ProgramData");
    return std::string(data != nullptr ? data : "C:\\ProgramData") + "\\zolav\\channel.key";
#else
    return DefaultChannelKeyPath();
#endif
}

const char* DefaultChannelKeyPath() {
#ifdef _WIN32
    return "%ProgramData%\\zolav\\channel.key";
#else
    return "/etc/zolav/channel.key";
#endif
}

int ReadChannelKeyFile(const std::string& path, std::uint8_t (&head)[kKeyFileHead], std::string* why) {
    std::size_t n = 0;
#ifdef _WIN32
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (why != nullptr) *why = std::strerror(errno);
        return -1;
    }
    n = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (why != nullptr) *why = std::strerror(errno);
        return -1;
    }
    if (std::string refusal = Refusal(fd, path); !refusal.empty()) {
        close(fd);
        if (why != nullptr) *why = std::move(refusal);
        return -1;
    }
    for (;;) {
        const ssize_t got = read(fd, head + n, sizeof head - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (why != nullptr) *why = std::strerror(errno);
            close(fd);
            return -1;
        }
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
        if (n == sizeof head) break;
    }
    close(fd);
#endif
    return static_cast<int>(n);
}

bool IsChannelKey(const std::uint8_t* bytes, std::size_t n) {
    return n == 16 || (n == 17 && bytes[16] == '\n') || (n == 18 && bytes[16] == '\r' && bytes[17] == '\n');
}

std::string ChannelKeyFileProblem() {
    const std::string path = ChannelKeyPath();
    std::uint8_t head[kKeyFileHead];
    std::string why;
    const int n = ReadChannelKeyFile(path, head, &why);
    const bool key = n >= 0 && IsChannelKey(head, static_cast<std::size_t>(n));
    support::SecureZero(head, sizeof head);
    if (n < 0) return path + ": " + why;
    if (key) return {};
    const std::string size = n == static_cast<int>(kKeyFileHead) ? "more than 18 bytes"
                                                                   : std::to_string(n) + (n == 1 ? " byte" : " bytes");
    return path + ": it holds " + size + ", not the key's 16 characters (one trailing newline allowed)";
}

}  // namespace zolav::commands
