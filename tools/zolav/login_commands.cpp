// The commands about the holder's logins: login, pin.

#include "commands.h"
#include "protocol/com_result.h"
#include "results.h"
#include "session.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {

int Login(Options& o) {
    Output out(o.json, "login");
    // Equal flags mean that both or neither were given; exactly one must be.
    if (o.fingerprint == o.pin) throw UsageError{"login takes --fingerprint or --pin"};
    Session session;
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    if (o.fingerprint) {
        if (const std::int32_t r = FingerprintLogin(session, out); r != 0) return out.Fail(r, "fingerprint");
        std::int32_t user = -1;
        bioGetUserID(&user);
        out.Line("fingerprint of user " + std::to_string(user) + " recognised");
        out.Doc()["method"] = "fingerprint";
        out.Doc()["user"] = user;
        return out.Succeed();
    }
    std::string error;
    if (const std::int32_t r = PinLogin(session, o.pins, error); r != 0) return FailPin(out, r, error);
    out.Line("PIN accepted");
    out.Doc()["method"] = "pin";
    return out.Succeed();
}

// The token's init needs only a finger, while set and change also take the current and the new
// PIN. Both PINs are read before the finger is asked for, so an unreadable PIN ends the command
// first.
int PinCommand(Options& o) {
    Output out(o.json, "pin " + o.subcommand);
    // Tested before the session opens, so a wrong word never reaches the token.
    if (o.subcommand != "set" && o.subcommand != "change" && o.subcommand != "init")
        throw UsageError{"pin takes set, change or init"};
    Session session;
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    if (o.subcommand == "init") {
        if (const std::int32_t r = WithFinger(out, [] { return bioInitPIN(); }); r != 0) return out.Fail(r);
        out.Line("the PIN of the recognised user was reset by the token");
        return out.Succeed();
    }
    std::string error;
    std::optional<Pin> pin = o.pins.Read("current PIN: ", error);
    if (!pin) return out.Refuse(error, "PIN");
    std::optional<Pin> fresh = o.pins.ReadNew("new PIN: ", error);
    if (!fresh) {
        // The current PIN is already in memory when reading the new one fails, so this early
        // return must clear it too.
        ClearPin(*pin);
        return out.Refuse(error, "new PIN");
    }
    // The call borrows both PINs by reference, so they may be cleared only after it has returned.
    const std::int32_t r = WithFinger(out, [&] {
        return o.subcommand == "set" ? bioSetPIN(session.number(), pin->data(), fresh->data())
                                     : bioChangePIN(pin->data(), fresh->data());
    });
    // Cleared before the result is looked at, which covers the success and every failure return
    // below.
    ClearPin(*pin);
    ClearPin(*fresh);
    if (r != 0) {
        // An empty text means the code is no PIN refusal with wording of its own; it then falls
        // through to the cases below.
        if (const std::string refused = PinRefusalText(r); !refused.empty()) return out.FailText(r, refused);
        // The change checks the current PIN twice and reports a wrong one, or
        // a blocked PIN, as a refusal; with both checks passed the token
        // refuses no new PIN.
        if (r == ComTokenRefused && o.subcommand == "change")
            return out.FailText(r, "wrong current PIN, or the PIN is blocked");
        return out.Fail(r);
    }
    out.Line("PIN changed");
    return out.Succeed();
}

}  // namespace zolav::cli
