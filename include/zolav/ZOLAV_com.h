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

/**
 * @brief Chooses which of the present tokens USB_ConnectDevice (and so
 *        bioOpenin of ZOLAV_api) opens from now on.
 *
 * Tokens are numbered as USB_ListDevices lists them: 0 is the first. Until a
 * program calls this function, and again after device -1, USB_ConnectDevice
 * opens the first token that can be opened, as it always has; with a device
 * of 0 or more it opens that token only, and gives 102 when it is not there
 * or cannot be opened. The order is the bus's: on the virtual bus the
 * byte-wise order of the socket names; on USB the order the system lists the
 * devices in, which holds while the tokens stay plugged in. To reach a token
 * by its serial number, open each index in turn and read its serial
 * (bioGetCSN). The Bluetooth link carries one token, number 0.
 *
 * The choice holds for the whole process, for every thread, until the next
 * call; it is not shared with other processes. It changes nothing on a
 * session already open: it takes effect at the next USB_ConnectDevice. Call
 * it between sessions, not while another thread opens one.
 *
 * @param[in] device the token's index in the listing, 0 to 255; -1 for the
 *                   first token that opens.
 * @return 0 when the choice is made; 101 when device is below -1 or above
 *         255 (the earlier choice is kept).
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SelectDevice(int32_t device);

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


/* ---- APDU transport ----------------------------------------------------- */

/* Room a caller gives USB_SCardTransmit's answer. The export never writes
 * more than 1024 bytes: a response that the token chains (61 xx) to a longer
 * whole is refused with 103. Within this library, the commands that take
 * such a response whole read it through an internal path with room for the
 * 1022 + 1024 bytes two joined follow-up answers can fill. */
#define ZOLAV_TRANSMIT_ANSWER_SIZE 1024

/* Opens the applet session and selects the applet; answer (1024 bytes)
 * receives the SELECT answer with its status word. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SCardConnect(int32_t device, uint8_t* answer, int32_t* answerLength);

/* Sends one command APDU (1 to 1024 bytes) and writes the response APDU with
 * SW1 SW2 to answer, which must hold ZOLAV_TRANSMIT_ANSWER_SIZE (1024) bytes. PIN
 * verification and private-key commands travel over the protected channel.
 * 0; 100 link lost; 103 (also a joined response longer than 1024 bytes);
 * 104 error status word (answer handed back); 131 to
 * 136, 141, 142 the token's error texts; 161 no session key (no channel key
 * configured, or it could not be used); 200. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SCardTransmit(int32_t device, uint8_t* apdu, int32_t apduLength, uint8_t* answer,
                                                  int32_t* answerLength);

/* Closes the applet session; with notify 0 nothing is sent. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SCardDisconnect(int32_t device, int32_t notify);

/* ---- Biometric messages ------------------------------------------------- */

/* Sends one device message (data up to 1024 bytes) and hands back its raw
 * answer (room for 1024 bytes). Message 179 goes after a log-out APDU. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_BIOHSMMSG(int32_t device, int32_t command, uint8_t* data, int32_t dataLength,
                                              uint8_t* answer, int32_t* answerLength);

/* One step of the fingerprint exchange; an event answer is written in the
 * event form FF 00 n code [extra], an error answer as its text with its code. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_FPCertEvent(int32_t device, uint8_t* data, int32_t dataLength, uint8_t* answer,
                                                int32_t command);

/* request 0 starts the fingerprint exchange, request 1 polls it. */
ZOLAV_EXPORT int32_t ZOLAV_CALL EventMSG(uint8_t* answer, int32_t request);

ZOLAV_EXPORT int32_t ZOLAV_CALL USB_ResetFPAuth(int32_t number, uint8_t* out);
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_GetUserIndex(int32_t* out);
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SetUserIndex(int32_t index);
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SetTokenVer(int32_t version);
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_GetTokenVer(int32_t* out);
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_GetFPAuthStatus(int32_t* out);

/* Keeps the token to the calling thread across several APDUs: hold 1 waits
 * for the exchange lock (without limit) and keeps it, so that no other
 * process's exchange comes between them; hold 0 ends the hold. Holds nest,
 * each 1 with its 0, on the same thread; a fingerprint scan is never run
 * inside one. 0. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_HoldExchange(int32_t hold);

/* ---- Fingerprint authentication ----------------------------------------- */

/* Shows the fingerprint dialog until the holder is recognised, gives up or
 * cancels. On 0, result[0] is the user index (0 to 2) and result[1] is 0; on
 * any other result nothing is written. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_FPCertification(int32_t reserved, uint8_t* result);

/* The same, with the cancel button shown on a Bluetooth link too. */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_FPCertification_OneScan(int32_t reserved, uint8_t* result);

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_COM_H */
