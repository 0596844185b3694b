// The module's discipline as the standard asks it of every module, loaded as
// an application loads it, against a software token on a bus of its own.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "token_on_bus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;

// Loads the module on the first call and gives back the same function table on later ones, as the
// static is filled once. The library is never closed, so its state lives on from one test to the
// next: a test that leaves it initialised makes the next C_Initialize answer
// CKR_CRYPTOKI_ALREADY_INITIALIZED. The fixtures therefore pair C_Initialize in SetUp with
// C_Finalize in TearDown, and the tests reach sessions, keys and slots through this table alone.
CK_FUNCTION_LIST_PTR Module() {
    static CK_FUNCTION_LIST_PTR list = [] {
        void* handle = dlopen(ZOLAV_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        // This is the one symbol looked up by name; the other entry points are called through the
        // table it fills in.
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR out = nullptr;
        EXPECT_EQ(get(&out), CKR_OK);
        return out;
    }();
    return list;
}

// Eight characters and a terminating zero. The calls pass the length 8 themselves, since the zero
// is no part of the PIN, and the array is not const because C_Login takes a pointer to non-const.
CK_UTF8CHAR kPin[] = "11111111";

// Gives a test an initialised module and one token, which the tests find at slot 1. TearDown runs
// before the members are destroyed, so the module is finalised while the token still stands; of
// the members, token_ goes before dir_, because it is declared after it.
class Pkcs11 : public ::testing::Test {
protected:
    void SetUp() override {
        // The key file and the settings are in place before the token and the module start, so
        // whichever of them looks first finds this test's values.
        zolav::testing::WriteKeyFile(dir_.path() / "channel.key", "QWERTYUIOPASDFGH\n");
        SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "channel.key");
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        token_ = std::make_unique<TokenOnBus>(dir_.path());
        p_ = Module();
        ASSERT_EQ(p_->C_Initialize(nullptr), CKR_OK);
    }
    // Keeps the next test's C_Initialize from meeting a module that is still initialised. The
    // result is not checked here.
    void TearDown() override { p_->C_Finalize(nullptr); }

    // Opens a read-only session on slot 1 and by default logs in with the PIN. The login belongs
    // to the application and not to the session, so a second Open() while one stands would fail
    // its C_Login; pass false there. A failure is recorded but does not stop the test, and the
    // handle may then be CK_INVALID_HANDLE.
    CK_SESSION_HANDLE Open(bool login = true) {
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        EXPECT_EQ(p_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        if (login) {
            EXPECT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_OK);
        }
        return s;
    }
    // Returns the object of this class and label, or CK_INVALID_HANDLE when there is none, which
    // is an answer and not a test failure: private keys, for one, are not found after a log-out.
    // At most one handle is asked for, so of several matches the first one returned is taken.
    CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label) {
        // The template points into cls and label, which both live until the search is over. The
        // label's length leaves out the terminating zero.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        EXPECT_EQ(p_->C_FindObjectsInit(s, t, 2), CKR_OK);
        EXPECT_EQ(p_->C_FindObjects(s, &found, 1, &n), CKR_OK);
        // The search has to be closed, or the next C_FindObjectsInit on this session would be
        // refused as a second active search.
        EXPECT_EQ(p_->C_FindObjectsFinal(s), CKR_OK);
        return n == 1 ? found : CK_INVALID_HANDLE;
    }
    // The public key of a token key, from its certificate object.
    EVP_PKEY* PublicKey(CK_SESSION_HANDLE s, const std::string& label) {
        // The caller owns the returned key and frees it with EVP_PKEY_free; it is null when the
        // certificate cannot be parsed.
        const CK_OBJECT_HANDLE cert = Find(s, CKO_CERTIFICATE, label);
        Bytes der(2048);
        // ulValueLen goes in as the room in der, 2048 bytes, and comes back as the certificate's
        // true length, which bounds the parse below.
        CK_ATTRIBUTE value = {CKA_VALUE, der.data(), der.size()};
        EXPECT_EQ(p_->C_GetAttributeValue(s, cert, &value, 1), CKR_OK);
        // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and der
        // stays as it was.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(value.ulValueLen));
        // X509_get_pubkey takes a reference of its own, so the key outlives the certificate freed
        // on the next line. X509_free accepts null.
        EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
        X509_free(x);
        return key;
    }
    // Raw RSA of block to the public key.
    Bytes RawEncrypt(EVP_PKEY* key, const Bytes& block) {
        // Without padding the block must be exactly as long as the modulus and, read as a number,
        // smaller than it. The result depends on the block alone, so the same block gives the same
        // ciphertext each time.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
        std::size_t n = out.size();
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    zolav::vtoken::test::TempDir dir_;
    // Held by pointer so that a test can pull the token out with reset() and plug one in again by
    // making a new one.
    std::unique_ptr<TokenOnBus> token_;
    // Borrowed from Module(); it is the same table in each test and is not freed.
    CK_FUNCTION_LIST_PTR p_ = nullptr;
};

TEST_F(Pkcs11, EveryEntryPointRefusesNullsAndBadHandles) {
    CK_ULONG n = 0;
    EXPECT_EQ(p_->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p_->C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    // Both arguments are wrong here, and the answer fixes the order of the checks: the slot is
    // looked at before the null pointer. With slot 1 the same null is CKR_ARGUMENTS_BAD.
    EXPECT_EQ(p_->C_GetTokenInfo(7, nullptr), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // The flags lack CKF_SERIAL_SESSION, which the standard demands of each session. n merely
    // serves as a place for the handle, both being CK_ULONG.
    EXPECT_EQ(p_->C_OpenSession(1, 0, nullptr, nullptr, &n), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // No C_OpenSession gave this handle out. The calls below pass nulls beside it, so they also
    // fix that the session is checked before the other arguments.
    const CK_SESSION_HANDLE bad = 4711;
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p_->C_Login(bad, CKU_USER, kPin, 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p_->C_SignInit(bad, &mech, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p_->C_Sign(bad, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p_->C_FindObjects(bad, nullptr, 0, nullptr), CKR_SESSION_HANDLE_INVALID);

    const CK_SESSION_HANDLE s = Open(false);
    EXPECT_EQ(p_->C_SignInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p_->C_SignInit(s, &mech, 9999), CKR_KEY_HANDLE_INVALID);
    // The two refused C_SignInit calls left no operation behind, and that is reported ahead of the
    // null data.
    EXPECT_EQ(p_->C_Sign(s, nullptr, 0, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
    // No search is active either, but the null array with room for one handle is what gets
    // reported.
    EXPECT_EQ(p_->C_FindObjects(s, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p_->C_GetAttributeValue(s, 9999, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p_->C_Login(s, CKU_USER, kPin, 7), CKR_PIN_INCORRECT);  // not sent: no try is spent
    // A private key's handle after the log-out: the key needs the login again.
    ASSERT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_OK);
    // Taken while logged in and kept over the log-out, to be tried again at the end of the test.
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    ASSERT_EQ(p_->C_Logout(s), CKR_OK);
    EXPECT_EQ(Find(s, CKO_PRIVATE_KEY, "company key 1"), CK_INVALID_HANDLE);
    // The answer is not CKR_KEY_HANDLE_INVALID: the module still knows the handle and says what is
    // missing, although a search no longer shows the key.
    EXPECT_EQ(p_->C_SignInit(s, &mech, key), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Pkcs11, BuffersAreSizedInTwoCallsAndTheOperationSurvivesASmallOne) {
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    CK_BYTE data[] = "a document";
    CK_ULONG length = 0;
    // A null buffer asks for the size alone and leaves the operation active. The key is 2048 bits,
    // so the answer is 256 bytes. sizeof data counts the terminating zero, which is signed too and
    // so has to be in the verification below.
    ASSERT_EQ(p_->C_Sign(s, data, sizeof data, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    Bytes signature(length);
    // With room for 100 bytes the call fails, writes the needed 256 into small and keeps the
    // operation, so the next C_Sign succeeds without another C_SignInit.
    CK_ULONG small = 100;
    EXPECT_EQ(p_->C_Sign(s, data, sizeof data, signature.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 256u);
    ASSERT_EQ(p_->C_Sign(s, data, sizeof data, signature.data(), &length), CKR_OK);

    EVP_PKEY* pub = PublicKey(s, "company key 1");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL pads RSA with PKCS#1 v1.5 unless told otherwise, which is what CKM_SHA256_RSA_PKCS
    // signs with.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), length, data, sizeof data), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pub);

    CK_ULONG count = 0;
    EXPECT_EQ(p_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // A list that is not null but has room for 0 slots is no size query: it is too small, and
    // count is raised from 0 to the 1 that is needed.
    count = 0;
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(p_->C_GetSlotList(CK_TRUE, &slot, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    // Looking at the bus leaves the open session's link alone.
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, data, sizeof data, signature.data(), &length), CKR_OK);
}

// Two tokens are two slots, each opening its own token (told apart by
// serial), and a slot keeps its id while its token stays: also when a token
// listed before it goes. The bio API holds one connection, so sessions are
// open on one token at a time.
TEST_F(Pkcs11, EachTokenIsASlotOfItsOwnThatKeepsItsId) {
    zolav::vtoken::Profile profile = zolav::vtoken::default_profile();
    // The serial is what sets this token apart from the fixture's, whose serial is ZV260001.
    profile.serial = {'Z', 'V', '2', '6', '0', '0', '0', '2'};
    TokenOnBus second(dir_.path(), "u", "bus", profile);
    // Lists the slots in the usual two calls, the first for the number and the second for the ids.
    // The final resize follows the count of the second call, should it be lower.
    const auto slots = [&] {
        CK_ULONG count = 0;
        EXPECT_EQ(p_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> list(count);
        EXPECT_EQ(p_->C_GetSlotList(CK_TRUE, list.data(), &count), CKR_OK);
        list.resize(count);
        return list;
    };
    const auto serial = [&](CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        if (p_->C_GetTokenInfo(slot, &info) != CKR_OK) return std::string("none");
        // The field has a fixed width, is padded with blanks and has no terminating zero, so the
        // string is built from its size and cut at the first blank: ZV260002 and its padding
        // become ZV260002.
        const std::string text(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
        return text.substr(0, text.find(' '));
    };
    const std::vector<CK_SLOT_ID> both = slots();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], 1u);
    // The second slot's id is read from the list and not assumed, since what matters is that it
    // stays the same later on.
    const CK_SLOT_ID other = both[1];
    EXPECT_EQ(serial(1), "ZV260001");
    EXPECT_EQ(serial(other), "ZV260002");

    CK_SESSION_HANDLE s = CK_INVALID_HANDLE, beside = CK_INVALID_HANDLE;
    ASSERT_EQ(p_->C_OpenSession(other, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_SESSION_INFO session{};
    EXPECT_EQ(p_->C_GetSessionInfo(s, &session), CKR_OK);
    EXPECT_EQ(session.slotID, other);
    ASSERT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_OK);
    // A session on the first token beside it, which leaves the second's login alone.
    ASSERT_EQ(p_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &beside), CKR_OK);
    EXPECT_EQ(serial(1), "ZV260001");
    EXPECT_EQ(p_->C_CloseSession(beside), CKR_OK);
    // The key is looked up and used after the session on the other token has come and gone; this
    // fails if closing that one ended the login made here.
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "to the second token";
    Bytes signature(256);
    CK_ULONG length = signature.size();
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, data, sizeof data, signature.data(), &length), CKR_OK);
    EXPECT_EQ(serial(other), "ZV260002");
    EXPECT_EQ(p_->C_CloseSession(s), CKR_OK);

    // The first token goes: the second is listed first on the bus now, and
    // keeps its slot.
    token_.reset();
    // One slot is left, and it has the id it had as the second of two, not the id 1 that has
    // become free.
    EXPECT_EQ(slots(), std::vector<CK_SLOT_ID>{other});
    CK_SLOT_ID changed = 0;
    // The listing above has already looked at the bus, yet the removal is still there to be
    // collected as an event, and it names the slot that lost its token.
    EXPECT_EQ(p_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(serial(other), "ZV260002");
    EXPECT_EQ(serial(1), "none");
    ASSERT_EQ(p_->C_OpenSession(other, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(p_->C_CloseSession(s), CKR_OK);
}

// Sessions on two tokens at once, each logged in: each signature is made by
// its own token's key (it verifies with that token's certificate and not
// with the other's), and closing one token's sessions leaves the other's.
TEST_F(Pkcs11, SessionsOnTwoTokensAtOnceActOnTheirOwnToken) {
    zolav::vtoken::Profile profile = zolav::vtoken::default_profile();
    profile.serial = {'Z', 'V', '2', '6', '0', '0', '0', '2'};
    // The second token makes a company key of its own, and its certificate.
    const std::filesystem::path state = dir_.path() / "u.state";
    // The state directory must be complete before the token named u starts on it. The checks
    // across the tokens at the end need two different company keys, so the copied key file is
    // taken out; remove() returns false if there was no such file, which would make those checks
    // meaningless.
    std::filesystem::copy(zolav::vtoken::test::state_template(), state, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(std::filesystem::remove(state / "slot01-2048.key.pem"));
    TokenOnBus second(dir_.path(), "u", "bus", profile);
    // The count goes in as the room in slots and comes back as the number of slots listed.
    CK_ULONG count = 2;
    CK_SLOT_ID slots[2] = {};
    ASSERT_EQ(p_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 2u);

    // What one token contributes: its session, the key from its certificate and a signature made
    // by it. certified is owned here and freed at the end of the test.
    struct Token {
        CK_SLOT_ID slot;
        std::string serial;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EVP_PKEY* certified = nullptr;
        // Parentheses matter: Bytes(256) is 256 zero bytes, while Bytes{256} would ask for a list
        // of one element.
        Bytes signature = Bytes(256);
        CK_ULONG length = 256;
    };
    Token tokens[2] = {{slots[0], "ZV260001"}, {slots[1], "ZV260002"}};
    // Both tokens are logged in before either one signs, so a login that displaced the other
    // token's would show in the next loop.
    for (Token& t : tokens) {
        ASSERT_EQ(p_->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &t.session), CKR_OK);
        ASSERT_EQ(p_->C_Login(t.session, CKU_USER, kPin, 8), CKR_OK);
    }
    // Both logins stand at once, and each session is told its own slot.
    CK_BYTE data[] = "signed by one token";
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    for (Token& t : tokens) {
        SCOPED_TRACE(t.serial);
        CK_SESSION_INFO info{};
        ASSERT_EQ(p_->C_GetSessionInfo(t.session, &info), CKR_OK);
        EXPECT_EQ(info.slotID, t.slot);
        EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
        CK_TOKEN_INFO token{};
        ASSERT_EQ(p_->C_GetTokenInfo(t.slot, &token), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 8), t.serial);
        // Two sessions are open in all, but the count in the token information covers this token's
        // own one.
        EXPECT_EQ(token.ulSessionCount, 1u);
        const CK_OBJECT_HANDLE key = Find(t.session, CKO_PRIVATE_KEY, "company key 1");
        ASSERT_EQ(p_->C_SignInit(t.session, &mech, key), CKR_OK);
        ASSERT_EQ(p_->C_Sign(t.session, data, sizeof data, t.signature.data(), &t.length), CKR_OK);
        t.certified = PublicKey(t.session, "company key 1");
        ASSERT_NE(t.certified, nullptr);
    }
    // Checks signer's signature over data with a key that may be the other token's.
    // EVP_DigestVerify returns 1 for a match and 0 or a negative number otherwise, so errors count
    // as not verified.
    const auto verifies = [&](const Token& signer, EVP_PKEY* key) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        const bool ok = EVP_DigestVerify(ctx, signer.signature.data(), signer.length, data, sizeof data) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    };
    EXPECT_TRUE(verifies(tokens[0], tokens[0].certified));
    EXPECT_TRUE(verifies(tokens[1], tokens[1].certified));
    EXPECT_FALSE(verifies(tokens[0], tokens[1].certified));
    EXPECT_FALSE(verifies(tokens[1], tokens[0].certified));

    // The first token's sessions end; the second's go on logged in.
    ASSERT_EQ(p_->C_CloseAllSessions(tokens[0].slot), CKR_OK);
    CK_SESSION_INFO info{};
    // Closing by slot makes the first token's handle invalid, while the second token's session
    // keeps both its handle and its login.
    EXPECT_EQ(p_->C_GetSessionInfo(tokens[0].session, &info), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(p_->C_GetSessionInfo(tokens[1].session, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
    const CK_OBJECT_HANDLE key = Find(tokens[1].session, CKO_PRIVATE_KEY, "company key 1");
    ASSERT_EQ(p_->C_SignInit(tokens[1].session, &mech, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(tokens[1].session, data, sizeof data, tokens[1].signature.data(), &tokens[1].length),
              CKR_OK);
    EXPECT_TRUE(verifies(tokens[1], tokens[1].certified));
    EXPECT_EQ(p_->C_CloseSession(tokens[1].session), CKR_OK);
    for (Token& t : tokens) EVP_PKEY_free(t.certified);
}

// Each signing mechanism, single- and multi-part, gives what OpenSSL checks
// with the certificate's key; a hash of the wrong size or a salt too long for
// the key is refused.
TEST_F(Pkcs11, EverySignatureMechanismVerifiesWithTheCertificate) {
    const CK_SESSION_HANDLE s = Open();
    // One way of signing: md is the hash inside the signature, pss chooses PSS over PKCS#1 v1.5
    // padding, prehashed means that the caller hashes the message first, and parts sends the input
    // in two updates.
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
        bool pss, prehashed, parts;
    };
    // CKM_RSA_PKCS_PSS signs a finished hash, so it is the one prehashed row and goes in a single
    // part. SHA-256 with PKCS#1 v1.5 is left to the other tests, which sign with it throughout.
    const Case cases[] = {
        {CKM_SHA1_RSA_PKCS, EVP_sha1(), false, false, false},
        {CKM_SHA384_RSA_PKCS, EVP_sha384(), false, false, true},
        {CKM_SHA512_RSA_PKCS, EVP_sha512(), false, false, false},
        {CKM_RSA_PKCS_PSS, EVP_sha256(), true, true, false},
        {CKM_SHA256_RSA_PKCS_PSS, EVP_sha256(), true, false, true},
        {CKM_SHA384_RSA_PKCS_PSS, EVP_sha384(), true, false, false},
        {CKM_SHA512_RSA_PKCS_PSS, EVP_sha512(), true, false, true},
    };
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "person 0 key 1");
    const CK_OBJECT_HANDLE publicKey = Find(s, CKO_PUBLIC_KEY, "person 0 key 1");
    EVP_PKEY* pub = PublicKey(s, "person 0 key 1");
    const Bytes message = {'t', 'h', 'e', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        const CK_ULONG hashLength = static_cast<CK_ULONG>(EVP_MD_get_size(c.md));
        // The salt is as long as the hash: 32, 48 or 64 bytes. The rows without PSS fill this in
        // as well, the SHA-1 row with SHA-512's values, but their mechanism carries a null
        // parameter and never points here.
        CK_RSA_PKCS_PSS_PARAMS pss = {EVP_MD_get_type(c.md) == NID_sha256   ? CKM_SHA256
                                      : EVP_MD_get_type(c.md) == NID_sha384 ? CKM_SHA384
                                                                            : CKM_SHA512,
                                      EVP_MD_get_type(c.md) == NID_sha256   ? CKG_MGF1_SHA256
                                      : EVP_MD_get_type(c.md) == NID_sha384 ? CKG_MGF1_SHA384
                                                                            : CKG_MGF1_SHA512,
                                      hashLength};
        CK_MECHANISM mech = {c.mechanism, c.pss ? &pss : nullptr, c.pss ? sizeof pss : 0};
        Bytes input = message;
        if (c.prehashed) {
            // The input becomes the digest of the message, 32 bytes for SHA-256, in place of the
            // message itself.
            input.resize(hashLength);
            unsigned int n = 0;
            EVP_Digest(message.data(), message.size(), input.data(), &n, c.md, nullptr);
        }
        Bytes signature(256);
        CK_ULONG length = signature.size();
        ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
        if (c.parts) {
            // The 11 bytes of the message go as 4 and 7, so the hash has to carry on across the
            // two calls.
            ASSERT_EQ(p_->C_SignUpdate(s, input.data(), 4), CKR_OK);
            ASSERT_EQ(p_->C_SignUpdate(s, input.data() + 4, input.size() - 4), CKR_OK);
            ASSERT_EQ(p_->C_SignFinal(s, signature.data(), &length), CKR_OK);
        } else {
            ASSERT_EQ(p_->C_Sign(s, input.data(), input.size(), signature.data(), &length), CKR_OK);
        }
        // OpenSSL is given the hash and not the message, so the same check serves the prehashed
        // and the hashing mechanisms.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, c.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, c.md);
        // Fixing the salt length makes a signature with any other salt fail. The MGF1 hash is not
        // set, as OpenSSL then takes the signature's own hash, which is also what the parameters
        // above name.
        if (c.pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(hashLength));
        Bytes hash(hashLength);
        unsigned int n = 0;
        EVP_Digest(message.data(), message.size(), hash.data(), &n, c.md, nullptr);
        EXPECT_EQ(EVP_PKEY_verify(ctx, signature.data(), length, hash.data(), hash.size()), 1);
        EVP_PKEY_CTX_free(ctx);

        // The module's own verification agrees, and refuses a flipped bit.
        for (const bool flipped : {false, true}) {
            // Each pass works on a copy, so the flipped bit does not reach the original signature.
            Bytes checked(signature.begin(), signature.begin() + static_cast<long>(length));
            // Changes one bit in the middle of the signature, in byte 128 of 256; the length stays
            // right, so it is the content that must be refused.
            if (flipped) checked[length / 2] ^= 0x10;
            // A verification ends with its result, whether good or bad, so each pass starts a new
            // one.
            ASSERT_EQ(p_->C_VerifyInit(s, &mech, publicKey), CKR_OK);
            CK_RV rv = CKR_OK;
            if (c.parts) {
                ASSERT_EQ(p_->C_VerifyUpdate(s, input.data(), 4), CKR_OK);
                ASSERT_EQ(p_->C_VerifyUpdate(s, input.data() + 4, input.size() - 4), CKR_OK);
                rv = p_->C_VerifyFinal(s, checked.data(), checked.size());
            } else {
                rv = p_->C_Verify(s, input.data(), input.size(), checked.data(), checked.size());
            }
            EXPECT_EQ(rv, flipped ? CKR_SIGNATURE_INVALID : CKR_OK);
        }
    }
    EVP_PKEY_free(pub);

    Bytes signature(256);
    CK_ULONG length = signature.size();
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM raw = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    ASSERT_EQ(p_->C_SignInit(s, &raw, key), CKR_OK);
    // The hash is SHA-256, so this mechanism wants exactly 32 bytes of input and refuses 20. The
    // refusal also ends the operation, as the C_SignInit below shows by succeeding.
    EXPECT_EQ(p_->C_Sign(s, signature.data(), 20, signature.data(), &length), CKR_DATA_LEN_RANGE);
    // PSS needs room for hash, salt and two more bytes: 64 + 64 + 2 = 130. That does not fit the
    // 128 bytes of a 1024-bit key, though it fits key 1's 256. The start succeeds, and C_Sign is
    // where the refusal comes.
    CK_RSA_PKCS_PSS_PARAMS longSalt = {CKM_SHA512, CKG_MGF1_SHA512, 64};
    CK_MECHANISM sha512 = {CKM_SHA512_RSA_PKCS_PSS, &longSalt, sizeof longSalt};
    ASSERT_EQ(p_->C_SignInit(s, &sha512, Find(s, CKO_PRIVATE_KEY, "person 0 key 2")), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, signature.data(), 4, signature.data(), &length), CKR_KEY_SIZE_RANGE);
    // The mechanism hashes with SHA-384 while the parameters name SHA-256. This contradiction is
    // seen without any data, so C_SignInit itself refuses.
    CK_MECHANISM mismatched = {CKM_SHA384_RSA_PKCS_PSS, &pss, sizeof pss};
    EXPECT_EQ(p_->C_SignInit(s, &mismatched, key), CKR_MECHANISM_PARAM_INVALID);
    // The key's class decides what it may do: a public key does not sign and, on the next line, a
    // private key does not verify.
    EXPECT_EQ(p_->C_SignInit(s, &sha512, publicKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(p_->C_VerifyInit(s, &sha512, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// A salt length whose sum with the hash's wraps, and a signature too short
// to verify: each ends its operation, and the next one starts and works.
TEST_F(Pkcs11, AFailedOperationEndsAndTheNextOneWorks) {
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    const CK_OBJECT_HANDLE publicKey = Find(s, CKO_PUBLIC_KEY, "company key 1");
    CK_BYTE data[] = "after a failure";
    Bytes signature(256);
    CK_ULONG length = signature.size();
    // The largest CK_ULONG. Added to the hash's 32 bytes it wraps round to 31, which would seem to
    // fit a 256-byte key, so a plain sum is not enough to refuse it.
    CK_RSA_PKCS_PSS_PARAMS huge = {CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG{0}};
    CK_MECHANISM pss = {CKM_SHA256_RSA_PKCS_PSS, &huge, sizeof huge};
    ASSERT_EQ(p_->C_SignInit(s, &pss, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, data, sizeof data, signature.data(), &length), CKR_KEY_SIZE_RANGE);
    ASSERT_EQ(p_->C_VerifyInit(s, &pss, publicKey), CKR_OK);
    // The signature is one byte short of 256. The salt in the mechanism is still the impossible
    // one, so the answer also shows that the signature's length is checked first.
    EXPECT_EQ(p_->C_Verify(s, data, sizeof data, signature.data(), 255), CKR_SIGNATURE_LEN_RANGE);

    CK_MECHANISM plain = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p_->C_SignInit(s, &plain, key), CKR_OK);
    // length is both input and output, so it is set to the full room again after the failed call.
    length = signature.size();
    ASSERT_EQ(p_->C_Sign(s, data, sizeof data, signature.data(), &length), CKR_OK);
    ASSERT_EQ(p_->C_VerifyInit(s, &plain, publicKey), CKR_OK);
    EXPECT_EQ(p_->C_Verify(s, data, sizeof data, signature.data(), length), CKR_OK);
}

// The protected channel's answers carry no integrity: a bit flipped on the
// way garbles the signature under an intact status word. It is not handed out.
TEST_F(Pkcs11, ASignatureGarbledOnTheWayIsADeviceError) {
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "x";
    Bytes signature(256);
    zolav::vtoken::Fault flip;
    flip.kind = zolav::vtoken::Fault::Kind::FlipBit;
    flip.command = 182;
    flip.apdu = {0x00, 0xC0};  // the first part of the chained answer
    // The first pass signs with the fault set and the second sets none: the garbled answer must
    // cost one signature and leave neither the session nor the key handle unusable.
    for (const CK_RV expected : {CKR_DEVICE_ERROR, CKR_OK}) {
        if (expected != CKR_OK) token_->token->set_fault(flip);
        CK_ULONG length = signature.size();
        ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
        EXPECT_EQ(p_->C_Sign(s, data, 1, signature.data(), &length), expected);
    }
}

// What the public key encrypts, the token's private key decrypts.
TEST_F(Pkcs11, EachDecryptionMechanismOpensWhatThePublicKeyEncrypts) {
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 2");
    const CK_OBJECT_HANDLE publicKey = Find(s, CKO_PUBLIC_KEY, "company key 2");
    // No label is given: the source is CKZ_DATA_SPECIFIED with a null pointer and length 0.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    const CK_MECHANISM mechanisms[] = {
        {CKM_RSA_PKCS, nullptr, 0}, {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, {CKM_RSA_X_509, nullptr, 0}};
    const Bytes message = {'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    // Takes a copy of each mechanism, because the table is const and the Init calls want a pointer
    // to non-const.
    for (CK_MECHANISM mech : mechanisms) {
        SCOPED_TRACE(mech.mechanism);
        Bytes sealed(128), opened(128);
        CK_ULONG sealedLength = 0, openedLength = opened.size();
        ASSERT_EQ(p_->C_EncryptInit(s, &mech, publicKey), CKR_OK);
        // The size query turns sealedLength from 0 into 128, the size of a 1024-bit key's block,
        // and the next call passes that on as the room in sealed. The operation stays active
        // between the two.
        ASSERT_EQ(p_->C_Encrypt(s, const_cast<CK_BYTE*>(message.data()), message.size(), nullptr, &sealedLength), CKR_OK);
        ASSERT_EQ(sealedLength, 128u);
        ASSERT_EQ(p_->C_Encrypt(s, const_cast<CK_BYTE*>(message.data()), message.size(), sealed.data(), &sealedLength),
                  CKR_OK);
        ASSERT_EQ(p_->C_DecryptInit(s, &mech, key), CKR_OK);
        ASSERT_EQ(p_->C_Decrypt(s, sealed.data(), sealedLength, opened.data(), &openedLength), CKR_OK);
        opened.resize(openedLength);
        // Raw RSA has no padding to strip, so all 128 bytes come back with the message at their
        // end. Dropping the first 120 leaves its 8 bytes.
        if (mech.mechanism == CKM_RSA_X_509) opened.erase(opened.begin(), opened.end() - static_cast<long>(message.size()));
        EXPECT_EQ(opened, message);
    }
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block holds 117 bytes of message,
    // and 118 is the first length that is too long.
    Bytes tooLong(118, 0x41), sealed(128);
    CK_ULONG sealedLength = sealed.size();
    ASSERT_EQ(p_->C_EncryptInit(s, const_cast<CK_MECHANISM*>(&mechanisms[0]), publicKey), CKR_OK);
    EXPECT_EQ(p_->C_Encrypt(s, tooLong.data(), tooLong.size(), sealed.data(), &sealedLength), CKR_DATA_LEN_RANGE);
    // Starting again works because the refused C_Encrypt ended its operation.
    EXPECT_EQ(p_->C_EncryptInit(s, const_cast<CK_MECHANISM*>(&mechanisms[0]), publicKey), CKR_OK);
}

// A malformed PKCS#1 v1.5 block decrypts without an error, to the same
// stand-in each time; a well-formed one to its message.
TEST_F(Pkcs11, BadDecryptionPaddingIsNotToldApart) {
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 2");
    EVP_PKEY* pub = PublicKey(s, "company key 2");
    // Encrypts a block exactly as given and decrypts it through the module. Both calls must answer
    // CKR_OK for malformed blocks too; what may differ is the bytes that come out.
    auto decrypt = [&](const Bytes& block) {
        Bytes sealed = RawEncrypt(pub, block);
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        Bytes out(128);
        CK_ULONG n = out.size();
        EXPECT_EQ(p_->C_DecryptInit(s, &mech, key), CKR_OK);
        EXPECT_EQ(p_->C_Decrypt(s, sealed.data(), sealed.size(), out.data(), &n), CKR_OK);
        out.resize(n);
        return out;
    };
    // A block for encryption: 00 02, then 115 non-zero padding bytes at 2 to 116, the zero at 117
    // that ends them, and the message in the last ten bytes, 118 to 127.
    Bytes good(128, 0x5A);
    good[0] = 0x00;
    good[1] = 0x02;
    good[117] = 0x00;  // ten bytes of message
    EXPECT_EQ(decrypt(good), Bytes(10, 0x5A));
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Each case spoils one rule of the good block. The zero at 8 ends the padding after the six
    // bytes at 2 to 7, where the format asks for at least eight.
    for (const Case& c : {Case{"type 1", 1, 0x01}, Case{"short padding", 8, 0x00}, Case{"first byte", 0, 0x01}}) {
        Bytes bad = good;
        bad[c.at] = c.value;
        if (c.at == 0) bad[1] = 0x02;
        const Bytes first = decrypt(bad);
        EXPECT_NE(first, Bytes(10, 0x5A)) << c.what;
        EXPECT_EQ(decrypt(bad), first) << c.what;
    }
    EVP_PKEY_free(pub);
}

// Each try as the flags show it. A PIN of the wrong length and a PIN that
// was just refused are not sent, so they spend no try.
TEST_F(Pkcs11, TheFlagsFollowEachTryAndAPinIsNotSentTwice) {
    const CK_SESSION_HANDLE s = Open(false);
    CK_UTF8CHAR wrong[] = "99999999", other[] = "98989898", third[] = "97979797";
    // The mask keeps the comparison to the three flags on the remaining tries, whatever else the
    // token reports.
    const CK_FLAGS kTries = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    // The rows build on one another and must keep their order. Seven characters change nothing;
    // the first full wrong PIN brings COUNT_LOW; the same PIN again changes nothing; a different
    // one leads to the final try; the right PIN clears the flags.
    struct Try {
        CK_UTF8CHAR* pin;
        CK_ULONG length;
        CK_RV result;
        CK_FLAGS flags;
    } const tries[] = {
        {wrong, 7, CKR_PIN_INCORRECT, 0},
        {wrong, 8, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {wrong, 8, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {other, 8, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {kPin, 8, CKR_OK, 0},
        {wrong, 8, CKR_USER_ALREADY_LOGGED_IN, 0},
    };
    for (const Try& t : tries) {
        SCOPED_TRACE(std::string(reinterpret_cast<char*>(t.pin), t.length));
        EXPECT_EQ(p_->C_Login(s, CKU_USER, t.pin, t.length), t.result);
        CK_TOKEN_INFO info;
        ASSERT_EQ(p_->C_GetTokenInfo(1, &info), CKR_OK);
        EXPECT_EQ(info.flags & kTries, t.flags);
        EXPECT_FALSE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);  // programs ask for the PIN
    }
    // Blocked: a fresh start of the module shows it before anyone tries.
    ASSERT_EQ(p_->C_Logout(s), CKR_OK);
    // The successful login gave back all three tries and cleared the memory of refused PINs:
    // wrong, refused before, is sent again and spends a try. Together with other it leaves one,
    // which third uses up below.
    for (CK_UTF8CHAR* pin : {wrong, other}) EXPECT_EQ(p_->C_Login(s, CKU_USER, pin, 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(p_->C_Login(s, CKU_USER, third, 8), CKR_PIN_LOCKED);
    // Restarting drops whatever the module remembered, so the locked flag afterwards has to come
    // from the token.
    ASSERT_EQ(p_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p_->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p_->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags & kTries, CKF_USER_PIN_LOCKED);
}

TEST_F(Pkcs11, ALostTokenEndsItsSessionsAndWorksAgainOnceBack) {
    CK_SESSION_HANDLE s = Open();
    CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "x";
    Bytes signature(256);
    CK_ULONG length = signature.size();
    token_.reset();
    // Starting the operation still succeeds with the token gone; the loss comes out in C_Sign,
    // which has to reach the token.
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, data, 1, signature.data(), &length), CKR_DEVICE_REMOVED);
    // The failed signature ended the session. The null pointer does not matter, as the handle is
    // checked first.
    EXPECT_EQ(p_->C_GetSessionInfo(s, nullptr), CKR_SESSION_HANDLE_INVALID);
    // Starts at 5 so that the 0 expected below must have been written by the call.
    CK_ULONG count = 5;
    EXPECT_EQ(p_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(p_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(p_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);

    token_ = std::make_unique<TokenOnBus>(dir_.path());
    // Logging in anew is needed, since the earlier login ended with the token. The slot id is 1
    // again.
    s = Open();
    // The handles of before the token went are not this presence's.
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    // The token is back with a key of the same label, but the old handle does not lead to it.
    // Handles have to be looked up again, as is done below.
    EXPECT_EQ(p_->C_GetAttributeValue(s, key, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p_->C_SignInit(s, &mech, key), CKR_KEY_HANDLE_INVALID);
    key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    length = signature.size();
    EXPECT_EQ(p_->C_Sign(s, data, 1, signature.data(), &length), CKR_OK);
    // The token's return is one event. Collecting it uses it up, so the second call finds nothing.
    EXPECT_EQ(p_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(p_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

// A blocking wait returns with the token's going, and C_Finalize from
// another thread ends a wait with CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(Pkcs11, ABlockingSlotWaitEndsWithAnEventOrTheFinalisation) {
    CK_ULONG count = 0;
    ASSERT_EQ(p_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);  // the token as it is now
    // Starts a wait without CKF_DONT_BLOCK on a thread of its own. The thread writes to the
    // caller's slot, which must therefore outlive the wait.
    const auto waitInThread = [&](CK_SLOT_ID& slot) {
        return std::async(std::launch::async, [&] { return p_->C_WaitForSlotEvent(0, &slot, nullptr); });
    };
    CK_SLOT_ID slot = 0;
    auto unplugged = waitInThread(slot);
    // It does not matter whether the thread is waiting yet: the listing above recorded the token
    // as present, so its absence is a change either way.
    token_.reset();
    ASSERT_EQ(unplugged.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(unplugged.get(), CKR_OK);
    EXPECT_EQ(slot, 1u);

    auto ended = waitInThread(slot);
    // The removal was used up by the first wait, so this one has nothing to return and must still
    // be waiting after 300 ms.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // nothing happens
    ASSERT_EQ(p_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(ended.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p_->C_Initialize(nullptr), CKR_OK);  // for the fixture's C_Finalize
}

// The fingerprint names the person; the token still wants the PIN before a
// key is used, and the PIN may follow the fingerprint login.
TEST_F(Pkcs11, AFingerprintLoginSignsOnlyOnceThePinFollows) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const CK_SESSION_HANDLE s = Open(false);
    // A null PIN of length 0 asks for the fingerprint instead of a PIN.
    ASSERT_EQ(p_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_EQ(p_->C_Login(s, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(p_->C_Login(s, CKU_USER, kPin, 0), CKR_USER_ALREADY_LOGGED_IN);  // an empty PIN is the finger too
    // A null pointer with a length of 8 is neither a PIN nor a request for the finger, so it is
    // refused as an argument.
    EXPECT_EQ(p_->C_Login(s, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
    // The person's private key is found after the finger alone, and C_SignInit accepts it. The
    // missing PIN shows only when C_Sign is to use the key.
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "person 0 key 1");
    ASSERT_NE(key, CK_INVALID_HANDLE);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "x", signature[256];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, data, 1, signature, &length), CKR_USER_NOT_LOGGED_IN);
    // The PIN login is accepted on top of the fingerprint's and completes it; from then on a
    // further one is "already logged in".
    ASSERT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_OK);
    EXPECT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_USER_ALREADY_LOGGED_IN);
    ASSERT_EQ(p_->C_SignInit(s, &mech, key), CKR_OK);
    EXPECT_EQ(p_->C_Sign(s, data, 1, signature, &length), CKR_OK);
}

// The matched finger chooses whose person keys appear: finger 3 is user 1's;
// a finger that does not match is a wrong PIN.
TEST_F(Pkcs11, TheMatchedFingerChoosesThePersonsKeys) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    zolav::vtoken::ScanScript third;
    third.finger = 3;
    // Queued before the login, so that the scan made for it finds this finger.
    token_->token->queue_scan(third);
    const CK_SESSION_HANDLE s = Open(false);
    ASSERT_EQ(p_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_NE(Find(s, CKO_PRIVATE_KEY, "person 1 key 1"), CK_INVALID_HANDLE);
    EXPECT_EQ(Find(s, CKO_PRIVATE_KEY, "person 0 key 1"), CK_INVALID_HANDLE);
    ASSERT_EQ(p_->C_Logout(s), CKR_OK);

    zolav::vtoken::ScanScript noMatch;
    noMatch.outcome = zolav::vtoken::ScanScript::Outcome::Error;
    noMatch.outcome_text = "FPAE_ER_CERTIFY";
    // Five failing scans are ready, so a login that scans again after a refusal meets another
    // refusal.
    for (int i = 0; i < 5; ++i) token_->token->queue_scan(noMatch);
    EXPECT_EQ(p_->C_Login(s, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
}

TEST_F(Pkcs11, ThreadsSignAtOnceInSessionsOfTheirOwn) {
    // This session stays open until the threads are done. The login ends when an application's
    // last session on the token closes, so without it a thread closing its session could log out
    // the others.
    const CK_SESSION_HANDLE first = Open();  // the login is the application's, for every session
    std::vector<std::thread> threads;
    // The threads count their successes, and the test compares the total after the join: 4 threads
    // with 5 signatures each make 20.
    std::atomic<int> signatures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Signing state belongs to a session, so with one session per thread another thread
            // cannot come between C_SignInit and C_Sign.
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            if (p_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return;
            const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 2");
            CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
            CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
            mech.pParameter = &pss;
            mech.ulParameterLen = sizeof pss;
            for (int i = 0; i < 5; ++i) {
                CK_BYTE data[] = "in turns";
                CK_BYTE signature[128];
                CK_ULONG length = sizeof signature;
                // Company key 2 is 1024 bits, so a full signature is 128 bytes; another length is
                // not counted.
                if (p_->C_SignInit(s, &mech, key) == CKR_OK &&
                    p_->C_Sign(s, data, sizeof data, signature, &length) == CKR_OK && length == 128)
                    ++signatures;
            }
            p_->C_CloseSession(s);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(signatures.load(), 20);
    EXPECT_EQ(p_->C_CloseSession(first), CKR_OK);
}

// ---- one token, many programs ----------------------------------------------------------------

// The standard's clients load the module into programs built without the
// sanitizers; in those lanes only our own programs take B's part.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kForeignClients = false;
#else
constexpr bool kForeignClients = true;
#endif

// Makes text one word for the shell. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Program B: a command line as a user starts it, with this test's bus and key.
int RunB(const std::string& line) { return std::system((line + " </dev/null >/dev/null 2>&1").c_str()); }

// Sets this process, program A, against a second one, B, that a shell starts on the same token. B
// inherits the settings of the Pkcs11 fixture through the environment, and the helpers below build
// its command lines.
class SharedToken : public Pkcs11 {
protected:
    void SetUp() override {
        Pkcs11::SetUp();
        pinFile_ = (dir_.path() / "pin.txt").string();
        zolav::testing::WriteKeyFile(pinFile_, "11111111\n");
    }
    void TearDown() override {
        // Finalises the module before the variable is removed. The removal keeps a test that
        // turned the PIN cache off from changing the tests after it.
        Pkcs11::TearDown();
        ::unsetenv("ZOLAV_PKCS11_PIN_CACHE");
    }
    // A signs once with company key 1: C_SignInit's result, else C_Sign's.
    CK_RV SignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "A's document", signature[256];
        CK_ULONG length = sizeof signature;
        // The two calls share one result, so a test sees a dropped login whichever of them reports
        // it. The data goes without its terminating zero.
        if (const CK_RV rv = p_->C_SignInit(s, &mech, key); rv != CKR_OK) return rv;
        return p_->C_Sign(s, data, sizeof data - 1, signature, &length);
    }
    // Quotes the program's path but passes args on as shell text, so callers quote the paths they
    // put into it.
    std::string Zolav(const std::string& args) const { return Quoted(ZOLAV_PROGRAM) + " " + args; }
    std::string Tool(const std::string& args) const {
        return "pkcs11-tool --module " + Quoted(ZOLAV_PKCS11_MODULE) + " " + args;
    }
    // B logs in with the PIN and logs out at its end.
    std::string ZolavLogin() const { return Zolav("login --pin --pin-file " + Quoted(pinFile_)); }
    std::string pinFile_;
};

// Between A's signatures B looks at the token in every way a desktop does;
// A's login stays. B's own login and log-out drop it on the token, and the
// PIN that A's module keeps renews it.
TEST_F(SharedToken, AnotherProgramsLookLeavesThisProgramsLogin) {
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    ASSERT_EQ(SignOnce(s, key), CKR_OK);
    // One command line of B. foreign marks a program that is not this project's own, which the
    // sanitizer builds skip.
    struct Look {
        const char* name;
        std::string line;
        bool foreign;
    } const looks[] = {
        {"pkcs11-tool -L", Tool("-L"), true},
        {"pkcs11-tool -O", Tool("-O"), true},
        {"pkcs11-tool -M", Tool("-M"), true},
        {"ssh-keygen -D", "ssh-keygen -D " + Quoted(ZOLAV_PKCS11_MODULE), true},
        {"zolav list", Zolav("list"), false},
        {"zolav info", Zolav("info"), false},
        {"zolav cert", Zolav("cert --slot 1"), false},
        {"zolav wait", Zolav("wait"), false},
        {"zolav random", Zolav("random --slot 1"), false},
        {"zolav login (B's own)", ZolavLogin(), false},
        {"pkcs11-tool --login -O (B's own)", Tool("--login --pin 11111111 -O"), true},
    };
    for (const Look& look : looks) {
        if (look.foreign && !kForeignClients) continue;
        SCOPED_TRACE(look.name);
        // B has to succeed itself, or the signature after it would prove nothing.
        EXPECT_EQ(RunB(look.line), 0);
        // The session and the key handle are those from before the loop. A login renewed behind
        // the scenes must leave both of them valid.
        EXPECT_EQ(SignOnce(s, key), CKR_OK);
    }
}

// With two tokens logged in, B's log-out of the first token is renewed with
// the first token's own kept PIN, although the second token's login came last.
TEST_F(SharedToken, EachTokensDroppedLoginIsRenewedWithItsOwnPin) {
    zolav::vtoken::Profile profile = zolav::vtoken::default_profile();
    profile.serial = {'Z', 'V', '2', '6', '0', '0', '0', '2'};
    TokenOnBus second(dir_.path(), "u", "bus", profile);
    CK_ULONG count = 2;
    CK_SLOT_ID slots[2] = {};
    ASSERT_EQ(p_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    CK_SESSION_HANDLE sessions[2] = {};
    CK_OBJECT_HANDLE keys[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(p_->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &sessions[i]), CKR_OK);
        ASSERT_EQ(p_->C_Login(sessions[i], CKU_USER, kPin, 8), CKR_OK);
        keys[i] = Find(sessions[i], CKO_PRIVATE_KEY, "company key 1");
        ASSERT_EQ(SignOnce(sessions[i], keys[i]), CKR_OK);
    }
    // B picks the first token by its serial, logs in and, on ending, logs out, which drops A's
    // login on that token.
    ASSERT_EQ(RunB(Zolav("login --token ZV260001 --pin --pin-file " + Quoted(pinFile_))), 0);
    // This signature has to renew the login first, though the second token's login was the last
    // one made. The next line shows that the second was not disturbed.
    EXPECT_EQ(SignOnce(sessions[0], keys[0]), CKR_OK);
    EXPECT_EQ(SignOnce(sessions[1], keys[1]), CKR_OK);
    CK_SESSION_INFO info{};
    ASSERT_EQ(p_->C_GetSessionInfo(sessions[0], &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
}

// Without the kept PIN, the login that B's log-out ended is given up: the
// session shows it, and C_Login works again.
TEST_F(SharedToken, WithoutThePinCacheADroppedLoginCanBeMadeAgain) {
    // SetUp has already started the module, so it is stopped and started again with the variable
    // set in between.
    ASSERT_EQ(p_->C_Finalize(nullptr), CKR_OK);
    ::setenv("ZOLAV_PKCS11_PIN_CACHE", "off", 1);
    ASSERT_EQ(p_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = Open();
    const CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "company key 1");
    ASSERT_EQ(SignOnce(s, key), CKR_OK);
    // Merely looking at the token does not cost A its login, even without a kept PIN to renew it.
    ASSERT_EQ(RunB(Zolav("info")), 0);
    EXPECT_EQ(SignOnce(s, key), CKR_OK);

    ASSERT_EQ(RunB(ZolavLogin()), 0);
    // The module learns of the dropped login from this signature and has no PIN to renew it with,
    // so the session reads as public from here on.
    EXPECT_EQ(SignOnce(s, key), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO info{};
    ASSERT_EQ(p_->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
    ASSERT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_OK);
    EXPECT_EQ(SignOnce(s, Find(s, CKO_PRIVATE_KEY, "company key 1")), CKR_OK);

    // A C_Login over a login the token dropped is a login, not "already logged in".
    ASSERT_EQ(RunB(ZolavLogin()), 0);
    // No signature has come in between to show the module that its login was dropped, so C_Login
    // itself has to find that out.
    EXPECT_EQ(p_->C_Login(s, CKU_USER, kPin, 8), CKR_OK);
    // The handle found before the log-outs still serves after the new login.
    EXPECT_EQ(SignOnce(s, key), CKR_OK);
}

// Works without the fixture, so it needs no token, and it must find the module finalised: the
// first C_GetInfo checks just that.
TEST(Pkcs11Init, ApplicationMutexesAreUsedAndAForkedChildStartsUninitialised) {
    CK_FUNCTION_LIST_PTR p = Module();
    // Static, because the callbacks are plain C function pointers: a lambda converts to one only
    // if it captures nothing, and a static can be used without a capture.
    static std::atomic<int> locks{0};
    // The flags stay 0. With the four callbacks set and CKF_OS_LOCKING_OK absent, the standard has
    // the module lock through these callbacks alone.
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = [](void** m) -> CK_RV {
        *m = new std::mutex;
        return CKR_OK;
    };
    args.DestroyMutex = [](void* m) -> CK_RV {
        // A void pointer carries no type, so the cast must name the type that CreateMutex
        // allocated.
        delete static_cast<std::mutex*>(m);
        return CKR_OK;
    };
    args.LockMutex = [](void* m) -> CK_RV {
        static_cast<std::mutex*>(m)->lock();
        ++locks;
        return CKR_OK;
    };
    args.UnlockMutex = [](void* m) -> CK_RV {
        static_cast<std::mutex*>(m)->unlock();
        return CKR_OK;
    };
    CK_INFO info;
    EXPECT_EQ(p->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(p->C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(p->C_GetInfo(&info), CKR_OK);
    EXPECT_GT(locks.load(), 0);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);

    // The child gets a copy of the module's memory, in which it looks initialised. It must still
    // answer as uninitialised there and accept a C_Initialize of its own.
    const pid_t child = fork();
    if (child == 0) {
        const bool ok = p->C_GetInfo(&info) == CKR_CRYPTOKI_NOT_INITIALIZED && p->C_Initialize(nullptr) == CKR_OK &&
                        p->C_GetInfo(&info) == CKR_OK;
        // The result travels in the exit status, since a failure recorded in the child would not
        // reach the parent's test. _exit skips the exit handlers and the buffered output copied
        // from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // What the child did left the parent's module initialised, so the first C_Finalize succeeds
    // and the second has nothing to end.
    EXPECT_EQ(p->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
