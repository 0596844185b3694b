// Who holds the machine's exchange lock, as a program beside ZOLAV_com sees
// it: the zolav tool tells its user when another program keeps the token.
#pragma once

#include <cstdint>

namespace zolav::link {

// The holder's process id (as this PID namespace knows it on Linux); 0 when
// the lock is free or cannot be read; kUnknownOwner when it is held by an
// owner that has not written its note yet.
inline constexpr std::uint32_t kUnknownOwner = 0xFFFFFFFF;
std::uint32_t ExchangeLockOwner();

}  // namespace zolav::link
