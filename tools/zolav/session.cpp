#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "results.h"
#include "token_directory.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {

std::int32_t Session::Open() {
    std::int32_t result = bioOpenin(&number_);
    for (bool told = false; wait_ && NoTokenResult(result); result = bioOpenin(&number_)) {
        if (!told) std::fputs("zolav: waiting for a token...\n", stderr);
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    open_ = result == 0;
    if (std::string csn; open_ && !expectedSerial_.empty()) {
        if (ReadSerial(*this, csn) != 0 || !tokens::SerialMatches(csn, expectedSerial_)) {
            Close();
            return ComNotConnected;
        }
    }
    return result;
}

int PresentTokens() { return tokens::Count(); }

void SelectToken(int index) { tokens::Select(index); }

std::optional<int> ChooseToken(Options& o) {
    if (o.tokenIndex < 0 && o.tokenSerial.empty()) return std::nullopt;
    const bool wait = Session::Waits() || o.command == "wait";
    const std::string name = o.tokenIndex >= 0 ? std::to_string(o.tokenIndex) : "with serial " + o.tokenSerial;
    int count = 0;
    for (bool told = false;; told = true) {
        count = PresentTokens();
        const int index = o.tokenIndex >= 0 ? (o.tokenIndex < count ? o.tokenIndex : -1) : tokens::Find(o.tokenSerial, count);
        if (index >= 0) {
            SelectToken(index);
            o.tokenIndex = index;
            Session::ExpectSerial(o.tokenSerial);
            return std::nullopt;
        }
        if (!wait) break;
        if (!told) std::fputs(("zolav: waiting for token " + name + "...\n").c_str(), stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    Output out(o.json, o.command);
    return out.Refuse("no token " + name + " (" + std::to_string(count) + " present, numbered from 0)", "open");
}

std::int32_t Session::Close() {
    if (!open_) return 0;
    open_ = false;
    return reading_ && !loggedIn_ ? tokens::CloseKeepingLogins() : bioCloseOut();
}

const char* HolderName(int holder) { return holder == 1 ? "company" : "person"; }

std::int32_t WithFinger(Output& out, const std::function<std::int32_t()>& call) {
    // Said before the dialog starts: its own prompts follow, and nothing of
    // ours comes between them.
    out.Line("Place your finger on the token's sensor.");
    return call();
}

namespace {

std::int32_t RecognisedFinger(Session& session, const std::function<std::int32_t()>& scan) {
    const std::int32_t result = scan();
    std::int32_t user = -1;
    if (result == 0) bioGetUserID(&user);
    session.FingerOf(result == 0 ? user : -1);
    return result;
}

// Whose PIN the token checked last in this command, for the refusal's text.
std::string pinOwner = "the token's current user";

}  // namespace

std::int32_t FingerprintLogin(Session& session, Output& out) {
    return RecognisedFinger(session, [&] { return WithFinger(out, [&] { return bioLoginBioAuth(session.number()); }); });
}

std::int32_t PinLogin(Session& session, PinSource& pins, std::string& error) {
    // The token checks the PIN of its current user, whoever that is: a PIN
    // for the person --user names goes only once the token has recognised
    // that person's finger, never to another person's tries.
    if (const int named = session.namedUser(); named >= 0 && session.fingerUser() != named) {
        const std::string person = "user " + std::to_string(named);
        std::fputs(("Place the finger of " + person + " on the token's sensor.\n").c_str(), stderr);
        std::int32_t scan = 0;
        {
            WaitNotice wait("the fingerprint");
            scan = RecognisedFinger(session, [&] { return bioLoginBioAuth(session.number()); });
        }
        if (scan != 0) {
            error = "the finger of " + person + " was not recognised (" + std::to_string(scan) + " " +
                    ResultText(scan) + "): the PIN of " + person + " is not sent";
            return -1;
        }
        if (session.fingerUser() != named) {
            error = "the token recognised the finger of user " + std::to_string(session.fingerUser()) + ", not of " +
                    person + ": the PIN of " + person + " is not sent";
            return -1;
        }
    }
    pinOwner = session.fingerUser() >= 0 ? "user " + std::to_string(session.fingerUser()) : "the token's current user";
    std::optional<Pin> pin = pins.Read("PIN: ", error);
    if (!pin) return -1;
    session.LoggedIn();
    const std::int32_t result = bioLoginSC(session.number(), pin->data());
    ClearPin(*pin);
    return result;
}

int FailPin(Output& out, std::int32_t code, const std::string& error) {
    if (code == -1) return out.Refuse(error, "PIN");
    if (const std::string refused = PinRefusalText(code); !refused.empty())
        return out.FailText(code, refused + " (the PIN of " + pinOwner + ")", "PIN login");
    return out.Fail(code, "PIN login");
}

namespace {

// The person's user index: from a fingerprint login, or --user.
std::int32_t ChooseUser(const Options& o, Session& session, Output& out) {
    session.NameUser(o.user);
    if (o.fingerprint) return FingerprintLogin(session, out);
    if (o.holder == 2 || o.user >= 0) bioSetUserID(o.user >= 0 ? o.user : 0);
    return 0;
}

}  // namespace

std::optional<int> Prepare(Options& o, Session& session, Output& out, bool pinLogin) {
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    // The person is settled before the PIN login, because a PIN belongs to one user.
    if (const std::int32_t r = ChooseUser(o, session, out); r != 0) return out.Fail(r, "fingerprint");
    if (!pinLogin) return std::nullopt;
    std::string error;
    if (const std::int32_t r = PinLogin(session, o.pins, error); r != 0) return FailPin(out, r, error);
    return std::nullopt;
}

std::int32_t ReadSerial(const Session& session, std::string& csn) { return tokens::ReadSerial(session.number(), csn); }

std::optional<int> OpenAndReadSerial(Session& session, Output& out, std::string& csn) {
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    if (const std::int32_t r = ReadSerial(session, csn); r != 0) return out.Fail(r, "serial number");
    return std::nullopt;
}

std::optional<Certificate> SlotCertificate(int holder, int slot, std::int32_t session, std::int32_t& result) {
    Bytes der(2048);
    std::int32_t length = 0;
    {
        WaitNotice wait("the certificate");
        result = bioGetCertificate(session, holder, slot, der.data(), &length);
    }
    if (result != 0) return std::nullopt;
    // The buffer is cut to the length the library reported, so the parser does not see the unused
    // rest.
    der.resize(static_cast<std::size_t>(length));
    return ParseCertificate(der);
}

}  // namespace zolav::cli
