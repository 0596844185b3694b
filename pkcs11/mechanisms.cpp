// The mechanisms and the operations with them: signing and decrypting with
// the token's raw RSA, verifying and encrypting with the certificate's key on
// the host, and the host's random bytes.

#include "module.h"

#include "protocol/com_result.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace zolav::pkcs11 {

using namespace zolav::crypto;

// Runs the PKCS#11 cryptographic operations, which are driven by one table of mechanisms. Each
// Init entry point has the keys read and lets StartOperation check key, purpose and parameters and
// fill the session's Operation. The one-part, Update and Final calls then work on that Operation.
// Signing and decrypting send a block to the token through RawOperation, while verifying and
// encrypting use the public key on the host. An Init must come first, and a size query or too
// small a buffer leaves the operation active for a second call. Entry points for unsupported
// functions return fixed refusals.
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    const char* hash;  // hashed on the host before padding; nullptr for none
    // Set for mechanisms that need CK_RSA_PKCS_PSS_PARAMS at Init; it also picks the PSS branch in
    // SignatureBlock and Verification.
    bool pss;
    // Used twice: C_GetMechanismInfo reports the flags, and StartOperation tests them to refuse a
    // purpose the mechanism does not have.
    CK_FLAGS flags;
};

namespace {

// Verifying and encrypting are the certificate's public key, on the host.
constexpr CK_FLAGS kSign = CKF_HW | CKF_SIGN | CKF_VERIFY, kCrypt = CKF_HW | CKF_DECRYPT | CKF_ENCRYPT;
// The two mechanisms without a host hash that both sign and encrypt: the caller's data is only
// padded, with zeros or as PKCS#1 v1.5.
constexpr CK_FLAGS kBoth = kSign | kCrypt;
// An active Operation keeps a pointer to its row, so the table must live as long as the module.
// The hash names must be spelled as HashOfMechanism returns them, since StartOperation compares
// the two. A new row with kCrypt that is neither CKM_RSA_PKCS nor CKM_RSA_X_509 would fall into
// the OAEP branches of Encryption and Decryption.
const MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS, nullptr, false, kBoth},
    {CKM_RSA_X_509, nullptr, false, kBoth},
    {CKM_SHA1_RSA_PKCS, "sha1", false, kSign},
    {CKM_SHA256_RSA_PKCS, "sha256", false, kSign},
    {CKM_SHA384_RSA_PKCS, "sha384", false, kSign},
    {CKM_SHA512_RSA_PKCS, "sha512", false, kSign},
    {CKM_RSA_PKCS_PSS, nullptr, true, kSign},
    {CKM_SHA256_RSA_PKCS_PSS, "sha256", true, kSign},
    {CKM_SHA384_RSA_PKCS_PSS, "sha384", true, kSign},
    {CKM_SHA512_RSA_PKCS_PSS, "sha512", true, kSign},
    {CKM_RSA_PKCS_OAEP, nullptr, false, kCrypt},
};

// Linear search by type; nullptr means the module does not offer the mechanism, which callers turn
// into CKR_MECHANISM_INVALID.
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const MechanismEntry& m : kMechanisms)
        if (m.type == type) return &m;
    return nullptr;
}

// Names the hash given in PSS or OAEP parameters. nullptr makes StartOperation refuse the
// parameters, so a further hash needs a case here and, for its use as mask hash, one in HashOfMgf.
const char* HashOfMechanism(CK_MECHANISM_TYPE type) {
    switch (type) {
    case CKM_SHA_1: return "sha1";
    case CKM_SHA256: return "sha256";
    case CKM_SHA384: return "sha384";
    case CKM_SHA512: return "sha512";
    default: return nullptr;
    }
}

// The hash inside MGF1 is named apart from the message hash, so the parameters may combine, say,
// CKM_SHA256 with CKG_MGF1_SHA1.
const char* HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
    case CKG_MGF1_SHA1: return "sha1";
    case CKG_MGF1_SHA256: return "sha256";
    case CKG_MGF1_SHA384: return "sha384";
    case CKG_MGF1_SHA512: return "sha512";
    default: return nullptr;
    }
}

// What an Init call wants the key for. Sign and Decrypt need a private key and a login, Verify and
// Encrypt a public key.
enum class Purpose { Sign, Decrypt, Verify, Encrypt };
CK_FLAGS PurposeFlag(Purpose p) {
    switch (p) {
    case Purpose::Sign: return CKF_SIGN;
    case Purpose::Decrypt: return CKF_DECRYPT;
    case Purpose::Verify: return CKF_VERIFY;
    case Purpose::Encrypt: return CKF_ENCRYPT;
    }
    // Not reached for the four purposes above. A purpose added without a case would get 0, which
    // matches no mechanism's flags, and so end in CKR_MECHANISM_INVALID.
    return 0;
}

// One part of a multi-part signing or verifying: the parts are gathered and
// padded, or hashed, at the end.
CK_RV GatherPart(Operation& op, CK_BYTE_PTR data, CK_ULONG length) {
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // A null pointer is accepted only for an empty part; with a length it ends the whole
    // operation, and the parts gathered so far cannot be used any more.
    if (data == nullptr && length > 0) {
        op.End();
        return CKR_ARGUMENTS_BAD;
    }
    // Set even for an empty part, so that after any accepted Update the one-part C_Sign or
    // C_Verify is refused and only the Final call can finish.
    op.multiPart = true;
    return Ending(op, [&] {
        if (length > 0) op.data.insert(op.data.end(), data, data + length);
        return CKR_OK;
    });
}

// The token's raw RSA on one block of the key's size.
CK_RV RawOperation(Module& m, const Key& key, bool sign, Bytes block, Bytes& out) {
    // StartOperation tested loggedIn, while this tests pinVerified at the moment of use, so an
    // operation that started well can still be refused here.
    if (!m.pinVerified) return CKR_USER_NOT_LOGGED_IN;
    if (key.holder == kPerson) bioSetUserID(key.user);
    // The token writes into 256 bytes of room; the callers pass a block of exactly the key's size,
    // and the answer is cut to that length below.
    Bytes answer(256);
    const std::int32_t n = static_cast<std::int32_t>(block.size());
    auto run = [&] {
        return sign ? bioGetSign(m.number, key.holder, key.index, answer.data(), block.data(), n)
                    : bioRSAPriDec(m.number, key.holder, key.index, answer.data(), block.data(), n);
    };
    std::int32_t r = run();
    // An answer that the login is missing gets one renewal and one repeat. The block must stay
    // intact until then, so it is wiped only after the second run or after a failed renewal.
    if (NoAuthResult(r)) {
        if (!RenewLogin(m)) {
            Wipe(block);
            return CKR_USER_NOT_LOGGED_IN;
        }
        // The user is set again after the renewal, so that the second run starts from the same
        // selection as the first.
        if (key.holder == kPerson) bioSetUserID(key.user);
        r = run();
    }
    Wipe(block);
    if (r != 0) {
        // A failed run leaves the caller's out untouched; whatever the token wrote into the answer
        // is wiped, and its result code goes through Checked.
        Wipe(answer);
        return Checked(m, r);
    }
    answer.resize(static_cast<std::size_t>(n));
    out = std::move(answer);
    return CKR_OK;
}

// The block the token signs for the operation's mechanism.
CK_RV SignatureBlock(const Operation& op, const Key& key, const Bytes& data, Bytes& block) {
    const std::size_t k = key.Size();
    const MechanismEntry& mech = *op.mechanism;
    // Raw RSA gets the data as a big-endian number, filled up with zeros on the left: 32 bytes for
    // a 256-byte key become 224 zero bytes and then the data. Longer data is refused, not cut.
    if (mech.type == CKM_RSA_X_509) {
        if (data.size() > k) return CKR_DATA_LEN_RANGE;
        block.assign(k - data.size(), 0x00);
        block.insert(block.end(), data.begin(), data.end());
        return CKR_OK;
    }
    if (mech.pss) {
        // Without a hash in the mechanism the caller has already hashed, and the data is taken as
        // the digest. Its length must then match the hash named in the parameters, so 20 bytes
        // with sha256, which needs 32, give CKR_DATA_LEN_RANGE.
        const Bytes hash = mech.hash ? HashOf(mech.hash, data) : data;
        if (hash.size() != DigestLength(op.hash)) return CKR_DATA_LEN_RANGE;
        // The salt length comes unchecked from the caller's parameters, and one that does not fit
        // shows up here as CKR_KEY_SIZE_RANGE. By the PSS rules a 2048-bit key with sha256 has
        // room for 256 - 32 - 2 = 222 bytes of salt.
        std::optional<Bytes> em = PssEncode(op.hash, op.mgfHash, hash, op.saltLength, key.fields.bits);
        if (!em) return CKR_KEY_SIZE_RANGE;
        block = std::move(*em);
        return CKR_OK;
    }
    // For plain CKM_RSA_PKCS the caller supplies the DigestInfo, or other data, ready made, and it
    // is padded as it stands.
    Bytes digestInfo = data;
    if (mech.hash) {
        digestInfo = DigestInfo(mech.hash, HashOf(mech.hash, data));
    }
    std::optional<Bytes> padded = SignaturePadding(digestInfo, k);
    // The same failure has two causes: a DigestInfo built here has a fixed length, so the key is
    // too small, whereas unhashed data is the caller's and is itself too long.
    if (!padded) return mech.hash ? CKR_KEY_SIZE_RANGE : CKR_DATA_LEN_RANGE;
    block = std::move(*padded);
    return CKR_OK;
}

// Sets up an operation with the mechanism's parameters: signing and
// decryption with a private key, verifying and encryption with a public one.
CK_RV StartOperation(Module& m, Operation& op, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE keyHandle, Purpose purpose) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // A running operation is not replaced by a second Init; it has to be finished or ended first.
    if (op.active) return CKR_OPERATION_ACTIVE;
    Kind kind;
    if (FindObject(m, keyHandle, kind, true) == nullptr) return CKR_KEY_HANDLE_INVALID;
    const bool secret = purpose == Purpose::Sign || purpose == Purpose::Decrypt;
    // The kind of object must suit the purpose, so a certificate's public key cannot start a
    // signature nor a private key a verification.
    if (kind != (secret ? Kind::PrivateKey : Kind::PublicKey)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (secret && !m.loggedIn) return CKR_USER_NOT_LOGGED_IN;
    const MechanismEntry* mech = FindMechanism(mechanism->mechanism);
    if (mech == nullptr || !(mech->flags & PurposeFlag(purpose))) return CKR_MECHANISM_INVALID;

    // Everything is collected in a fresh Operation and moved into op only after the last check, so
    // a refused Init leaves op as it was and no data or result of an earlier operation is carried
    // over.
    Operation next;
    if (mech->pss) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto* p = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism->pParameter);
        const char* hash = HashOfMechanism(p->hashAlg);
        const char* mgf = HashOfMgf(p->mgf);
        // A mechanism with its own hash must agree with the parameters: CKM_SHA256_RSA_PKCS_PSS
        // with hashAlg CKM_SHA384 is refused. CKM_RSA_PKCS_PSS has no hash of its own and takes
        // any of the four.
        if (hash == nullptr || mgf == nullptr || (mech->hash && std::string(mech->hash) != hash))
            return CKR_MECHANISM_PARAM_INVALID;
        next.hash = hash;
        next.mgfHash = mgf;
        next.saltLength = p->sLen;
    } else if (mech->type == CKM_RSA_PKCS_OAEP) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto* p = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mechanism->pParameter);
        const char* hash = HashOfMechanism(p->hashAlg);
        const char* mgf = HashOfMgf(p->mgf);
        // Narrower than for PSS: sha384 and sha512 are refused as the OAEP hash, though still
        // accepted for the mask function.
        if (hash == nullptr || mgf == nullptr || (p->hashAlg != CKM_SHA_1 && p->hashAlg != CKM_SHA256))
            return CKR_MECHANISM_PARAM_INVALID;
        // A source of 0 is let through as well as CKZ_DATA_SPECIFIED; in both cases a label that
        // is given is used.
        if (p->source != 0 && p->source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
        if (p->ulSourceDataLen > 0 && p->pSourceData == nullptr) return CKR_MECHANISM_PARAM_INVALID;
        next.hash = hash;
        next.mgfHash = mgf;
        if (p->ulSourceDataLen > 0) {
            const auto* label = static_cast<const std::uint8_t*>(p->pSourceData);
            // The label is copied because the caller's parameter memory need not outlive the Init
            // call, while the label is used only when the data arrives.
            next.label.assign(label, label + p->ulSourceDataLen);
        }
    }
    next.active = true;
    next.mechanism = mech;
    next.key = keyHandle;
    op = std::move(next);
    return CKR_OK;
}

// The key of an active operation, still there.
const Key* OperationKey(Module& m, const Operation& op) {
    // The Operation stores a handle and not a pointer, so the key is looked up at each use and may
    // be gone by then. The kind is not looked at again, as StartOperation has checked it.
    Kind kind;
    return FindObject(m, op.key, kind);
}

// Shared end of C_Sign and C_SignFinal. The size is answered from the key alone, before the token
// is used, so the usual pair of calls, first for the size and then for the signature, signs once.
// Once the buffer is large enough, the operation ends whatever the result.
CK_RV FinishSignature(Module& m, Operation& op, const Bytes& data, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    const Key* key = OperationKey(m, op);
    if (key == nullptr) {
        op.End();
        return CKR_KEY_HANDLE_INVALID;
    }
    const std::size_t k = key->Size();
    // Asking for the size, or giving too little room, keeps the operation.
    if (signature == nullptr) {
        *length = k;
        return CKR_OK;
    }
    if (*length < k) {
        *length = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    Bytes block, out;
    CK_RV rv = SignatureBlock(op, *key, data, block);
    // The block is moved into RawOperation, which wipes it, so a copy is kept to compare with what
    // the public key recovers.
    const Bytes sent = block;
    if (rv == CKR_OK) rv = RawOperation(m, *key, true, std::move(block), out);
    // The token's answers carry no integrity of their own: a signature is
    // handed out only once the certificate's key recovers the block sent.
    if (rv == CKR_OK && key->publicKey.Raw(out) != sent) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) rv = Output(out, signature, length);
    op.End();
    return rv;
}

// Shared end of C_Verify and C_VerifyFinal, wholly on the host. The operation ends before the
// first check, so every outcome uses it up; the copy keeps the mechanism and parameters readable
// afterwards.
CK_RV Verification(Module& m, Operation& op, const Bytes& data, const Bytes& signature) {
    const Key* key = OperationKey(m, op);
    const Operation mine = op;
    op.End();
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (signature.size() != key->Size()) return CKR_SIGNATURE_LEN_RANGE;
    const std::optional<Bytes> recovered = key->publicKey.Raw(signature);
    if (!recovered) return CKR_SIGNATURE_INVALID;
    if (mine.mechanism->pss) {
        const Bytes hash = mine.mechanism->hash ? HashOf(mine.mechanism->hash, data) : data;
        if (hash.size() != DigestLength(mine.hash)) return CKR_DATA_LEN_RANGE;
        // PSS contains a random salt, so the block cannot be built again and compared as below;
        // PssVerify checks the recovered block against the digest instead.
        return PssVerify(mine.hash, mine.mgfHash, hash, mine.saltLength, key->fields.bits, *recovered)
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }
    Bytes expected;
    // The other paddings have no random part: the block that signing would have made is rebuilt
    // and must equal the recovered one in full, so nothing in the signature's block has to be
    // parsed.
    if (const CK_RV rv = SignatureBlock(mine, *key, data, expected); rv != CKR_OK) return rv;
    return expected == *recovered ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Pads on the host and applies the public key. Size queries and short buffers return before the
// operation ends; from then on any failure, a thrown one included, leaves it ended and a new
// C_EncryptInit is needed.
CK_RV Encryption(Module& m, Operation& op, const Bytes& data, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    const Key* key = OperationKey(m, op);
    if (key == nullptr) {
        op.End();
        return CKR_KEY_HANDLE_INVALID;
    }
    const std::size_t k = key->Size();
    if (out == nullptr) {
        *length = k;
        return CKR_OK;
    }
    if (*length < k) {
        *length = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    const Operation mine = op;
    op.End();
    std::optional<Bytes> block;
    if (mine.mechanism->type == CKM_RSA_X_509) {
        // Data longer than the key leaves the block empty, which is reported below as
        // CKR_DATA_LEN_RANGE together with the padding failures.
        if (data.size() <= k) {
            block = Bytes(k - data.size(), 0x00);
            block->insert(block->end(), data.begin(), data.end());
        }
    } else if (mine.mechanism->type == CKM_RSA_PKCS) {
        block = EncryptionPadding(data, k);
    } else {
        // By the OAEP rules a 256-byte key with sha256 has room for 256 - 2 * 32 - 2 = 190 message
        // bytes, and with sha1 for 214.
        block = OaepEncode(mine.hash, mine.mgfHash, mine.label, data, k);
    }
    if (!block) return CKR_DATA_LEN_RANGE;
    const std::optional<Bytes> sealed = key->publicKey.Raw(*block);
    if (!sealed) return CKR_DATA_INVALID;  // a raw block not below the modulus
    return Output(*sealed, out, length);
}

// Works in two steps: the token decrypts once and the message is kept in op.result, then it is
// handed out. If the buffer proves too small, the next call skips the token and its data argument
// and goes straight to the output.
CK_RV Decryption(Module& m, Operation& op, const Bytes& data, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    const Key* key = OperationKey(m, op);
    if (key == nullptr) {
        op.End();
        return CKR_KEY_HANDLE_INVALID;
    }
    const std::size_t k = key->Size();
    if (!op.done) {
        if (data.size() != k) {
            op.End();
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        // The length of the message is known only once the token has
        // decrypted; until then the key's size bounds it.
        if (out == nullptr) {
            *length = k;
            return CKR_OK;
        }
        Bytes plain;
        // RawOperation receives its own copy to wipe; the ciphertext itself is needed again below
        // for the implicit rejection.
        if (const CK_RV rv = RawOperation(m, *key, false, data, plain); rv != CKR_OK) {
            op.End();
            return rv;
        }
        if (op.mechanism->type == CKM_RSA_X_509) {
            op.result = std::move(plain);
        } else if (op.mechanism->type == CKM_RSA_PKCS) {
            // A malformed block is not reported: the caller gets a substitute message with no
            // error code. An error return added here would reveal whether the padding was right.
            // The secret is drawn in C_Initialize, so the substitute for a given ciphertext stays
            // the same until the module is initialised again.
            op.result = DecryptionPaddingRemoved(plain, data, m.rejectionSecret);
        } else {
            std::optional<Bytes> message = OaepDecode(op.hash, op.mgfHash, op.label, plain);
            Wipe(plain);
            // All OAEP failures share this one return code, and the decrypted block is wiped
            // before the branch.
            if (!message) {
                op.End();
                return CKR_ENCRYPTED_DATA_INVALID;
            }
            op.result = std::move(*message);
        }
        Wipe(plain);
        op.done = true;
    }
    const CK_RV rv = Output(op.result, out, length);
    // Only a call that had a buffer, and did not find it too small, ends the operation; a size
    // query after the decryption keeps the result for the next call.
    if (rv != CKR_BUFFER_TOO_SMALL && out != nullptr) op.End();
    return rv;
}

}  // namespace

}  // namespace zolav::pkcs11

using namespace zolav::pkcs11;
using namespace zolav::crypto;

// ---- the entry points -------------------------------------------------------------------------

extern "C" {

// Lists the types in the table's order, the same for every known slot.
CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {

    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        std::vector<CK_MECHANISM_TYPE> types;
        for (const MechanismEntry& mech : kMechanisms) types.push_back(mech.type);
        return Output(types, list, count);
    });
}

// The key size limits are the module's and do not differ between mechanisms; only the flags come
// from the table row.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        const MechanismEntry* mech = FindMechanism(type);
        if (mech == nullptr) return CKR_MECHANISM_INVALID;
        info->ulMinKeySize = kMinKeyBits;
        info->ulMaxKeySize = kMaxKeyBits;
        info->flags = mech->flags;
        return CKR_OK;
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        // The keys have to be read before StartOperation looks up the handle; a failure to read
        // them is returned as it is and no operation starts. The other Init calls follow the same
        // order.
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.encrypt, mechanism, key, Purpose::Encrypt);
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        // Without a place for the length not even a size query can be answered, so this is an
        // error that ends the operation, unlike a null out. Null data is accepted for an empty
        // message.
        if ((data == nullptr && length > 0) || outLength == nullptr) {
            s.encrypt.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.encrypt, [&] {
            // The input is copied before anything is written, so out may be the same memory as
            // data.
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return Encryption(m, s.encrypt, input, out, outLength);
        });
    });
}

// RSA encrypts one block, in one part.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        // The refused call also ends the operation, so that the session is free for another
        // C_EncryptInit and not stuck with CKR_OPERATION_ACTIVE.
        s.encrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        s.encrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.decrypt, mechanism, key, Purpose::Decrypt);
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        // The same checks as in C_Encrypt. The operation may already hold a decrypted message from
        // a call whose buffer was too small, and Decryption then returns that one.
        if (!s.decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || outLength == nullptr) {
            s.decrypt.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.decrypt, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return Decryption(m, s.decrypt, input, out, outLength);
        });
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    // RSA decrypts one block, in one part.
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        // Ends the operation as C_EncryptUpdate does; a message kept for a second C_Decrypt call
        // can no longer be fetched.
        s.decrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session& s) -> CK_RV {
        if (!s.decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        s.decrypt.End();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

// No digest can be started, so the other digest functions answer that none is initialised. Hashing
// happens only inside the signing and verifying mechanisms.
CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.sign, mechanism, key, Purpose::Sign);
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || signatureLength == nullptr) {
            s.sign.End();
            return CKR_ARGUMENTS_BAD;
        }
        // Parts gathered by C_SignUpdate cannot be finished by the one-part call. Mixing the two
        // ends the operation and drops the parts.
        if (s.sign.multiPart) {
            s.sign.End();
            return CKR_OPERATION_ACTIVE;
        }
        return Ending(s.sign, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return FinishSignature(m, s.sign, input, signature, signatureLength);
        });
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV { return GatherPart(s.sign, data, length); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (signatureLength == nullptr) {
            s.sign.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.sign, [&] {
            // Copied and not moved, because a size query keeps the operation and the next
            // C_SignFinal needs the same parts again. With no part given, the empty message is
            // signed.
            const Bytes input = s.sign.data;
            return FinishSignature(m, s.sign, input, signature, signatureLength);
        });
    });
}

// Signing with recovery cannot be started, so C_SignRecover finds no operation; the verifying pair
// below behaves alike.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (const CK_RV rv = ReadKeys(m); rv != CKR_OK) return rv;
        return StartOperation(m, s.verify, mechanism, key, Purpose::Verify);
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((data == nullptr && length > 0) || signature == nullptr || s.verify.multiPart) {
            // Remembered before End, since it decides the return code: mixing with C_VerifyUpdate
            // is reported ahead of a bad argument. A null signature is an error here, as verifying
            // has no size query.
            const bool multiPart = s.verify.multiPart;
            s.verify.End();
            return multiPart ? CKR_OPERATION_ACTIVE : CKR_ARGUMENTS_BAD;
        }
        return Ending(s.verify, [&] {
            const Bytes input = data ? Bytes(data, data + length) : Bytes();
            return Verification(m, s.verify, input, Bytes(signature, signature + signatureLength));
        });
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(session, [&](Module&, Session& s) -> CK_RV { return GatherPart(s.verify, data, length); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    return WithSession(session, [&](Module& m, Session& s) -> CK_RV {
        if (!s.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (signature == nullptr) {
            s.verify.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Ending(s.verify, [&] {
            // The copy is required: Verification ends the operation before it reads the data, so
            // it must not be handed a reference into that same operation.
            const Bytes input = s.verify.data;
            return Verification(m, s.verify, input, Bytes(signature, signature + signatureLength));
        });
    });
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_OPERATION_NOT_INITIALIZED; });
}
// The combined functions, and the key generation, wrapping and derivation after them, are refused
// whatever their arguments; only the session handle is passed on.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                        CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// The caller's seed is neither read nor mixed in; C_GenerateRandom works without one.
CK_RV C_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG) {
    return WithSession(session, [](Module&, Session&) -> CK_RV { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
    return WithSession(session, [&](Module&, Session&) -> CK_RV {
        if (out == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
        // The token's own random value of a slot is the same at every read:
        // no generator. The host's is.
        std::optional<Bytes> random = RandomBytes(length);
        // The length is checked before the copy, so that out is written either in full or not at
        // all.
        if (!random || random->size() != length) return CKR_FUNCTION_FAILED;
        std::copy(random->begin(), random->end(), out);
        // The caller now has the random bytes, perhaps as a key, so the module's own copy is wiped
        // before its memory is released.
        Wipe(*random);
        return CKR_OK;
    });
}

}  // extern "C"
