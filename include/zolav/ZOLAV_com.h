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

/* ---- Device session ---------------------------------------------------- */

/* Lists the tokens: deviceCount receives their number, deviceNames (512
 * bytes) one 23-byte entry per token. Also chooses the transport (USB first,
 * else the Bluetooth module). 0 found, 1 none, 200 module without BT_Start. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_ListDevices(int32_t* deviceCount, uint8_t* deviceNames);

/* Opens the token found by the last listing. 0, 101 (device above 5), 102, 200. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_ConnectDevice(int32_t device);

/* Closes the session. 0, 1 (nothing open), 200. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_DisconnectDevice(int32_t device);

/* ---- Raw pipe access --------------------------------------------------- */

/* Writes dataLength bytes as they are, then reads one packet of up to 1024
 * bytes within timeout ms into answer (room for 1024). 0 or 100. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_RCVMSG(int32_t device, uint8_t* data, int32_t dataLength, uint8_t* answer,
                                           int32_t* answerLength, int32_t timeout);

/* Writes dataLength bytes as they are. 0 or 100. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_TESTSEND(int32_t device, uint8_t* data, int32_t dataLength, int32_t reserved);

/* Takes one answer the token has already sent and hands back its data
 * (room for 1024 bytes), without header or answer code. 0 or 100. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_TESTRECV(int32_t device, uint8_t* answer, int32_t* answerLength, int32_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_COM_H */
