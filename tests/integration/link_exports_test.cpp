// The session and raw pipe exports of the ZOLAV_com shared library, with the
// real Bluetooth module beside it, against software tokens.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "token_on_bus.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace fs = std::filesystem;

constexpr char kName[] = "Quenlith VEXARO Dongle";

class ComExports : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "empty");
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        names_.assign(512, 0xEE);
    }
    void TearDown() override {
        USB_DisconnectDevice(0);
        // A session listed over Bluetooth stays there until the module finds
        // nothing: list once with nothing anywhere, back to idle on USB.
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "empty");
        List();
    }
    std::int32_t List() { return USB_ListDevices(&count_, names_.data()); }
    bool ZeroFrom(std::size_t at) const {
        return std::all_of(names_.begin() + static_cast<long>(at), names_.end(), [](std::uint8_t b) { return b == 0; });
    }

    zolav::vtoken::test::TempDir dir_;
    std::int32_t count_ = -1;
    Bytes names_;
};

TEST_F(ComExports, OneTokenIsListedOpenedAndClosed) {
    TokenOnBus token(dir_.path());
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(std::memcmp(names_.data(), kName, 23), 0);
    EXPECT_TRUE(ZeroFrom(23));
    EXPECT_EQ(USB_ConnectDevice(0), 0);
    EXPECT_EQ(USB_DisconnectDevice(0), 0);
    EXPECT_EQ(USB_DisconnectDevice(0), 1);
}

int Connections(const TokenOnBus& token) {
    const auto log = token.token->log();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const auto& e) { return e.kind == "connect"; }));
}

// The directory stamped a moment ago, as it is once it has stood a while:
// its stamp then tells the next change apart.
void Settle(const fs::path& bus) {
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, bus.c_str(), times, 0), 0);
}

// A listing connects to each token once, to read its descriptor; while
// nothing is plugged or unplugged, listing again and opening the listed
// token connect to nothing but the opened token.
TEST_F(ComExports, ListingsConnectOnlyWhenTheBusChanged) {
    const fs::path bus = dir_.path() / "bus";
    auto first = std::make_unique<TokenOnBus>(dir_.path(), "a");
    Settle(bus);
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(Connections(*first), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(List(), 0);
        EXPECT_EQ(count_, 1);
    }
    ASSERT_EQ(USB_ConnectDevice(0), 0);
    EXPECT_EQ(Connections(*first), 2) << "opening connects once";
    ASSERT_EQ(USB_DisconnectDevice(0), 0);

    // Plugged: both are listed, each connected to once more.
    TokenOnBus second(dir_.path(), "b");
    Settle(bus);
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(Connections(*first), 3);
    EXPECT_EQ(Connections(second), 1);

    // Unplugged: gone from the next listing.
    first.reset();
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 1);
    ASSERT_EQ(USB_ConnectDevice(0), 0);
    ASSERT_EQ(USB_DisconnectDevice(0), 0);
}

// A checkout may sit deep: a bus directory whose socket paths are longer
// than a Unix socket address holds still lists, opens and answers, here and
// over the Bluetooth module's bus.
TEST_F(ComExports, ABusDirectoryOfAnyLengthIsReached) {
    fs::path deep = dir_.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    fs::create_directories(deep);
    ASSERT_GT((deep / "bus" / "t.sock").string().size(), 200u);
    for (const char* variable : {"ZOLAV_VIRTUAL_BUS", "ZOLAV_BLUETOOTH_BUS"}) {
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "empty");
        SetBus(variable, deep / "bus");
        TokenOnBus token(deep);
        EXPECT_EQ(List(), 0) << variable;
        EXPECT_EQ(count_, 1) << variable;
        ASSERT_EQ(USB_ConnectDevice(0), 0) << variable;
        std::uint8_t answer[1024] = {};
        std::int32_t length = 0;
        EXPECT_EQ(USB_BIOHSMMSG(0, 163, nullptr, 0, answer, &length), 0) << variable;
        EXPECT_EQ(USB_DisconnectDevice(0), 0) << variable;
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
    }
}

TEST_F(ComExports, TwoTokensGiveTwoEntries) {
    TokenOnBus a(dir_.path(), "a"), b(dir_.path(), "b");
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(std::memcmp(names_.data(), kName, 23), 0);
    EXPECT_EQ(std::memcmp(names_.data() + 23, kName, 23), 0);
    EXPECT_TRUE(ZeroFrom(46));
    EXPECT_EQ(USB_ConnectDevice(0), 0);
}

TEST_F(ComExports, NoTokenAnywhere) {
    SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "empty");
    EXPECT_EQ(List(), 1);
    EXPECT_EQ(count_, 0);
    EXPECT_TRUE(ZeroFrom(0));
    EXPECT_EQ(USB_ConnectDevice(0), 102);
}

TEST_F(ComExports, ATokenOnlyOverBluetoothIsReachedThroughTheModule) {
    TokenOnBus token(dir_.path(), "bt", "bluetooth");
    SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "empty");
    SetBus("ZOLAV_BLUETOOTH_BUS", dir_.path() / "bluetooth");
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(std::memcmp(names_.data(), kName, 23), 0);
    EXPECT_EQ(USB_ConnectDevice(0), 0);
    EXPECT_EQ(USB_DisconnectDevice(0), 0);  // the module's socket is broken, the module stays
}

TEST_F(ComExports, RawPipeExportsMoveBytesAsTheyAre) {
    TokenOnBus token(dir_.path());
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(USB_ConnectDevice(0), 0);

    // A whole framed message, written as it is; its answer taken afterwards.
    Bytes frame = {0xA5, 0x00, 0x0C, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
    ASSERT_EQ(USB_TESTSEND(0, frame.data(), static_cast<std::int32_t>(frame.size()), 0), 0);
    // The token logs an answer in the step that hands it to the socket: once
    // logged, it is there for a read that takes only what has arrived.
    ASSERT_TRUE(zolav::vtoken::test::WaitUntil([&] {
        for (const auto& e : token.token->log())
            if (e.kind == "answer") return true;
        return false;
    }));
    Bytes answer(1024);
    std::int32_t length = -1;
    ASSERT_EQ(USB_TESTRECV(0, answer.data(), &length, 0), 0);
    ASSERT_GE(length, 2);
    EXPECT_EQ(answer[static_cast<std::size_t>(length) - 2], 0x90);

    // One write and one packet back: the answer's header.
    length = -1;
    ASSERT_EQ(USB_RCVMSG(0, frame.data(), static_cast<std::int32_t>(frame.size()), answer.data(), &length, 2000), 0);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(answer[0], 0xA5);

    // Nothing sent, nothing to take: a raw read that finds nothing fails.
    USB_DisconnectDevice(0);
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(USB_ConnectDevice(0), 0);
    EXPECT_EQ(USB_TESTRECV(0, answer.data(), &length, 0), 100);

    // An unplugged token.
    token.token->stop();
    EXPECT_EQ(USB_TESTSEND(0, frame.data(), static_cast<std::int32_t>(frame.size()), 0), 100);
}

}  // namespace
