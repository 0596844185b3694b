/*
 * A Windows application of the standard, built only against its header:
 * loads ZOLAV_pkcs11.dll, lists the slot, logs in with the PIN, signs with
 * SHA-256 and PKCS#1 v1.5 and checks the signature against the token's
 * certificate with the system's CNG. Exit status 0 when all of it worked.
 */
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

/* The standard packs its structures to one byte on Windows: a module built
 * otherwise would put these fields elsewhere. */
typedef char packed_info[sizeof(CK_INFO) == 2 + 32 + sizeof(CK_FLAGS) + 32 + 2 ? 1 : -1];

/* Prints the failing call's text and its code, then returns 1 from the function around it. That
   means failure in main only; in verify and find, 1 means success. The call is evaluated once. */
#define CHECK(call)                                                          \
    do {                                                                     \
        CK_RV rv_ = (call);                                                  \
        if (rv_ != CKR_OK) {                                                 \
            fprintf(stderr, "%s: 0x%lx\n", #call, (unsigned long)rv_);       \
            return 1;                                                        \
        }                                                                    \
    } while (0)

/* Returns 1 when the signature fits the certificate's key, 0 otherwise, a step that failed on the
   way included. */
static int verify(const BYTE* der, DWORD derLength, const BYTE* data, DWORD length, const BYTE* sig, DWORD sigLength) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
    BCRYPT_KEY_HANDLE key = NULL;
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    BYTE digest[32];
    BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
    /* The chain stops at the first failure. The handles start as NULL, so the clean-up below
       releases just what was obtained. The Crypt function returns a BOOL, the BCrypt ones a status
       that is a success when not negative. */
    int ok = cert != NULL &&
             CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, 0, NULL, &key) &&
             BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) >= 0 &&
             BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) >= 0 &&
             BCryptHashData(hash, (PUCHAR)data, length, 0) >= 0 && BCryptFinishHash(hash, digest, 32, 0) >= 0 &&
             BCryptVerifySignature(key, &padding, digest, 32, (PUCHAR)sig, sigLength, BCRYPT_PAD_PKCS1) >= 0;
    /* The hash belongs to the algorithm provider and is destroyed before the provider is closed. */
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    if (key) BCryptDestroyKey(key);
    if (cert) CertFreeCertificateContext(cert);
    return ok;
}

/* Returns 1 and sets found when an object matches. The label's length leaves out the terminating
   zero, which is not part of the attribute. */
static int find(CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const char* label,
                CK_OBJECT_HANDLE* found) {
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, (void*)label, (CK_ULONG)strlen(label)}};
    CK_ULONG n = 0;
    if (p->C_FindObjectsInit(s, t, 2) != CKR_OK) return 0;
    /* Its result is not looked at: n is 0 beforehand, so a failed search counts as nothing found,
       and the search is closed either way. */
    p->C_FindObjects(s, found, 1, &n);
    p->C_FindObjectsFinal(s);
    return n == 1;
}

int main(void) {
    HMODULE module = LoadLibraryA("ZOLAV_pkcs11.dll");
    CK_C_GetFunctionList get = module ? (CK_C_GetFunctionList)(void*)GetProcAddress(module, "C_GetFunctionList") : NULL;
    CK_FUNCTION_LIST_PTR p = NULL;
    CK_INFO info;
    CK_SLOT_ID slot = 0;
    /* Room for one slot. With two tokens present C_GetSlotList would answer CKR_BUFFER_TOO_SMALL
       and the program would end with 1. */
    CK_ULONG count = 1;
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE s;
    CK_OBJECT_HANDLE key, cert;
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, NULL, 0};
    BYTE data[] = "a document signed under wine";
    BYTE sig[256], der[2048];
    CK_ULONG sigLength = sizeof sig;
    /* The length goes in as the room in der and comes back as the certificate's size, which verify
       is then given. */
    CK_ATTRIBUTE value = {CKA_VALUE, der, sizeof der};

    if (get == NULL) {
        fprintf(stderr, "ZOLAV_pkcs11.dll or its C_GetFunctionList not found\n");
        return 1;
    }
    CHECK(get(&p));
    CHECK(p->C_Initialize(NULL));
    CHECK(p->C_GetInfo(&info));
    /* The text fields are padded with blanks and not terminated, hence memcmp. The blank in "zolav
       " makes sure that the name ends there. */
    if (info.cryptokiVersion.major != 2 || info.cryptokiVersion.minor != 40 ||
        memcmp(info.manufacturerID, "zolav ", 6) != 0) {
        fprintf(stderr, "C_GetInfo: the fields are not where the standard puts them\n");
        return 1;
    }
    CHECK(p->C_GetSlotList(CK_TRUE, &slot, &count));
    CHECK(p->C_GetTokenInfo(slot, &token));
    /* The precisions 32 and 16 are the widths of the fields; without them printf would read on
       past their ends. */
    printf("slot %lu: %.32s, serial %.16s\n", (unsigned long)slot, token.label, token.serialNumber);
    /* Without a protected authentication path the program itself has to supply the PIN, as it does
       below with the full eight characters. */
    if (!(token.flags & CKF_LOGIN_REQUIRED) || (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) || token.ulMaxPinLen != 8) {
        fprintf(stderr, "C_GetTokenInfo: unexpected flags or PIN length\n");
        return 1;
    }
    CHECK(p->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &s));
    CHECK(p->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "11111111", 8));
    if (!find(p, s, CKO_PRIVATE_KEY, "company key 1", &key) || !find(p, s, CKO_CERTIFICATE, "company key 1", &cert)) {
        fprintf(stderr, "company key 1 not found\n");
        return 1;
    }
    CHECK(p->C_GetAttributeValue(s, cert, &value, 1));
    CHECK(p->C_SignInit(s, &mech, key));
    /* sizeof includes the terminating zero, so it is signed too; verify hashes the same number of
       bytes. */
    CHECK(p->C_Sign(s, data, sizeof data, sig, &sigLength));
    if (!verify(der, (DWORD)value.ulValueLen, data, sizeof data, sig, (DWORD)sigLength)) {
        fprintf(stderr, "the signature does not verify against the certificate\n");
        return 1;
    }
    CHECK(p->C_Logout(s));
    CHECK(p->C_CloseSession(s));
    CHECK(p->C_Finalize(NULL));
    printf("signed and verified\n");
    return 0;
}
