// The commands that read what the token tells anyone: list, info, random, devauth.

#include <algorithm>

#include "commands.h"
#include "hex.h"
#include "results.h"
#include "session.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {

namespace {

// One token's line and entry: its serial, or the result that kept it from
// being read.
void ListEntry(Output& out, Json& tokens, int index, const std::string& csn, std::int32_t result) {
    // A token that failed still gets its entry, with code and message where the serial would
    // stand, so its index does not silently drop out of the list.
    if (result != 0) {
        out.Line("token " + std::to_string(index) + ": " + CodeText(result) + " " + ResultText(result));
        tokens.push_back({{"index", index}, {"code", result}, {"message", ResultText(result)}});
        return;
    }
    out.Line("token " + std::to_string(index) + ": serial " + csn);
    tokens.push_back({{"index", index}, {"serial", csn}});
}

// Every present token with its serial, or the one --token chose. With one
// token or none, its failure is the command's and the opening waits with
// --wait; of several, one that cannot be read is listed with its result.
int ListTokens(Options& o, const char* operation) {
    Output out(o.json, operation);
    Json tokens = Json::array();
    const bool chosen = o.tokenIndex >= 0;
    // With a chosen token the count stays 0, so the loop further down does not run and the answer
    // holds that one token.
    int next = 0, count = chosen ? 0 : PresentTokens();
    if (chosen || count < 2) {
        // Index 0 is selected even when nothing is present yet, so that with --wait the opening
        // has a token to wait for.
        if (!chosen) SelectToken(0);
        Session session(Session::Reading);
        std::string csn;
        // No token at all is an answer, not a failure (with --wait or --token
        // the opening has waited for one, or the choice was refused).
        if (const std::int32_t r = session.Open(); NoTokenResult(r) && !chosen && !Session::Waits() && PresentTokens() == 0) {
            // The empty array goes into the answer too, so a reader of the JSON finds "tokens"
            // here as in the other successful cases.
            out.Line("no token");
            out.Doc()["tokens"] = tokens;
            return out.Succeed();
        } else if (r != 0) {
            return out.Fail(r, "open");
        }
        if (const std::int32_t r = ReadSerial(session, csn); r != 0) return out.Fail(r, "serial number");
        ListEntry(out, tokens, chosen ? o.tokenIndex : 0, csn, 0);
        // Token 0 is done, so the loop goes on at index 1. If the new count is 3, tokens 1 and 2
        // follow; if it is 1, none does.
        next = 1;
        if (!chosen) count = PresentTokens();  // more may have come during a wait
    }
    // The session lives for one round: its destructor closes this token before the next round
    // selects another one.
    for (int index = next; index < count; ++index) {
        SelectToken(index);
        Session session(Session::Reading);
        std::string csn;
        std::int32_t r = session.Open();
        // The serial is read only from a token that opened. Whichever step failed, its result
        // becomes this token's entry and the loop goes on.
        if (r == 0) r = ReadSerial(session, csn);
        ListEntry(out, tokens, index, csn, r);
    }
    out.Doc()["tokens"] = tokens;
    return out.Succeed();
}

}  // namespace

int List(Options& o) { return ListTokens(o, "list"); }

int Wait(Options& o) {
    // The flag is static and read when a session opens, so it has to be set before ListTokens
    // starts.
    Session::WaitForToken(true);
    return ListTokens(o, "wait");
}

int Info(Options& o) {
    Output out(o.json, "info");
    Session session(Session::Reading);
    std::string csn;
    if (const auto failed = OpenAndReadSerial(session, out, csn)) return *failed;
    std::uint8_t maker[3];
    std::int32_t makerLength = 0;
    bioGetManufacture(session.number(), maker, &makerLength);
    const std::string makerCode(reinterpret_cast<char*>(maker), 3);
    // These two calls return a result code as their answer. It is shown with its text and does not
    // end the command, whatever it says.
    const std::int32_t firmware = bioGetFWVersion();
    const std::int32_t fpState = bioGetFPState();
    out.Line("serial number      " + csn);
    out.Line("maker code         " + makerCode);
    out.Line("firmware message   " + std::to_string(firmware) + " (" + ResultText(firmware) + ")");
    out.Line("fingerprint state  " + std::to_string(fpState) + " (" + ResultText(fpState) + ")");
    Json& doc = out.Doc();
    doc["serial"] = csn;
    doc["maker"] = makerCode;
    doc["firmware_result"] = firmware;
    doc["fingerprint_state_result"] = fpState;

    // Without --user the option is negative and person 0 is taken. The "person" entry below
    // carries no number, so doc["user"] records which person it was.
    const int user = o.user >= 0 ? o.user : 0;
    bioSetUserID(user);
    Json holders = Json::object();
    for (int holder : {1, 2}) {
        const std::string name = holder == 1 ? "company" : "person " + std::to_string(user);
        std::uint8_t info[6];
        const std::int32_t r = bioGetTokenInfo(session.number(), holder, info);
        // A failure here ends the command, even when the other holder was already read. A failed
        // identification number further down is only reported in its entry.
        if (r != 0) return out.Fail(r, name + " slots");
        Json bytes = Json::array();
        std::string text;
        // The first byte counts the slots and the info bytes follow it. Two slots show info[1] and
        // info[2]; 16 slots still show just info[1] to info[4], which keeps the index inside the
        // array.
        for (int i = 0; i < info[0] && i < 4; ++i) {
            bytes.push_back(info[1 + i]);
            text += (i ? " " : "") + Hex(&info[1 + i], 1);
        }
        Json h = {{"slots", info[0]}, {"info", bytes}};
        std::uint8_t idn[20];
        std::int32_t idnLength = 0;
        const std::int32_t idResult = bioGetIDN(session.number(), holder, idn, &idnLength);
        // On failure the text line shows the code and its message in brackets, while the JSON gets
        // null, so that an error text is not taken for a number.
        std::string id = idResult == 0 ? std::string(reinterpret_cast<char*>(idn), static_cast<std::size_t>(idnLength))
                                       : "(" + std::to_string(idResult) + " " + ResultText(idResult) + ")";
        h["id_number"] = idResult == 0 ? Json(id) : Json(nullptr);
        h["id_result"] = idResult;
        out.Line(name + ": " + std::to_string(info[0]) + " slot" + (info[0] == 1 ? "" : "s") +
                 (text.empty() ? "" : ", info " + text) + "; identification number " + id);
        holders[holder == 1 ? "company" : "person"] = h;
    }
    doc["user"] = user;
    doc["holders"] = holders;
    return out.Succeed();
}

int Random(Options& o) {
    Output out(o.json, "random");
    Session session(Session::Reading);
    // The false asks for no PIN login; the session is opened and the person named all the same.
    if (const auto failed = Prepare(o, session, out, false)) return *failed;
    std::uint8_t random[20];
    if (const std::int32_t r = bioGetRandom(session.number(), o.holder, o.slot, random); r != 0) return out.Fail(r);
    out.Line(Hex(random, sizeof random));
    out.Doc()["random"] = Hex(random, sizeof random);
    return out.Succeed();
}

int DevAuth(Options& o) {
    Output out(o.json, "devauth");
    std::optional<Bytes> drawn;
    // Random bytes are drawn only when no challenge was given, because the second half of the
    // condition is not evaluated otherwise.
    if (o.challenge.empty() && !(drawn = RandomBytes(16))) return out.Refuse("the system's random generator failed");
    // Text that is not hex becomes an empty string of bytes and fails the same length check as a
    // short one: 30 digits give 15 bytes and are refused. The check comes before the token is
    // opened.
    Bytes challenge = drawn ? *drawn : FromHex(o.challenge).value_or(Bytes{});
    if (challenge.size() != 16) throw UsageError{"--challenge takes 32 hex digits (16 bytes)"};
    Session session(Session::Reading);
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    Bytes answer(256);
    std::int32_t length = 0;
    if (const std::int32_t r = bioGenDevAuth(session.number(), o.reference, challenge.data(), 16, answer.data(), &length);
        r != 0)
        return out.Fail(r);
    // The reported length is held between 0 and the buffer's 256 bytes: -1 leaves an empty answer,
    // 300 leaves 256 bytes.
    answer.resize(std::min(static_cast<std::size_t>(length < 0 ? 0 : length), answer.size()));
    out.Line("challenge " + Hex(challenge));
    out.Line("answer    " + Hex(answer));
    out.Doc()["challenge"] = Hex(challenge);
    out.Doc()["answer"] = Hex(answer);
    return out.Succeed();
}

}  // namespace zolav::cli
