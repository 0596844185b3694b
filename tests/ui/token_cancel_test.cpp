// A person cancels while the software token scans: the dialog sends the
// cancel message on its own thread while a poll waits, and the run ends as
// broken off. The run is driven without a window (a headless modal loop).

#include <gtest/gtest.h>

#include "headless_runner.h"
#include "link/session.h"
#include "token_on_bus.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/texts.h"

namespace {

using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace vt = zolav::vtoken;
namespace ui = zolav::ui;

bool Received(vt::Token& token, int command) {
    for (const auto& e : token.log())
        if (e.kind == "message" && e.command == command) return true;
    return false;
}

TEST(CancelOnToken, CancelWhileTheTokenScansEndsBrokenOff) {
    vt::test::TempDir dir;
    SetBus("ZOLAV_VIRTUAL_BUS", dir.path() / "bus");
    TokenOnBus device(dir.path(), "t", "bus");
    std::int32_t count = 0;
    std::uint8_t names[512];
    ASSERT_EQ(zolav::link::ListDevices(&count, names), 0);
    ASSERT_EQ(zolav::link::ConnectDevice(0), 0);

    vt::ScanScript scan;
    scan.outcome = vt::ScanScript::Outcome::Silent;  // the token waits for the finger for ever
    device.token->queue_scan(scan);

    ui::testing::HeadlessRunner runner;
    bool clicked = false;
    runner.onShow = [&](const ui::DialogFace& face, ui::DialogEvents& events) {
        if (!clicked && face.line1 == ui::text::kStart) {
            clicked = true;
            // Once the token scans: a cancel before the start reached it
            // (the start may wait for another process's exchange) would be lost.
            runner.Do([&device](ui::DialogEvents& e) {
                for (int i = 0; i < 1000 && !Received(*device.token, 169); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                e.OnCancelClicked();
            });
        }
        (void)events;
    };
    ui::TokenFingerprintExchange exchange;
    ui::CFPEnrollDlg dialog(exchange);
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_EQ(dialog.authState(), ui::kAuthBrokenOff);
    EXPECT_EQ(dialog.resultCode(), 133);
    EXPECT_EQ(runner.shown.back().line1, ui::text::kCancelled);

    std::vector<int> messages;
    for (const auto& e : device.token->log())
        if (e.kind == "message") messages.push_back(e.command);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), 169);
    EXPECT_NE(std::find(messages.begin(), messages.end(), 171), messages.end());
    zolav::link::DisconnectDevice(0);
}

}  // namespace
