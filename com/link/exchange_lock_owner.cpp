// Reads the lock's own records without taking part in it: on Linux the
// kernel's lock on the lock file's first byte and the holder's note
// (exchange_lock_posix.cpp), on Windows the flag and owner words of the
// named mapping (exchange_lock_win32.cpp).

#include "link/exchange_lock_owner.h"

#include "link/exchange_lock.h"
#ifndef _WIN32
#include "link/exchange_lock_path.h"
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zolav::link {

std::uint32_t ExchangeLockOwner() { return ExchangeLockHolder().pid; }

ExchangeLockHolderNote ExchangeLockHolder() {
    ExchangeLockHolderNote holder;
#ifdef _WIN32
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\" ZOLAV_EXCHANGE_LOCK_NAME);
    if (mapping == nullptr) return holder;
    std::uint32_t owner = 0;
    // A read-only view: the two halves are read one by one, which is enough
    // for a notice (a holder that changes between them is seen at the next look).
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 8)) {
        const volatile LONG* halves = static_cast<const volatile LONG*>(view);
        if (halves[0] != 0) owner = static_cast<std::uint32_t>(halves[1]);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    holder.pid = owner;
    return holder;
#else
    const std::string path = ExchangeLockPath(false);
    if (path.empty()) return holder;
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
#endif
}

}  // namespace zolav::link
