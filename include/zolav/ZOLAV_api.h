/*
 * ZOLAV_api: the bio functions that applications call to use the token.
 * Plain C interface; every function returns a signed 32-bit result code
 * (0 is success) and writes its outputs only on success, into buffers that
 * belong to the caller.
 */
#ifndef ZOLAV_API_H
#define ZOLAV_API_H

#include <stdint.h>

#ifndef ZOLAV_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define ZOLAV_CALL __stdcall
#else
#define ZOLAV_CALL
#endif
#endif

#if defined(_WIN32)
#define ZOLAV_API_EXPORT
#elif defined(ZOLAV_API_BUILD)
#define ZOLAV_API_EXPORT __attribute__((visibility("default")))
#else
#define ZOLAV_API_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_API_H */
