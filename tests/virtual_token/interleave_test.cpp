// Two host processes on one token: served one message at a time, and caught when their
// messages or a fingerprint exchange overlap.
#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

using namespace std::chrono_literals;

class InterleaveTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        start();
        a = host();
        b = host();
    }
    std::unique_ptr<RawHost> a, b;
};

TEST_F(InterleaveTest, SerialisedExchangesOfTwoConnectionsAreEachAnsweredOnTheirOwn) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a->plain(hex("00 CA 01 11 08")).code, 165);
        EXPECT_EQ(b->exchange(161).code, 161);
    }
    EXPECT_EQ(token_->interleavings(), 0u);
}

TEST_F(InterleaveTest, AMessageWithinAnotherConnectionsIncompleteMessageConfusesTheDevice) {
    Bytes frame = hex("A5 00 05 00 CA 01 11 08");
    a->send_record('O', Bytes(frame.begin(), frame.begin() + 4));  // A's message half sent
    Answer mid = b->exchange(161);
    EXPECT_EQ(mid.code, 0);
    a->send_record('O', Bytes(frame.begin() + 4, frame.end()));
    EXPECT_EQ(a->read_answer()->code, 0);  // B's bytes fell into A's message too
    EXPECT_EQ(token_->interleavings(), 2u);
    // Once apart again, both are served.
    EXPECT_EQ(a->exchange(161).code, 161);
    EXPECT_EQ(b->exchange(161).code, 161);
    EXPECT_EQ(token_->interleavings(), 2u);
}

TEST_F(InterleaveTest, AMessageDuringAnotherConnectionsFingerprintExchangeIsCounted) {
    token_->queue_scan(ScanScript::from_json(Json::parse(R"({"events":[{"code":18,"pause_ms":300}]})")));
    a->send_message(169, {});
    EXPECT_EQ(a->read_answer()->code, 255);
    EXPECT_EQ(b->exchange(163).code, 0);
    EXPECT_EQ(token_->interleavings(), 1u);
    // A's scan goes on undisturbed, and after its outcome B is served again.
    EXPECT_EQ(a->read_answer()->code, 255);
    EXPECT_EQ(a->read_answer()->code, 169);
    EXPECT_EQ(b->exchange(163).code, 163);
    EXPECT_EQ(token_->interleavings(), 1u);
    bool flagged = false;
    for (const LogEntry& e : token_->log()) flagged |= e.kind == "message" && e.interleaved;
    EXPECT_TRUE(flagged);
    token_->reset();
    EXPECT_EQ(token_->interleavings(), 0u);
    EXPECT_TRUE(token_->log().empty());
}

TEST_F(InterleaveTest, ADisconnectEndsAScanAndFreesTheDevice) {
    token_->queue_scan(ScanScript::from_json(Json::parse(R"({"outcome":"silent"})")));
    a->send_message(169, {});
    EXPECT_EQ(a->read_answer()->code, 255);
    a.reset();
    ASSERT_TRUE(WaitUntil([&] {
        for (const LogEntry& e : token_->log())
            if (e.kind == "disconnect") return true;
        return false;
    }));
    EXPECT_EQ(b->exchange(163).code, 163);
    EXPECT_EQ(token_->interleavings(), 0u);
}

}  // namespace
}  // namespace zolav::vtoken::test
