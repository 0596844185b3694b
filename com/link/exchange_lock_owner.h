// Who holds the exchange lock of the token this process uses, as a program
// beside ZOLAV_com sees it: the zolav tool tells its user when another
// program keeps the token.
#pragma once

#include <cstdint>
#include <string>

namespace zolav::link {

// The holder's process id (as this PID namespace knows it on Linux); 0 when
// the lock is free or cannot be read (always on Windows, whose named mutex
// names its owner to nobody), or before this process first waits for it; kUnknownOwner when it is held by an
// owner that has not written its note yet.
inline constexpr std::uint32_t kUnknownOwner = 0xFFFFFFFF;
std::uint32_t ExchangeLockOwner();

// The holder's process id as ExchangeLockOwner gives it, and the name of its
// program as the holder wrote it (empty where none was written).
struct ExchangeLockHolderNote {
    std::uint32_t pid = 0;
    std::string program;
};
ExchangeLockHolderNote ExchangeLockHolder();

}  // namespace zolav::link
