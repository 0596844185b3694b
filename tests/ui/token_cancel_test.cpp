// A person cancels while the software token scans: the dialog sends the
// cancel message on its own thread while a poll waits, and the run ends as
// broken off. The run is driven without a window (a headless modal loop).

#include <gtest/gtest.h>

#include "headless_runner.h"
#include "private_exchange_lock.h"
#include "link/session.h"
#include "token_on_bus.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/texts.h"

namespace {

using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace vt = zolav::vtoken;
namespace ui = zolav::ui;

// A scan keeps the machine's lock until its outcome; the long scan below
// must not make other test programs wait for it.
const auto* const kPrivateLock = ::testing::AddGlobalTestEnvironment(new zolav::link::testing::PrivateExchangeLock);

// A software token on a bus of its own, listed and connected.
class ScanOnToken : public ::testing::Test {
protected:
    void SetUp() override {
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        device_ = std::make_unique<TokenOnBus>(dir_.path(), "t", "bus");
        std::int32_t count = 0;
        std::uint8_t names[512];
        ASSERT_EQ(zolav::link::ListDevices(&count, names), 0);
        ASSERT_EQ(zolav::link::ConnectDevice(0), 0);
    }
    void TearDown() override { zolav::link::DisconnectDevice(0); }
    vt::Token& token() { return *device_->token; }

    vt::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
};

TEST_F(ScanOnToken, CancelWhileTheTokenScansEndsBrokenOff) {

    vt::ScanScript scan;
    scan.outcome = vt::ScanScript::Outcome::Silent;  // the token waits for the finger for ever
    token().queue_scan(scan);

    // The person clicks cancel once the run polls: the start has reached the
    // token and been answered, so the scan is under way on the token.
    ui::testing::HeadlessRunner runner;
    struct ClickOnPoll final : ui::FingerprintExchange {
        ui::TokenFingerprintExchange token;
        ui::testing::HeadlessRunner& runner;
        bool clicked = false;
        explicit ClickOnPoll(ui::testing::HeadlessRunner& r) : runner(r) {}
        std::int32_t Event(std::uint8_t* answer, std::int32_t request) override {
            if (request == 1 && !clicked) {
                clicked = true;
                runner.Do([](ui::DialogEvents& e) { e.OnCancelClicked(); });
            }
            return token.Event(answer, request);
        }
        void Cancel() override { token.Cancel(); }
        void Other() override { token.Other(); }
    } exchange(runner);
    ui::CFPEnrollDlg dialog(exchange);
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_EQ(dialog.authState(), ui::kAuthBrokenOff);
    EXPECT_EQ(dialog.resultCode(), 133);
    EXPECT_EQ(runner.shown.back().line1, ui::text::kCancelled);

    std::vector<int> messages;
    for (const auto& e : token().log())
        if (e.kind == "message") messages.push_back(e.command);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), 169);
    EXPECT_NE(std::find(messages.begin(), messages.end(), 171), messages.end());
}

// A token that never stops sending events: the run ends at the scan's
// deadline as timed out, and the token is told to stop.
TEST_F(ScanOnToken, ATokenThatNeverStopsSendingEventsTimesOutAtTheScansDeadline) {

    vt::ScanScript scan;
    scan.events = {vt::ScanScript::Event{18, 500}};
    scan.endless = true;
    token().queue_scan(scan);

    ui::testing::HeadlessRunner runner;
    ui::TokenFingerprintExchange exchange;
    ui::CFPEnrollDlg dialog(exchange);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(dialog.DoModal(runner));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(dialog.resultCode(), 132);
    EXPECT_EQ(dialog.authState(), 132);
    EXPECT_GE(took, std::chrono::seconds(24));   // the deadline of one start...
    EXPECT_LT(took, std::chrono::seconds(90));   // ...and not much more, on a loaded machine
    std::vector<int> messages;
    for (const auto& e : token().log())
        if (e.kind == "message") messages.push_back(e.command);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), 171);  // the token was told to stop
}

}  // namespace
