/*
 * Definitions shared by the public headers of ZOLAV_com and ZOLAV_api.
 */
#ifndef ZOLAV_DEFS_H
#define ZOLAV_DEFS_H

#include <stdint.h>

/* Calling convention of the exports: __stdcall on 32-bit Windows, whose
 * export table then names ZOLAV_com's exports _Name@bytes; the platform
 * default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZOLAV_CALL __stdcall
#else
#define ZOLAV_CALL
#endif

/* Marks an export while its library is built. On Windows the export tables
 * come from the libraries' .def files; on Linux every symbol but the exports
 * stays hidden. */
#if !defined(_WIN32) && defined(ZOLAV_BUILDING_LIBRARY)
#define ZOLAV_EXPORT __attribute__((visibility("default")))
#else
#define ZOLAV_EXPORT
#endif

#endif /* ZOLAV_DEFS_H */
