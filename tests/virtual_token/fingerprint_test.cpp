// The fingerprint exchange: after the start message the device speaks on its own, in the
// order and with the pauses its script gives, until the outcome, a cancel or a failure.
#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class FingerprintTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        start();
        h = host();
    }
    // What a host reads from the start on: "code:data" per answer, until a non-event.
    std::vector<std::string> run_scan() {
        std::vector<std::string> seen;
        h->send_message(169, {});
        for (int i = 0; i < 20; ++i) {
            auto a = h->read_answer();
            if (!a) {
                seen.push_back("none");
                break;
            }
            seen.push_back(std::to_string(a->code) + ":" + (a->code == 210 ? a->text() : hex(a->data)));
            if (a->code != 255) break;
        }
        return seen;
    }
    static ScanScript script(const std::string& json) { return ScanScript::from_json(Json::parse(json)); }
    std::unique_ptr<RawHost> h;
};

TEST_F(FingerprintTest, WithNoScriptTheDefaultFingerMatchesAfterOneFeedbackEvent) {
    EXPECT_EQ(run_scan(), (std::vector<std::string>{"255:110000", "255:120000", "169:000000"}));
}

TEST_F(FingerprintTest, ScriptedScansGiveTheirEventsAndOutcomeInOrder) {
    struct Case {
        const char* script;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {R"({"events":[19,20,21],"outcome":"match","finger":7,"start_extra":5})",
         {"255:110500", "255:130000", "255:140000", "255:150000", "169:070000"}},
        {R"({"events":[18],"outcome":"no_match"})", {"255:110000", "255:120000", "210:FPAE_ER_CERTIFY"}},
        {R"({"outcome":"timeout"})", {"255:110000", "210:FPAE_ER_TIMEOUT"}},
        {R"({"outcome":"error","text":"FPAE_ER_NO_ID"})", {"255:110000", "210:FPAE_ER_NO_ID"}},
        {R"({"start":"error","start_text":"FPAE_ER_EMPTY"})", {"210:FPAE_ER_EMPTY"}},
        {R"({"start":"zero","start_answer":"04"})", {"169:000400"}},
        {R"({"start":"answer","start_answer":"0500"})", {"169:0500"}},
    };
    for (const Case& c : cases) {
        token_->queue_scan(script(c.script));
        EXPECT_EQ(run_scan(), c.answers) << c.script;
    }
}

TEST_F(FingerprintTest, EachEventWaitsItsPause) {
    token_->queue_scan(script(R"({"events":[{"code":18,"pause_ms":150}],"outcome_pause_ms":150})"));
    auto t0 = steady_clock::now();
    auto seen = run_scan();
    auto elapsed = duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 20000ms);  // the pauses are the token's own, not a host time-out
}

TEST_F(FingerprintTest, CancelEndsARunningScanWithTheBreakTextAtOnce) {
    token_->queue_scan(script(R"({"events":[{"code":18,"pause_ms":5000}]})"));
    h->send_message(169, {});
    EXPECT_EQ(h->read_answer()->code, 255);
    h->send_message(171, {});
    auto a = h->read_answer(500ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 210);
    EXPECT_EQ(a->text(), "FPAE_ER_BREAK");
    EXPECT_TRUE(h->silent_for(300ms));  // the rest of the script is gone
}

TEST_F(FingerprintTest, ASilentScanLeavesTheHostToItsTimeOut) {
    token_->queue_scan(script(R"({"outcome":"silent"})"));
    h->send_message(169, {});
    EXPECT_EQ(h->read_answer()->code, 255);
    EXPECT_TRUE(h->silent_for(300ms));
}

TEST_F(FingerprintTest, NothingEnrolledAnswersTheStartWithEmpty) {
    Profile p = test_profile();
    p.enrolled_fingers.clear();
    h.reset();
    token_.reset();
    start(p);
    h = host();
    EXPECT_EQ(run_scan(), (std::vector<std::string>{"210:FPAE_ER_EMPTY"}));
}

TEST_F(FingerprintTest, AMatchMakesThatUserTheOneWhosePinIsCheckedAndReset) {
    token_->queue_scan(script(R"({"finger":4})"));  // user 1
    ASSERT_EQ(run_scan().back(), "169:040000");
    Bytes verify = hex("00 20 00 01 08");
    verify.insert(verify.end(), profile_.pins[1].begin(), profile_.pins[1].end());
    EXPECT_EQ(hex(h->protect(verify).data), "9000");
    EXPECT_EQ(hex(h->protect(hex("00 20 00 01 08 30 30 30 30 30 30 30 30")).data), "63C2");
    // The PIN reset of the recognised user, after its PIN file is chosen.
    EXPECT_EQ(hex(h->plain(hex("00 A4 00 00 02 F5 40")).data), "9000");
    EXPECT_EQ(h->exchange(176).code, 176);
    EXPECT_EQ(hex(h->plain(hex("00 20 00 01")).data), "63C3");
    // Another user's file: refused.
    EXPECT_EQ(hex(h->plain(hex("00 A4 00 00 02 F5 60")).data), "9000");
    EXPECT_EQ(h->exchange(176).text(), "NO AUTH");
}

}  // namespace
}  // namespace zolav::vtoken::test
