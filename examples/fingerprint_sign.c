/*
 * Fingerprint login, then the recognised person's PIN, then a signature with
 * that person's first key: the SHA-256 digest of "abc" in a PKCS#1 v1.5
 * block, signed by the token and written to SIGFILE.
 *
 *   fingerprint_sign PINFILE SIGFILE
 *
 * The fingerprint names the person; the token signs only once that person's
 * PIN (8 characters, read from PINFILE) was verified.
 */
#include <stdio.h>
#include <string.h>

#include <zolav/ZOLAV_api.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fingerprint_sign PINFILE SIGFILE\n");
        return 2;
    }
    uint8_t pin[8];
    FILE* file = fopen(argv[1], "rb");
    const size_t got = file != NULL ? fread(pin, 1, sizeof pin, file) : 0;
    if (file != NULL) fclose(file);
    if (got != sizeof pin) {
        fprintf(stderr, "fingerprint_sign: cannot read an 8-character PIN from %s\n", argv[1]);
        return 1;
    }

    int32_t session = 0;
    int32_t result = bioOpenin(&session);
    if (result != 0) {
        fprintf(stderr, "fingerprint_sign: bioOpenin: %d\n", (int)result);
        return 1;
    }
    /* Shows the fingerprint dialog; 132 timed out, 133 no match or cancelled. */
    result = bioLoginBioAuth(session);
    if (result != 0) {
        fprintf(stderr, "fingerprint_sign: bioLoginBioAuth: %d\n", (int)result);
        bioCloseOut();
        return 1;
    }
    int32_t user = -2;
    bioGetUserID(&user);
    printf("fingerprint of user %d\n", (int)user);

    result = bioLoginSC(session, pin);
    memset(pin, 0, sizeof pin);
    if (result != 0) {
        /* 0x63Cx: wrong PIN, x tries left; 0x6983: blocked. */
        fprintf(stderr, "fingerprint_sign: bioLoginSC: 0x%x\n", (unsigned)result);
        bioCloseOut();
        return 1;
    }

    /* 00 01 FF ... FF 00, the DigestInfo of SHA-256, the digest of "abc". */
    static const uint8_t digest_info[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const uint8_t digest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                       0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                       0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    uint8_t block[256], signature[256];
    memset(block, 0xFF, sizeof block);
    block[0] = 0x00;
    block[1] = 0x01;
    block[256 - 52] = 0x00;
    memcpy(block + 256 - 51, digest_info, sizeof digest_info);
    memcpy(block + 256 - 32, digest, sizeof digest);

    /* Holder 2, the person the fingerprint named; slot 1, a 2048-bit key. */
    result = bioGetSign(session, 2, 1, signature, block, (int32_t)sizeof block);
    bioCloseOut();
    if (result != 0) {
        fprintf(stderr, "fingerprint_sign: bioGetSign: %d\n", (int)result);
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    if (out == NULL || fwrite(signature, 1, sizeof signature, out) != sizeof signature || fclose(out) != 0) {
        fprintf(stderr, "fingerprint_sign: cannot write %s\n", argv[2]);
        return 1;
    }
    printf("signature of person %d, key 1: %d bytes in %s\n", (int)user, (int)sizeof signature, argv[2]);
    return 0;
}
