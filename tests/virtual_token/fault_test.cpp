// Each fault switch, as the records a host receives show it.
#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

using namespace std::chrono_literals;

class FaultTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        start();
        h = host();
    }
    void fault(const std::string& json) { token_->set_fault(Fault::from_json(Json::parse(json))); }
    // The first `count` records of the answer to GET DATA serial number (8
    // data bytes and 90 00), each waited for as long as a loaded machine
    // needs; then nothing more may follow.
    std::vector<Record> records_of_serial(std::size_t count) {
        h->send_message(165, hex("00 CA 01 11 08"));
        std::vector<Record> out;
        while (out.size() < count) {
            auto r = h->read_record(std::chrono::seconds(20));
            if (!r) break;
            out.push_back(*r);
        }
        EXPECT_TRUE(h->silent_for(100ms)) << "more records than " << count;
        return out;
    }
    void expect_healthy() {
        Answer a = h->plain(hex("00 CA 01 11 08"));
        EXPECT_EQ(a.code, 165);
        EXPECT_EQ(a.data.size(), 10u);
    }
    std::unique_ptr<RawHost> h;
};

TEST_F(FaultTest, NoAnswerLeavesTheHostWaitingOnce) {
    fault(R"({"kind":"no_answer"})");
    EXPECT_TRUE(records_of_serial(0).empty());
    expect_healthy();
}

TEST_F(FaultTest, UnplugClosesTheConnectionInTheMiddleOfTheAnswer) {
    fault(R"({"kind":"unplug"})");
    h->send_message(165, hex("00 B0 83 00 C8"));  // 202 bytes: the header and one of four packets
    auto head = h->read_record();
    ASSERT_TRUE(head);
    EXPECT_EQ(hex(head->payload), "A500CA");
    auto first = h->read_record();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.size(), 64u);
    EXPECT_TRUE(h->closed_by_token());
    h = host();  // plugged in again
    expect_healthy();
}

TEST_F(FaultTest, FramingFaultsShapeTheRecordsAsNamed) {
    struct Case {
        const char* fault;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {R"({"kind":"short_header"})", {"A500"}},
        {R"({"kind":"long_header"})", {"A5004A", hex(ascii("ZV260001")) + "9000"}},
        {R"({"kind":"code_zero"})", {"00000A", hex(ascii("ZV260001")) + "9000"}},
        {R"({"kind":"wrong_code","code":164})", {"A4000A", hex(ascii("ZV260001")) + "9000"}},
        {R"({"kind":"error_text","text":"FPAE_ER_NG"})", {"D2000A", hex(ascii("FPAE_ER_NG"))}},
    };
    for (const Case& c : cases) {
        fault(c.fault);
        std::vector<std::string> got;
        for (const Record& r : records_of_serial(c.records.size())) {
            EXPECT_EQ(r.type, 'I');
            got.push_back(hex(r.payload));
        }
        EXPECT_EQ(got, c.records) << c.fault;
        expect_healthy();  // each fault is used up by one answer
    }
}

TEST_F(FaultTest, HugeAnswerAnnouncesAndSends65535Bytes) {
    fault(R"({"kind":"huge_answer"})");
    h->send_message(165, hex("00 CA 01 11 08"));
    auto head = h->read_record(std::chrono::seconds(20));
    ASSERT_TRUE(head);
    EXPECT_EQ(hex(head->payload), "A5FFFF");
    std::size_t total = 0;
    while (total < 65535u) {
        auto r = h->read_record(std::chrono::seconds(20));
        ASSERT_TRUE(r) << "after " << total << " bytes";
        EXPECT_LE(r->payload.size(), 64u);
        total += r->payload.size();
    }
    EXPECT_EQ(total, 65535u);
    EXPECT_TRUE(h->silent_for(100ms));
}

TEST_F(FaultTest, GarbageIsThreeFullPacketsOfNoise) {
    fault(R"({"kind":"garbage"})");
    auto records = records_of_serial(3);
    ASSERT_EQ(records.size(), 3u);
    for (const Record& r : records) EXPECT_EQ(r.payload.size(), 64u);
}

TEST_F(FaultTest, BadBlocksTouchesOnlyEncryptedAnswers) {
    fault(R"({"kind":"bad_blocks"})");
    expect_healthy();  // a plain answer passes, the fault waits
    Answer a = h->exchange(174);
    EXPECT_EQ(a.data.size(), 16u);
    Bytes sealed = host_seed_ecb(kMasterKey, host_pad(a.data));
    Bytes key(sealed.begin(), sealed.begin() + 16);
    Answer b = h->exchange(182, host_seed_cbc(key, host_pad(hex("00 B2 01 0C 15")), true));
    EXPECT_EQ(b.code, 182);
    EXPECT_NE(b.data.size() % 16, 0u);
}

TEST_F(FaultTest, AFaultCanAimAtOneCommandAndLastSeveralAnswers) {
    fault(R"({"kind":"error_text","text":"NO AUTH","command":161,"count":2})");
    expect_healthy();
    EXPECT_EQ(h->exchange(161).text(), "NO AUTH");
    EXPECT_EQ(h->exchange(161).text(), "NO AUTH");
    EXPECT_EQ(h->exchange(161).code, 161);
    fault(R"({"kind":"code_zero","count":0})");  // until switched off
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h->exchange(163).code, 0);
    token_->clear_fault();
    EXPECT_EQ(h->exchange(163).code, 163);
}

// The Nth answer of a run, or the answer to one APDU among others.
TEST_F(FaultTest, AFaultCanWaitForTheNthAnswerOrForOneApdu) {
    fault(R"({"kind":"code_zero","command":165,"skip":2})");
    expect_healthy();
    EXPECT_EQ(h->exchange(163).code, 163);  // not a 165: not counted
    expect_healthy();
    EXPECT_EQ(h->plain(hex("00 CA 01 11 08")).code, 0);  // the third
    expect_healthy();

    fault(R"({"kind":"code_zero","apdu":"00CA0192","skip":1})");
    EXPECT_EQ(h->plain(hex("00 CA 01 92 12")).code, 165);
    expect_healthy();
    EXPECT_EQ(h->exchange(161).code, 161);
    EXPECT_EQ(h->plain(hex("00 CA 01 92 12")).code, 0);
    EXPECT_EQ(h->plain(hex("00 CA 01 92 12")).code, 165);
}

TEST_F(FaultTest, UnknownFaultsAreRefused) {
    EXPECT_THROW(fault(R"({"kind":"melt"})"), std::invalid_argument);
    EXPECT_THROW(fault(R"({"kind":"error_text"})"), std::invalid_argument);
}

}  // namespace
}  // namespace zolav::vtoken::test
