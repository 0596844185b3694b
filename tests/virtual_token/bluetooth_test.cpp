// The Bluetooth link module, loaded as the host loads it, against a token offered only on
// the module's own bus.
#include <dlfcn.h>

#include <cstdlib>

#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

using StartFn = int (*)(int*);
using OpenFn = int (*)(int);
using BreakFn = int (*)();
using TrmsgFn = int (*)(int, int, unsigned char*, int, unsigned char*, int*);

class BluetoothTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        ::unsetenv("ZOLAV_VIRTUAL_BUS");
        module_ = ::dlopen(VT_BLUETOOTH_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        bt_start = reinterpret_cast<StartFn>(::dlsym(module_, "BT_Start"));
        bt_open = reinterpret_cast<OpenFn>(::dlsym(module_, "BT_OpenDevice"));
        bt_break = reinterpret_cast<BreakFn>(::dlsym(module_, "BT_BreakSock"));
        bt_trmsg = reinterpret_cast<TrmsgFn>(::dlsym(module_, "BT_TRMSG"));
        ASSERT_TRUE(bt_start && bt_open && bt_break && bt_trmsg);
        start();
        ::setenv("ZOLAV_BLUETOOTH_BUS", bus().c_str(), 1);
        ::setenv("ZOLAV_BLUETOOTH_TIMEOUT_MS", "2000", 1);
    }
    void TearDown() override {
        if (module_) {
            bt_break();
            ::dlclose(module_);
        }
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        ::unsetenv("ZOLAV_BLUETOOTH_TIMEOUT_MS");
        TokenTest::TearDown();
    }
    int trmsg(int command, Bytes data = {}) {
        answer.assign(1024, 0xEE);
        length = -1;
        int r = bt_trmsg(0, command, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()), answer.data(), &length);
        if (length >= 0) answer.resize(static_cast<std::size_t>(std::max(length, 3)));
        return r;
    }
    std::string text() const { return std::string(answer.begin(), answer.begin() + length); }

    void* module_ = nullptr;
    StartFn bt_start = nullptr;
    OpenFn bt_open = nullptr;
    BreakFn bt_break = nullptr;
    TrmsgFn bt_trmsg = nullptr;
    Bytes answer;
    int length = -1;
};

TEST_F(BluetoothTest, StartCountsTheTokensOfItsOwnBus) {
    int count = -1;
    EXPECT_EQ(bt_start(&count), 0);
    EXPECT_EQ(count, 1);
    TokenConfig second;
    second.bus_dir = bus();
    second.name = "u";
    second.profile = test_profile();
    second.state_dir = state();
    Token other(second);
    EXPECT_EQ(bt_start(&count), 0);
    EXPECT_EQ(count, 2);

    ::unsetenv("ZOLAV_BLUETOOTH_BUS");
    EXPECT_NE(bt_start(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_NE(bt_open(0), 0);
}

TEST_F(BluetoothTest, MessagesGoOutFramedAndAnswersComeBackInTheExchangeForm) {
    EXPECT_NE(bt_open(3), 0);
    ASSERT_EQ(bt_open(0), 0);
    EXPECT_EQ(trmsg(165, hex("00 CA 01 11 08")), 0);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 10)), hex(ascii("ZV260001")) + "9000");

    // The scan: the start event and its followers, byte 2 marked with the answer code.
    EXPECT_EQ(trmsg(169), 0);
    EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 3)), "1100FF");
    EXPECT_EQ(trmsg(255), 0);
    EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 3)), "1200FF");
    EXPECT_EQ(trmsg(255), 0);
    EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 3)), "0000A9");

    EXPECT_EQ(trmsg(171), 0);  // cancel: nothing is read
    EXPECT_EQ(length, 0);

    // The data go as given: a 182 message that is not sealed is refused by the token.
    EXPECT_EQ(trmsg(182, hex("00 B2 01 0C 15")), 3);
    EXPECT_EQ(text(), "NO CONNECT");

    int messages = 0;
    for (const LogEntry& e : token_->log()) messages += e.kind == "message";
    EXPECT_EQ(messages, 4);  // 165, 169, 171, 182: the polls sent nothing
    EXPECT_EQ(trmsg(165, Bytes(510, 0)), 1);
}

TEST_F(BluetoothTest, ErrorTextsMismatchAndLostLinksFollowTheExchangeContract) {
    ASSERT_EQ(bt_open(0), 0);
    token_->set_fault(Fault::from_json(Json::parse(R"({"kind":"error_text","text":"FPAE_ER_TIMEOUT"})")));
    EXPECT_EQ(trmsg(163), 3);
    EXPECT_EQ(text(), "FPAE_ER_TIMEOUT");
    token_->set_fault(Fault::from_json(Json::parse(R"({"kind":"code_zero"})")));
    EXPECT_EQ(trmsg(163), 2);
    token_->set_fault(Fault::from_json(Json::parse(R"({"kind":"unplug"})")));
    EXPECT_EQ(trmsg(165, hex("00 B0 83 00 C8")), 2);
    token_->set_fault(Fault::from_json(Json::parse(R"({"kind":"garbage"})")));
    EXPECT_EQ(trmsg(163), 2);
    token_->set_fault(Fault::from_json(Json::parse(R"({"kind":"no_answer"})")));
    EXPECT_EQ(trmsg(163), 2);  // after the module's own time-out
    EXPECT_EQ(bt_break(), 0);
    EXPECT_EQ(bt_open(0), 0);
    EXPECT_EQ(trmsg(163), 0);
}

}  // namespace
}  // namespace zolav::vtoken::test
