// The token for one command: opening and closing it, choosing the person,
// the logins, and reading a slot's certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto_names.h"
#include "lock_notice.h"
#include "options.h"
#include "output.h"

namespace zolav::cli {

// Opens the token for the command and closes it at the end: with the
// log-out, unless the command only reads (Reading) and sent no PIN, so that
// a look at the token never ends another program's login.
class Session {
public:
    enum Use { Changing, Reading };
    explicit Session(Use use = Changing) : reading_(use == Reading) {}
    // With --wait, opening waits until a token is present.
    static void WaitForToken(bool wait) { wait_ = wait; }
    static bool Waits() { return wait_; }
    // With --token SERIAL: a token opened with another serial (the tokens
    // changed since the choice) is closed again and counts as not connected.
    static void ExpectSerial(std::string serial) { expectedSerial_ = std::move(serial); }
    std::int32_t Open();
    std::int32_t Close();
    ~Session() { Close(); }
    std::int32_t number() const { return number_; }
    // A PIN went to the token: this command logs out at its end.
    void LoggedIn() { loggedIn_ = true; }
    // The person --user named (-1: none), and the one whose finger the token
    // recognised in this command (-1: none): the token checks the PIN of its
    // current user, which a recognised finger makes that finger's person.
    void NameUser(int user) { namedUser_ = user; }
    int namedUser() const { return namedUser_; }
    void FingerOf(int user) { fingerUser_ = user; }
    int fingerUser() const { return fingerUser_; }

private:
    static inline bool wait_ = false;
    static inline std::string expectedSerial_;
    OtherUseNotice notice_;  // for as long as the command uses the token
    std::int32_t number_ = 0;
    bool open_ = false;
    bool reading_ = false;
    bool loggedIn_ = false;
    int namedUser_ = -1, fingerUser_ = -1;
};

// The number of tokens present now.
int PresentTokens();

// Has the library open token `index` (as list numbers them) from now on.
void SelectToken(int index);

// --token: finds the chosen token (waiting for it with --wait) and has the
// library open that one; an exit status when no present token matches.
std::optional<int> ChooseToken(Options& o);

const char* HolderName(int holder);

// A call that shows the fingerprint dialog: the user is told what to do.
std::int32_t WithFinger(Output& out, const std::function<std::int32_t()>& call);
std::int32_t FingerprintLogin(Session& session, Output& out);

// The PIN login; -1 with `error` set when no PIN could be read, or when
// --user named a person whose finger the token did not recognise first (the
// PIN would go to another person's tries). A refusal is reported by the
// caller with its tries and whose PIN it was (FailPin).
std::int32_t PinLogin(Session& session, PinSource& pins, std::string& error);
int FailPin(Output& out, std::int32_t code, const std::string& error);

// Opens the session, names the person (by fingerprint with --fingerprint)
// and, where the command needs it, logs in with the PIN. An exit status when
// one of these failed.
std::optional<int> Prepare(Options& o, Session& session, Output& out, bool pinLogin);

// The open session's serial number, as PKCS#11 labels show it; 0 or the result of the read.
std::int32_t ReadSerial(const Session& session, std::string& csn);

// Opens the session and reads the serial number; an exit status when either failed.
std::optional<int> OpenAndReadSerial(Session& session, Output& out, std::string& csn);

std::optional<Certificate> SlotCertificate(int holder, int slot, std::int32_t session, std::int32_t& result);

}  // namespace zolav::cli
