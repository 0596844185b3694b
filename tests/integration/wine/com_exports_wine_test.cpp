// The Windows build's session and raw pipe exports, under wine, against
// software tokens on the Linux side reached over loopback TCP (.tcp entries).

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr char kName[] = "Quenlith VEXARO Dongle";

std::string Dir(const char* name) { return std::string("Z:") + ZOLAV_WINE_TOKENS + "/" + name; }

void Set(const char* variable, const std::string& value) {
    SetEnvironmentVariableA(variable, value.empty() ? nullptr : value.c_str());
    _putenv_s(variable, value.c_str());
}

class WineExports : public ::testing::Test {
protected:
    void TearDown() override {
        USB_DisconnectDevice(0);
        Set("ZOLAV_BLUETOOTH_BUS", "");
        Set("ZOLAV_VIRTUAL_BUS", Dir("none"));
        USB_ListDevices(&count_, names_.data());
    }
    std::int32_t List() {
        names_.assign(512, 0xEE);
        return USB_ListDevices(&count_, names_.data());
    }
    std::int32_t count_ = -1;
    Bytes names_ = Bytes(512);
};

TEST_F(WineExports, TokensOnTheBusAreCountedAndNamed) {
    Set("ZOLAV_VIRTUAL_BUS", Dir("two"));
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(std::memcmp(names_.data(), kName, 23), 0);
    EXPECT_EQ(std::memcmp(names_.data() + 23, kName, 23), 0);
    EXPECT_TRUE(std::all_of(names_.begin() + 46, names_.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(USB_ConnectDevice(0), 0);
    EXPECT_EQ(USB_DisconnectDevice(0), 0);
    EXPECT_EQ(USB_DisconnectDevice(0), 1);
}

TEST_F(WineExports, NoTokenAnywhere) {
    Set("ZOLAV_VIRTUAL_BUS", Dir("none"));
    EXPECT_EQ(List(), 1);
    EXPECT_EQ(count_, 0);
    EXPECT_TRUE(std::all_of(names_.begin(), names_.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(USB_ConnectDevice(0), 102);
}

TEST_F(WineExports, ATokenOnlyOverBluetoothIsReachedThroughTheModule) {
    Set("ZOLAV_VIRTUAL_BUS", Dir("none"));
    Set("ZOLAV_BLUETOOTH_BUS", Dir("bluetooth"));
    EXPECT_EQ(List(), 0);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(USB_ConnectDevice(0), 0);
    EXPECT_EQ(USB_DisconnectDevice(0), 0);
}

TEST_F(WineExports, RawPipeExportsMoveBytesAsTheyAre) {
    Set("ZOLAV_VIRTUAL_BUS", Dir("bus"));
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(USB_ConnectDevice(0), 0);
    Bytes frame = {0xA5, 0x00, 0x0C, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
    ASSERT_EQ(USB_TESTSEND(0, frame.data(), static_cast<std::int32_t>(frame.size()), 0), 0);
    Sleep(300);
    Bytes answer(1024);
    std::int32_t length = -1;
    ASSERT_EQ(USB_TESTRECV(0, answer.data(), &length, 0), 0);
    ASSERT_GE(length, 2);
    EXPECT_EQ(answer[static_cast<std::size_t>(length) - 2], 0x90);
    length = -1;
    ASSERT_EQ(USB_RCVMSG(0, frame.data(), static_cast<std::int32_t>(frame.size()), answer.data(), &length, 2000), 0);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(answer[0], 0xA5);
}

}  // namespace
