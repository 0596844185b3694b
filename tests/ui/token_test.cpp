// USB_FPCertification end to end: ZOLAV_com shows the dialog (the terminal
// view here: no display, no person) while the software token scans.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "token_on_bus.h"
#include "zolav/ZOLAV_com.h"

namespace {

using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace fs = std::filesystem;
namespace vt = zolav::vtoken;

class CertificationOnToken : public ::testing::Test {
protected:
    void SetUp() override {
        // The terminal view, answering OK at once.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(v);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::close(null);
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        device_ = std::make_unique<TokenOnBus>(dir_.path(), "t", "bus");
        std::int32_t count = 0;
        std::uint8_t names[512];
        ASSERT_EQ(USB_ListDevices(&count, names), 0);
        ASSERT_EQ(USB_ConnectDevice(0), 0);
    }
    void TearDown() override { USB_DisconnectDevice(0); }
    vt::Token& token() { return *device_->token; }

    vt::test::TempDir dir_;
    std::unique_ptr<TokenOnBus> device_;
};

struct ScanCase {
    const char* name;
    int finger;            // -1: the outcome below instead of a match
    const char* text;      // error text of the outcome
    std::int32_t result;
    std::uint8_t user;     // on 0
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Certification : public CertificationOnToken, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Certification, ReportsTheUserOfTheFinger) {
    const ScanCase& c = GetParam();
    vt::ScanScript scan;
    scan.events = {vt::ScanScript::Event{19, 10}};
    if (c.finger >= 0) {
        scan.finger = c.finger;
    } else {
        scan.outcome = vt::ScanScript::Outcome::Error;
        scan.outcome_text = c.text;
    }
    token().queue_scan(scan);
    std::uint8_t result[2] = {0xEE, 0xEE};
    EXPECT_EQ(USB_FPCertification(0, result), c.result);
    if (c.result == 0) {
        EXPECT_EQ(result[0], c.user);
        EXPECT_EQ(result[1], 0);
    } else {
        EXPECT_EQ(result[0], 0xEE);  // nothing written
        EXPECT_EQ(result[1], 0xEE);
    }
}

const ScanCase kScans[] = {
    {"Finger4IsUser1", 4, nullptr, 0, 1},
    {"Finger7IsUser2", 7, nullptr, 0, 2},
    {"Finger2IsUser0", 2, nullptr, 0, 0},
    {"Finger9IsNoUser", 9, nullptr, 106, 0},
    {"BrokenOffIs133", -1, "FPAE_ER_BREAK", 133, 0},
    {"ScanTimeOutIs132", -1, "FPAE_ER_TIMEOUT", 132, 0},
};
INSTANTIATE_TEST_SUITE_P(Scan, Certification, ::testing::ValuesIn(kScans),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertificationOnToken, OneScanReportsTheSameWay) {
    vt::ScanScript scan;
    scan.finger = 3;
    token().queue_scan(scan);
    std::uint8_t result[2] = {0xEE, 0xEE};
    EXPECT_EQ(USB_FPCertification_OneScan(0, result), 0);
    EXPECT_EQ(result[0], 1);
}

TEST_F(CertificationOnToken, AStartAnsweredByAnotherEventIsStartedAgainUnderTheSameHold) {
    // The first start is answered by event 18, which keeps the lock; the
    // next start goes on under it rather than waiting for itself.
    vt::ScanScript early;
    early.start_event = 18;
    early.outcome = vt::ScanScript::Outcome::Silent;
    token().queue_scan(early);
    vt::ScanScript scan;
    scan.finger = 4;
    token().queue_scan(scan);
    std::uint8_t result[2] = {0xEE, 0xEE};
    // A match, not the time-out of a start that waited for its own lock.
    EXPECT_EQ(USB_FPCertification(0, result), 0);
    EXPECT_EQ(result[0], 1);
    int starts = 0;
    for (const auto& e : token().log()) starts += e.kind == "message" && e.command == 169;
    EXPECT_EQ(starts, 2);
}

TEST_F(CertificationOnToken, NoEnrolledFingerEndsAtTheStart) {
    vt::ScanScript scan;
    scan.start = vt::ScanScript::Start::Error;
    scan.start_text = "FPAE_ER_EMPTY";
    token().queue_scan(scan);
    std::uint8_t result[2] = {0xEE, 0xEE};
    EXPECT_EQ(USB_FPCertification(0, result), 131);
    std::vector<int> messages;
    for (const auto& e : token().log())
        if (e.kind == "message") messages.push_back(e.command);
    EXPECT_EQ(messages, std::vector<int>{169});  // no poll, no restart
}

// Five starts answered with a finger-like answer that no poll confirms: the
// run fails, and no user is reported.
TEST_F(CertificationOnToken, StartAnswersNoPollConfirmedNeverSucceed) {
    for (int i = 0; i < 5; ++i) {
        vt::ScanScript scan;
        scan.start = vt::ScanScript::Start::Answer;
        scan.start_answer = {4, 0};
        token().queue_scan(scan);
    }
    std::uint8_t result[2] = {0xEE, 0xEE};
    EXPECT_EQ(USB_FPCertification(0, result), 133);
    EXPECT_EQ(result[0], 0xEE);
    int starts = 0;
    for (const auto& e : token().log()) starts += e.kind == "message" && e.command == 169;
    EXPECT_EQ(starts, 5);
}

}  // namespace

namespace {

// ZOLAV_com starts zolav-dialog from its own folder when there is a display
// (offscreen here); a successful run closes the dialog by itself, and no
// toolkit ever enters this process.
TEST_F(CertificationOnToken, ThroughTheDialogProgramBesideTheLibrary) {
#if defined(ZOLAV_DIALOG)
    ASSERT_TRUE(fs::exists(ZOLAV_DIALOG));
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vt::ScanScript scan;
    scan.finger = 6;
    token().queue_scan(scan);
    std::uint8_t result[2] = {0xEE, 0xEE};
    EXPECT_EQ(USB_FPCertification(0, result), 0);
    EXPECT_EQ(result[0], 2);
    ::unsetenv("QT_QPA_PLATFORM");
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("libQt6"), std::string::npos);
#else
    GTEST_SKIP() << "built without Qt";
#endif
}

// zolav-dialog killed in the middle of a scan that would never end: the
// run cancels the scan on the token and returns 133 at once, and the next
// run works (no exchange was left holding the token).
TEST_F(CertificationOnToken, TheDialogProgramKilledDuringAScanCancelsIt) {
#if defined(ZOLAV_DIALOG)
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vt::ScanScript endless;
    endless.endless = true;
    token().queue_scan(endless);
    std::atomic<bool> running{true};
    std::chrono::steady_clock::time_point killed{};
    std::thread killer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t dialog = -1;
        while (running && dialog < 0 && std::chrono::steady_clock::now() < deadline) {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                std::ifstream children(task.path() / "children");
                for (pid_t pid; children >> pid;) {
                    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                    std::string name;
                    comm >> name;
                    if (name.rfind("zolav-dialog", 0) == 0) dialog = pid;
                }
            }
            std::this_thread::yield();
        }
        // Once the token reports the finger's progress: the scan is under way.
        int events = 0;
        while (running && events < 2 && std::chrono::steady_clock::now() < deadline) {
            events = 0;
            for (const auto& e : token().log()) events += e.kind == "answer" && e.command == 255;
            std::this_thread::yield();
        }
        if (dialog < 0 || !running) return;
        killed = std::chrono::steady_clock::now();
        ::kill(dialog, SIGKILL);
    });
    std::uint8_t result[2] = {0xEE, 0xEE};
    const std::int32_t code = USB_FPCertification(0, result);
    const auto returned = std::chrono::steady_clock::now();
    running = false;
    killer.join();
    ASSERT_NE(killed, std::chrono::steady_clock::time_point{}) << "no dialog program, or no scan";
    EXPECT_EQ(code, 133);
    std::printf("returned %lld ms after the kill\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(returned - killed).count()));

    vt::ScanScript scan;
    scan.finger = 6;
    token().queue_scan(scan);
    EXPECT_EQ(USB_FPCertification(0, result), 0);
    EXPECT_EQ(result[0], 2);
    ::unsetenv("QT_QPA_PLATFORM");
#else
    GTEST_SKIP() << "built without Qt";
#endif
}

}  // namespace
