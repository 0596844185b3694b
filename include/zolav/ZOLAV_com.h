/**
 * @file ZOLAV_com.h
 * @brief ZOLAV_com: the token link, the channel cipher, the token commands
 * and the fingerprint dialog.
 *
 * Plain C interface; every export returns a signed 32-bit result code (0 is
 * success, see @ref results) and writes its outputs into buffers that belong
 * to the caller. No export takes the size of an output buffer: the caller
 * gives the room each one names. Integers are signed 32-bit.
 *
 * Most programs use ZOLAV_api (ZOLAV_api.h) instead, which opens and closes
 * the token through these exports. A program that calls ZOLAV_com directly
 * lists and connects first (USB_ListDevices(), USB_ConnectDevice()), then
 * exchanges, then disconnects; no export checks that order, and an exchange
 * with no token connected fails with 100.
 *
 * Exchanges and the exchange lock. Every message to the token, from any
 * thread of any process on the machine, runs under one exchange lock that
 * all processes which load ZOLAV_com share (32-bit and 64-bit Windows
 * processes alike). An export that exchanges waits for the lock while
 * another exchange holds it; that wait ends, at the latest, after about
 * 11 minutes (the longest hold a live exchange can have, a key-pair
 * generation), with 103 and nothing sent. The messages that may pass a held
 * lock are the scan's poll and its cancel (see EventMSG()).
 *
 * Time-outs. The token has, per message, 5 s to answer; a READ BINARY
 * 10 s; the applet's own key commands (class 90) 20 s, a key-pair generation
 * 10 minutes; a fingerprint start or poll 25 s. No answer in time gives 100.
 *
 * Threads. The exchanging exports may be called from several threads: the
 * lock lets one exchange through at a time. The session exports
 * (USB_ListDevices(), USB_ConnectDevice(), USB_DisconnectDevice()) take no
 * lock of their own; a program calls them from one thread at a time.
 *
 * @departure Each token has an exchange lock of its own, one the operating
 * system keeps: on Linux a lock the kernel holds on
 * `/run/zolav/zolav-exchange-lock-HASH` (HASH names the device), freed when
 * its holder ends, which nothing written into that file can forge; on
 * Windows the named mutex `Global\zolav-exchange-lock-HASH`, which 32-bit and
 * 64-bit processes share and the system frees when its holder ends. Two
 * tokens never wait for each other. A release frees
 * the lock only while the exchange that took it still holds it, a waiter
 * gives up after the longest hold (about 11 minutes) with 103, and when the
 * lock cannot be opened (Linux: a user outside the group zolav; Windows: a
 * mutex of that name that someone else made with other rights) exchanges
 * fail with 103 instead of going on unguarded. Before
 * each exchange that owns the token, answers still waiting in the in-pipe
 * are dropped, so that an answer the token sent twice is never taken for
 * the next one. The earlier DLLs waited without limit and let any release
 * free the lock.
 * @departure The Bluetooth link module `ZOLAV_Bluetooth` is loaded only from
 * the directory that holds ZOLAV_com (on Linux also from the system library
 * directories), never from the current directory or `PATH`. A module whose
 * message function returns 200 now gives an ordinary failure (103), not 200;
 * 200 means only a missing entry point.
 */
#ifndef ZOLAV_COM_H
#define ZOLAV_COM_H

#include "ZOLAV_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @name Device session
 * Listing, opening and closing the token.
 * @{ */

/**
 * @brief Lists the present tokens and chooses the transport for the next
 * USB_ConnectDevice().
 *
 * USB comes first (or the virtual bus, when `ZOLAV_VIRTUAL_BUS` is set):
 * when no token is found there, the Bluetooth link module `ZOLAV_Bluetooth`
 * beside ZOLAV_com is loaded and asked for its devices; it then counts as one
 * token.
 *
 * @param[out] deviceCount receives the number of tokens found (0 when none);
 *             must not be NULL.
 * @param[out] deviceNames room for 512 bytes; receives one 23-byte entry per
 *             token (the token's 22-character product name and a zero byte)
 *             at offsets 0, 23, 46, ..., at most 22 entries, and zeros after
 *             the last. All 512 bytes are written, except on 200.
 *
 * @retval 0 at least one token was found.
 * @retval 1 none was found: ask the user to plug one in.
 * @retval 200 the Bluetooth module lacks `BT_Start`; @p deviceNames is not
 *         written. Remove or replace the module.
 *
 * @blocking Reads the system's USB device list, or connects to each socket
 * of the virtual bus to read its descriptor (each with a 2 s limit); the
 * Bluetooth module's search takes as long as the module does. Takes no
 * exchange lock.
 * @window None.
 * @calling Any time, also before a connect and after a disconnect. Not from
 * two threads at once (no lock of its own). Each process lists for itself;
 * several processes may list and open one token.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_ListDevices(int32_t* deviceCount, uint8_t* deviceNames);

/**
 * @brief Opens the token for this process's exchanges.
 *
 * On USB the first token that can be opened is taken, whatever the device
 * number, or the one USB_SelectDevice() chose; over Bluetooth the device the
 * last listing chose.
 *
 * @param[in] device a device number; above 5 it is refused (101), otherwise
 *            not used. Pass 0.
 *
 * @retval 0 the token is open.
 * @retval 101 @p device is above 5.
 * @retval 102 no token could be opened: none present, or no permission
 *         (Linux: see the udev rule in @ref linux).
 * @retval 200 the Bluetooth module lacks `BT_OpenDevice`; the module is
 *         unloaded.
 *
 * @blocking Opens the device and reads its configuration (a control
 * request of up to 5 s); no exchange, no lock.
 * @window None.
 * @calling After USB_ListDevices(), which chooses between USB and Bluetooth.
 * Connecting again while open reopens. Not from two threads at once. Several
 * processes may each have the token open; their exchanges take turns.
 * @departure On Linux several processes may have one token open at once:
 * the USB interface is claimed only for the transfers of an exchange (waiting
 * up to 5 s while another process holds it), not from the open on.
 */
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
 * The choice is the calling thread's, until its next call; it is not shared
 * with other threads or processes. Each token opened through a choice has a
 * session of its own: USB_ConnectDevice opens the chosen token beside the
 * tokens already open (reopening it if it was open), and from then on the
 * thread's exchanges and its USB_DisconnectDevice act on that token, so a
 * program keeps sessions on several tokens at once by choosing before each
 * call. A thread that has made no choice (or chose -1) acts on the token
 * that the process opened last; the fingerprint dialog's threads act on the
 * token of the thread that showed it. A token open through one choice is
 * not opened again through another (102) until it is closed.
 *
 * @param[in] device the token's index in the listing, 0 to 255; -1 for the
 *                   first token that opens.
 * @return 0 when the choice is made; 101 when device is below -1 or above
 *         255 (the earlier choice is kept).
 *
 * @blocking No.
 * @window None.
 * @departure New in these libraries; the original DLLs had no such export
 * (`_USB_SelectDevice@4` on 32-bit Windows) and always opened the first
 * token that opened.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SelectDevice(int32_t device);

/**
 * @brief Closes this process's session with the token.
 *
 * Sends nothing: a program that wants the token's PIN login ended logs out
 * first (as ZOLAV_api's bioCloseOut() does through USB_BIOHSMMSG() with
 * message 179).
 *
 * @param[in] device not used; pass 0.
 *
 * @retval 0 closed (over Bluetooth: the module's link broken off; the module
 *         stays loaded).
 * @retval 1 nothing was open: nothing to do.
 * @retval 200 the Bluetooth module lacks `BT_BreakSock`; nothing changed.
 *
 * @blocking No; no lock.
 * @window None.
 * @calling Any time; twice in a row gives 1 the second time. Not from two
 * threads at once, and not while another thread of the process exchanges.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_DisconnectDevice(int32_t device);

/** @} */

/** @name Raw pipe access
 * Unframed access to the token's pipes, for diagnostics. These neither wait
 * for the exchange lock nor take it: use them only while no other program
 * uses the token.
 * @{ */

/**
 * @brief Writes bytes to the out-pipe as they are, then reads one packet of
 * the in-pipe.
 *
 * @param[in] device not used; pass 0.
 * @param[in] data the bytes to write, unframed.
 * @param[in] dataLength their number, 0 or more.
 * @param[out] answer room for 1024 bytes; receives the packet read.
 * @param[out] answerLength receives the packet's length.
 * @param[in] timeout how long the read waits, in ms.
 *
 * @retval 0 written and one packet read. The rest of the token's answer may
 *         follow; the next framed exchange drops it.
 * @retval 100 the write failed (also a negative @p dataLength) or no packet
 *         came within @p timeout; this process's hold of the exchange lock,
 *         if any, is freed.
 *
 * @blocking Up to @p timeout ms for the packet.
 * @window None.
 * @calling With the token connected (otherwise 100). From one thread at a
 * time, and with no other exchange under way in this or another process.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_RCVMSG(int32_t device, uint8_t* data, int32_t dataLength, uint8_t* answer,
                                           int32_t* answerLength, int32_t timeout);

/**
 * @brief Writes bytes to the out-pipe as they are.
 *
 * @param[in] device not used; pass 0.
 * @param[in] data the bytes to write, unframed.
 * @param[in] dataLength their number, 0 or more.
 * @param[in] reserved not used; pass 0.
 *
 * @retval 0 written; the token's answer, if any, is for USB_TESTRECV(). A
 *         framed exchange that comes first drops it.
 * @retval 100 the write failed (also a negative @p dataLength).
 *
 * @blocking Only for the write.
 * @window None.
 * @calling As USB_RCVMSG().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_TESTSEND(int32_t device, uint8_t* data, int32_t dataLength, int32_t reserved);

/**
 * @brief Takes one answer the token has already sent and hands back its data,
 * without header or answer code.
 *
 * @param[in] device not used; pass 0.
 * @param[out] answer room for 1024 bytes; receives the answer's data.
 * @param[out] answerLength receives its length.
 * @param[in] reserved not used; pass 0.
 *
 * @retval 0 an answer was taken.
 * @retval 100 no whole answer is waiting in the in-pipe.
 *
 * @blocking No: it reads only what has arrived.
 * @window None.
 * @calling After USB_TESTSEND(), as USB_RCVMSG().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_TESTRECV(int32_t device, uint8_t* answer, int32_t* answerLength, int32_t reserved);

/** @} */

/** @name APDU transport
 * Command APDUs for the token's applet.
 * @{ */

/**
 * @brief Room a caller gives USB_SCardTransmit()'s answer.
 *
 * The export never writes more than 1024 bytes: a response that the token
 * chains (61 xx) to a longer whole is refused with 103. Within this library,
 * the commands that take such a response whole read it through an internal
 * path with room for the 1022 + 1024 bytes two joined follow-up answers can
 * fill.
 */
#define ZOLAV_TRANSMIT_ANSWER_SIZE 1024

/**
 * @brief Opens the applet session and selects the token's applet.
 *
 * @param[in] device not used; pass 0.
 * @param[out] answer room for 1024 bytes; receives the SELECT answer with its
 *             status word.
 * @param[out] answerLength receives its length.
 *
 * @retval 0 the applet is selected.
 * @retval 100 the link was lost or the token did not answer in time.
 * @retval 103 the applet could not be selected.
 * @retval 131-136,141,142 the token answered the SELECT with one of its error
 *         texts.
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking Two exchanges of up to 5 s each, plus the wait for the lock.
 * @window None.
 * @calling After USB_ConnectDevice(). Safe from several threads and
 * processes (each exchange takes the lock).
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SCardConnect(int32_t device, uint8_t* answer, int32_t* answerLength);

/**
 * @brief Sends one command APDU and hands back the response APDU with its
 * status word.
 *
 * The PIN verification and the private-key commands travel over the
 * protected channel: the library reads the channel key (see @ref linux and
 * @ref windows for where), exchanges the token's challenge for a session
 * key, and seals the APDU and opens its answer. A response the token chains
 * with 61 xx is fetched whole (up to two follow-ups).
 *
 * @param[in] device not used; pass 0.
 * @param[in] apdu the command APDU.
 * @param[in] apduLength its length, 1 to 1024 (otherwise 103, nothing sent);
 *            one message carries at most 509 bytes (a protected APDU, with
 *            its padding, up to 16 fewer), and a longer APDU gives 103.
 * @param[out] answer room for ::ZOLAV_TRANSMIT_ANSWER_SIZE (1024) bytes;
 *             receives the response with SW1 SW2, also on 104.
 * @param[out] answerLength receives its length (0 when nothing fits).
 *
 * @retval 0 the token answered 90 xx.
 * @retval 100 the link was lost or the token did not answer in time: close
 *         and open again.
 * @retval 103 an answer without a whole status word, a joined response
 *         longer than 1024 bytes, a wrong @p apduLength, a protected answer
 *         that does not open, or the lock could not be had.
 * @retval 104 the token answered with an error status word: the answer is
 *         handed back, read its SW1 SW2.
 * @retval 131-136,141,142 the token's error texts (142: it asks for a PIN
 *         login first).
 * @retval 161 no session key: no channel key is configured, the key file is
 *         refused, or the key does not fit; for a protected APDU nothing was
 *         sent.
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking One exchange of 5 s (READ BINARY 10 s; the applet's key
 * commands 20 s, a key-pair generation 10 minutes), a protected APDU one
 * challenge more, each follow-up as much again; plus the wait for the lock.
 * Reading the channel key never blocks (a FIFO is refused).
 * @window None.
 * @calling After USB_SCardConnect(). Safe from several threads and processes:
 * the exchanges of one APDU (challenge, command, follow-ups) keep the lock
 * from the first to the last. A run of several APDUs that must meet the
 * token as it left it is held with USB_HoldExchange().
 * @departure At most 1024 bytes are written to @p answer: a chained response
 * whose whole is longer gives 103. The original DLLs joined up to
 * 1022 + 1024 bytes into the caller's buffer.
 * @departure The channel key is a setting (a key file), read before the lock
 * is taken; a key file that others can read or change, that is not a regular
 * file, or that lies in a directory others can write is refused (161). With
 * no key nothing is sent to the token.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SCardTransmit(int32_t device, uint8_t* apdu, int32_t apduLength, uint8_t* answer,
                                                  int32_t* answerLength);

/**
 * @brief Closes the applet session.
 *
 * @param[in] device not used; pass 0.
 * @param[in] notify 0: nothing is sent and the result is 0; any other value
 *            sends the token the closing message.
 *
 * @retval 0 closed (or nothing sent).
 * @retval 100 the link was lost or the token did not answer in time.
 * @retval 103 the token did not take the message.
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking With @p notify: one exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After USB_SCardConnect(); safe from several threads and processes.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SCardDisconnect(int32_t device, int32_t notify);

/** @} */

/** @name Biometric messages
 * The token's device messages and the message-level fingerprint exchange.
 * @{ */

/**
 * @brief Sends one device message and hands back its raw answer.
 *
 * Message 179 (closing) goes after a log-out APDU: when the token neither
 * logs out (90 xx) nor has nothing to log out (69 xx), 179 is not sent and
 * the result is 100. The log-out ends the token's PIN login for every
 * process that uses it.
 *
 * @param[in] device not used; pass 0.
 * @param[in] command the message command; its low byte is sent.
 * @param[in] data the message data, or NULL for none.
 * @param[in] dataLength its length, 0 to 509, the most one message carries
 *            (more gives 103, nothing sent).
 * @param[out] answer room for 1024 bytes; receives the raw answer.
 * @param[out] answerLength receives its length (possibly 0).
 *
 * @retval 0 the token answered.
 * @retval 100 the link was lost or the token did not answer in time; for 179
 *         also a log-out the token refused.
 * @retval 103 any other failure, an error answer of the token included (its
 *         text is not handed back).
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking One exchange of up to 5 s, plus the lock; 179 one APDU more.
 * Message 171 (cancel a scan) passes a held lock and awaits no answer.
 * @window None.
 * @calling After USB_ConnectDevice(); safe from several threads and
 * processes. The fingerprint dialog sends 171 from its own thread while a
 * poll waits.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_BIOHSMMSG(int32_t device, int32_t command, uint8_t* data, int32_t dataLength,
                                              uint8_t* answer, int32_t* answerLength);

/**
 * @brief One step of the fingerprint exchange: sends a message and writes its
 * answer, an event in its event form.
 *
 * An event answer is written as `FF 00 n code [extra]`: n is 2 for the start
 * event 17 (which carries one more byte) and 1 for the others (18 to 21, the
 * scan's prompts). Any other answer is written as it came; its byte 0 is the
 * recognised finger (0 to 8). An error answer is written as its text
 * ("FPAE_ER_CERTIFY", ...) with its code as the result.
 *
 * @param[in] device not used; pass 0.
 * @param[in] data the message data, or NULL for none (@p dataLength is then
 *            ignored).
 * @param[in] dataLength its length, 0 to 509 (more gives 103).
 * @param[out] answer room for 1024 bytes; there is no length output.
 * @param[in] command the message command (169 starts a scan, 255 polls it);
 *            its low byte is sent.
 *
 * @retval 0 an answer or an event was written.
 * @retval 100 the link was lost or the token did not answer in time
 *         (25 s); nothing written.
 * @retval 103 any other failure, or an error answer with no known text.
 * @retval 131-136,141,142 the token answered with that error text, which is
 *         written to @p answer.
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking Up to 25 s for the answer, plus the wait for the lock (a poll
 * does not wait for it).
 * @window None.
 * @calling After USB_ConnectDevice(). A start (169) whose answer is an event
 * keeps the exchange lock for the scan: every other exchange, in every
 * process, waits until a poll ends the scan or a cancel (171) is sent.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_FPCertEvent(int32_t device, uint8_t* data, int32_t dataLength, uint8_t* answer,
                                                int32_t command);

/**
 * @brief Starts the fingerprint exchange, or polls it once.
 *
 * What USB_FPCertEvent() writes for message 169 (request 0) or 255
 * (request 1). A poll that succeeds sleeps 100 ms before it returns.
 * The fingerprint dialog drives the scan through this function: a program
 * normally calls USB_FPCertification() instead.
 *
 * @param[out] answer room for 1024 bytes, as for USB_FPCertEvent().
 * @param[in] request 0 starts the scan, 1 polls it; any other value sends
 *            nothing and gives 103.
 *
 * @retval 0 an answer or an event was written; poll again while it is an
 *         event.
 * @retval 100 the link was lost or the token did not answer within 25 s.
 * @retval 103 another failure, or an unknown @p request.
 * @retval 131-136,141,142 the token's error texts (written to @p answer);
 *         132 also when the scan outlives its deadline, 133 when a cancel is
 *         not obeyed (see below).
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking A start up to 25 s plus the lock; a poll up to 25 s and 100 ms.
 * @window None.
 * @calling After USB_ConnectDevice(). A poll and a cancel (171 through
 * USB_BIOHSMMSG()) may be sent from another thread while the scan holds the
 * lock.
 * @departure A scan has a deadline on the host: a poll still answered by an
 * event 25 s after the start's answer sends the token 171, writes
 * "FPAE_ER_TIMEOUT" and returns 132; one still answered by an event 3 s after
 * a cancel does the same with "FPAE_ER_BREAK" and 133. Either way the lock is
 * freed and the token's late answers are dropped. The original DLLs polled
 * for as long as events came.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL EventMSG(uint8_t* answer, int32_t request);

/**
 * @brief Fixed answer kept for existing programs: sends nothing.
 * @param[in] number a device number; above 5 gives 101.
 * @param[out] out one byte, set to 0; may be NULL.
 * @retval 0 done (@p number 5 or below).
 * @retval 101 @p number above 5; @p out untouched.
 * @blocking No. @window None.
 * @calling Any time, from any thread; keeps no state.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_ResetFPAuth(int32_t number, uint8_t* out);

/**
 * @brief Fixed answer kept for existing programs: ZOLAV_com keeps no user.
 *
 * The user a fingerprint login recognised is what USB_FPCertification()
 * writes; ZOLAV_api keeps it (bioGetUserID()).
 * @param[out] out receives -1; may be NULL.
 * @retval 106 always.
 * @blocking No. @window None.
 * @calling Any time, from any thread.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_GetUserIndex(int32_t* out);

/**
 * @brief Fixed answer kept for existing programs: stores nothing.
 * @param[in] index a user index.
 * @retval 0 @p index is 0 or more.
 * @retval 106 @p index is negative.
 * @blocking No. @window None.
 * @calling Any time, from any thread.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SetUserIndex(int32_t index);

/**
 * @brief Fixed answer kept for existing programs: stores nothing.
 * @param[in] version not used.
 * @retval 0 always.
 * @blocking No. @window None.
 * @calling Any time, from any thread.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_SetTokenVer(int32_t version);

/**
 * @brief Fixed answer kept for existing programs: writes 0.
 *
 * The same function is exported a second time as USB_GetFPAuthStatus().
 * @param[out] out receives 0; may be NULL.
 * @retval 0 always.
 * @blocking No. @window None.
 * @calling Any time, from any thread.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_GetTokenVer(int32_t* out);

/**
 * @brief The same function as USB_GetTokenVer(), under its second name.
 *
 * It always reports 0, also after a fingerprint login: ZOLAV_com keeps no
 * record of one (ZOLAV_api does: bioGetBioAuthStatus()).
 * @param[out] out receives 0; may be NULL.
 * @retval 0 always.
 * @blocking No. @window None.
 * @calling Any time, from any thread.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_GetFPAuthStatus(int32_t* out);

/**
 * @brief Keeps the token to the calling thread across several exchanges;
 * also gives ZOLAV_api's bio calls their turn.
 *
 * Hold 1 waits for the exchange lock and keeps it, so that no other
 * process's exchange comes between this thread's APDUs; hold 0 ends the
 * hold. Holds nest, each 1 with its 0, on the same thread; a 0 without a
 * hold of this thread does nothing. ZOLAV_api holds every run of APDUs of
 * one bio function this way.
 *
 * One thread of the process at a time is inside a bio call or a hold: both
 * take the process's call gate, always before the exchange lock, so that a
 * thread that holds and then calls a bio function never waits for another
 * thread's call that waits for the hold. Hold 1 enters the gate before it
 * waits for the lock, and its 0 leaves it. ZOLAV_api enters the gate for each
 * bio call with hold 2 and leaves it with hold 3; a 3 without a 2 of this
 * thread does nothing. The gate is recursive on its thread: inside a hold,
 * this thread's bio calls go straight through, and other threads' bio calls
 * and holds wait until it ends. A thread that ends inside the gate or a hold
 * leaves both; a child made by `fork` starts outside both. Threads that only
 * exchange (the fingerprint dialog's own thread, the raw exports) never wait
 * at the gate.
 *
 * @param[in] hold 1 to take a hold, 0 to end one, 2 to enter the call gate,
 *            3 to leave it; any other non-zero value takes a hold, as 1 does.
 *
 * @retval 0 done. When the lock cannot be had (the longest hold passed, or
 *         it cannot be opened), every exchange inside the hold fails with 103
 *         and sends nothing.
 * @retval 103 for 2 only: the process has no call gate to give (Windows
 *         could not make it); ZOLAV_api then keeps its calls in turn itself.
 *
 * @blocking Hold 1 waits at the gate while another thread of the process is
 * inside a bio call or a hold, then for the lock while another process keeps
 * it (at most about 11 minutes). Hold 2 waits at the gate. Holds 0 and 3
 * never block.
 * @window None.
 * @calling After USB_ConnectDevice() in practice (the lock does not need a
 * token). Every other process's exchanges wait while the hold lasts: keep it
 * short, and never run a fingerprint scan inside one. Other threads of the
 * same process also wait for it.
 * @departure New in these libraries; the original DLLs had no such export
 * (`_USB_HoldExchange@4` on 32-bit Windows). ZOLAV_api looks it up at run
 * time and works without it, without the guarantee; where it is missing or
 * answers 2 with an error, ZOLAV_api gives its bio calls their turn by a lock
 * of its own.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_HoldExchange(int32_t hold);

/** @} */

/** @name Fingerprint authentication
 * @{ */

/**
 * @brief Shows the fingerprint dialog until the holder is recognised, gives
 * up or cancels, and reports which user the finger belongs to.
 *
 * The token knows nine fingers, three for each of its users 0, 1 and 2. The
 * dialog allows five tries; a failed match starts the next. On Windows it is
 * a dialog of ZOLAV_com.dll; on Linux a window of the program zolav-dialog
 * (in the folder zolav/ beside ZOLAV_com, which never loads a toolkit into
 * the caller; if that program dies during a scan, the scan is cancelled and
 * the result is 133) when there is a display, else the
 * same prompts on the terminal (standard error), where Enter stands for OK
 * and OK is given at once when standard input is not a terminal. A run that
 * succeeds closes the dialog by itself; after a failure the user confirms
 * with OK.
 *
 * @param[in] reserved not used; pass 0.
 * @param[out] result room for 2 bytes; on 0, byte 0 is the user index (0 to
 *             2) and byte 1 is 0. On any other result nothing is written.
 *
 * @retval 0 recognised.
 * @retval 100 the link was lost or the token did not answer within 25 s.
 * @retval 103 another failure of the exchange.
 * @retval 106 the token named a finger above 8.
 * @retval 131 no fingerprint is enrolled.
 * @retval 132 the scan timed out: offer another try.
 * @retval 133 five tries did not match, or the user cancelled.
 * @retval 134-136,141,142 the token's other error texts.
 * @retval 200 Bluetooth module without its message function.
 *
 * @blocking Until the dialog closes: each scan up to 25 s, five tries, and
 * the user's OK after a failure; plus the wait for the lock before each
 * scan. While a scan runs it holds the exchange lock: every other exchange,
 * in every process, waits for it.
 * @window Yes: the fingerprint dialog (or its terminal form), modal, run on
 * the calling thread, with two worker threads of its own.
 * @calling After USB_ConnectDevice(). One dialog at a time per process;
 * never inside a USB_HoldExchange() hold. On a Bluetooth link the cancel
 * button is hidden (the module takes one message at a time).
 * @departure A start answered by something that is neither an event nor an
 * error, when no further start may follow (the fifth try, or after a cancel),
 * ends the run as a failure (133), not as a success; "FPAE_ER_BREAK"
 * answering a start shows the cancelled state. A scan that keeps sending
 * events ends at its deadline (132) or 3 s after a cancel (133), see
 * EventMSG(). A start answered by an event other than the start event is
 * started again under the lock the scan already holds, where the original
 * DLLs waited for that lock, that is for themselves, without end.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_FPCertification(int32_t reserved, uint8_t* result);

/**
 * @brief The same as USB_FPCertification(), with the cancel button shown on a
 * Bluetooth link too.
 *
 * @param[in] reserved not used; pass 0.
 * @param[out] result room for 2 bytes, as for USB_FPCertification().
 *
 * @retval 0 recognised.
 * @retval 100,103,106,131-136,141,142,200 as for USB_FPCertification().
 *
 * @blocking As USB_FPCertification().
 * @window Yes: the fingerprint dialog.
 * @calling As USB_FPCertification().
 * @departure As USB_FPCertification().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL USB_FPCertification_OneScan(int32_t reserved, uint8_t* result);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_COM_H */
