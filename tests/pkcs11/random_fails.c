/* Preloaded into a client: OpenSSL's generator fails from the call that
 * ZOLAV_RANDOM_FAILS_AFTER names on (0: at once), leaving the buffer as it
 * was; before that, and without the setting, it is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((visibility("default"))) int RAND_bytes(unsigned char* buffer, int count) {
    static int calls;
    const char* after = getenv("ZOLAV_RANDOM_FAILS_AFTER");
    if (after != NULL && calls++ >= atoi(after)) return 0;
    int (*real)(unsigned char*, int) = (int (*)(unsigned char*, int))dlvsym(RTLD_NEXT, "RAND_bytes", "OPENSSL_3.0.0");
    return real != NULL ? real(buffer, count) : 0;
}
