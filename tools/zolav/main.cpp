// zolav: the token from the command line, over ZOLAV_api.

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "json.h"
#include "pin_input.h"
#include "results.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// ---- options ------------------------------------------------------------------------------

struct Options {
    std::string command, subcommand;
    bool json = false, help = false, raw = false, der = false, yes = false;
    bool fingerprint = false, pin = false;
    int holder = 1;  // 1 company, 2 person
    int slot = 1;
    int user = -1;   // a person's user index when no fingerprint names it
    int reference = 0;
    std::string digest = "sha256", in, out, challenge;
    PinSource pins;
};

struct UsageError {
    std::string text;
};

int Number(const std::string& option, const std::string& value) {
    try {
        std::size_t used = 0;
        const int n = std::stoi(value, &used, 0);
        if (used == value.size()) return n;
    } catch (...) {
    }
    throw UsageError{option + " takes a number, not '" + value + "'"};
}

Options Parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{a + " needs a value"};
            return argv[++i];
        };
        if (a == "--json") o.json = true;
        else if (a == "-h" || a == "--help") o.help = true;
        else if (a == "--version") o.command = "version";
        else if (a == "--raw") o.raw = true;
        else if (a == "--der") o.der = true;
        else if (a == "--pem") o.der = false;
        else if (a == "--yes" || a == "-y") o.yes = true;
        else if (a == "--fingerprint") o.fingerprint = true;
        else if (a == "--pin") o.pin = true;
        else if (a == "--holder") {
            const std::string h = value();
            if (h == "company") o.holder = 1;
            else if (h == "person") o.holder = 2;
            else throw UsageError{"--holder is company or person"};
        } else if (a == "--slot") o.slot = Number(a, value());
        else if (a == "--user") o.user = Number(a, value());
        else if (a == "--reference") o.reference = Number(a, value());
        else if (a == "--digest") {
            o.digest = value();
            if (!KnownDigest(o.digest)) throw UsageError{"--digest is sha1, sha256, sha384 or sha512"};
        } else if (a == "--in") o.in = value();
        else if (a == "--out") o.out = value();
        else if (a == "--challenge") o.challenge = value();
        else if (a == "--pin-file") o.pins = PinSource(PinSource::Kind::File, value());
        else if (a == "--pin-stdin") o.pins = PinSource(PinSource::Kind::Stdin, {});
        else if (a.rfind("--", 0) == 0) throw UsageError{"unknown option " + a};
        else words.push_back(a);
    }
    if (o.command.empty() && !words.empty()) o.command = words[0];
    if (words.size() > 1) o.subcommand = words[1];
    if (words.size() > 2) throw UsageError{"unexpected argument '" + words[2] + "'"};
    return o;
}

// ---- help ---------------------------------------------------------------------------------

const std::map<std::string, std::string> kHelp = {
    {"", R"(usage: zolav COMMAND [OPTIONS]

Commands:
  list          show the token that is connected
  info          serial number, maker, firmware, fingerprint state, slots, identification numbers
  login         check a login: --fingerprint or --pin
  sign          sign a file (SHA-256 PKCS#1 v1.5) with a slot's private key
  decrypt       decrypt a block encrypted to a slot's key
  cert          read a slot's certificate (PEM, or --der)
  clear-certs   release every slot of a holder
  random        read a slot's 20-byte random value
  devauth       answer a device authentication challenge
  pin           set, change or init the PIN
  demo          run the whole mission end to end

Common options:
  --holder company|person   whose slots (default company)
  --slot N                  the holder's N-th slot, from 1 (default 1)
  --user N                  the person's user index when no fingerprint login names it
  --pin-file FILE           read the PIN from FILE (a new PIN from its second line)
  --pin-stdin               read the PIN from standard input
  --json                    one JSON document on standard output
  --version, --help

PINs are never taken from the command line. Run 'zolav COMMAND --help' for more.
)"},
    {"list", "usage: zolav list [--json]\n\nShows the token that the library connects to.\n\nExample:\n  zolav list\n"},
    {"info", R"(usage: zolav info [--user N] [--json]

Serial number, maker code, firmware and fingerprint-state results, the slots and
information bytes of the company and of person N (default 0), and both
identification numbers (these travel over the protected channel).

Example:
  zolav info --json
)"},
    {"login", R"(usage: zolav login --fingerprint | --pin [--pin-file FILE | --pin-stdin]

Checks a login and logs out again when the command ends. A refused PIN says
how many tries remain.

Examples:
  zolav login --fingerprint
  zolav login --pin --pin-file ~/.token-pin
)"},
    {"sign", R"(usage: zolav sign --in FILE [--out FILE] [--digest sha1|sha256|sha384|sha512] [--raw]
                  [--holder company|person] [--slot N] [--fingerprint] [PIN options]

Hashes FILE and has the slot's private key sign the PKCS#1 v1.5 block, sized for
the key in the slot's certificate; the signature is checked against that
certificate. --raw sends FILE as the block (128 or 256 bytes). The signature
goes to --out, or as hex to standard output. Logs in with the PIN first;
--fingerprint logs in by fingerprint before (needed for a person's slots).

Example:
  zolav sign --in contract.pdf --out contract.sig --pin-file pin.txt
)"},
    {"decrypt", R"(usage: zolav decrypt --in FILE [--out FILE] [--raw] [--holder company|person] [--slot N]
                     [--fingerprint] [PIN options]

Decrypts a block (128 or 256 bytes) encrypted to the slot's key and removes its
PKCS#1 v1.5 padding (--raw keeps the block as the token returns it).

Example:
  zolav decrypt --in secret.bin --out secret.txt --holder person --fingerprint
)"},
    {"cert", R"(usage: zolav cert [--pem | --der] [--out FILE] [--holder company|person] [--slot N]

Reads the slot's certificate as stored on the token.

Example:
  zolav cert --slot 1 --out company.pem
)"},
    {"clear-certs", R"(usage: zolav clear-certs [--holder company|person] [--yes] [PIN options]

Releases every slot of the holder: both slot tables, and the slot objects.
Asks for confirmation unless --yes.

Example:
  zolav clear-certs --holder person --user 0 --yes --pin-file pin.txt
)"},
    {"random", "usage: zolav random [--holder company|person] [--slot N] [--json]\n\nExample:\n  zolav random --slot 2\n"},
    {"devauth", R"(usage: zolav devauth [--challenge HEX32] [--reference N] [--json]

Sends a 16-byte challenge (random unless given) to the token's device
authentication and prints its answer.

Example:
  zolav devauth --challenge 00112233445566778899aabbccddeeff
)"},
    {"pin", R"(usage: zolav pin set | change | init [PIN options]

  set     fingerprint, the current PIN, then the new PIN
  change  fingerprint, two checks of the current PIN, then the new PIN
  init    fingerprint, then the token resets that user's PIN

With --pin-file the current PIN is line 1 and the new PIN line 2; with
--pin-stdin the same two lines come from standard input.

Example:
  zolav pin change
)"},
    {"demo", R"(usage: zolav demo [PIN options]

Runs the whole mission against the token and prints each step: open, info,
fingerprint login, PIN login, a SHA-256 signature checked against the
certificate, a decryption, the certificate's subject, a wrong PIN, log out,
close. Exits 0 only when every step did what it should. Meant for the
software token (scripts/demo starts one).
)"},
};

// ---- output ----------------------------------------------------------------------------

class Output {
public:
    Output(bool json, std::string operation) : json_(json), operation_(std::move(operation)) {}

    void Line(const std::string& text) {
        if (!json_) std::cout << text << std::endl;  // in order with the dialog's lines on stderr
    }
    JsonValue& Doc() { return doc_; }

    int Succeed() {
        if (json_) std::cout << doc_.Set("ok", JsonValue::Bool(true)).Dump() << "\n";
        return 0;
    }
    int Fail(std::int32_t code, const std::string& step = {}) { return FailText(code, Explain(code), step); }
    int FailText(std::int32_t code, const std::string& text, const std::string& step = {}) {
        const std::string what = step.empty() ? operation_ : operation_ + ": " + step;
        if (json_) {
            JsonValue doc = JsonValue::Object();
            doc.Set("ok", JsonValue::Bool(false))
                .Set("operation", JsonValue::String(what))
                .Set("code", JsonValue::Number(code))
                .Set("message", JsonValue::String(text));
            std::cout << doc.Dump() << "\n";
        } else {
            std::cerr << "zolav: " << what << ": " << code << " " << text << "\n";
        }
        return kExitFailure;
    }
    static std::string Explain(std::int32_t code) { return ResultText(code); }

private:
    bool json_;
    std::string operation_;
    JsonValue doc_ = JsonValue::Object();
};

// Tells the user what the tool waits for when a call takes longer than half a second.
class WaitNotice {
public:
    explicit WaitNotice(std::string what) : what_(std::move(what)), thread_([this] { Run(); }) {}
    ~WaitNotice() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!wake_.wait_for(guard, std::chrono::milliseconds(500), [this] { return done_; }))
            std::cerr << "zolav: waiting for " << what_ << "...\n";
    }
    std::string what_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// ---- the session ----------------------------------------------------------------------------

// Opens the token for the command and closes it (with the log-out) at the end.
class Session {
public:
    std::int32_t Open() {
        const std::int32_t result = bioOpenin(&number_);
        open_ = result == 0;
        return result;
    }
    std::int32_t Close() {
        if (!open_) return 0;
        open_ = false;
        return bioCloseOut();
    }
    ~Session() { Close(); }
    std::int32_t number() const { return number_; }

private:
    std::int32_t number_ = 0;
    bool open_ = false;
};

std::optional<Bytes> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

bool WriteFile(const std::string& path, const Bytes& data) {
    // Written in full to a temporary file, then put in place.
    const std::string temporary = path + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!file) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<Bytes> FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

const char* HolderName(int holder) { return holder == 1 ? "company" : "person"; }

// A call that shows the fingerprint dialog: the user is told what to do.
std::int32_t WithFinger(Output& out, const std::function<std::int32_t()>& call) {
    out.Line("Place your finger on the token's sensor.");
    WaitNotice wait("the fingerprint");
    return call();
}

std::int32_t FingerprintLogin(Session& session, Output& out) {
    return WithFinger(out, [&] { return bioLoginBioAuth(session.number()); });
}

// The PIN login; a refusal is reported by the caller with its tries.
std::int32_t PinLogin(Session& session, PinSource& pins, std::string& error) {
    std::optional<Pin> pin = pins.Read("PIN: ", error);
    if (!pin) return -1;
    const std::int32_t result = bioLoginSC(session.number(), pin->data());
    ClearPin(*pin);
    return result;
}

int FailPin(Output& out, std::int32_t code, const std::string& error) {
    if (code == -1) return out.FailText(0, error, "PIN");
    if (const std::string refused = PinRefusalText(code); !refused.empty())
        return out.FailText(code, refused, "PIN login");
    return out.Fail(code, "PIN login");
}

// The person's user index: from a fingerprint login, or --user.
std::int32_t ChooseUser(const Options& o, Session& session, Output& out) {
    if (o.fingerprint) return FingerprintLogin(session, out);
    if (o.holder == 2 || o.user >= 0) bioSetUserID(o.user >= 0 ? o.user : 0);
    return 0;
}

// Opens the session, names the person (by fingerprint with --fingerprint)
// and, where the command needs it, logs in with the PIN. An exit status when
// one of these failed.
std::optional<int> Prepare(Options& o, Session& session, Output& out, bool pinLogin) {
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    if (const std::int32_t r = ChooseUser(o, session, out); r != 0) return out.Fail(r, "fingerprint");
    if (!pinLogin) return std::nullopt;
    std::string error;
    if (const std::int32_t r = PinLogin(session, o.pins, error); r != 0) return FailPin(out, r, error);
    return std::nullopt;
}

std::optional<Certificate> SlotCertificate(const Options& o, std::int32_t session, std::int32_t& result) {
    Bytes der(2048);
    std::int32_t length = 0;
    {
        WaitNotice wait("the certificate");
        result = bioGetCertificate(session, o.holder, o.slot, der.data(), &length);
    }
    if (result != 0) return std::nullopt;
    der.resize(static_cast<std::size_t>(length));
    return ParseCertificate(der);
}

// ---- commands ------------------------------------------------------------------------------

// Opens the session and reads the serial number (as hex); an exit status when either failed.
std::optional<int> OpenAndReadSerial(Session& session, Output& out, std::string& csn) {
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    std::uint8_t serial[8];
    std::int32_t length = 0;
    if (const std::int32_t r = bioGetCSN(session.number(), serial, &length); r != 0) return out.Fail(r, "serial number");
    csn = Hex(serial, static_cast<std::size_t>(length));
    return std::nullopt;
}

int List(const Options& o) {
    Output out(o.json, "list");
    Session session;
    std::string csn;
    if (const auto failed = OpenAndReadSerial(session, out, csn)) return *failed;
    out.Line("token 0: serial " + csn);
    JsonValue tokens = JsonValue::Array();
    tokens.Add(JsonValue::Object().Set("index", JsonValue::Number(0)).Set("serial", JsonValue::String(csn)));
    out.Doc().Set("tokens", tokens);
    return out.Succeed();
}

int Info(const Options& o) {
    Output out(o.json, "info");
    Session session;
    std::string csn;
    if (const auto failed = OpenAndReadSerial(session, out, csn)) return *failed;
    std::uint8_t maker[3];
    std::int32_t makerLength = 0;
    bioGetManufacture(session.number(), maker, &makerLength);
    const std::int32_t firmware = bioGetFWVersion();
    const std::int32_t fpState = bioGetFPState();
    out.Line("serial number      " + csn);
    out.Line("maker code         " + std::string(reinterpret_cast<char*>(maker), 3));
    out.Line("firmware message   " + std::to_string(firmware) + " (" + ResultText(firmware) + ")");
    out.Line("fingerprint state  " + std::to_string(fpState) + " (" + ResultText(fpState) + ")");
    out.Doc()
        .Set("serial", JsonValue::String(csn))
        .Set("maker", JsonValue::String(std::string(reinterpret_cast<char*>(maker), 3)))
        .Set("firmware_result", JsonValue::Number(firmware))
        .Set("fingerprint_state_result", JsonValue::Number(fpState));

    const int user = o.user >= 0 ? o.user : 0;
    bioSetUserID(user);
    JsonValue holders = JsonValue::Object();
    for (int holder : {1, 2}) {
        const std::string name = holder == 1 ? "company" : "person " + std::to_string(user);
        JsonValue h = JsonValue::Object();
        std::uint8_t info[6];
        const std::int32_t r = bioGetTokenInfo(session.number(), holder, info);
        if (r != 0) return out.Fail(r, name + " slots");
        JsonValue bytes = JsonValue::Array();
        std::string text;
        for (int i = 0; i < info[0] && i < 4; ++i) {
            bytes.Add(JsonValue::Number(info[1 + i]));
            text += (i ? " " : "") + Hex(&info[1 + i], 1);
        }
        h.Set("slots", JsonValue::Number(info[0])).Set("info", bytes);
        std::uint8_t idn[20];
        std::int32_t idnLength = 0;
        const std::int32_t idResult = bioGetIDN(session.number(), holder, idn, &idnLength);
        std::string id = idResult == 0 ? std::string(reinterpret_cast<char*>(idn), static_cast<std::size_t>(idnLength))
                                       : "(" + std::to_string(idResult) + " " + ResultText(idResult) + ")";
        h.Set("id_number", idResult == 0 ? JsonValue::String(id) : JsonValue::Null())
            .Set("id_result", JsonValue::Number(idResult));
        out.Line(name + ": " + std::to_string(info[0]) + " slot" + (info[0] == 1 ? "" : "s") +
                 (text.empty() ? "" : ", info " + text) + "; identification number " + id);
        holders.Set(holder == 1 ? "company" : "person", h);
    }
    out.Doc().Set("user", JsonValue::Number(user)).Set("holders", holders);
    return out.Succeed();
}

int Login(Options& o) {
    Output out(o.json, "login");
    if (o.fingerprint == o.pin) throw UsageError{"login takes --fingerprint or --pin"};
    Session session;
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    if (o.fingerprint) {
        if (const std::int32_t r = FingerprintLogin(session, out); r != 0) return out.Fail(r, "fingerprint");
        std::int32_t user = -1;
        bioGetUserID(&user);
        out.Line("fingerprint of user " + std::to_string(user) + " recognised");
        out.Doc().Set("method", JsonValue::String("fingerprint")).Set("user", JsonValue::Number(user));
        return out.Succeed();
    }
    std::string error;
    if (const std::int32_t r = PinLogin(session, o.pins, error); r != 0) return FailPin(out, r, error);
    out.Line("PIN accepted");
    out.Doc().Set("method", JsonValue::String("pin"));
    return out.Succeed();
}

int KeyOperation(Options& o, bool sign) {
    Output out(o.json, sign ? "sign" : "decrypt");
    if (o.in.empty()) throw UsageError{std::string(sign ? "sign" : "decrypt") + " needs --in FILE"};
    const std::optional<Bytes> input = ReadFile(o.in);
    if (!input) return out.FailText(0, "cannot read " + o.in);
    Session session;
    if (const auto failed = Prepare(o, session, out, true)) return *failed;

    std::int32_t result = 0;
    const std::optional<Certificate> cert = SlotCertificate(o, session.number(), result);
    if (result != 0) return out.Fail(result, "certificate");
    if (!cert && !o.raw) return out.FailText(0, "the slot's certificate cannot be read as X.509", "certificate");

    Bytes block;
    if (sign && !o.raw) {
        const std::optional<Bytes> padded =
            SignatureBlock(o.digest, Digest(o.digest, *input), static_cast<std::size_t>(cert->keyBits / 8));
        if (!padded) return out.FailText(4000, "the key is too small for this digest");
        block = *padded;
    } else {
        block = *input;
    }
    if (block.size() != 128 && block.size() != 256)
        return out.FailText(4000, "the token works on blocks of 128 or 256 bytes, not " + std::to_string(block.size()));

    Bytes answer(256);
    const std::int32_t r = sign ? bioGetSign(session.number(), o.holder, o.slot, answer.data(), block.data(),
                                             static_cast<std::int32_t>(block.size()))
                                : bioRSAPriDec(session.number(), o.holder, o.slot, answer.data(), block.data(),
                                               static_cast<std::int32_t>(block.size()));
    if (r != 0) return out.Fail(r);
    answer.resize(block.size());

    Bytes result_bytes = answer;
    if (sign && !o.raw && !cert->Verify(o.digest, *input, answer))
        return out.FailText(103, "the token's signature does not verify against the slot's certificate");
    if (!sign && !o.raw) {
        const std::optional<Bytes> message = StripEncryptionPadding(answer);
        if (!message) return out.FailText(103, "the decrypted block has no PKCS#1 v1.5 padding (try --raw)");
        result_bytes = *message;
    }
    if (!o.out.empty()) {
        if (!WriteFile(o.out, result_bytes)) return out.FailText(0, "cannot write " + o.out);
        out.Line(std::string(sign ? "signature" : "plaintext") + " written to " + o.out + " (" +
                 std::to_string(result_bytes.size()) + " bytes)");
    } else {
        out.Line(Hex(result_bytes.data(), result_bytes.size()));
    }
    out.Doc()
        .Set(sign ? "signature" : "plaintext", JsonValue::String(Hex(result_bytes.data(), result_bytes.size())))
        .Set("holder", JsonValue::String(HolderName(o.holder)))
        .Set("slot", JsonValue::Number(o.slot));
    if (sign && !o.raw) out.Doc().Set("digest", JsonValue::String(o.digest)).Set("verified", JsonValue::Bool(true));
    return out.Succeed();
}

int Cert(Options& o) {
    Output out(o.json, "cert");
    Session session;
    if (const auto failed = Prepare(o, session, out, false)) return *failed;
    std::int32_t result = 0;
    const std::optional<Certificate> cert = SlotCertificate(o, session.number(), result);
    if (result != 0) return out.Fail(result);
    if (!cert) return out.FailText(0, "the slot holds no readable certificate");
    const std::string pem = cert->Pem();
    out.Doc()
        .Set("subject", JsonValue::String(cert->subject))
        .Set("bits", JsonValue::Number(cert->keyBits))
        .Set("pem", JsonValue::String(pem));
    if (!o.out.empty()) {
        const Bytes data = o.der ? cert->der : Bytes(pem.begin(), pem.end());
        if (!WriteFile(o.out, data)) return out.FailText(0, "cannot write " + o.out);
        out.Line(cert->subject + " (" + std::to_string(cert->keyBits) + "-bit) written to " + o.out);
    } else if (!o.json) {
        if (o.der)
            std::cout.write(reinterpret_cast<const char*>(cert->der.data()), static_cast<std::streamsize>(cert->der.size()));
        else
            std::cout << pem;
    }
    return out.Succeed();
}

int ClearCerts(Options& o) {
    Output out(o.json, "clear-certs");
    if (!o.yes) {
        if (!isatty(0)) return out.FailText(0, "refusing to clear without confirmation (use --yes)");
        std::cerr << "Release every slot of the " << HolderName(o.holder) << " and delete its keys? [y/N] ";
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes") return out.FailText(0, "not confirmed");
    }
    Session session;
    if (const auto failed = Prepare(o, session, out, true)) return *failed;
    if (const std::int32_t r = bioClearCertificate(session.number(), o.holder); r != 0) return out.Fail(r);
    out.Line("every slot of the " + std::string(HolderName(o.holder)) + " released");
    out.Doc().Set("holder", JsonValue::String(HolderName(o.holder)));
    return out.Succeed();
}

int Random(Options& o) {
    Output out(o.json, "random");
    Session session;
    if (const auto failed = Prepare(o, session, out, false)) return *failed;
    std::uint8_t random[20];
    if (const std::int32_t r = bioGetRandom(session.number(), o.holder, o.slot, random); r != 0) return out.Fail(r);
    out.Line(Hex(random, sizeof random));
    out.Doc().Set("random", JsonValue::String(Hex(random, sizeof random)));
    return out.Succeed();
}

int DevAuth(Options& o) {
    Output out(o.json, "devauth");
    Bytes challenge = o.challenge.empty() ? RandomBytes(16) : FromHex(o.challenge).value_or(Bytes{});
    if (challenge.size() != 16) throw UsageError{"--challenge takes 32 hex digits (16 bytes)"};
    Session session;
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    Bytes answer(256);
    std::int32_t length = 0;
    if (const std::int32_t r = bioGenDevAuth(session.number(), o.reference, challenge.data(), 16, answer.data(), &length);
        r != 0)
        return out.Fail(r);
    out.Line("challenge " + Hex(challenge.data(), 16));
    out.Line("answer    " + Hex(answer.data(), static_cast<std::size_t>(length)));
    out.Doc()
        .Set("challenge", JsonValue::String(Hex(challenge.data(), 16)))
        .Set("answer", JsonValue::String(Hex(answer.data(), static_cast<std::size_t>(length))));
    return out.Succeed();
}

int PinCommand(Options& o) {
    Output out(o.json, "pin " + o.subcommand);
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
    if (!pin) return out.FailText(0, error, "PIN");
    std::optional<Pin> fresh = o.pins.Read("new PIN: ", error);
    if (!fresh) {
        ClearPin(*pin);
        return out.FailText(0, error, "new PIN");
    }
    const std::int32_t r = WithFinger(out, [&] {
        return o.subcommand == "set" ? bioSetPIN(session.number(), pin->data(), fresh->data())
                                     : bioChangePIN(pin->data(), fresh->data());
    });
    ClearPin(*pin);
    ClearPin(*fresh);
    if (r != 0) {
        if (const std::string refused = PinRefusalText(r); !refused.empty()) return out.FailText(r, refused);
        return out.Fail(r);
    }
    out.Line("PIN changed");
    return out.Succeed();
}

// The whole mission, step by step, on the software token.
int Demo(Options& o) {
    Output out(o.json, "demo");
    JsonValue steps = JsonValue::Array();
    int failed = 0;
    auto step = [&](const std::string& name, const std::function<std::string(std::int32_t&)>& body) {
        std::int32_t code = 0;
        std::string detail;
        try {
            detail = body(code);
        } catch (const std::exception& e) {
            code = code == 0 ? 103 : code;
            detail = e.what();
        }
        const bool ok = code == 0;
        if (!ok) {
            ++failed;
            if (detail.empty()) detail = std::to_string(code) + " " + ResultText(code);
        }
        char line[256];
        std::snprintf(line, sizeof line, "%-36s %s  %s", name.c_str(), ok ? "ok    " : "FAILED", detail.c_str());
        out.Line(line);
        steps.Add(JsonValue::Object()
                      .Set("step", JsonValue::String(name))
                      .Set("ok", JsonValue::Bool(ok))
                      .Set("code", JsonValue::Number(code))
                      .Set("detail", JsonValue::String(detail)));
        return ok;
    };

    Session session;
    std::optional<Pin> pin;
    step("list and open", [&](std::int32_t& code) {
        code = session.Open();
        return code == 0 ? "session " + std::to_string(session.number()) : std::string();
    });
    step("info", [&](std::int32_t& code) {
        std::uint8_t serial[8], maker[3], info[6];
        std::int32_t n = 0, m = 0;
        if ((code = bioGetCSN(session.number(), serial, &n)) != 0) return std::string();
        bioGetManufacture(session.number(), maker, &m);
        if ((code = bioGetTokenInfo(session.number(), 1, info)) != 0) return std::string();
        return "serial " + Hex(serial, static_cast<std::size_t>(n)) + ", maker " + std::string(reinterpret_cast<char*>(maker), 3) +
               ", " + std::to_string(info[0]) + " company slots";
    });
    step("fingerprint login", [&](std::int32_t& code) {
        code = FingerprintLogin(session, out);
        std::int32_t user = -1;
        bioGetUserID(&user);
        return code == 0 ? "user " + std::to_string(user) : std::string();
    });
    step("PIN login", [&](std::int32_t& code) {
        std::string error;
        pin = o.pins.Read("PIN: ", error);
        if (!pin) {
            code = 4000;
            return error;
        }
        code = bioLoginSC(session.number(), pin->data());
        return code == 0 ? std::string("accepted") : PinRefusalText(code);
    });
    step("SHA-256 signature, company 2048-bit", [&](std::int32_t& code) {
        Options company = o;
        company.holder = 1;
        company.slot = 1;
        const std::optional<Certificate> cert = SlotCertificate(company, session.number(), code);
        if (code != 0) return std::string();
        if (!cert || cert->keyBits != 2048) {
            code = 103;
            return std::string("the company's first slot holds no 2048-bit certificate");
        }
        const std::string text = "the mission, signed on the token";
        const Bytes message(text.begin(), text.end());
        const Bytes block = *SignatureBlock("sha256", Digest("sha256", message), 256);
        Bytes signature(256);
        if ((code = bioGetSign(session.number(), 1, 1, signature.data(), const_cast<std::uint8_t*>(block.data()), 256)) != 0)
            return std::string();
        if (!cert->Verify("sha256", message, signature)) {
            code = 103;
            return std::string("the signature does not verify");
        }
        return std::string("verified against the certificate with OpenSSL");
    });
    std::string subject;
    step("decryption, person's key", [&](std::int32_t& code) {
        Options person = o;
        person.holder = 2;
        person.slot = 1;
        const std::optional<Certificate> cert = SlotCertificate(person, session.number(), code);
        if (code != 0) return std::string();
        if (!cert) {
            code = 103;
            return std::string("the person's first slot holds no certificate");
        }
        subject = cert->subject;
        const std::string text = "for the holder's eyes only";
        const std::optional<Bytes> sealed = cert->Encrypt(Bytes(text.begin(), text.end()));
        if (!sealed) {
            code = 103;
            return std::string("cannot encrypt to the certificate's key");
        }
        Bytes plain(256);
        if ((code = bioRSAPriDec(session.number(), 2, 1, plain.data(), const_cast<std::uint8_t*>(sealed->data()),
                                 static_cast<std::int32_t>(sealed->size()))) != 0)
            return std::string();
        plain.resize(sealed->size());
        const std::optional<Bytes> message = StripEncryptionPadding(plain);
        if (!message || std::string(message->begin(), message->end()) != text) {
            code = 103;
            return std::string("the plaintext differs");
        }
        return "\"" + text + "\" recovered";
    });
    step("certificate subject", [&](std::int32_t& code) {
        code = subject.empty() ? 103 : 0;
        return subject;
    });
    step("wrong PIN shows the tries left", [&](std::int32_t& code) {
        Pin wrong = pin.value_or(Pin{});
        wrong[0] = static_cast<std::uint8_t>(wrong[0] ^ 0x01);
        const std::int32_t refused = bioLoginSC(session.number(), wrong.data());
        ClearPin(wrong);
        const std::string text = PinRefusalText(refused);
        if ((refused & 0xFFF0) != 0x63C0) {
            code = refused == 0 ? 103 : refused;
            return "expected a refusal with tries left, got " + std::to_string(refused);
        }
        // The right PIN again restores the tries.
        code = pin ? bioLoginSC(session.number(), pin->data()) : 103;
        return text;
    });
    if (pin) ClearPin(*pin);
    step("log out", [&](std::int32_t& code) {
        code = bioLogoutSC();
        return std::string();
    });
    step("close", [&](std::int32_t& code) {
        code = session.Close();
        return std::string();
    });

    out.Doc().Set("steps", steps).Set("failed", JsonValue::Number(failed));
    if (failed != 0) {
        if (o.json) {
            out.Doc().Set("ok", JsonValue::Bool(false));
            std::cout << out.Doc().Dump() << "\n";
        } else {
            std::cerr << "zolav: demo: " << failed << " step" << (failed == 1 ? "" : "s") << " failed\n";
        }
        return kExitFailure;
    }
    out.Line("every step passed");
    return out.Succeed();
}

int Run(int argc, char** argv) {
    Options o;
    try {
        o = Parse(argc, argv);
        if (o.command == "version") {
            std::cout << "zolav " << ZOLAV_VERSION << "\n";
            return 0;
        }
        if (o.help || o.command.empty() || o.command == "help") {
            const auto help = kHelp.find(o.command == "help" ? o.subcommand : o.command);
            std::cout << (help != kHelp.end() ? help->second : kHelp.at(""));
            return o.command.empty() && !o.help ? kExitUsage : 0;
        }
        // Only pin takes a word after the command: anything else there (a PIN
        // typed on the command line, say) is refused before it is used.
        if (!o.subcommand.empty() && o.command != "pin")
            throw UsageError{"unexpected argument '" + o.subcommand + "' (PINs come from the terminal, --pin-file or --pin-stdin)"};
        if (o.command == "list") return List(o);
        if (o.command == "info") return Info(o);
        if (o.command == "login") return Login(o);
        if (o.command == "sign") return KeyOperation(o, true);
        if (o.command == "decrypt") return KeyOperation(o, false);
        if (o.command == "cert") return Cert(o);
        if (o.command == "clear-certs") return ClearCerts(o);
        if (o.command == "random") return Random(o);
        if (o.command == "devauth") return DevAuth(o);
        if (o.command == "pin") return PinCommand(o);
        if (o.command == "demo") return Demo(o);
        throw UsageError{"unknown command '" + o.command + "' (zolav --help lists them)"};
    } catch (const UsageError& e) {
        std::cerr << "zolav: " << e.text << "\n";
        return kExitUsage;
    }
}

}  // namespace
}  // namespace zolav::cli

int main(int argc, char** argv) { return zolav::cli::Run(argc, argv); }
