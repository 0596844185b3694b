/*
 * Reads a slot's certificate and saves it as PEM.
 *
 *   save_certificate HOLDER SLOT OUT.pem [USER]
 *
 * HOLDER is 1 for the company or 2 for the person; SLOT counts the holder's
 * slots from 1. The person's slots belong to the user a fingerprint login
 * recognises; USER (0, 1 or 2) names that user here instead.
 */
#include <stdio.h>
#include <stdlib.h>

#include <zolav/ZOLAV_api.h>

/* Base64 in lines of 64 characters, as PEM has it. */
static void write_pem(FILE* out, const uint8_t* der, int32_t length) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    fputs("-----BEGIN CERTIFICATE-----\n", out);
    int column = 0;
    for (int32_t i = 0; i < length; i += 3) {
        const uint32_t n = (uint32_t)der[i] << 16 | (i + 1 < length ? (uint32_t)der[i + 1] << 8 : 0) |
                           (i + 2 < length ? der[i + 2] : 0);
        char quad[4] = {digits[n >> 18 & 63], digits[n >> 12 & 63], i + 1 < length ? digits[n >> 6 & 63] : '=',
                        i + 2 < length ? digits[n & 63] : '='};
        fwrite(quad, 1, 4, out);
        column += 4;
        if (column == 64) {
            fputc('\n', out);
            column = 0;
        }
    }
    if (column != 0) fputc('\n', out);
    fputs("-----END CERTIFICATE-----\n", out);
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: save_certificate HOLDER SLOT OUT.pem [USER]\n");
        return 2;
    }
    const int32_t holder = atoi(argv[1]), slot = atoi(argv[2]);

    int32_t session = 0;
    int32_t result = bioOpenin(&session);
    if (result != 0) {
        fprintf(stderr, "save_certificate: bioOpenin: %d\n", (int)result);
        return 1;
    }
    if (argc == 5) bioSetUserID(atoi(argv[4]));

    /* A certificate takes at most 2048 bytes. */
    static uint8_t der[2048];
    int32_t length = 0;
    result = bioGetCertificate(session, holder, slot, der, &length);
    bioCloseOut();
    if (result != 0) {
        /* 201: the holder has no slots; 4000: no such slot. */
        fprintf(stderr, "save_certificate: bioGetCertificate: %d\n", (int)result);
        return 1;
    }
    if (length == 0) {
        fprintf(stderr, "save_certificate: slot %d holds no certificate\n", (int)slot);
        return 1;
    }
    FILE* out = fopen(argv[3], "w");
    if (out == NULL) {
        fprintf(stderr, "save_certificate: cannot write %s\n", argv[3]);
        return 1;
    }
    write_pem(out, der, length);
    if (fclose(out) != 0) return 1;
    printf("certificate of holder %d, slot %d: %d bytes, saved to %s\n", (int)holder, (int)slot, (int)length,
           argv[3]);
    return 0;
}
