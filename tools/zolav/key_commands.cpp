// The commands on a slot's key and certificate: sign, decrypt, cert, clear-certs.

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

#include <iostream>

#include "commands.h"
#include "files.h"
#include "hex.h"
#include "results.h"
#include "session.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {
namespace {

// In bytes: the length of a 2048-bit key's block. It is both the read limit for an input taken as
// one block and the room for the token's answer.
constexpr std::size_t kLargestBlock = 256;

std::string BlockSizeText(std::uint64_t size) {
    return "the token works on blocks of 128 or 256 bytes, not " + std::to_string(size);
}

// Serves both commands in one fixed order: files, session, certificate, token operation, check,
// output. A plain sign hashes an input of any length and pads the digest to the key's length; sign
// --raw and decrypt take the input itself as the block. Each early return leaves the output file
// unwritten.
int KeyOperation(Options& o, bool sign) {
    Output out(o.json, sign ? "sign" : "decrypt");
    if (o.in.empty()) throw UsageError{std::string(sign ? "sign" : "decrypt") + " needs --in FILE"};
    // Everything about the files is settled before the token is asked for anything.
    std::string error;
    if (!o.out.empty() && !CheckOutput(o.out, error)) return out.Refuse(error);
    // False for decrypt as well, whatever --raw says, so decrypt shares the block-reading branch
    // with sign --raw.
    const bool hashed = sign && !o.raw;
    Bytes block, hash;
    if (hashed) {
        Hasher hasher(o.digest);
        if (!ReadInPieces(o.in, [&](const std::uint8_t* data, std::size_t n) { hasher.Update(data, n); }, "hashing", error))
            return out.Refuse(error);
        std::optional<Bytes> digest = hasher.Finish();
        if (!digest) return out.Refuse("the system's hash failed");
        hash = std::move(*digest);
    } else {
        // Three cases come out of this read. An input within the limit has its exact size; a
        // longer one of known length has that length, say 300, which the size test names in its
        // message; a longer stream has size 0 and is not whole, and needs a message without a
        // number.
        std::uint64_t size = 0;
        bool whole = false;
        const std::optional<Bytes> input = ReadSmall(o.in, kLargestBlock, size, whole, error);
        if (!input) return out.Refuse(error);
        // The tool's own check, before the token is asked: no result code.
        if (!whole && size == 0) return out.Refuse("the token works on blocks of 128 or 256 bytes, and the input is longer");
        if (size != 128 && size != 256) return out.Refuse(BlockSizeText(size));
        block = *input;
    }
    Session session;
    if (const auto failed = Prepare(o, session, out, true)) return *failed;

    std::int32_t result = 0;
    // A nonzero result is a failure to get the certificate; a zero result with no certificate
    // means it came but could not be parsed. Only --raw goes on without it, since the other paths
    // need its key length or promise a checked signature.
    const std::optional<Certificate> cert = SlotCertificate(o.holder, o.slot, session.number(), result);
    if (result != 0) return out.Fail(result, "certificate");
    if (!cert && !o.raw) return out.Refuse("the slot's certificate cannot be read as X.509", "certificate");

    if (hashed) {
        // A certificate is present here: hashed implies no --raw, and the test above has returned
        // without one. A 1024-bit key gives a block of 128 bytes, a 2048-bit key one of 256.
        const std::optional<Bytes> padded = SignatureBlock(o.digest, hash, static_cast<std::size_t>(cert->keyBits / 8));
        if (!padded) return out.Refuse("the key is too small for this digest");
        block = *padded;
        // The key length comes from the certificate, so it is tested like a raw input's size: a
        // 3072-bit key would give 384 bytes, more than the answer buffer holds.
        if (block.size() != 128 && block.size() != 256) return out.Refuse(BlockSizeText(block.size()));
    }

    Bytes answer(kLargestBlock);
    const std::int32_t r = sign ? bioGetSign(session.number(), o.holder, o.slot, answer.data(), block.data(),
                                             static_cast<std::int32_t>(block.size()))
                                : bioRSAPriDec(session.number(), o.holder, o.slot, answer.data(), block.data(),
                                               static_cast<std::int32_t>(block.size()));
    if (r != 0) return out.Fail(r);
    // The calls return a result code and no length. An RSA result is as long as the key's block,
    // so a 128-byte block keeps the first 128 of the 256 bytes.
    answer.resize(block.size());

    Bytes result_bytes = answer;
    // A signature is checked before it is written or printed. With a digest, the certificate
    // verifies the hash; with --raw, the public key applied to the signature must give back the
    // very block that was sent. A raw signature without a readable certificate has nothing to be
    // compared with and passes on.
    if ((hashed && !cert->VerifyHash(o.digest, hash, answer)) ||
        (sign && !hashed && cert && cert->RawPublic(answer) != block))
        return out.FailText(ComFailed, "the token's signature does not verify against the slot's certificate");
    // With --raw the whole block is the result, padding included; otherwise only the message
    // inside it, which is shorter than the block.
    if (!sign && !o.raw) {
        const std::optional<Bytes> message = StripEncryptionPadding(answer);
        if (!message) return out.FailText(ComFailed, "the decrypted block has no PKCS#1 v1.5 padding (try --raw)");
        result_bytes = *message;
    }
    if (!o.out.empty()) {
        // A plaintext is for its owner's eyes only.
        if (!WriteOutput(o.out, result_bytes, !sign, error)) return out.Refuse(error);
        // For "-" the result itself went to standard output, and there is no file to name.
        if (o.out != "-")
            out.Line(std::string(sign ? "signature" : "plaintext") + " written to " + o.out + " (" +
                     std::to_string(result_bytes.size()) + " bytes)");
    } else {
        out.Line(Hex(result_bytes));
    }
    Json& doc = out.Doc();
    doc[sign ? "signature" : "plaintext"] = Hex(result_bytes);
    doc["holder"] = HolderName(o.holder);
    doc["slot"] = o.slot;
    // A failed check has returned above, so reaching this point with a digest means the signature
    // verified. A raw signature gets neither field.
    if (hashed) {
        doc["digest"] = o.digest;
        doc["verified"] = true;
    }
    return out.Succeed();
}

}  // namespace

int Sign(Options& o) { return KeyOperation(o, true); }
int Decrypt(Options& o) { return KeyOperation(o, false); }

// Reads the slot's certificate and hands it out as PEM, or as DER with --der. The JSON document
// carries the PEM in either case, so --der affects only the file or the plain output.
int Cert(Options& o) {
    Output out(o.json, "cert");
    std::string error;
    if (!o.out.empty() && !CheckOutput(o.out, error)) return out.Refuse(error);
    Session session(Session::Reading);
    if (const auto failed = Prepare(o, session, out, false)) return *failed;
    std::int32_t result = 0;
    const std::optional<Certificate> cert = SlotCertificate(o.holder, o.slot, session.number(), result);
    if (result != 0) return out.Fail(result);
    if (!cert) return out.Refuse("the slot holds no readable certificate");
    const std::string pem = cert->Pem();
    out.Doc()["subject"] = cert->subject;
    out.Doc()["bits"] = cert->keyBits;
    out.Doc()["pem"] = pem;
    if (!o.out.empty()) {
        const Bytes data = o.der ? cert->der : Bytes(pem.begin(), pem.end());
        if (!WriteOutput(o.out, data, false, error)) return out.Refuse(error);
        if (o.out != "-")
            out.Line("certificate of " + cert->subject + " written to " + o.out + " (its key has " +
                     std::to_string(cert->keyBits) + " bits)");
    } else if (!o.json) {
        // DER may contain zero bytes, so it is written by length, with no newline added.
        if (o.der)
            std::cout.write(reinterpret_cast<const char*>(cert->der.data()), static_cast<std::streamsize>(cert->der.size()));
        else
            std::cout << pem;
    }
    return out.Succeed();
}

namespace {

// Whose slots: "the company", or "person N" as a fingerprint or --user named them.
std::string Whose(int holder) {
    if (holder == 1) return "the company";
    std::int32_t user = -1;
    bioGetUserID(&user);
    return "person " + std::to_string(user);
}

// How many slots the holder still has on the token (at most four are counted).
std::int32_t SlotsLeft(const Session& session, int holder, int& slots) {
    // Only the first byte, the count, is used. The count is set even when the call fails, so
    // callers must test the result before they trust it.
    std::uint8_t information[6] = {};
    const std::int32_t result = bioGetTokenInfo(session.number(), holder, information);
    slots = information[0];
    return result;
}

}  // namespace

// Counts the slots, asks, logs in by PIN, clears, then counts again. The question comes before the
// PIN, so a user who declines is never asked for one here.
int ClearCerts(Options& o) {
    Output out(o.json, "clear-certs");
    // Descriptor 0 is standard input: if it is no terminal, nobody can answer the question below,
    // so the command stops before it opens a session.
    if (!o.yes && !isatty(0)) return out.Refuse("refusing to clear without confirmation (use --yes)");
    Session session;
    if (const auto failed = Prepare(o, session, out, false)) return *failed;
    const std::string whose = Whose(o.holder);
    int slots = 0;
    if (const std::int32_t r = SlotsLeft(session, o.holder, slots); r != 0) return out.Fail(r, "slots");
    if (!o.yes) {
        std::cerr << "Release every slot of " << whose << " (" << slots << (slots == 1 ? " slot" : " slots")
                  << " in use) and delete their keys? [y/N] ";
        std::string answer;
        // Holds back the notice about another program while the user thinks; it lasts to the end
        // of this block.
        const PromptScope typing;
        std::getline(std::cin, answer);
        // Anything else declines, including "Yes", an empty line and the end of input, which
        // leaves the answer empty.
        if (answer != "y" && answer != "Y" && answer != "yes") return out.Refuse("not confirmed");
    }
    std::string error;
    if (const std::int32_t r = PinLogin(session, o.pins, error); r != 0) return FailPin(out, r, error);
    // A clear that was cut short leaves the slots the holder's: this run finishes it.
    if (const std::int32_t r = bioClearCertificate(session.number(), o.holder); r != 0)
        return out.FailText(r, FailureText(r) + " (the clear of " + whose + " is unfinished: run it again)");
    // Success only once the token shows none of the holder's slots.
    if (const std::int32_t r = SlotsLeft(session, o.holder, slots); r != 0) return out.Fail(r, "slots");
    if (slots != 0)
        return out.Refuse(std::to_string(slots) + " slots of " + whose + " remain (the clear is unfinished: run it again)");
    out.Line("every slot of " + whose + " released and its keys deleted");
    out.Doc()["holder"] = HolderName(o.holder);
    // Holder 2 is a person, who has a user number; the company has none to report.
    if (o.holder == 2) {
        std::int32_t user = -1;
        bioGetUserID(&user);
        out.Doc()["user"] = user;
    }
    return out.Succeed();
}

}  // namespace zolav::cli
