/*
 * Opens the token, prints its serial number and has the company's first key
 * sign a 256-byte block, through ZOLAV_api.
 *
 *   sign_serial PINFILE
 *
 * The PIN (8 characters) is read from PINFILE, never from the command line.
 */
#include <stdio.h>
#include <string.h>

#include <zolav/ZOLAV_api.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sign_serial PINFILE\n");
        return 2;
    }
    uint8_t pin[9] = {0};
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL || fread(pin, 1, 8, file) != 8) {
        fprintf(stderr, "sign_serial: cannot read an 8-character PIN from %s\n", argv[1]);
        return 1;
    }
    fclose(file);

    int32_t session = 0;
    int32_t result = bioOpenin(&session);
    if (result != 0) {
        fprintf(stderr, "sign_serial: bioOpenin: %d\n", (int)result);
        return 1;
    }
    uint8_t serial[8];
    int32_t length = 0;
    result = bioGetCSN(session, serial, &length);
    if (result != 0) {
        fprintf(stderr, "sign_serial: bioGetCSN: %d\n", (int)result);
        bioCloseOut();
        return 1;
    }
    printf("serial number: ");
    for (int32_t i = 0; i < length; ++i) printf("%02x", serial[i]);
    printf("\n");

    result = bioLoginSC(session, pin);
    memset(pin, 0, sizeof pin);
    if (result != 0) {
        fprintf(stderr, "sign_serial: bioLoginSC: %d\n", (int)result);
        bioCloseOut();
        return 1;
    }
    /* A block below the modulus: 00 01 FF ... FF 00 and a 32-byte value. */
    uint8_t block[256], signature[256];
    memset(block, 0xFF, sizeof block);
    block[0] = 0x00;
    block[1] = 0x01;
    block[256 - 33] = 0x00;
    for (int i = 0; i < 32; ++i) block[256 - 32 + i] = (uint8_t)i;
    result = bioGetSign(session, 1, 1, signature, block, (int32_t)sizeof block);
    bioCloseOut();
    if (result != 0) {
        fprintf(stderr, "sign_serial: bioGetSign: %d\n", (int)result);
        return 1;
    }
    printf("signature: %02x%02x%02x%02x... (256 bytes)\n", signature[0], signature[1], signature[2], signature[3]);
    return 0;
}
