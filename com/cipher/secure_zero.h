// The wipe, under the name the cipher's callers have used.
#pragma once

#include "zolav_support/secure_zero.h"

namespace zolav::cipher {
using support::SecureZero;
}  // namespace zolav::cipher
