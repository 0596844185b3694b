// The device side of the wire: descriptors, control requests, message reassembly, packets.
#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

using namespace std::chrono_literals;

class WireTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        start();
    }
};

TEST_F(WireTest, ConnectSendsTheDeviceDescriptorWithTheHardwareId) {
    auto h = host();
    const Bytes& d = h->descriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[8] | d[9] << 8, 0x2191);
    EXPECT_EQ(d[10] | d[11] << 8, 0x1001);
    EXPECT_EQ(d[12] | d[13] << 8, 0x0100);
}

TEST_F(WireTest, ControlRequestsAnswerDescriptorsAndStallTheRest) {
    auto h = host();
    auto device = h->control(hex("80 06 00 01 00 00 12 00"));
    ASSERT_TRUE(device);
    EXPECT_EQ(*device, h->descriptor());

    auto config = h->control(hex("80 06 00 02 00 00 00 01"));  // asks for 256, gets the 32 there are
    ASSERT_TRUE(config);
    ASSERT_EQ(config->size(), 32u);
    EXPECT_EQ((*config)[2] | (*config)[3] << 8, 32);
    EXPECT_EQ((*config)[4], 1);  // one interface
    EXPECT_EQ(hex(Bytes(config->begin() + 18, config->end())), "07050102400000" "07058102400000");

    auto head = h->control(hex("80 06 00 02 00 00 09 00"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), 9u);

    for (const char* refused : {"00 09 01 00 00 00 00 00",    // SET_CONFIGURATION
                                "80 06 00 03 00 00 FF 00",    // string descriptor
                                "A1 01 00 00 00 00 08 00",    // class request
                                "C0 01 00 00 00 00 04 00",    // vendor request
                                "80 06 00 01"}) {              // setup block cut short
        EXPECT_FALSE(h->control(hex(refused))) << refused;
    }
}

TEST_F(WireTest, MessagesAreReassembledFromOutPipeWritesOfAnySize) {
    auto h = host();
    // A 133-byte APDU as three writes of 64, 64 and 8 bytes.
    Bytes select = hex("00 A4 04 00 80");
    select.resize(133, 0x11);
    h->send_message(165, select);
    Answer a = *h->read_answer();
    EXPECT_EQ(a.code, 165);
    EXPECT_EQ(hex(a.data), "6A82");  // one SELECT of an unknown name, not three broken messages

    // A header split over two writes, and two whole messages in one write.
    h->send_record('O', hex("A5"));
    h->send_record('O', hex("00 05 00 CA 01 11 08"));
    EXPECT_EQ(hex(h->read_answer()->data), hex(ascii("ZV260001")) + "9000");
    h->send_record('O', hex("A1 00 00 A5 00 05 00 CA 01 11 08"));
    EXPECT_EQ(h->read_answer()->code, 161);
    EXPECT_EQ(h->read_answer()->code, 165);

    std::vector<std::vector<int>> writes;
    for (const LogEntry& e : token_->log())
        if (e.kind == "message") writes.push_back(e.writes);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], (std::vector<int>{64, 64, 8}));
    EXPECT_EQ(writes[1], (std::vector<int>{1, 7}));
    EXPECT_EQ(token_->interleavings(), 0u);
}

TEST_F(WireTest, AnswersGoOutAsHeaderRecordThenRecordsOfAtMost64Bytes) {
    auto h = host();
    h->send_message(165, hex("00 B0 83 00 C8"));  // 200 bytes of slot 1's certificate
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 5; ++i) {
        auto r = h->read_record();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, 'I');
        sizes.push_back(r->payload.size());
        if (i == 0) {
            EXPECT_EQ(hex(r->payload), "A500CA");  // 202 bytes: data and 90 00
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 64, 64, 64, 10}));
    EXPECT_TRUE(h->silent_for(100ms));
}

TEST_F(WireTest, BiometricMessagesAreAnsweredUnderTheirOwnCode) {
    auto h = host();
    for (int command : {161, 163, 164, 166, 167, 179, 183}) {
        Answer a = h->exchange(command);
        EXPECT_EQ(a.code, command) << command;
    }
    Answer finger = h->exchange(172);
    EXPECT_EQ(finger.code, 172);
    ASSERT_GE(finger.data.size(), 6u);
    EXPECT_EQ(finger.data[4] << 8 | finger.data[5], 0b1001011);  // fingers 0, 1, 3, 6

    // The PIN reset wants a recognised finger first.
    Answer reset = h->exchange(176);
    EXPECT_EQ(reset.code, 210);
    EXPECT_EQ(reset.text(), "NO AUTH");

    // A command the device does not know, and a poll frame a host must never send.
    EXPECT_EQ(h->exchange(0x42).code, 0);
    EXPECT_EQ(h->exchange(255).code, 0);

    // Cancel with no scan running: no answer at all.
    h->send_message(171, {});
    EXPECT_TRUE(h->silent_for(200ms));
}

TEST_F(WireTest, AHostRecordOutOfStepClosesTheConnection) {
    auto h = host();
    h->send_record('Q', hex("01"));
    EXPECT_TRUE(h->closed_by_token());
    auto again = host();  // the token itself stays
    EXPECT_EQ(again->exchange(163).code, 163);
}

}  // namespace
}  // namespace zolav::vtoken::test
