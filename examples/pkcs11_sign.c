/*
 * A PKCS#11 client: loads the module, finds the token's slot and the
 * private key labelled "company key 1", logs in with the PIN and signs
 * "abc" with CKM_SHA256_RSA_PKCS; the signature goes to SIGFILE.
 *
 *   pkcs11_sign MODULE PINFILE SIGFILE
 *
 * MODULE is the module's path: /usr/lib/pkcs11/ZOLAV_pkcs11.so, or
 * ZOLAV_pkcs11.dll on Windows.
 */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <p11-kit/pkcs11.h>

/* Gives NULL both when the module cannot be opened and when it lacks C_GetFunctionList, so main
   needs one test for both. The module's handle is not kept: the module stays loaded until the
   process ends, as the function list points into it. */
static CK_C_GetFunctionList load(const char* path) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path);
    return module == NULL ? NULL : (CK_C_GetFunctionList)(void*)GetProcAddress(module, "C_GetFunctionList");
#else
    /* RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load and
       not a later call. */
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return module == NULL ? NULL : (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
#endif
}

/* Returns 1 from the function it stands in, so it fits only functions whose int result means
   failure. #call puts the call's own source text into the message. */
#define CHECK(call)                                                           \
    do {                                                                      \
        const CK_RV rv_ = (call);                                             \
        if (rv_ != CKR_OK) {                                                  \
            fprintf(stderr, "pkcs11_sign: %s: 0x%lx\n", #call, (unsigned long)rv_); \
            return 1;                                                         \
        }                                                                     \
    } while (0)

/* On entry *length is the room in signature, on success the signature's length. A failed CHECK
   leaves without logout or close; main's C_Finalize then ends the session. */
static int sign(CK_FUNCTION_LIST_PTR p, CK_UTF8CHAR* pin, CK_BYTE* signature, CK_ULONG* length) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    /* count goes in as the room of slots and comes back as the number filled in. More than four
       slots give CKR_BUFFER_TOO_SMALL, which ends the run. */
    CHECK(p->C_GetSlotList(CK_TRUE, slots, &count));
    if (count == 0) {
        fprintf(stderr, "pkcs11_sign: no token present\n");
        return 1;
    }
    CK_SESSION_HANDLE session;
    /* PKCS#11 demands CKF_SERIAL_SESSION; without CKF_RW_SESSION the session is read-only, which
       is enough to sign. */
    CHECK(p->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &session));
    /* The 8-digit PIN; CKR_PIN_INCORRECT when it is wrong. */
    CHECK(p->C_Login(session, CKU_USER, pin, 8));

    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    char label[] = "company key 1";
    /* The label's length leaves out the terminating zero: 13 bytes, not 14, or the search would
       not match. */
    CK_ATTRIBUTE wanted[2] = {{CKA_CLASS, &type, sizeof type}, {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE key;
    CK_ULONG found = 0;
    CHECK(p->C_FindObjectsInit(session, wanted, 2));
    /* With room for one handle, found is 0 or 1; a second key of the same label goes unnoticed. */
    CHECK(p->C_FindObjects(session, &key, 1, &found));
    CHECK(p->C_FindObjectsFinal(session));
    if (found != 1) {
        fprintf(stderr, "pkcs11_sign: no private key labelled \"%s\"\n", label);
        return 1;
    }

    /* This mechanism hashes inside the module, so C_Sign gets the message itself, 3 bytes without
       the terminating zero. */
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CK_BYTE message[] = "abc";
    CHECK(p->C_SignInit(session, &mechanism, key));
    CHECK(p->C_Sign(session, message, 3, signature, length));
    CHECK(p->C_Logout(session));
    CHECK(p->C_CloseSession(session));
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: pkcs11_sign MODULE PINFILE SIGFILE\n");
        return 2;
    }
    CK_UTF8CHAR pin[8];
    FILE* file = fopen(argv[2], "rb");
    /* Bytes after the eighth, such as a newline, are ignored. pin has no terminating zero, so its
       length must be passed along. */
    const size_t got = file != NULL ? fread(pin, 1, sizeof pin, file) : 0;
    if (file != NULL) fclose(file);
    if (got != sizeof pin) {
        fprintf(stderr, "pkcs11_sign: cannot read an 8-character PIN from %s\n", argv[2]);
        return 1;
    }
    CK_C_GetFunctionList getFunctionList = load(argv[1]);
    CK_FUNCTION_LIST_PTR p = NULL;
    if (getFunctionList == NULL || getFunctionList(&p) != CKR_OK) {
        fprintf(stderr, "pkcs11_sign: cannot load the module %s\n", argv[1]);
        return 1;
    }
    CHECK(p->C_Initialize(NULL));
    /* Room for an RSA key of up to 4096 bits; a 2048-bit key fills 256 bytes. */
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    const int failed = sign(p, pin, signature, &length);
    memset(pin, 0, sizeof pin);
    p->C_Finalize(NULL);
    if (failed) return 1;

    FILE* out = fopen(argv[3], "wb");
    /* fclose is checked as well, since buffered bytes may fail to reach the disk only then. */
    if (out == NULL || fwrite(signature, 1, length, out) != length || fclose(out) != 0) {
        fprintf(stderr, "pkcs11_sign: cannot write %s\n", argv[3]);
        return 1;
    }
    printf("signed by \"company key 1\" through PKCS#11: %lu bytes in %s\n", (unsigned long)length, argv[3]);
    return 0;
}
