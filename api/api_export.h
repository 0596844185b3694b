// Every bio function is one guard: no exception crosses the C boundary.
#pragma once

#include <cstdint>

#include "zolav/ZOLAV_api.h"

namespace zolav::api {

template <typename Body>
std::int32_t GuardExport(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return 103;  // failed for another reason
    }
}

}  // namespace zolav::api
