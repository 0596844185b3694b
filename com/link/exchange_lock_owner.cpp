// Reads the lock's own records without taking part in it: on Linux the
// kernel's lock on a lock file's first byte and the holder's note
// (exchange_lock_posix.cpp).

#include "link/exchange_lock_owner.h"

#include "link/exchange_lock.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "link/exchange_lock_path.h"
#endif

namespace zolav::link {

std::uint32_t ExchangeLockOwner() { return ExchangeLockHolder().pid; }

#ifdef _WIN32

// A named mutex tells nobody but its owner who holds it, and waiting on it
// to find out would take it: nothing is known.
ExchangeLockHolderNote ExchangeLockHolder() { return {}; }

#else

namespace {

ExchangeLockHolderNote HolderOf(const std::string& path) {
    ExchangeLockHolderNote holder;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return holder;
    flock region{};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK) {
        std::uint8_t note[32] = {};
        holder.pid = kUnknownOwner;
        if (pread(fd, note, sizeof note, 0) == static_cast<ssize_t>(sizeof note) && note[0] == 1) {
            holder.pid = static_cast<std::uint32_t>(note[4] | note[5] << 8 | note[6] << 16 | note[7] << 24);
            for (std::size_t i = 16; i < sizeof note && note[i] != 0; ++i)
                holder.program += note[i] >= 0x20 && note[i] < 0x7F ? static_cast<char>(note[i]) : '?';
        }
    }
    close(fd);
    return holder;
}

}  // namespace

ExchangeLockHolderNote ExchangeLockHolder() {
    // The locks of the tokens this process uses are the lock files it has
    // open: ZOLAV_com opens a token's at its first take and keeps it.
    const std::string dir = ExchangeLockDirectory(false);
    if (dir.empty()) return {};
    const std::string prefix = dir + "/" ZOLAV_EXCHANGE_LOCK_NAME;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return {};
    ExchangeLockHolderNote found;
    const auto me = static_cast<std::uint32_t>(getpid());
    while (const dirent* entry = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string path(target, static_cast<std::size_t>(n));
        if (path.compare(0, prefix.size(), prefix) != 0 || path.find('/', prefix.size()) != std::string::npos ||
            path.find(".wake-", prefix.size()) != std::string::npos)
            continue;
        const ExchangeLockHolderNote holder = HolderOf(path);
        if (holder.pid != 0) found = holder;
        if (holder.pid != 0 && holder.pid != me) break;  // another program's hold comes first
    }
    closedir(fds);
    return found;
}

#endif

}  // namespace zolav::link
