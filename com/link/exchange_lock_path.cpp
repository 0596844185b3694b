#include "link/exchange_lock_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

// A directory is safe for the lock when no one outside its owner and group
// can change what is in it: owned by root or by us, and not writable by
// others. The group is the token's users.
bool SafeDirectory(const std::string& dir, bool ownOnly) {
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != geteuid()) return false;
    if (ownOnly) return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
    return (info.st_mode & S_IWOTH) == 0;
}

// This user's own directory: the runtime directory the session manager
// made, else one made here in the temporary directory.
std::string PrivateDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        if (SafeDirectory(runtime, true)) return runtime;
    }
    const std::string dir = "/tmp/zolav-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return SafeDirectory(dir, true) ? dir : std::string();
}

}  // namespace

std::string ExchangeLockDirectory(bool announce) {
    if (SafeDirectory(ZOLAV_EXCHANGE_LOCK_DIR, false)) return ZOLAV_EXCHANGE_LOCK_DIR;
    const std::string own = PrivateDirectory();
    if (announce) {
        static std::once_flag said;
        std::call_once(said, [&] {
            std::fprintf(stderr,
                         "zolav: the lock directory " ZOLAV_EXCHANGE_LOCK_DIR
                         " is missing or open to every user (the package makes it for the group zolav); "
                         "%s\n",
                         own.empty() ? "no safe place for the tokens' exchange locks: exchanges fail"
                                     : "a token's exchange lock keeps out only this user's other programs");
        });
    }
    return own;
}

std::string ExchangeLockPath(const std::string& name, bool announce) {
    const std::string dir = ExchangeLockDirectory(announce);
    return dir.empty() ? dir : dir + "/" + name;
}

std::string ExchangeLockPathForTesting(const std::string& name) {
    // "/NAME" is a file in /dev/shm; a path of several parts is the file itself.
    return name.find('/', 1) == std::string::npos ? "/dev/shm" + name : name;
}

}  // namespace zolav::link
