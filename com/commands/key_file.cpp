#include "commands/key_file.h"
#include "zolav_support/secure_zero.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#endif


namespace zolav::commands {
namespace {

#ifndef _WIN32
// Below it: root and the system's own accounts.
constexpr uid_t kFirstOrdinaryUid = 1000;

// The access ACL's entries as the kernel stores them in the extended
// attribute: a 4-byte version (2), then 8-byte entries of a 2-byte tag, 2-byte
// permissions and a 4-byte id, all low byte first.
constexpr char kAclAttribute[] = "system.posix_acl_access";
constexpr std::uint16_t kAclNamedUser = 0x02;
constexpr std::uint16_t kAclNamedGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr unsigned kAclRead = 4, kAclWrite = 2, kAclSearch = 1;

// What the ACL's named users and groups may do (kAclRead, kAclWrite,
// kAclSearch), through its mask: 0 when it names nobody. A named user who is
// root, the owner (`owner`) or this program's user is nobody else. An ACL that
// cannot be read as the kernel writes it grants everything, so that it is
// never taken for private.
unsigned NamedAccess(const std::uint8_t* acl, ssize_t size, uid_t owner) {
    auto word16 = [&](ssize_t at) { return static_cast<unsigned>(acl[at] | acl[at + 1] << 8); };
    auto word32 = [&](ssize_t at) { return static_cast<std::uint32_t>(word16(at) | word16(at + 2) << 16); };
    if (size < 4 || (size - 4) % 8 != 0 || word32(0) != 2) return kAclRead | kAclWrite | kAclSearch;
    unsigned named = 0, mask = 7;
    for (ssize_t at = 4; at < size; at += 8) {
        const unsigned tag = word16(at), perm = word16(at + 2) & 7;
        const uid_t id = word32(at + 4);
        if (tag == kAclMask) mask = perm;
        else if (tag == kAclNamedGroup || (tag == kAclNamedUser && id != 0 && id != owner && id != geteuid()))
            named |= perm;
    }
    return named & mask;
}

template <typename Get>
unsigned NamedAccessBy(Get get, uid_t owner) {
    std::uint8_t acl[512];  // 63 entries; a longer ACL reads as one that cannot be read
    const ssize_t size = get(acl, sizeof acl);
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return 0;  // the mode bits say it all
    return NamedAccess(acl, size < 0 ? 0 : size, owner);
}

unsigned NamedAccessOf(int fd, uid_t owner) {
    return NamedAccessBy([&](std::uint8_t* acl, std::size_t room) { return fgetxattr(fd, kAclAttribute, acl, room); },
                         owner);
}

unsigned NamedAccessOf(const std::string& path, uid_t owner) {
    return NamedAccessBy(
        [&](std::uint8_t* acl, std::size_t room) { return getxattr(path.c_str(), kAclAttribute, acl, room); }, owner);
}

// Who a directory lets through, by its mode and its ACL's named entries.
enum class Through { Others, Group };

// Whether every directory above `path` lets users of this class through: a
// file in a private directory is out of their reach whatever its own mode
// says. Named users and groups of a directory's ACL count as others.
bool ReachableBy(const std::string& path, Through who) {
    std::string dir = path;
    for (;;) {
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) return true;
        dir.resize(slash == 0 ? 1 : slash);
        struct stat info {};
        if (stat(dir.c_str(), &info) != 0) return false;
        const bool through = who == Through::Group
                                 ? (info.st_mode & S_IXGRP) != 0
                                 : (info.st_mode & S_IXOTH) != 0 || (NamedAccessOf(dir, info.st_uid) & kAclSearch) != 0;
        if (!through) return false;
        if (dir == "/") return true;
    }
}

// Why someone other than the file's owner and root could put another file in
// its place through a directory on the way to `path`: one that its group or
// others may write to and that is not sticky (an ACL's named entries show in
// the group bits, which are then its mask), one that another user owns, or
// one that cannot be examined. Empty when nobody can. A link to a directory
// is judged by the directory it leads to; the directory that holds the link
// is on the way as well.
std::string ReplaceableThrough(std::string path) {
    for (;;) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return {};
        path.resize(slash == 0 ? 1 : slash);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0)
            return "the directory " + path + " on its path cannot be examined: " + std::strerror(errno);
        if ((info.st_mode & (S_IWOTH | S_IWGRP)) != 0 && (info.st_mode & S_ISVTX) == 0)
            return "the directory " + path + " on its path can be written by others and is not sticky";
        if (info.st_uid != 0 && info.st_uid != geteuid())
            return "the directory " + path + " on its path is owned by user " + std::to_string(info.st_uid) +
                   ", neither root nor you";
        if (path == "/") return {};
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
    if ((info.st_mode & (S_IROTH | S_IWOTH)) != 0 && ReachableBy(real, Through::Others))
        return "other users can read or write it (mode " + ModeText(info.st_mode) + "; make it 640 or 600)";
    if ((NamedAccessOf(fd, info.st_uid) & (kAclRead | kAclWrite)) != 0 && ReachableBy(real, Through::Others))
        return "its ACL lets other users read or write it (remove their entries with setfacl -b)";
    if ((info.st_mode & S_IWGRP) != 0 && ReachableBy(real, Through::Group))
        return "its group can write it (mode " + ModeText(info.st_mode) + "; make it 640 or 600)";
    // The path as given and as resolved are one path when no link is on the way: checked once.
    if (std::string why = ReplaceableThrough(absolute); !why.empty()) return why;
    if (real != absolute)
        if (std::string why = ReplaceableThrough(real); !why.empty()) return why;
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

#ifndef _WIN32
namespace {

// The first bytes of the open file, from its start; -1 when it cannot be read.
int ReadHead(int fd, std::uint8_t (&head)[kKeyFileHead], std::string* why) {
    std::size_t n = 0;
    while (n < sizeof head) {
        const std::size_t want = sizeof head - n;
        const ssize_t got = pread(fd, head + n, want, static_cast<off_t>(n));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (why != nullptr) *why = std::strerror(errno);
            return -1;
        }
        n += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < want) break;  // a regular file's short read is its end
    }
    return static_cast<int>(n);
}

// The opened key file after its checks; -1 with the reason when it failed them.
int OpenChecked(const std::string& path, std::string* why) {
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
    return fd;
}

// The key file that passed its checks last, kept open: while the path still
// names that file and nothing about the file changed since (a change of mode,
// owner, ACL or content moves its change time), its bytes are read again
// without walking the path. A new file at the path, or a changed one, is
// checked in full.
struct KeptKeyFile {
    std::mutex lock;
    int fd = -1;               // guarded by lock
    std::string path;          // guarded by lock
    struct stat checked {};    // guarded by lock: the file as it passed
    bool settled = false;      // guarded by lock: see Settled
};

KeptKeyFile& Kept() {
    static KeptKeyFile kept;
    return kept;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::atomic<bool> TrustChangeTimes{false};

// The change time moves in the kernel's coarse ticks, so two changes close
// together may leave one time: a file changed within the last two seconds is
// checked in full again rather than trusted by its change time.
bool Settled(const struct stat& file) {
    if (TrustChangeTimes.load()) return true;
    timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return now.tv_sec - file.st_ctim.tv_sec >= 2;
}

}  // namespace
#endif

int ReadChannelKeyFile(const std::string& path, std::uint8_t (&head)[kKeyFileHead], std::string* why) {
#ifdef _WIN32
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (why != nullptr) *why = std::strerror(errno);
        return -1;
    }
    const std::size_t n = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return static_cast<int>(n);
#else
    const int fd = OpenChecked(path, why);
    if (fd < 0) return -1;
    const int n = ReadHead(fd, head, why);
    close(fd);
    return n;
#endif
}

int ReadKeptChannelKeyFile(const std::string& path, std::uint8_t (&head)[kKeyFileHead]) {
#ifdef _WIN32
    return ReadChannelKeyFile(path, head);
#else
    KeptKeyFile& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.fd >= 0) {
        struct stat named {}, held {};
        const bool heldOk = fstat(kept.fd, &held) == 0;
        if (kept.settled && kept.path == path && heldOk && SameFile(held, kept.checked) &&
            stat(path.c_str(), &named) == 0 && SameFile(named, kept.checked))
            return ReadHead(kept.fd, head, nullptr);
        // A program that closed every descriptor may have reused the number:
        // it is closed only while it is still the file we opened.
        if (heldOk && held.st_dev == kept.checked.st_dev && held.st_ino == kept.checked.st_ino) close(kept.fd);
        kept.fd = -1;
    }
    const int fd = OpenChecked(path, nullptr);
    if (fd < 0) return -1;
    struct stat checked {};
    const int n = fstat(fd, &checked) == 0 ? ReadHead(fd, head, nullptr) : -1;
    if (n < 0) {
        close(fd);
        return -1;
    }
    kept.fd = fd;
    kept.path = path;
    kept.checked = checked;
    kept.settled = Settled(checked);
    return n;
#endif
}

bool KeyFileReadsCheaply(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return true;  // no checks: a read is an open and a read
#else
    KeptKeyFile& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    return kept.fd >= 0 && kept.settled && kept.path == path;
#endif
}

void TrustKeyFileChangeTimesForTesting(bool trust) {
#ifndef _WIN32
    TrustChangeTimes.store(trust);
#else
    (void)trust;
#endif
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
