// The C boundary of both libraries: every export is one guard, so that no
// exception crosses it, and every answer handed to a caller goes through one
// writer that checks the caller's room first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/com_result.h"

namespace zolav {

template <typename Body>
std::int32_t GuardExport(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return ComFailed;
    }
}

// Copies n bytes to the caller's `out` (room for `room` bytes) and, when
// given, sets *outLength. False, with nothing written, when they do not fit.
inline bool WriteOutput(std::uint8_t* out, std::size_t room, const std::uint8_t* data, std::int32_t n,
                        std::int32_t* outLength = nullptr) {
    if (n < 0 || static_cast<std::size_t>(n) > room) return false;
    if (n > 0) std::memcpy(out, data, static_cast<std::size_t>(n));
    if (outLength != nullptr) *outLength = n;
    return true;
}

}  // namespace zolav
