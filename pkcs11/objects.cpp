// The token's keys as objects: a certificate, its public key and the private
// key per key slot, their attributes, and finding them.

#include "module.h"

#include "protocol/com_result.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace zolav::pkcs11 {

namespace {

using Attributes = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;

// Numbers are kept as the raw bytes of a CK_ULONG, in this machine's size and byte order. A search
// template must hold the same bytes: a 4-byte value does not match where CK_ULONG has 8.
Bytes Ulong(CK_ULONG value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}
Bytes Bool(bool value) { return Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)}; }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the list afresh from the key: the common part, then either the certificate's part or the
// part both key kinds share plus their own. C_GetAttributeValue reads from this list and
// C_FindObjectsInit matches against it, so a change here alters both. List a type once per kind,
// because reading takes the first entry while a search accepts any.
Attributes ObjectAttributes(const Key& key, Kind kind) {
    const CertificateFields& f = key.fields;
    Attributes a = {{CKA_TOKEN, Bool(true)},
                    {CKA_MODIFIABLE, Bool(false)},
                    {CKA_COPYABLE, Bool(false)},
                    {CKA_DESTROYABLE, Bool(false)},
                    {CKA_LABEL, Text(key.label)},
                    {CKA_ID, key.id}};
    if (kind == Kind::Certificate) {
        a.insert(a.end(), {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                           {CKA_PRIVATE, Bool(false)},
                           {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                           {CKA_CERTIFICATE_CATEGORY, Ulong(0)},
                           {CKA_TRUSTED, Bool(false)},
                           {CKA_VALUE, key.certificate},
                           {CKA_SUBJECT, f.subject},
                           {CKA_ISSUER, f.issuer},
                           {CKA_SERIAL_NUMBER, f.serial}});
        return a;
    }
    a.insert(a.end(), {{CKA_KEY_TYPE, Ulong(CKK_RSA)},
                       {CKA_SUBJECT, f.subject},
                       {CKA_MODULUS, f.modulus},
                       {CKA_PUBLIC_EXPONENT, f.exponent},
                       {CKA_PUBLIC_KEY_INFO, f.publicKeyInfo},
                       {CKA_MODULUS_BITS, Ulong(f.bits)},
                       {CKA_LOCAL, Bool(false)},
                       {CKA_DERIVE, Bool(false)}});
    if (kind == Kind::PublicKey) {
        a.insert(a.end(), {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                           {CKA_PRIVATE, Bool(false)},
                           {CKA_ENCRYPT, Bool(true)},
                           {CKA_VERIFY, Bool(true)},
                           {CKA_VERIFY_RECOVER, Bool(false)},
                           {CKA_WRAP, Bool(false)},
                           {CKA_TRUSTED, Bool(false)}});
        return a;
    }
    a.insert(a.end(), {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                       {CKA_PRIVATE, Bool(true)},
                       {CKA_SENSITIVE, Bool(true)},
                       {CKA_ALWAYS_SENSITIVE, Bool(true)},
                       {CKA_EXTRACTABLE, Bool(false)},
                       {CKA_NEVER_EXTRACTABLE, Bool(true)},
                       {CKA_SIGN, Bool(true)},
                       {CKA_DECRYPT, Bool(true)},
                       {CKA_SIGN_RECOVER, Bool(false)},
                       {CKA_UNWRAP, Bool(false)},
                       {CKA_WRAP_WITH_TRUSTED, Bool(false)},
                       {CKA_ALWAYS_AUTHENTICATE, Bool(false)}});
    return a;
}

// ObjectAttributes does not list these RSA components. C_GetAttributeValue asks here first, so
// that they are answered as sensitive and not as an unknown type.
bool Sensitive(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 || type == CKA_EXPONENT_1 ||
           type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
}

}  // namespace

// Reads the certificates of the company's slots and of the shown person's,
// once per connection and person.
CK_RV ReadKeys(Module& m) {
    // C_Login and C_Logout clear keysRead when the person changes, which makes the next call read
    // again.
    if (m.keysRead) return CKR_OK;
    // Keys gather in a local list that replaces m.keys only after both holders are read. An error
    // return skips that step, so a partial list is not taken for the complete one.
    std::vector<Key> keys;
    for (int holder : {kCompany, kPerson}) {
        if (holder == kPerson) bioSetUserID(m.user);
        std::uint8_t info[6] = {};
        const std::int32_t r = bioGetTokenInfo(m.number, holder, info);
        if (r == zolav::ApiNoSlot) continue;
        if (r != 0) return Checked(m, r);
        // The first info byte bounds the loop, capped at 4: a value of 7 reads indexes 1 to 4, and
        // 0 reads none.
        const int count = std::min<int>(info[0], 4);
        for (int index = 1; index <= count; ++index) {
            Bytes der(2048);
            std::int32_t length = 0;
            const std::int32_t c = bioGetCertificate(m.number, holder, index, der.data(), &length);
            // A lost token ends the whole read. This test must come before the next one, which
            // would take the loss for an empty slot and go on.
            if (LostResult(c)) return TokenLost(m);
            // A slot without a certificate has no key the module could describe.
            if (c != 0 || length <= 0 || length > static_cast<std::int32_t>(der.size())) continue;
            // The buffer is cut to the certificate's length before parsing, so that CKA_VALUE
            // later gives exactly these bytes without trailing zeros.
            der.resize(static_cast<std::size_t>(length));
            const std::optional<CertificateFields> fields = crypto::ReadCertificate(der);
            // Besides the size limits, the modulus must fill whole bytes: 2048 bits pass the last
            // test, 2047 leave a remainder of 7 and the slot is skipped.
            if (!fields || fields->bits < kMinKeyBits || fields->bits > kMaxKeyBits || fields->bits % 8) continue;
            Key key;
            key.publicKey = PublicKey::Read(der);
            if (!key.publicKey) continue;
            key.holder = holder;
            key.user = holder == kPerson ? m.user : 0;
            key.index = index;
            key.label = holder == kCompany ? "company key " + std::to_string(index)
                                           : "person " + std::to_string(m.user) + " key " + std::to_string(index);
            // The certificate and both keys of a slot share this CKA_ID, which lets an application
            // pair them. The first byte tells the holder, the second the index: company key 1 is
            // 10 01, key 3 of person 2 is 03 03. C_Login keeps the person within 0 to 2, so that
            // byte is 1 to 3 and cannot meet the company's 0x10.
            key.id = {static_cast<std::uint8_t>(holder == kCompany ? 0x10 : m.user + 1), static_cast<std::uint8_t>(index)};
            key.certificate = std::move(der);
            key.fields = *fields;
            key.slot = m.openSlot;
            key.presence = m.departures[m.openSlot];
            keys.push_back(std::move(key));
        }
    }
    m.keys = std::move(keys);
    m.keysRead = true;
    return CKR_OK;
}

// The object behind a handle; private keys only once the user is logged in
// unless evenPrivate.
const Key* FindObject(Module& m, CK_OBJECT_HANDLE handle, Kind& kind, bool evenPrivate) {
    // A private key hidden for want of a login gives nullptr just as an unknown handle does, so
    // the caller cannot tell the two apart. The pointer returned leads into m.keys and must not be
    // used after ReadKeys has replaced that list.
    for (const Key& key : m.keys)
        for (Kind k : {Kind::Certificate, Kind::PublicKey, Kind::PrivateKey})
            if (key.Handle(k) == handle && (k != Kind::PrivateKey || m.loggedIn || evenPrivate)) {
                // Written only on a match: callers leave kind uninitialised and must test the
                // pointer before they read it.
                kind = k;
                return &key;
            }
    return nullptr;
}

}  // namespace zolav::pkcs11

using namespace zolav::pkcs11;

// ---- the entry points -------------------------------------------------------------------------

extern "C" {

// Creating, copying, destroying and changing objects are all refused alike, in line with the false
// CKA_MODIFIABLE, CKA_COPYABLE and CKA_DESTROYABLE that the objects report.
CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    return WithSession(session, [&](Module& m, Session&) -> CK_RV {
        if (size == nullptr) return CKR_ARGUMENTS_BAD;
        // FindObject searches only m.keys, so the keys have to be read before any handle can be
        // looked up.
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        Kind kind;
        if (FindObject(m, object, kind) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithSession(session, [&](Module& m, Session&) -> CK_RV {
        if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        Kind kind;
        const Key* key = FindObject(m, object, kind);
        if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        const Attributes attributes = ObjectAttributes(*key, kind);
        // One failing entry does not stop the loop: the others are still filled in, and the code
        // returned is that of the last entry that failed.
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& a = templ[i];
            const auto it = std::find_if(attributes.begin(), attributes.end(),
                                         [&](const auto& entry) { return entry.first == a.type; });
            if (kind == Kind::PrivateKey && Sensitive(a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
            } else if (it == attributes.end()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (a.pValue == nullptr) {
                // Without a buffer only the length is told; the caller allocates that much and
                // calls again.
                a.ulValueLen = it->second.size();
            } else if (a.ulValueLen < it->second.size()) {
                // Nothing is copied in part: a 1-byte buffer for the 2-byte CKA_ID stays untouched
                // and its length is marked unavailable.
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_BUFFER_TOO_SMALL;
            } else {
                std::copy(it->second.begin(), it->second.end(), static_cast<std::uint8_t*>(a.pValue));
                a.ulValueLen = it->second.size();
            }
        }
        return rv;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_TOKEN_WRITE_PROTECTED; });
}

// The whole search runs here and leaves its handles in the session; C_FindObjects only deals them
// out, and C_FindObjectsFinal must end it before another can start.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
        if (s.finding) return CKR_OPERATION_ACTIVE;
        // Checked for every entry before the search, which reads ulValueLen bytes from pValue. A
        // null pointer with length 0 is let through and stands for an empty value.
        for (CK_ULONG i = 0; i < count; ++i)
            if (templ[i].pValue == nullptr && templ[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        s.found.clear();
        for (const Key& key : m.keys)
            for (Kind kind : {Kind::Certificate, Kind::PublicKey, Kind::PrivateKey}) {
                // The same rule as in FindObject: without a login private keys are left out
                // silently, and the search still succeeds.
                if (kind == Kind::PrivateKey && !m.loggedIn) continue;
                const Attributes attributes = ObjectAttributes(key, kind);
                bool match = true;
                // All entries must match, so an empty template finds every visible object. Type
                // and whole value have to be equal, length included; an attribute the object lacks
                // is a mismatch.
                for (CK_ULONG i = 0; i < count && match; ++i) {
                    const auto* value = static_cast<const std::uint8_t*>(templ[i].pValue);
                    const Bytes wanted(value, value + templ[i].ulValueLen);
                    match = std::any_of(attributes.begin(), attributes.end(), [&](const auto& entry) {
                        return entry.first == templ[i].type && entry.second == wanted;
                    });
                }
                if (match) s.found.push_back(key.Handle(kind));
            }
        s.next = 0;
        // Set last, so that a search that failed above does not count as active.
        s.finding = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV {
        if (objects == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
        if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
        // The position stays in the session between calls: with 5 handles found and max 2, the
        // calls give 2, 2, 1 and then 0, which tells the caller that the list is done.
        CK_ULONG n = 0;
        while (n < max && s.next < s.found.size()) objects[n++] = s.found[s.next++];
        *count = n;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV {
        if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
        // Allows the next C_FindObjectsInit, which also sets the position back to the start.
        s.finding = false;
        s.found.clear();
        return CKR_OK;
    });
}

}  // extern "C"
