/*
 * ZOLAV_api: the bio functions that applications call to use the token.
 * Plain C interface; every function returns a signed 32-bit result code
 * (0 is success) and writes its outputs only on success, into buffers that
 * belong to the caller.
 */
#ifndef ZOLAV_API_H
#define ZOLAV_API_H

#include "ZOLAV_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_API_H */
