/*
 * ZOLAV_com: the token link, the channel cipher, the token commands and the
 * fingerprint dialog. Plain C interface; every export returns a signed 32-bit
 * result code (0 is success) and writes its outputs into buffers that belong
 * to the caller.
 */
#ifndef ZOLAV_COM_H
#define ZOLAV_COM_H

#include <stdint.h>

/* Calling convention of the exports: __stdcall on 32-bit Windows, whose
 * export table then names them _Name@bytes; the platform default elsewhere. */
#ifndef ZOLAV_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define ZOLAV_CALL __stdcall
#else
#define ZOLAV_CALL
#endif
#endif

/* On Windows the export table comes from ZOLAV_com.def; on Linux every symbol
 * but the exports stays hidden. */
#if defined(_WIN32)
#define ZOLAV_COM_EXPORT
#elif defined(ZOLAV_COM_BUILD)
#define ZOLAV_COM_EXPORT __attribute__((visibility("default")))
#else
#define ZOLAV_COM_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_COM_H */
