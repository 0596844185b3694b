/**
 * @file ZOLAV_defs.h
 * @brief Definitions shared by the public headers of ZOLAV_com and ZOLAV_api.
 *
 * Included by ZOLAV_com.h and ZOLAV_api.h; a program does not include it
 * itself.
 */
#ifndef ZOLAV_DEFS_H
#define ZOLAV_DEFS_H

#include <stdint.h>

/**
 * @def ZOLAV_CALL
 * @brief Calling convention of every export of both libraries.
 *
 * `__stdcall` on 32-bit Windows: the callee pops its arguments, and the
 * export table of ZOLAV_com names each export `_Name@bytes` (for example
 * `_USB_ListDevices@8`), while ZOLAV_api's exports keep their plain names
 * (`bioOpenin`). On 64-bit Windows and on Linux it is the platform's one
 * calling convention and every export has its plain name. A program that
 * loads the libraries at run time (`GetProcAddress`, `dlsym`) declares its
 * function pointers with this macro; see @ref windows.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define ZOLAV_CALL __stdcall
#else
#define ZOLAV_CALL
#endif

/**
 * @def ZOLAV_EXPORT
 * @brief Marks an export while its library is built; empty for a caller.
 *
 * On Windows the export tables come from the libraries' .def files; on Linux
 * every symbol but the exports stays hidden.
 */
#if !defined(_WIN32) && defined(ZOLAV_BUILDING_LIBRARY)
#define ZOLAV_EXPORT __attribute__((visibility("default")))
#else
#define ZOLAV_EXPORT
#endif

#endif /* ZOLAV_DEFS_H */
