#include "link/exchange_lock_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <atomic>
#include <pthread.h>

#include "link/exchange_lock.h"

namespace zolav::link {
namespace {

// A directory is safe for the lock when no one outside its owner and group
// can change what is in it: owned by root or by us, and not writable by
// others. The group is the token's users.
bool SafeDirectory(const std::string& dir, bool ownOnly, struct stat& info) {
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != geteuid()) return false;
    if (ownOnly) return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
    return (info.st_mode & S_IWOTH) == 0;
}

// This user's own directory: the runtime directory the session manager
// made, else one made here in the temporary directory.
std::string PrivateDirectory(struct stat& info) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        if (SafeDirectory(runtime, true, info)) return runtime;
    }
    const std::string dir = "/tmp/zolav-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return SafeDirectory(dir, true, info) ? dir : std::string();
}

// The last look at the directory. Its mutex is held across fork, so that a
// child finds the answer whole.
struct Look {
    std::mutex mutex;
    bool looked = false;
    std::uint64_t generation = 0;  // ExchangeLockGeneration when it was made
    std::string dir;
    dev_t device = 0;
    ino_t inode = 0;
    std::atomic<std::uint64_t> epoch{0};
};

Look& LastLook() {
    static Look* const look = [] {
        auto* made = new Look;  // never destroyed: a thread may take a lock during exit
        pthread_atfork([] { LastLook().mutex.lock(); }, [] { LastLook().mutex.unlock(); },
                       [] { LastLook().mutex.unlock(); });
        return made;
    }();
    return *look;
}

std::string LookAtDirectory(bool announce, struct stat& info) {
    if (SafeDirectory(ZOLAV_EXCHANGE_LOCK_DIR, false, info)) return ZOLAV_EXCHANGE_LOCK_DIR;
    const std::string own = PrivateDirectory(info);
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

}  // namespace

std::string ExchangeLockDirectory(bool announce, std::uint64_t now) {
    Look& look = LastLook();
    const std::lock_guard<std::mutex> guard(look.mutex);
    if (now != 0 && look.looked && look.generation == now) return look.dir;
    struct stat info {};
    std::string dir = LookAtDirectory(announce, info);
    if (!dir.empty() && look.looked && (dir != look.dir || info.st_dev != look.device || info.st_ino != look.inode))
        look.epoch.fetch_add(1, std::memory_order_relaxed);
    look.looked = true;
    look.generation = now;
    look.dir = std::move(dir);
    look.device = info.st_dev;
    look.inode = info.st_ino;
    return look.dir;
}

std::uint64_t ExchangeLockDirectoryEpoch() {
    Look& look = LastLook();
    const std::lock_guard<std::mutex> guard(look.mutex);
    return look.epoch.load(std::memory_order_relaxed);
}

std::string ExchangeLockPath(const std::string& name, bool announce, std::uint64_t generation) {
    const std::string dir = ExchangeLockDirectory(announce, generation);
    return dir.empty() ? dir : dir + "/" + name;
}

std::string ExchangeLockPathForTesting(const std::string& name) {
    // "/NAME" is a file in /dev/shm; a path of several parts is the file itself.
    return name.find('/', 1) == std::string::npos ? "/dev/shm" + name : name;
}

}  // namespace zolav::link
