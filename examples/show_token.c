/*
 * Opens the token and shows it: the serial number, the maker's code, the
 * company's key slots and its identification number.
 *
 *   show_token
 */
#include <stdio.h>

#include <zolav/ZOLAV_api.h>

int main(void) {
    int32_t session = 0;
    int32_t result = bioOpenin(&session);
    if (result != 0) {
        /* 102: no token is plugged in (or, on Linux, the udev rule is missing). */
        fprintf(stderr, "show_token: bioOpenin: %d\n", (int)result);
        return 1;
    }

    uint8_t serial[8];
    int32_t length = 0;
    result = bioGetCSN(session, serial, &length);
    if (result == 0) {
        printf("serial number:  ");
        for (int32_t i = 0; i < length; ++i) printf("%02x", serial[i]);
        printf("\n");
    }

    uint8_t maker[3];
    if (result == 0 && (result = bioGetManufacture(session, maker, &length)) == 0)
        printf("maker:          %.3s\n", (const char*)maker);

    /* Holder 1 is the company; the person (2) needs a fingerprint login first. */
    uint8_t info[6];
    if (result == 0 && (result = bioGetTokenInfo(session, 1, info)) == 0) {
        printf("company slots:  %d (information", info[0]);
        for (int i = 1; i <= info[0]; ++i) printf(" %02x", info[i]);
        printf(")\n");
    }

    /* A token may keep no identification number: that is no failure here. */
    uint8_t number[20];
    if (result == 0) {
        const int32_t id = bioGetIDN(session, 1, number, &length);
        if (id == 0)
            printf("company id:     %.*s\n", (int)length, (const char*)number);
        else
            printf("company id:     none (%d)\n", (int)id);
    }

    /* Without a fingerprint login the person has no slots: 201. */
    int32_t person = bioGetTokenInfo(session, 2, info);
    printf("person slots:   %s\n", person == 201 ? "none until a fingerprint login (201)" : "known");

    const int32_t closed = bioCloseOut();
    if (result != 0) {
        fprintf(stderr, "show_token: %d\n", (int)result);
        return 1;
    }
    return closed == 0 ? 0 : 1;
}
