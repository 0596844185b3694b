// The whole mission, step by step, on the software token.

#include <cstdio>
#include <functional>
#include <iostream>

#include "commands.h"
#include "hex.h"
#include "results.h"
#include "session.h"
#include "token_directory.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {

// Runs the steps in a fixed order, because later ones use what earlier ones leave behind: the open
// session, the accepted PIN and the certificate's subject. After a failed step the rest still run,
// except when the token cannot be opened.
int Demo(Options& o) {
    Output out(o.json, "demo");
    Json steps = Json::array();
    int failed = 0;
    auto line = [&](const std::string& name, const char* state, const std::string& detail) {
        // A longer line is cut at 255 characters here; the JSON steps keep the whole detail.
        char text[256];
        std::snprintf(text, sizeof text, "%-36s %s  %s", name.c_str(), state, detail.c_str());
        out.Line(text);
    };
    // Runs one body, which reports through code (0 is success) and returns the text to show. A
    // standard exception becomes a failure too, so it cannot skip the cleanup steps at the end.
    // The result tells the caller whether the step passed.
    auto step = [&](const std::string& name, const std::function<std::string(std::int32_t&)>& body) {
        std::int32_t code = 0;
        std::string detail;
        try {
            detail = body(code);
        } catch (const std::exception& e) {
            // A code that the body had set before it threw is kept, as it says more than the
            // general one.
            code = code == 0 ? ComFailed : code;
            detail = e.what();
        }
        const bool ok = code == 0;
        if (!ok) {
            ++failed;
            // Bodies return an empty string when a call on the token fails, and the text is made
            // here from the code.
            if (detail.empty()) detail = std::to_string(code) + " " + FailureText(code);
        }
        line(name, ok ? "ok    " : "FAILED", detail);
        steps.push_back({{"step", name}, {"ok", ok}, {"code", code}, {"detail", detail}});
        return ok;
    };
    // A step that is not run, and why; it is no failure of its own.
    auto skip = [&](const std::string& name, const std::string& why) {
        line(name, "skipped", why);
        steps.push_back({{"step", name}, {"ok", true}, {"skipped", true}, {"detail", why}});
    };
    // Every way out of the demo ends here. With failed steps and --json the document is printed
    // directly with ok set to false, and the exit code is kExitFailure; otherwise Succeed ends the
    // output.
    auto finish = [&]() {
        out.Doc()["steps"] = steps;
        out.Doc()["failed"] = failed;
        if (failed != 0) {
            if (o.json) {
                out.Doc()["ok"] = false;
                std::cout << Dump(out.Doc()) << "\n";
            } else {
                std::cerr << "zolav: demo: " << failed << " step" << (failed == 1 ? "" : "s") << " failed\n";
            }
            return kExitFailure;
        }
        out.Line("every step passed");
        return out.Succeed();
    };

    Session session;
    // Kept outside the steps because the wrong PIN step needs it again after the login.
    std::optional<Pin> pin;
    // Every other step needs the open token.
    if (!step("list and open", [&](std::int32_t& code) {
            code = session.Open();
            return code == 0 ? "session " + std::to_string(session.number()) : std::string();
        }))
        return finish();
    step("info", [&](std::int32_t& code) {
        std::string serial, maker;
        std::uint8_t info[6];
        if ((code = tokens::ReadIdentity(session.number(), serial, maker)) != 0) return std::string();
        if ((code = bioGetTokenInfo(session.number(), 1, info)) != 0) return std::string();
        return "serial " + serial + ", maker " + maker + ", " + std::to_string(info[0]) + " company slots";
    });
    // The user's number is asked for whatever the login gave, but shown only when it succeeded.
    step("fingerprint login", [&](std::int32_t& code) {
        code = FingerprintLogin(session, out);
        std::int32_t user = -1;
        bioGetUserID(&user);
        return code == 0 ? "user " + std::to_string(user) : std::string();
    });
    const bool pinAccepted = step("PIN login", [&](std::int32_t& code) {
        std::string error;
        pin = o.pins.Read("PIN: ", error);
        if (!pin) {
            // No call on the token was made, so a nonzero code has to be set by hand for the step
            // to count as failed.
            code = 4000;
            return error;
        }
        code = bioLoginSC(session.number(), pin->data());
        return code == 0 ? std::string("accepted") : PinRefusalText(code);
    });
    step("SHA-256 signature, company 2048-bit", [&](std::int32_t& code) {
        const std::optional<Certificate> cert = SlotCertificate(1, 1, session.number(), code);
        if (code != 0) return std::string();
        // The buffers below are 256 bytes, which is 2048 / 8, so a key of another size is turned
        // away first.
        if (!cert || cert->keyBits != 2048) {
            code = ComFailed;
            return std::string("the company's first slot holds no 2048-bit certificate");
        }
        const std::string text = "the mission, signed on the token";
        const Bytes message(text.begin(), text.end());
        const std::optional<Bytes> hash = Digest("sha256", message);
        if (!hash) {
            code = ComFailed;
            return std::string("the system's hash failed");
        }
        // The hash is made and padded on the host to the full 256 bytes of the modulus. The token
        // gets the finished block, and the signature is then checked with the certificate from the
        // same slot.
        const Bytes block = *SignatureBlock("sha256", *hash, 256);
        Bytes signature(256);
        if ((code = bioGetSign(session.number(), 1, 1, signature.data(), const_cast<std::uint8_t*>(block.data()), 256)) != 0)
            return std::string();
        if (!cert->Verify("sha256", message, signature)) {
            code = ComFailed;
            return std::string("the signature does not verify");
        }
        return std::string("verified against the certificate with OpenSSL");
    });
    // Filled by the decryption step and reported by the one after it. If no certificate was read,
    // it stays empty and the subject step fails as well.
    std::string subject;
    step("decryption, person's key", [&](std::int32_t& code) {
        const std::optional<Certificate> cert = SlotCertificate(2, 1, session.number(), code);
        if (code != 0) return std::string();
        if (!cert) {
            code = ComFailed;
            return std::string("the person's first slot holds no certificate");
        }
        subject = cert->subject;
        const std::string text = "for the holder's eyes only";
        // Encrypted on the host with the certificate's public key, so only the matching private
        // key on the token can bring the text back.
        const std::optional<Bytes> sealed = cert->Encrypt(Bytes(text.begin(), text.end()));
        if (!sealed) {
            code = ComFailed;
            return std::string("cannot encrypt to the certificate's key");
        }
        Bytes plain(256);
        if ((code = bioRSAPriDec(session.number(), 2, 1, plain.data(), const_cast<std::uint8_t*>(sealed->data()),
                                 static_cast<std::int32_t>(sealed->size()))) != 0)
            return std::string();
        // The token's answer still has its padding. It is cut to the ciphertext's length first, so
        // that no unused buffer bytes follow the message when the padding is removed.
        plain.resize(sealed->size());
        const std::optional<Bytes> message = StripEncryptionPadding(plain);
        if (!message || std::string(message->begin(), message->end()) != text) {
            code = ComFailed;
            return std::string("the plaintext differs");
        }
        return "\"" + text + "\" recovered";
    });
    step("certificate subject", [&](std::int32_t& code) {
        code = subject.empty() ? ComFailed : 0;
        return subject;
    });
    // A wrong PIN costs a try that only a correct login gives back: it is
    // tried only when this run's PIN was just accepted.
    const std::string wrongPin = "wrong PIN shows the tries left";
    if (!pinAccepted) skip(wrongPin, "the PIN was not accepted in this run, so no try is spent");
    else step(wrongPin, [&](std::int32_t& code) {
        Pin wrong = *pin;
        // Flipping the lowest bit makes sure that the PIN differs. An ASCII digit stays a digit:
        // '1' (0x31) becomes '0' (0x30).
        wrong[0] = static_cast<std::uint8_t>(wrong[0] ^ 0x01);
        const std::int32_t refused = bioLoginSC(session.number(), wrong.data());
        ClearPin(wrong);
        const std::string text = PinRefusalText(refused);
        // The last hex digit of 0x63Cx counts the tries left, so the mask drops it: 0x63C2 gives
        // 0x63C0 and means two tries. Code 0 would mean that the wrong PIN was accepted, which is
        // reported as a failure.
        if ((refused & 0xFFF0) != 0x63C0) {
            code = refused == 0 ? ComFailed : refused;
            return "expected a refusal with tries left, got " + std::to_string(refused);
        }
        // The right PIN again restores the tries.
        code = bioLoginSC(session.number(), pin->data());
        return text;
    });
    // The last login is done, so the PIN is wiped before the session is closed.
    if (pin) ClearPin(*pin);
    step("log out", [&](std::int32_t& code) {
        code = bioLogoutSC();
        return std::string();
    });
    // Closed as a step of its own, so that an error in closing counts in the result.
    step("close", [&](std::int32_t& code) {
        code = session.Close();
        return std::string();
    });

    return finish();
}

}  // namespace zolav::cli
