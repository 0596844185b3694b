// The Qt dialog offscreen: each final state rendered to a PNG under
// <build>/screenshots/, checked by the pixels that prove the picture and the
// button frames; clicks and keys simulated as a person gives them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/qt/qt_view.h"
#include "ui/texts.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;
using Step = ScriptedExchange::Step;

// Qt is not built with ThreadSanitizer: its own painting threads would be
// reported. The run's threads are checked without Qt by ui_test.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "Qt is not instrumented for ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

const DialogTiming kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};
const Step kStart{0, 0, EventAnswer(17)};

bool Near(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QString Save(const QImage& shot, const char* name) {
    QDir().mkpath(ZOLAV_SCREENSHOTS);
    const QString path = QString(ZOLAV_SCREENSHOTS) + "/qt_" + name + ".png";
    shot.save(path);
    return path;
}

struct FinalCase {
    const char* name;
    std::vector<Step> script;
    const char* line1;
    QPoint picturePixel;  // in the picture control
    QColor pictureColor;
    bool cancelAfterStart;
};

const FinalCase kFinals[] = {
    {"succeeded_900", {kStart, {1, 0, FinalAnswer(4)}}, text::kSucceeded, {60, 12}, QColor(30, 160, 70), false},
    {"cancelled_901", {kStart, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}}, text::kCancelled, {60, 51},
     QColor(220, 36, 36), true},
    {"no_token_100", {kStart, {1, 100, {}}}, text::kNoToken, {60, 51}, QColor(220, 36, 36), false},
    {"no_fingerprint_131", {{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, text::kNoFingerprint, {60, 51},
     QColor(220, 36, 36), false},
    {"time_out_132", {kStart, {1, 132, TextAnswer("FPAE_ER_TIMEOUT")}}, text::kTimedOut, {91, 54},
     QColor(214, 60, 44), false},
    {"failed_133", {kStart, {1, 133, TextAnswer("FPAE_ER_CERTIFY")}, kStart, {1, 133, TextAnswer("FPAE_ER_CERTIFY")},
                    kStart, {1, 133, TextAnswer("FPAE_ER_CERTIFY")}, kStart, {1, 133, TextAnswer("FPAE_ER_CERTIFY")},
                    kStart, {1, 133, TextAnswer("FPAE_ER_CERTIFY")}},
     text::kFailed, {60, 51}, QColor(220, 36, 36), false},
};

void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

class QtFinalState : public ::testing::TestWithParam<FinalCase> {};

TEST_P(QtFinalState, ShowsItsTextPictureAndButtons) {
    SKIP_UNDER_TSAN();
    const FinalCase& c = GetParam();
    qt::QtRunner runner;
    ScriptedExchange exchange(c.script, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    CFPEnrollDlg* runPtr = &dialog;
    QImage finalShot, runningShot;
    bool clickedCancel = false;
    runner.onShown = [&](QWidget& dialog, const DialogFace& face) {
        // Running, and the animation has moved on: the screenshot of a run.
        if (!face.okEnabled && face.picture == kBitmapFrame2 && runningShot.isNull()) {
            runningShot = dialog.grab().toImage();
            if (c.cancelAfterStart && !clickedCancel) {
                clickedCancel = true;
                QMetaObject::invokeMethod(&dialog, [&dialog] {
                    QTest::mouseClick(qt::Control(dialog, kControlCancel), Qt::LeftButton);
                }, Qt::QueuedConnection);
            }
        }
        if (face.line1 != c.line1) return;
        finalShot = dialog.grab().toImage();
        if (std::string(c.line1) == text::kSucceeded) return;  // it closes itself
        // Escape leaves the dialog open; Enter confirms once both threads are done.
        QMetaObject::invokeMethod(&dialog, [&dialog, run = runPtr] {
            QTest::keyClick(&dialog, Qt::Key_Escape);
            while (run->threadsRecorded()) QThread::msleep(1);
            QTest::keyClick(&dialog, Qt::Key_Return);
        }, Qt::QueuedConnection);
    };
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_TRUE(exchange.followedScript());
    ASSERT_FALSE(finalShot.isNull());
    Save(finalShot, c.name);
    if (c.cancelAfterStart) {
        ASSERT_FALSE(runningShot.isNull());
        Save(runningShot, "running");
    }

    // The dialog is the background's size, and the pixels prove the picture.
    EXPECT_EQ(finalShot.size(), QSize(560, 196));
    const QPoint picture(18, 34);
    const QPoint imageOrigin = picture + QPoint((122 - 119) / 2, (101 - 100) / 2);
    EXPECT_TRUE(Near(finalShot.pixelColor(imageOrigin + c.picturePixel), c.pictureColor))
        << c.name << " " << finalShot.pixelColor(imageOrigin + c.picturePixel).name().toStdString();
    // OK shows its normal (blue) frame; cancel its disabled (grey) frame after a failure.
    const QColor okPixel = finalShot.pixelColor(QPoint(467 + 8, 153 + 20));
    EXPECT_GT(okPixel.blue(), okPixel.red() + 60) << okPixel.name().toStdString();
    if (std::string(c.line1) != text::kSucceeded) {
        const QColor cancelPixel = finalShot.pixelColor(QPoint(369 + 8, 153 + 20));
        EXPECT_LT(std::abs(cancelPixel.blue() - cancelPixel.red()), 20) << cancelPixel.name().toStdString();
    }
    // The first line's text is drawn in its colour on white.
    bool ink = false;
    for (int x = 194; x < 514 && !ink; ++x)
        for (int y = 60; y < 86 && !ink; ++y) ink = Near(finalShot.pixelColor(x, y), QColor(0x20, 0x60, 0xC0), 30);
    EXPECT_TRUE(ink);
}

INSTANTIATE_TEST_SUITE_P(Qt, QtFinalState, ::testing::ValuesIn(kFinals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QtView, RunningShowsTheSwipeAndADisabledOk) {
    SKIP_UNDER_TSAN();
    qt::QtRunner runner;
    ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, nullptr);
    QImage first;
    bool confirmed = false;
    bool cancelShown = true;
    runner.onShown = [&](QWidget& dialog, const DialogFace& face) {
        if (first.isNull()) {
            first = dialog.grab().toImage();
            cancelShown = qt::Control(dialog, kControlCancel)->isVisible();
        }
        if (face.okEnabled && !confirmed) {
            confirmed = true;
            QMetaObject::invokeMethod(&dialog, [&dialog] {
                QTest::mouseClick(qt::Control(dialog, kControlOk), Qt::LeftButton);
            }, Qt::QueuedConnection);
        }
    };
    CFPEnrollDlg dialog(exchange, kFast);
    dialog.hideCancel = true;
    ASSERT_TRUE(dialog.DoModal(runner));
    ASSERT_FALSE(first.isNull());
    Save(first, "running_no_cancel");
    // The swipe's token body is dark grey at the bottom left of the picture.
    EXPECT_TRUE(Near(first.pixelColor(QPoint(19 + 20, 34 + 90)), QColor(56, 64, 82), 40));
    // OK disabled: its grey frame; no cancel button, the background shows.
    const QColor okPixel = first.pixelColor(QPoint(467 + 8, 153 + 20));
    EXPECT_LT(std::abs(okPixel.blue() - okPixel.red()), 20);
    EXPECT_FALSE(cancelShown);
    EXPECT_EQ(dialog.resultCode(), 131);
}

// The window manager's close during a run stops it like cancel, and is no success.
TEST(QtView, CloseByTheSystemDuringTheRunReportsAFailure) {
    SKIP_UNDER_TSAN();
    qt::QtRunner runner;
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 0, FinalAnswer(3), true}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    bool closed = false;
    runner.onShown = [&](QWidget& w, const DialogFace& face) {
        if (closed || face.okEnabled) return;
        closed = true;
        QMetaObject::invokeMethod(&w, [&w] { w.close(); }, Qt::QueuedConnection);
    };
    ASSERT_TRUE(dialog.DoModal(runner));
    EXPECT_TRUE(dialog.closedBySystem());
    EXPECT_EQ(exchange.cancels(), 1);
    EXPECT_EQ(dialog.resultCode(), 133);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
