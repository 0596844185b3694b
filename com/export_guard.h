// Every export of ZOLAV_com is one guard: no exception crosses the C boundary.
#pragma once

#include <cstdint>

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

}  // namespace zolav
