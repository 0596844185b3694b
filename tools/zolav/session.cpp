#include "session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "hex.h"
#include "results.h"
#include "zolav/ZOLAV_api.h"

namespace zolav::cli {

std::int32_t Session::Open() {
    std::int32_t result = bioOpenin(&number_);
    // 1 and 102: no token is present (yet).
    for (bool told = false; wait_ && (result == 1 || result == 102); result = bioOpenin(&number_)) {
        if (!told) std::fputs("zolav: waiting for a token...\n", stderr);
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    open_ = result == 0;
    return result;
}

std::int32_t Session::Close() {
    if (!open_) return 0;
    open_ = false;
    return bioCloseOut();
}

const char* HolderName(int holder) { return holder == 1 ? "company" : "person"; }

std::int32_t WithFinger(Output& out, const std::function<std::int32_t()>& call) {
    out.Line("Place your finger on the token's sensor.");
    WaitNotice wait("the fingerprint");
    return call();
}

std::int32_t FingerprintLogin(Session& session, Output& out) {
    return WithFinger(out, [&] { return bioLoginBioAuth(session.number()); });
}

std::int32_t PinLogin(Session& session, PinSource& pins, std::string& error) {
    std::optional<Pin> pin = pins.Read("PIN: ", error);
    if (!pin) return -1;
    const std::int32_t result = bioLoginSC(session.number(), pin->data());
    ClearPin(*pin);
    return result;
}

int FailPin(Output& out, std::int32_t code, const std::string& error) {
    if (code == -1) return out.Refuse(error, "PIN");
    if (const std::string refused = PinRefusalText(code); !refused.empty())
        return out.FailText(code, refused, "PIN login");
    return out.Fail(code, "PIN login");
}

namespace {

// The person's user index: from a fingerprint login, or --user.
std::int32_t ChooseUser(const Options& o, Session& session, Output& out) {
    if (o.fingerprint) return FingerprintLogin(session, out);
    if (o.holder == 2 || o.user >= 0) bioSetUserID(o.user >= 0 ? o.user : 0);
    return 0;
}

}  // namespace

std::optional<int> Prepare(Options& o, Session& session, Output& out, bool pinLogin) {
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    if (const std::int32_t r = ChooseUser(o, session, out); r != 0) return out.Fail(r, "fingerprint");
    if (!pinLogin) return std::nullopt;
    std::string error;
    if (const std::int32_t r = PinLogin(session, o.pins, error); r != 0) return FailPin(out, r, error);
    return std::nullopt;
}

std::optional<int> OpenAndReadSerial(Session& session, Output& out, std::string& csn) {
    if (const std::int32_t r = session.Open(); r != 0) return out.Fail(r, "open");
    std::uint8_t serial[8];
    std::int32_t length = 0;
    if (const std::int32_t r = bioGetCSN(session.number(), serial, &length); r != 0) return out.Fail(r, "serial number");
    csn = Hex(serial, static_cast<std::size_t>(length));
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
    der.resize(static_cast<std::size_t>(length));
    return ParseCertificate(der);
}

}  // namespace zolav::cli
