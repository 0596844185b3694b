/*
 * ZOLAV_com: the token link, the channel cipher, the token commands and the
 * fingerprint dialog. Plain C interface; every export returns a signed 32-bit
 * result code (0 is success) and writes its outputs into buffers that belong
 * to the caller.
 */
#ifndef ZOLAV_COM_H
#define ZOLAV_COM_H

#include "ZOLAV_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_COM_H */
