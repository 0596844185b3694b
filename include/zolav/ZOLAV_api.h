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

/* The bio functions use the calling convention ZOLAV_CALL: __stdcall on
 * 32-bit Windows (exported there under their plain names), the platform
 * default elsewhere. Integers are signed 32-bit; no function takes the size
 * of an output buffer, so a caller gives the room each one names.
 *
 * Results: 0 success; 105 the token requires a PIN login first ("NO AUTH");
 * 201 no key slot for this holder; 4000 an argument out of range; any other
 * value is a result of ZOLAV_com passed on. Holder type 1 is the company,
 * 2 the person of the current user. */

/* Each bio function runs whole: calls from several threads of a process run
 * one at a time, and a call's run of APDUs keeps other processes' exchanges
 * out from its first APDU to its last (where ZOLAV_com offers that). An
 * answer of any other length than the command asks for (a certificate block,
 * a signature, a plaintext, a random value), and a certificate length above
 * 2048, give 103 with nothing written.
 *
 * The person (holder type 2) is the person of user 0, 1 or 2; any other
 * user, and no user at all (-2), has no slots (201), and nothing is written. */

/* ---- Session ------------------------------------------------------------- */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioOpenin(int32_t* sessionNumber);
/* Closes the device even when the token is gone (the result is then 100),
 * and ends the fingerprint login: no user (-2), bioGetBioAuthStatus -1. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioCloseOut(void);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetUserID(int32_t* userIndex);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioSetUserID(int32_t userIndex);
/* 0 after a fingerprint login through this library, else -1. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetBioAuthStatus(void);
/* Ends the fingerprint login as bioCloseOut does, sending nothing; 0. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioResetAuthStatus(void);

/* ---- Login and PIN (PINs are 8 bytes) ------------------------------------ */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioLoginBioAuth(int32_t sessionNumber);
/* 0 only when the token answers 90 00. A refusal with a status word 6x xx
 * returns that word as a number (0x6000 to 0x6FFF, above every result code):
 * 0x63Cx while x tries remain, 0x6983 when the PIN is blocked. Any other
 * status word (00 00, 90 01, ...) returns 104; a failure without a status
 * word returns ZOLAV_com's result (105 for "NO AUTH"). bioSetPIN and
 * bioChangePIN send the new PIN only after a 90 00. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioLoginSC(int32_t sessionNumber, uint8_t* pin);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioLogoutSC(void);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioSetPIN(int32_t sessionNumber, uint8_t* pin, uint8_t* newPin);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioChangePIN(uint8_t* pin, uint8_t* newPin);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioInitPIN(void);

/* ---- Token information --------------------------------------------------- */
/* information: 6 bytes (slot count, up to four information bytes, 0). */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetTokenInfo(int32_t sessionNumber, int32_t holderType, uint8_t* information);
/* serial: 8 bytes. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetCSN(int32_t sessionNumber, uint8_t* serial, int32_t* length);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetFWVersion(void);
/* code: 3 bytes, no terminating zero. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetManufacture(int32_t sessionNumber, uint8_t* code, int32_t* length);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetFPState(void);
/* information: 2 bytes. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetFinger(uint8_t* information, int32_t* length);
/* number: 20 bytes. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetIDN(int32_t sessionNumber, int32_t holderType, uint8_t* number, int32_t* length);

/* ---- Key operations (blocks of exactly 128 or 256 bytes) ---------------- */
/* slotIndex counts from 1 within the holder's slots; 0 is taken as 1. The
 * output takes 256 bytes. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetSign(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                           uint8_t* signature, uint8_t* data, int32_t dataLength);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioRSAPriDec(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                             uint8_t* plaintext, uint8_t* data, int32_t dataLength);
/* random: 20 bytes; slotIndex counts from 1 (0 is out of range). */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetRandom(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                             uint8_t* random);
/* challenge: 16 bytes; the low byte of reference is sent; answer: 256 bytes. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGenDevAuth(int32_t sessionNumber, int32_t reference, uint8_t* challenge,
                                              int32_t challengeLength, uint8_t* answer, int32_t* answerLength);

/* ---- Certificates ------------------------------------------------------- */
/* certificate: 2048 bytes. */
ZOLAV_EXPORT int32_t ZOLAV_CALL bioGetCertificate(int32_t sessionNumber, int32_t holderType, int32_t slotIndex,
                                                  uint8_t* certificate, int32_t* length);
ZOLAV_EXPORT int32_t ZOLAV_CALL bioClearCertificate(int32_t sessionNumber, int32_t holderType);

#ifdef __cplusplus
}
#endif

#endif /* ZOLAV_API_H */
