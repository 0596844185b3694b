// Clearing of working storage that held key material or a PIN: the one wipe
// of the libraries, the tool and the PKCS#11 module.
#pragma once

#include <cstddef>
#include <cstring>

namespace zolav::support {

// memset that the optimiser may not drop, even when the buffer is dead after it.
// An empty buffer (an empty vector's data may be null) is nothing to clear.
inline void SecureZero(void* data, std::size_t size) {
    if (size == 0) return;
    std::memset(data, 0, size);
    asm volatile("" : : "r"(data) : "memory");
}

template <typename T>
inline void SecureZero(T& object) {
    SecureZero(&object, sizeof(T));
}

}  // namespace zolav::support
