/*
 * PIN login, then the company's first key decrypts a 256-byte block that was
 * encrypted to its certificate (RSA, PKCS#1 v1.5), and the message is
 * printed.
 *
 *   pin_decrypt PINFILE CIPHERFILE
 *
 * For example: openssl pkeyutl -encrypt -certin -inkey company.pem
 * -in message.txt -out secret.bin (company.pem from save_certificate).
 */
#include <stdio.h>
#include <string.h>

#include <zolav/ZOLAV_api.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pin_decrypt PINFILE CIPHERFILE\n");
        return 2;
    }
    uint8_t pin[8], secret[256];
    FILE* file = fopen(argv[1], "rb");
    const size_t got = file != NULL ? fread(pin, 1, sizeof pin, file) : 0;
    if (file != NULL) fclose(file);
    file = fopen(argv[2], "rb");
    const size_t secretLength = file != NULL ? fread(secret, 1, sizeof secret, file) : 0;
    if (file != NULL) fclose(file);
    if (got != sizeof pin || secretLength != sizeof secret) {
        fprintf(stderr, "pin_decrypt: need an 8-character PIN in %s and 256 bytes in %s\n", argv[1], argv[2]);
        return 1;
    }

    int32_t session = 0;
    int32_t result = bioOpenin(&session);
    if (result != 0) {
        fprintf(stderr, "pin_decrypt: bioOpenin: %d\n", (int)result);
        return 1;
    }
    /* The PIN travels over the protected channel: 161 means no channel key. */
    result = bioLoginSC(session, pin);
    memset(pin, 0, sizeof pin);
    if (result != 0) {
        fprintf(stderr, "pin_decrypt: bioLoginSC: 0x%x\n", (unsigned)result);
        bioCloseOut();
        return 1;
    }
    uint8_t block[256];
    result = bioRSAPriDec(session, 1, 1, block, secret, (int32_t)sizeof secret);
    bioCloseOut();
    if (result != 0) {
        fprintf(stderr, "pin_decrypt: bioRSAPriDec: %d\n", (int)result);
        return 1;
    }
    /* The raw block: 00 02, at least eight non-zero bytes, 00, the message. */
    size_t start = 2;
    while (start < sizeof block && block[start] != 0) ++start;
    if (block[0] != 0x00 || block[1] != 0x02 || start < 10 || start == sizeof block) {
        fprintf(stderr, "pin_decrypt: not a PKCS#1 v1.5 block for this key\n");
        return 1;
    }
    ++start;
    printf("message: %.*s\n", (int)(sizeof block - start), (const char*)block + start);
    memset(block, 0, sizeof block);
    return 0;
}
