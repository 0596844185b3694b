/**
 * @file ZOLAV_api.h
 * @brief ZOLAV_api: the bio functions that applications call to use the
 * token.
 *
 * Plain C interface; every function returns a signed 32-bit result code
 * (0 is success, see @ref results) and writes its outputs only on success,
 * into buffers that belong to the caller.
 *
 * The bio functions use the calling convention ::ZOLAV_CALL: `__stdcall` on
 * 32-bit Windows (exported there under their plain names), the platform
 * default elsewhere. Integers are signed 32-bit; no function takes the size
 * of an output buffer, so a caller gives the room each one names.
 *
 * Results: 0 success; 105 the token requires a PIN login first ("NO AUTH");
 * 201 no key slot for this holder; 4000 an argument out of range; any other
 * value is a result of ZOLAV_com passed on. Holder type 1 is the company,
 * 2 the person of the current user.
 *
 * A session: bioOpenin(), then a fingerprint login (bioLoginBioAuth()),
 * which names the person, and a PIN login (bioLoginSC()), which lets the
 * token's private keys work; then the operations; last bioCloseOut(). The
 * session number that bioOpenin() hands out is accepted and ignored by every
 * function that takes one.
 *
 * Threads. Each bio function runs whole: calls from several threads of a
 * process run one at a time (a call waits while another thread's call,
 * a fingerprint dialog included, or another thread's USB_HoldExchange()
 * hold runs; inside its own hold, a thread's calls go straight through).
 * bioGetUserID(), bioGetBioAuthStatus() and bioGetManufacture() read
 * without waiting.
 *
 * Processes. A call's run of APDUs keeps other processes' exchanges out from
 * its first APDU to its last (where ZOLAV_com offers USB_HoldExchange()).
 * The fingerprint login (the current user) belongs to the process; the PIN
 * login belongs to the token, and so to every process that uses it at once:
 * a bioOpenin() (which selects the applet), a bioLogoutSC() or a
 * bioCloseOut() (which logs out) in one process ends it for the others too.
 * Programs that share a token open it before any of them logs in, and close
 * it after all are done.
 *
 * Answers. An answer of any other length than the command asks for (a
 * certificate block, a signature, a plaintext, a random value), and a
 * certificate length above 2048, give 103 with nothing written.
 *
 * Before bioOpenin() and after bioCloseOut(), a function that talks to the
 * token fails (100: no token is open); the functions that keep the library's
 * own state (bioGetUserID(), bioSetUserID(), bioGetBioAuthStatus(),
 * bioResetAuthStatus(), bioGetManufacture()) work at any time.
 *
 * The person (holder type 2) is the person of user 0, 1 or 2; any other
 * user, and no user at all (-2), has no slots (201), and nothing is written.
 *
 * @departure Calls from several threads run one at a time, and each call's
 * run of APDUs is kept whole against other processes; the original DLLs had
 * no lock, so two threads could splice their APDUs. On Linux the busy window
 * runs on one thread that ZOLAV_api starts at its first use.
 */
#ifndef ZOLAV_API_H
#define ZOLAV_API_H

#include "ZOLAV_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @name Session
 * @{ */

/**
 * @brief Opens the token and its applet session.
 *
 * Lists the tokens (which chooses USB, or the Bluetooth module when no USB
 * token is present), opens the first token that opens (or the one that
 * USB_SelectDevice() of ZOLAV_com chose), and selects the applet.
 *
 * @param[out] sessionNumber receives a number from 0 to 9999 to pass to the
 *             functions that take one (they do not check it); written once
 *             the token is open, also when selecting the applet then fails.
 *             Must not be NULL.
 *
 * @retval 0 open.
 * @retval 102 no token could be opened (or not the one USB_SelectDevice()
 *         chose): plug it in (Linux: check the udev rule), then try again.
 * @retval 100 the token stopped answering while the applet was selected.
 * @retval 103 the applet could not be selected.
 * @retval 131-136,141 the token answered the selection with an error text.
 * @retval 105 the token asked for a PIN login (its "NO AUTH").
 * @retval 200 the Bluetooth module lacks an entry point.
 *
 * After a failure past the open (100, 103, 105, 131 to 141) the device
 * stays open: close it with bioCloseOut().
 *
 * @blocking The listing, the open (up to 5 s) and two exchanges of up to
 * 5 s each, plus the wait for the exchange lock while another process holds
 * it (at most about 11 minutes).
 * @window None.
 * @calling First. Opening again while open reopens. From two threads, the
 * calls run one after the other. Several processes may open one token; the
 * applet's selection ends the token's PIN login for all of them.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioOpenin(int32_t* sessionNumber);

/**
 * @brief Logs the token out and closes it, and ends the fingerprint login.
 *
 * The current user becomes -2 (none) and bioGetBioAuthStatus() -1 before
 * anything is sent. Then the PIN login is logged out and the token is sent
 * its closing message (179), and the device is closed.
 *
 * @retval 0 closed.
 * @retval 100 the token is gone or did not log out; the device is closed all
 *         the same. Also the result when nothing was open.
 * @retval 103 the closing message failed; the device stays open: call again
 *         or open again.
 * @retval 200 the Bluetooth module lacks an entry point.
 *
 * @blocking Two exchanges of up to 5 s each, plus the wait for the lock.
 * @window None.
 * @calling Last; again after it gives 100. From two threads, one after the
 * other. The log-out ends the token's PIN login for every process using it.
 * @departure The device is closed even when the token is gone (the result is
 * then 100); the original DLLs left it open whenever the closing message
 * failed.
 * @departure The fingerprint login ends with the session: the user is -2 and
 * bioGetBioAuthStatus() is -1 afterwards, on every path. In the original
 * DLLs both outlived bioCloseOut(), so a later session of the same process
 * used the previous person's keys without a new fingerprint.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioCloseOut(void);

/**
 * @brief Reads the current user: the one the last fingerprint login
 * recognised, or the one bioSetUserID() set.
 *
 * @param[out] userIndex receives 0, 1 or 2, -2 when no user is known (before
 *             any login, and after bioCloseOut() or bioResetAuthStatus()), or
 *             whatever bioSetUserID() set. Must not be NULL.
 *
 * @retval 0 always.
 *
 * @blocking No; it does not wait for another thread's call.
 * @window None.
 * @calling Any time, from any thread. The user belongs to this process.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetUserID(int32_t* userIndex);

/**
 * @brief Sets the current user without a fingerprint login.
 *
 * The user chooses the person's key slots, identification number and PIN
 * file. It does not log anyone in: the token still signs and decrypts only
 * after that person's PIN login, and bioGetBioAuthStatus() is not changed.
 *
 * @param[in] userIndex 0, 1 or 2. Any other value is stored too, but then the
 *            person has no slots (201) and bioGetIDN() gives 4000 for the
 *            person.
 *
 * @retval 0 always.
 *
 * @blocking Only while another thread's call runs (it waits for it).
 * @window None.
 * @calling Any time. Between calls of other threads, never within one: a
 * call sees one user throughout. The user belongs to this process.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioSetUserID(int32_t userIndex);

/**
 * @brief Tells whether a fingerprint login through this library holds.
 *
 * @return 0 after a successful fingerprint login (bioLoginBioAuth(),
 *         bioSetPIN(), bioChangePIN(), bioInitPIN()); -1 before one, and
 *         after bioCloseOut() or bioResetAuthStatus().
 *
 * @blocking No.
 * @window None.
 * @calling Any time, from any thread; it belongs to this process.
 * @departure bioCloseOut() and bioResetAuthStatus() turn it back to -1; in
 * the original DLLs nothing did.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetBioAuthStatus(void);

/**
 * @brief Ends the fingerprint login as bioCloseOut() does, sending nothing.
 *
 * The current user becomes -2 and bioGetBioAuthStatus() -1. The token's PIN
 * login is not touched (bioLogoutSC() ends it).
 *
 * @retval 0 always.
 *
 * @blocking Only while another thread's call runs.
 * @window None.
 * @calling Any time.
 * @departure It ends the fingerprint login; in the original DLLs it changed
 * nothing.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioResetAuthStatus(void);

/** @} */

/** @name Login and PIN
 * PINs are 8 bytes (the token's PINs are eight digits), passed without a
 * terminating zero; the library clears its copies.
 * @{ */

/**
 * @brief Fingerprint login: shows the fingerprint dialog and makes the
 * recognised user the current user.
 *
 * The fingerprint names the person (holder type 2) whose slots the key
 * functions use; it does not let the token's private keys work: a PIN
 * login (bioLoginSC()) of that person follows before a signature or a
 * decryption.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 *
 * @retval 0 recognised: bioGetUserID() gives the user, bioGetBioAuthStatus()
 *         0.
 * @retval 131 no fingerprint is enrolled: use the PIN.
 * @retval 132 the scan timed out: offer another try.
 * @retval 133 five tries did not match, or the user cancelled.
 * @retval 100,103,106,134-136,141,105,200 see USB_FPCertification() (142
 *         comes out as 105).
 *
 * On a failure the current user and the status stay as they were.
 *
 * @blocking Until the dialog closes (see USB_FPCertification()): up to five
 * scans of 25 s each and the user's answers. Other threads' bio calls wait
 * for it; other processes' exchanges wait while a scan runs.
 * @window Yes: the fingerprint dialog (a Qt window or the terminal on Linux,
 * a dialog on Windows), modal, on the calling thread.
 * @calling After bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioLoginBioAuth(int32_t sessionNumber);

/**
 * @brief PIN login: verifies the current user's PIN with the token.
 *
 * The PIN travels over the protected channel, which needs the channel key
 * (161 without it, and nothing is sent). Which user's PIN the token checks
 * is the token's current user, which the last fingerprint login set.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] pin 8 bytes.
 *
 * @retval 0 the token answered 90 00: its private keys work until a log-out.
 * @retval 0x63C1-0x63CF wrong PIN; the low digit counts the tries left: ask
 *         again.
 * @retval 0x63C0 wrong PIN, and it is now blocked.
 * @retval 0x6983 the PIN is blocked: stop asking.
 * @retval 104 any other status word (00 00, 90 01, ...): not logged in.
 * @retval 161 no usable channel key: configure the key file.
 * @retval 100,103,105,131-136,141,200 ZOLAV_com's results.
 *
 * Any 6x xx refusal comes back as that number, 0x6000 to 0x6FFF, above every
 * result code.
 *
 * @blocking A challenge and the VERIFY, up to 5 s each, plus the lock.
 * @window None.
 * @calling After bioOpenin(). The login is the token's: it holds for every
 * process using the token until a log-out, a close or a new opening in any
 * of them.
 * @departure It returns 0 only when the token answers 90 00. The original
 * DLLs also took other answers (90 01, 00 00) as a success, and returned the
 * status word of any refusal as a number; now only 6x xx words are returned
 * so, and any other word gives 104.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioLoginSC(int32_t sessionNumber, uint8_t* pin);

/**
 * @brief Ends the token's PIN login.
 *
 * @retval 0 logged out.
 * @retval 104 the token refused (for example: nobody was logged in).
 * @retval 100,103,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking One exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After bioOpenin(). It ends the PIN login for every process using
 * the token. The fingerprint login (the current user) stays.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioLogoutSC(void);

/**
 * @brief Sets a new PIN after a fingerprint login and the current PIN.
 *
 * Runs a fingerprint login (as bioLoginBioAuth()), then verifies @p pin (as
 * bioLoginSC()), then sends @p newPin.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] pin the current PIN, 8 bytes.
 * @param[in] newPin the new PIN, 8 bytes.
 *
 * @retval 0 the token took the new PIN (90 00).
 * @retval 131-136 the fingerprint login failed (see bioLoginBioAuth()).
 * @retval 0x6000-0x6FFF,104 the current PIN was refused (see bioLoginSC());
 *         the new one was not sent. 104 also when the token refused the new
 *         PIN.
 * @retval 100,103,105,141,161,200 ZOLAV_com's results.
 *
 * @blocking The fingerprint dialog, then three exchanges and the lock.
 * @window Yes: the fingerprint dialog.
 * @calling After bioOpenin(). The PIN's part, after the scan, is held against
 * other processes' exchanges.
 * @departure The new PIN is sent only after a 90 00 to the VERIFY, and it
 * counts as set on 90 00 alone.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioSetPIN(int32_t sessionNumber, uint8_t* pin, uint8_t* newPin);

/**
 * @brief Changes the PIN after a fingerprint login and the current PIN.
 *
 * Runs a fingerprint login, selects the applet, reads the serial number,
 * verifies @p pin twice and sends @p newPin.
 *
 * @param[in] pin the current PIN, 8 bytes.
 * @param[in] newPin the new PIN, 8 bytes.
 *
 * @retval 0 the token took the new PIN (90 00).
 * @retval 104 the current PIN was refused (here a wrong PIN gives 104, not
 *         its status word), or the token refused the new PIN.
 * @retval 131-136 the fingerprint login failed (see bioLoginBioAuth()).
 * @retval 100,103,105,141,161,200 ZOLAV_com's results.
 *
 * @blocking The fingerprint dialog, then up to eight exchanges and the lock.
 * @window Yes: the fingerprint dialog.
 * @calling After bioOpenin(); as bioSetPIN().
 * @departure Each VERIFY and the new PIN count only on 90 00; the new PIN
 * is never sent after a refused VERIFY.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioChangePIN(uint8_t* pin, uint8_t* newPin);

/**
 * @brief Initialises the recognised user's PIN, after a fingerprint login.
 *
 * Runs a fingerprint login, opens the applet session, selects the PIN file
 * of the recognised user and sends the token its PIN initialisation message
 * (176); what the PIN then is, the token decides.
 *
 * @retval 0 the token took the message.
 * @retval 4000 the current user is not 0, 1 or 2.
 * @retval 104 the token refused to select the PIN file.
 * @retval 131-136 the fingerprint login failed (see bioLoginBioAuth()).
 * @retval 100,103,105,141,200 ZOLAV_com's results.
 *
 * @blocking The fingerprint dialog, then up to four exchanges and the lock.
 * @window Yes: the fingerprint dialog.
 * @calling After bioOpenin().
 * @departure The PIN file's selection and message 176 are held as one run,
 * so that no other process's command comes between them.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioInitPIN(void);

/** @} */

/** @name Token information
 * @{ */

/**
 * @brief Reads how many key slots a holder has and their information bytes.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 * @param[out] information room for 6 bytes: byte 0 the number of the
 *             holder's slots (at most 4), bytes 1 to 4 the information byte
 *             of each in slot order, the rest 0.
 *
 * @retval 0 written; byte 0 is 0 when the holder has no slots, as for the
 *         person while there is no current user 0 to 2 (before a fingerprint
 *         login, or after bioCloseOut()).
 * @retval 4000 @p holderType is neither 1 nor 2.
 * @retval 103 a table came back short.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking Two exchanges of up to 5 s each, plus the lock.
 * @window None.
 * @calling After bioOpenin(). The run is held against other processes.
 * @departure Only users 0 to 2 own a person's slots: for any other user,
 * and for no user at all, the person has none (byte 0 is 0). The original
 * DLLs derived an owner code from any user number (user 7 would look for
 * code 8, no user for code 0xFF).
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetTokenInfo(int32_t sessionNumber, int32_t holderType, uint8_t* information);

/**
 * @brief Reads the token's serial number.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[out] serial room for 8 bytes; receives the serial number.
 * @param[out] length receives its length (8).
 *
 * @retval 0 written.
 * @retval 103 the token answered with more than 8 bytes.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking One exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetCSN(int32_t sessionNumber, uint8_t* serial, int32_t* length);

/**
 * @brief Asks the token for its firmware version message; only the result
 * comes back.
 *
 * The version itself is not handed to the caller.
 *
 * @return 0 when the token answered, else ZOLAV_com's result of the message,
 *         unmapped (100, 103, 200).
 *
 * @blocking One exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetFWVersion(void);

/**
 * @brief Gives the maker's 3-byte code; the token is not asked.
 *
 * @param[in] sessionNumber not checked.
 * @param[out] code room for 3 bytes; receives the code, without a
 *             terminating zero.
 * @param[out] length receives 3.
 *
 * @retval 0 always.
 *
 * @blocking No.
 * @window None.
 * @calling Any time, from any thread, also before bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetManufacture(int32_t sessionNumber, uint8_t* code, int32_t* length);

/**
 * @brief Asks the token for its fingerprint state message; only the result
 * comes back.
 *
 * @return 0 when the token answered, else ZOLAV_com's result of the message,
 *         unmapped (100, 103, 200).
 *
 * @blocking One exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetFPState(void);

/**
 * @brief Reads the token's two bytes of finger information.
 *
 * @param[out] information room for 2 bytes; receives bytes 4 and 5 of the
 *             token's finger information.
 * @param[out] length receives 2.
 *
 * @retval 0 written.
 * @retval 103 the answer was shorter than 6 bytes.
 * @retval 100,200 ZOLAV_com's results.
 *
 * @blocking One exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetFinger(uint8_t* information, int32_t* length);

/**
 * @brief Reads a holder's identification number.
 *
 * The record travels over the protected channel, which needs the channel
 * key (161 without it, and nothing is sent).
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 * @param[out] number room for 20 bytes; receives the number, without a
 *             terminating zero.
 * @param[out] length receives its length (0 to 20).
 *
 * @retval 0 written.
 * @retval 4000 @p holderType is neither 1 nor 2, or it is 2 and no current
 *         user 0 to 2 is known.
 * @retval 103 the record's length byte goes beyond what the token delivered,
 *         or beyond 20.
 * @retval 161 no usable channel key.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking A challenge and the read, up to 5 s each, plus the lock.
 * @window None.
 * @calling After bioOpenin().
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetIDN(int32_t sessionNumber, int32_t holderType, uint8_t* number, int32_t* length);

/** @} */

/** @name Key operations
 * Raw RSA with a slot's private key on blocks of exactly 128 or 256 bytes
 * (the key's size): the caller pads the block (PKCS#1 v1.5: `00 01 FF ... FF
 * 00 DigestInfo` for a signature) and removes a decryption's padding itself.
 * A holder's slots are counted from 1 in slot order; the company's first
 * slot is holder 1, slot 1. The token signs and decrypts only after a PIN
 * login; a fingerprint login alone gives 105.
 * @{ */

/**
 * @brief Signs a ready block with a slot's private key.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 * @param[in] slotIndex the holder's slot, counted from 1 (0 is taken as 1).
 * @param[out] signature room for 256 bytes; receives @p dataLength bytes.
 * @param[in] data the block, padded, numerically below the key's modulus.
 * @param[in] dataLength 128 or 256.
 *
 * @retval 0 written.
 * @retval 105 no PIN login: call bioLoginSC(), then again.
 * @retval 201 the holder has no slots (see bioGetTokenInfo()).
 * @retval 4000 @p holderType, @p slotIndex (beyond the holder's slots) or
 *         @p dataLength is out of range.
 * @retval 103 the token's answer was not exactly @p dataLength bytes.
 * @retval 104 the token refused (for example a block above the modulus).
 * @retval 161 no usable channel key.
 * @retval 100,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking The owner table, a challenge and the signature: up to 5 s, 5 s
 * and 20 s, plus the lock.
 * @window None.
 * @calling After bioOpenin() and a PIN login. The run (the owner table and
 * the signature) is held against other processes.
 * @departure A signature of any other length than the block gives 103 with
 * nothing written; the original DLLs copied whatever came. Only users 0 to
 * 2 own a person's slots (201 otherwise).
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetSign(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                           uint8_t* signature, uint8_t* data, int32_t dataLength);

/**
 * @brief Decrypts a block with a slot's private key.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 * @param[in] slotIndex the holder's slot, counted from 1 (0 is taken as 1).
 * @param[out] plaintext room for 256 bytes; receives @p dataLength bytes, the
 *             raw block with its padding (PKCS#1 v1.5: `00 02 ... 00
 *             message`).
 * @param[in] data the ciphertext.
 * @param[in] dataLength 128 or 256.
 *
 * @retval 0 written.
 * @retval 105,201,4000,103,104,161 as for bioGetSign().
 * @retval 100,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking As bioGetSign().
 * @window None.
 * @calling As bioGetSign().
 * @departure A plaintext of any other length than the block gives 103 with
 * nothing written. Only users 0 to 2 own a person's slots (201 otherwise).
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioRSAPriDec(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                             uint8_t* plaintext, uint8_t* data, int32_t dataLength);

/**
 * @brief Reads a slot's 20-byte random value.
 *
 * The token keeps one fixed value per slot: it is no random generator.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 * @param[in] slotIndex the holder's slot, counted from 1 (0 is out of range).
 * @param[out] random room for 20 bytes.
 *
 * @retval 0 written.
 * @retval 201,4000 as for bioGetSign().
 * @retval 103 the answer was not exactly 20 bytes.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking Two exchanges of up to 5 s each, plus the lock.
 * @window None.
 * @calling After bioOpenin(). The run is held against other processes.
 * @departure An answer of any other length than 20 bytes gives 103 with
 * nothing written. Only users 0 to 2 own a person's slots (201 otherwise).
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetRandom(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                             uint8_t* random);

/**
 * @brief Device authentication: the token answers a 16-byte challenge with
 * its device key.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] reference the key reference; its low byte is sent.
 * @param[in] challenge 16 bytes.
 * @param[in] challengeLength 16 (anything else gives 4000).
 * @param[out] answer room for 256 bytes.
 * @param[out] answerLength receives the answer's length.
 *
 * @retval 0 written.
 * @retval 4000 @p challengeLength is not 16.
 * @retval 103 the answer was longer than 256 bytes.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking One exchange of up to 5 s, plus the lock.
 * @window None.
 * @calling After bioOpenin(); no login needed.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGenDevAuth(int32_t sessionNumber, int32_t reference, uint8_t* challenge,
                                              int32_t challengeLength, uint8_t* answer, int32_t* answerLength);

/** @} */

/** @name Certificates
 * @{ */

/**
 * @brief Reads a slot's certificate (DER).
 *
 * A busy window shows while the blocks are read.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 * @param[in] slotIndex the holder's slot, counted from 1 (0 is taken as 1).
 * @param[out] certificate room for 2048 bytes; receives the DER bytes.
 * @param[out] length receives their number; 0 for a slot with no
 *             certificate.
 *
 * @retval 0 written (possibly 0 bytes).
 * @retval 201 the holder has no slots.
 * @retval 4000 @p holderType or @p slotIndex out of range.
 * @retval 103 the token gave a length above 2048, or a block of another
 *         length than asked.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results.
 *
 * @blocking The owner table, the length and one READ BINARY per 200 bytes
 * (up to 10 s each, 11 blocks at most), plus the lock.
 * @window Yes: the busy window while it runs (Windows: a small topmost
 * dialog of ZOLAV_api.dll centred over the foreground window; Linux: a
 * window of the program zolav-dialog, from the folder zolav/ beside the
 * library, when there is a display, else nothing; the library never waits
 * for that program). It is shown before the lock is awaited, so it also
 * shows while another process finishes.
 * @calling After bioOpenin(); no PIN login needed. The whole read is held
 * against other processes, so that no block of another process's command
 * comes between.
 * @departure A certificate length above 2048 gives 103 (the original DLLs
 * gave 4000), and a block of any other length than asked gives 103 with
 * nothing written. Only users 0 to 2 own a person's slots (201 otherwise).
 * On Linux the busy window asks the same display question as the
 * fingerprint dialog: with a display that does not answer it shows nothing.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetCertificate(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                                  uint8_t* certificate, int32_t* length);

/**
 * @brief Clears every key slot of a holder: deletes the objects of each
 * slot the holder owns, then frees those slots in the information table and,
 * last, in the owner table.
 *
 * @param[in] sessionNumber from bioOpenin(); not checked.
 * @param[in] holderType 1 the company, 2 the person of the current user.
 *
 * @retval 0 cleared (also when the holder had no slots left).
 * @retval 201 the person has no slots to look up: no current user 0 to 2.
 * @retval 4000 @p holderType is neither 1 nor 2.
 * @retval 103 a table came back short.
 * @retval 100,104,105,131-136,141,200 ZOLAV_com's results; the clearing may
 *         then be partly done: call it again to finish it. Until the owner
 *         table is written the slots stay the holder's, so a second call
 *         finds them; an object already deleted counts as deleted.
 *
 * @blocking Two table reads, four object removals for each slot the holder
 * owns and two table writes (up to 10 s each), plus the lock.
 * @window None.
 * @calling After bioOpenin() (the token decides whether it needs a PIN
 * login). The run is held against other processes. It cannot be undone.
 * @departure Only users 0 to 2 own a person's slots: any other user gets
 * 201, and nothing is cleared.
 * @departure The keys are deleted first and the owner table is written
 * last, and the objects of every slot the holder owns are deleted. The
 * original DLLs wrote the tables first and deleted the objects of the first
 * four slots only, so an interrupted clear left keys on the token in slots
 * that already looked free, and a second call reported success.
 */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioClearCertificate(int32_t sessionNumber, int32_t holderType);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_API_H */
