// The standard's header as p11-kit ships it. Its declarations of the C_
// functions are what this module exports: on Linux they get default
// visibility here, on Windows the header marks them dllexport (and packs its
// structures to one byte, as the standard requires there).
#pragma once

#if defined(_WIN32)
#define CRYPTOKI_EXPORTS 1
#include <p11-kit/pkcs11.h>
#else
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop
#endif
