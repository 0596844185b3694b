// Every fault the software token can be told to commit, against every export
// that exchanges with it: the export reports the result code its failure
// table gives (never a success it did not see, never the exchange's own 162),
// returns within its time-out and a margin, writes nothing past the caller's
// buffer, leaves the exchange lock free, and the next call works once the
// token behaves again.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/exchange_lock.h"
#include "link/usb_transport.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Kind = zolav::vtoken::Fault::Kind;
using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace vt = zolav::vtoken;

constexpr Kind kFaults[] = {Kind::NoAnswer,  Kind::Unplug,  Kind::ShortHeader, Kind::LongHeader, Kind::CodeZero,
                            Kind::WrongCode, Kind::HugeAnswer, Kind::Garbage,   Kind::BadBlocks,  Kind::ErrorText};
constexpr std::size_t kFaultCount = std::size(kFaults);

const Bytes kSerial = {0x00, 0xCA, 0x01, 0x11, 0x08};
const Bytes kVerify = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'};
const Bytes kSerialAnswer = {'Z', 'V', '2', '6', '0', '0', '0', '1', 0x90, 0x00};
const Bytes kFirmware = {'Z', 'V', '-', '1', '.', '0', '0'};
constexpr int kCanary = 64;
// What an export may take beyond its own time-outs on a loaded machine: a
// bound that catches a hang, not a measure of speed.
constexpr int kMarginMs = 10000;

// A caller's buffer of `size` bytes with a fenced tail: whatever an export
// writes past the room it was given shows there.
class Fenced {
public:
    explicit Fenced(std::size_t size) : size_(size), bytes_(size + kCanary, 0xA5) {}
    std::uint8_t* data() { return bytes_.data(); }
    bool FenceIntact() const {
        for (std::size_t i = size_; i < bytes_.size(); ++i)
            if (bytes_[i] != 0xA5) return false;
        return true;
    }
    Bytes First(std::int32_t n) const { return Bytes(bytes_.begin(), bytes_.begin() + std::max(0, n)); }

private:
    std::size_t size_;
    Bytes bytes_;
};

struct Call {
    std::int32_t result = -1;
    bool fenceIntact = true;
};

Call Transmit(const Bytes& apdu, Bytes* answer = nullptr) {
    Fenced buffer(ZOLAV_TRANSMIT_ANSWER_SIZE);
    Bytes copy = apdu;
    std::int32_t length = 0;
    Call c{USB_SCardTransmit(0, copy.data(), static_cast<std::int32_t>(copy.size()), buffer.data(), &length)};
    c.fenceIntact = buffer.FenceIntact();
    if (answer != nullptr) *answer = buffer.First(length);
    return c;
}

// One fingerprint run at message level: the start, then polls while the
// answers are events. The finger of the final answer, or the failing result.
std::int32_t FingerprintRun(int& finger) {
    std::uint8_t answer[1024] = {};
    if (const std::int32_t r = EventMSG(answer, 0); r != 0) return r;
    for (int polls = 0; answer[0] == 0xFF && polls < 50; ++polls)
        if (const std::int32_t r = EventMSG(answer, 1); r != 0) return r;
    finger = answer[0];
    return 0;
}

class Matrix;
void WaitForTheTokensAnswer(std::size_t answersBefore);
std::size_t AnswersSoFar();

// One export as the matrix calls it.
struct Export {
    const char* name;
    int timeoutMs;     // what each read of its exchanges may wait
    int faultCommand;  // the answers the fault spoils: those to this command, 0 the first of any
    std::array<std::int32_t, kFaultCount> expected;  // in the order of kFaults
    std::function<void(Matrix&)> prepare;           // before the fault is switched on
    std::function<Call()> call;
    std::function<void()> works;                    // once the token behaves again
    std::function<void()> finish = nullptr;         // ends what a call that succeeded left running
};

class Matrix : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "channel.key") << "QWERTYUIOPASDFGH\n";
        SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "channel.key");
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        device_ = std::make_unique<TokenOnBus>(dir_.path());
        current = device_->token.get();
        Connect();
    }
    void TearDown() override {
        current = nullptr;
        zolav::link::CurrentExchangeLock().ReleaseAny();  // the token's, while it is current
        USB_DisconnectDevice(0);
    }

public:
    static void Connect() {
        std::int32_t count = 0;
        std::uint8_t names[512];
        ASSERT_EQ(USB_ListDevices(&count, names), 0);
        ASSERT_EQ(USB_ConnectDevice(0), 0);
    }
    vt::Token& token() { return *device_->token; }

    // The token of the test that runs now.
    static inline vt::Token* current = nullptr;

protected:
    zolav::vtoken::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
};

std::size_t AnswersSoFar() {
    std::size_t n = 0;
    for (const auto& e : Matrix::current->log()) n += e.kind == "answer";
    return n;
}

// The token has answered (or, with a fault, spoilt its answer): it hands an
// answer to the socket in the same step in which it logs it, so what it sent
// is there for a read that takes only what has arrived.
void WaitForTheTokensAnswer(std::size_t answersBefore) {
    EXPECT_TRUE(zolav::vtoken::test::WaitUntil([&] { return AnswersSoFar() > answersBefore; }));
}

// A scan that answers its start and, after `eventPauseMs`, one feedback
// event, and then nothing: a spoilt answer is waited for in vain.
void QueueSilentScan(Matrix& m, std::vector<int> eventPausesMs) {
    vt::ScanScript scan;
    for (int pause : eventPausesMs) scan.events.push_back(vt::ScanScript::Event{18, pause});
    scan.outcome = vt::ScanScript::Outcome::Silent;
    m.token().queue_scan(scan);
}

// The cancel button: message 171, then the poll that was waiting gets the
// break text.
void CancelScan() {
    std::uint8_t answer[1024] = {};
    std::int32_t length = 0;
    EXPECT_EQ(USB_BIOHSMMSG(0, 171, nullptr, 0, answer, &length), 0);
    EXPECT_EQ(EventMSG(answer, 1), 133);
}

void ExpectFingerprintRun() {
    int finger = -1;
    EXPECT_EQ(FingerprintRun(finger), 0);
    EXPECT_EQ(finger, 0);  // the token's default finger
}

void ExpectSerial() {
    Bytes answer;
    const Call c = Transmit(kSerial, &answer);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(answer, kSerialAnswer);
}

std::vector<Export> Exports() {
    // Result codes per fault, in the order NoAnswer, Unplug, ShortHeader,
    // LongHeader, CodeZero, WrongCode, HugeAnswer, Garbage, BadBlocks (only
    // encrypted answers), ErrorText ("NO AUTH").
    return {
        {"SCardConnect", 5000, 0, {100, 103, 100, 100, 100, 103, 103, 100, 0, 103}, nullptr,
         [] {
             Fenced answer(1024);
             std::int32_t length = 0;
             Call c{USB_SCardConnect(0, answer.data(), &length)};
             c.fenceIntact = answer.FenceIntact();
             return c;
         },
         [] {
             std::uint8_t answer[1024];
             std::int32_t length = 0;
             EXPECT_EQ(USB_SCardConnect(0, answer, &length), 0);
             ASSERT_GE(length, 2);
             EXPECT_EQ(answer[length - 2], 0x90);
         }},
        {"SCardTransmitPlain", 5000, 0, {100, 100, 100, 100, 100, 103, 103, 100, 0, 142}, nullptr,
         [] { return Transmit(kSerial); }, ExpectSerial},
        // The fault spoils the challenge: the protected APDU is then not sent.
        // Bad blocks pass the plain challenge and spoil the encrypted answer.
        {"SCardTransmitChallenge", 5000, 0, {103, 103, 103, 103, 103, 103, 103, 103, 103, 103}, nullptr,
         [] { return Transmit(kVerify); },
         [] {
             Bytes answer;
             EXPECT_EQ(Transmit(kVerify, &answer).result, 0);
             EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
         }},
        {"SCardTransmitProtected", 5000, 182, {100, 100, 100, 100, 100, 103, 103, 100, 103, 142}, nullptr,
         [] { return Transmit(kVerify); },
         [] {
             Bytes answer;
             EXPECT_EQ(Transmit(kVerify, &answer).result, 0);
             EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
         }},
        // An answer with no data is whole before an unplug can cut it.
        {"SCardDisconnect", 5000, 0, {100, 0, 100, 100, 100, 103, 103, 100, 0, 103}, nullptr,
         [] { return Call{USB_SCardDisconnect(0, 1)}; }, [] { EXPECT_EQ(USB_SCardDisconnect(0, 1), 0); }},
        {"BIOHSMMSG", 5000, 0, {100, 100, 100, 100, 100, 103, 103, 100, 0, 103}, nullptr,
         [] {
             Fenced answer(1024);
             std::int32_t length = 0;
             Call c{USB_BIOHSMMSG(0, 161, nullptr, 0, answer.data(), &length)};
             c.fenceIntact = answer.FenceIntact();
             return c;
         },
         [] {
             std::uint8_t answer[1024];
             std::int32_t length = 0;
             EXPECT_EQ(USB_BIOHSMMSG(0, 161, nullptr, 0, answer, &length), 0);
             EXPECT_EQ(Bytes(answer, answer + std::max(0, length)), kFirmware);
         }},
        {"FPCertEventStart", 25000, 169, {100, 100, 100, 100, 100, 103, 103, 100, 0, 142},
         [](Matrix& m) { QueueSilentScan(m, {}); },
         [] {
             Fenced answer(1024);
             Call c{USB_FPCertEvent(0, nullptr, 0, answer.data(), 169)};
             c.fenceIntact = answer.FenceIntact();
             return c;
         },
         ExpectFingerprintRun, CancelScan},
        // A poll during a scan whose feedback event the fault spoils.
        {"EventMSGPoll", 25000, 255, {100, 100, 100, 100, 100, 103, 103, 100, 0, 142},
         [](Matrix& m) {
             QueueSilentScan(m, {300});
             std::uint8_t answer[1024] = {};
             ASSERT_EQ(EventMSG(answer, 0), 0);
             ASSERT_EQ(answer[3], 17);  // the start event
         },
         [] {
             Fenced answer(1024);
             Call c{EventMSG(answer.data(), 1)};
             c.fenceIntact = answer.FenceIntact();
             return c;
         },
         ExpectFingerprintRun, CancelScan},
        // The raw exports judge nothing: a frame out, then what has arrived.
        {"TESTSENDThenTESTRECV", 300, 0, {100, 100, 100, 100, 0, 0, 100, 100, 0, 0}, nullptr,
         [] {
             std::uint8_t frame[] = {161, 0, 0};
             const std::size_t before = AnswersSoFar();
             if (const std::int32_t r = USB_TESTSEND(0, frame, sizeof frame, 0); r != 0) return Call{r};
             WaitForTheTokensAnswer(before);
             Fenced answer(1024);
             std::int32_t length = 0;
             Call c{USB_TESTRECV(0, answer.data(), &length, 0)};
             c.fenceIntact = answer.FenceIntact();
             return c;
         },
         [] {
             std::uint8_t frame[] = {161, 0, 0};
             const std::size_t before = AnswersSoFar();
             EXPECT_EQ(USB_TESTSEND(0, frame, sizeof frame, 0), 0);
             WaitForTheTokensAnswer(before);
             std::uint8_t answer[1024];
             std::int32_t length = 0;
             EXPECT_EQ(USB_TESTRECV(0, answer, &length, 0), 0);
             EXPECT_EQ(Bytes(answer, answer + std::max(0, length)), kFirmware);
         }},
        // One write as it is and one read: the raw export judges nothing.
        {"RCVMSG", 1000, 0, {100, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr,
         [] {
             std::uint8_t frame[] = {161, 0, 0};
             Fenced answer(1024);
             std::int32_t length = 0;
             Call c{USB_RCVMSG(0, frame, sizeof frame, answer.data(), &length, 1000)};
             c.fenceIntact = answer.FenceIntact();
             return c;
         },
         [] {
             std::uint8_t frame[] = {161, 0, 0};
             std::uint8_t answer[1024];
             std::int32_t length = 0;
             EXPECT_EQ(USB_RCVMSG(0, frame, sizeof frame, answer, &length, 1000), 0);
             EXPECT_EQ(Bytes(answer, answer + std::max(0, length)), (Bytes{161, 0, 7}));  // the header
         }},
        // Through ZOLAV_api: its codes are ZOLAV_com's, "NO AUTH" turned into 105.
        {"bioGetCSN", 5000, 0, {100, 100, 100, 100, 100, 103, 103, 100, 0, 105}, nullptr,
         [] {
             Fenced serial(8);
             std::int32_t length = 0;
             Call c{bioGetCSN(0, serial.data(), &length)};
             c.fenceIntact = serial.FenceIntact();
             return c;
         },
         [] {
             std::uint8_t serial[8];
             std::int32_t length = 0;
             EXPECT_EQ(bioGetCSN(0, serial, &length), 0);
             EXPECT_EQ(Bytes(serial, serial + std::max(0, length)), Bytes(kSerialAnswer.begin(), kSerialAnswer.end() - 2));
         }},
        {"bioLoginSC", 5000, 0, {103, 103, 103, 103, 103, 103, 103, 103, 103, 103}, nullptr,
         [] {
             std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
             return Call{bioLoginSC(0, pin)};
         },
         [] {
             std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
             EXPECT_EQ(bioLoginSC(0, pin), 0);
         }},
        // Several APDUs: the fault spoils the first, the slot owner table.
        {"bioGetCertificate", 5000, 0, {100, 100, 100, 100, 100, 103, 103, 100, 0, 105}, nullptr,
         [] {
             Fenced certificate(2048);
             std::int32_t length = 0;
             Call c{bioGetCertificate(0, 1, 1, certificate.data(), &length)};
             c.fenceIntact = certificate.FenceIntact();
             return c;
         },
         [] {
             std::vector<std::uint8_t> certificate(2048);
             std::int32_t length = 0;
             EXPECT_EQ(bioGetCertificate(0, 1, 1, certificate.data(), &length), 0);
             EXPECT_GT(length, 500);
             EXPECT_EQ(certificate[0], 0x30);  // a DER sequence
         }},
        {"bioGetFWVersion", 5000, 0, {100, 100, 100, 100, 100, 103, 103, 100, 0, 103}, nullptr,
         [] { return Call{bioGetFWVersion()}; }, [] { EXPECT_EQ(bioGetFWVersion(), 0); }},
    };
}

const std::vector<Export>& AllExports() {
    static const std::vector<Export> all = Exports();
    return all;
}

TEST_P(Matrix, TheExportReportsTheFaultAndTheNextCallWorks) {
    const Export& e = AllExports()[std::get<0>(GetParam())];
    const std::size_t f = std::get<1>(GetParam());
    if (e.prepare) {
        e.prepare(*this);
        if (HasFatalFailure()) return;
    }
    vt::Fault fault;
    fault.kind = kFaults[f];
    fault.command = e.faultCommand;
    fault.text = "NO AUTH";
    token().set_fault(fault);

    const auto start = Clock::now();
    const Call c = e.call();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(c.result, e.expected[f]);
    EXPECT_TRUE(c.fenceIntact) << "written past the caller's buffer";
    EXPECT_LE(ms, e.timeoutMs + kMarginMs);
    // A scan whose answer passed keeps the token until it is ended.
    if (c.result == 0 && e.finish) e.finish();
    EXPECT_FALSE(zolav::link::CurrentExchangeLock().Taken());

    // The token behaves again; one that was unplugged is plugged in again.
    token().clear_fault();
    if (fault.kind == Kind::Unplug) Connect();
    ExpectSerial();
    e.works();
    EXPECT_FALSE(zolav::link::CurrentExchangeLock().Taken());
}

std::string CaseName(const ::testing::TestParamInfo<Matrix::ParamType>& info) {
    return std::string(AllExports()[std::get<0>(info.param)].name) + "_" +
           vt::Fault::name(kFaults[std::get<1>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(FaultsTimesExports, Matrix,
                         ::testing::Combine(::testing::Range<std::size_t>(0, AllExports().size()),
                                            ::testing::Range<std::size_t>(0, kFaultCount)),
                         CaseName);

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A lock of this program's own: its cases wait out time-outs while they
    // hold it, and other test programs must not wait for them.
    const std::string lock = "/zolav-matrix-lock-" + std::to_string(getpid());
    zolav::link::SetExchangeLockNameForTesting(lock.c_str());
    const int result = RUN_ALL_TESTS();
    zolav::link::RemoveExchangeLockForTesting(lock.c_str());
    return result;
}
