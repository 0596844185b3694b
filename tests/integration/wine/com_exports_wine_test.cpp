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
// The text has 22 characters, 23 with its terminating zero. Names are packed back to back, so a
// second one starts at 23 and the zeros after two start at 46.
constexpr char kName[] = "Quenlith VEXARO Dongle";

std::string Dir(const char* name) { return std::string("Z:") + ZOLAV_WINE_TOKENS + "/" + name; }

// An empty value removes the variable: a null pointer does so for the Win32 environment, and an
// empty string does so for _putenv_s.
void Set(const char* variable, const std::string& value) {
    SetEnvironmentVariableA(variable, value.empty() ? nullptr : value.c_str());
    _putenv_s(variable, value.c_str());
}

class WineExports : public ::testing::Test {
protected:
    // The library's state outlives a test. Listing once with no token on either bus keeps a
    // session found over Bluetooth from carrying over into the next test.
    void TearDown() override {
        USB_DisconnectDevice(0);
        Set("ZOLAV_BLUETOOTH_BUS", "");
        Set("ZOLAV_VIRTUAL_BUS", Dir("none"));
        USB_ListDevices(&count_, names_.data());
    }
    std::int32_t List() {
        // The 0xEE filling lets the checks for zeros prove that the library cleared the unused
        // part of the buffer itself.
        names_.assign(512, 0xEE);
        return USB_ListDevices(&count_, names_.data());
    }
    std::int32_t count_ = -1;
    // Sized from the start because TearDown passes this buffer to the library even if the test
    // never called List.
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
    // A5 is command 165, 00 0C announces 12 data bytes, and the 12 bytes of a SELECT follow, 15 in
    // all.
    Bytes frame = {0xA5, 0x00, 0x0C, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
    // USB_TESTRECV takes only what has arrived, and nothing here can see the
    // token answer: send again, each time waiting longer, until the answer was
    // there in time. Every answer is the same, so one left over from a try
    // that came too early is as good as the new one.
    Bytes answer(1024);
    std::int32_t length = -1;
    std::int32_t received = -1;
    // The pause doubles from 50 to 12800 ms, which makes nine tries and about 25 seconds at most.
    for (DWORD pause = 50; pause <= 16000 && received != 0; pause *= 2) {
        ASSERT_EQ(USB_TESTSEND(0, frame.data(), static_cast<std::int32_t>(frame.size()), 0), 0);
        Sleep(pause);
        received = USB_TESTRECV(0, answer.data(), &length, 0);
    }
    ASSERT_EQ(received, 0);
    ASSERT_GE(length, 2);
    EXPECT_EQ(answer[static_cast<std::size_t>(length) - 2], 0x90);
    length = -1;
    ASSERT_EQ(USB_RCVMSG(0, frame.data(), static_cast<std::int32_t>(frame.size()), answer.data(), &length, 2000), 0);
    // Only the first packet is taken, the answer's header: the command code and a two-byte length.
    EXPECT_EQ(length, 3);
    EXPECT_EQ(answer[0], 0xA5);
}

}  // namespace

namespace {

class WineCommands : public WineExports {
protected:
    // If an ASSERT fails here, GoogleTest skips the test body but still runs the inherited
    // TearDown, which disconnects.
    void SetUp() override {
        Set("ZOLAV_CHANNEL_KEY_FILE", Dir("channel.key"));
        Set("ZOLAV_VIRTUAL_BUS", Dir("bus"));
        ASSERT_EQ(List(), 0);
        ASSERT_EQ(USB_ConnectDevice(0), 0);
    }
    // Works on a copy of the APDU, so a test can send the same bytes again. Clearing the answer
    // and its length first keeps an earlier result from passing a later check.
    std::int32_t Transmit(Bytes apdu) {
        answer_.assign(ZOLAV_TRANSMIT_ANSWER_SIZE, 0);
        length_ = 0;
        return USB_SCardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()), answer_.data(), &length_);
    }
    Bytes answer_;
    std::int32_t length_ = 0;
};

TEST_F(WineCommands, TheProtectedChannelCarriesAVerifyAndASignature) {
    std::uint8_t select[1024];
    std::int32_t selectLength = 0;
    ASSERT_EQ(USB_SCardConnect(0, select, &selectLength), 0);
    EXPECT_EQ(select[selectLength - 2], 0x90);

    ASSERT_EQ(Transmit({0x90, 0xDE, 0x00, 0x00, 0x00}), 0);  // logged out
    Bytes sign = {0x90, 0x2A, 0x10, 0x00, 0xFF};
    // Five header bytes and the 255 data bytes that FF announces make 260.
    sign.resize(260, 0x5A);
    EXPECT_EQ(Transmit(sign), 142);  // "NO AUTH"
    ASSERT_EQ(Transmit({0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'}), 0);
    ASSERT_EQ(Transmit(sign), 0);
    // The signature's 256 bytes are followed by two status bytes, the first of them at index 256.
    EXPECT_EQ(length_, 258);
    EXPECT_EQ(answer_[256], 0x90);

    // The session is still open and logged in, so 161 shows that the key file setting is looked up
    // again after the connect.
    Set("ZOLAV_CHANNEL_KEY_FILE", Dir("absent.key"));
    EXPECT_EQ(Transmit(sign), 161);
}

TEST_F(WineCommands, BiometricMessagesAndTheFingerprintExchange) {
    std::uint8_t answer[1024] = {};
    std::int32_t length = 0;
    EXPECT_EQ(USB_BIOHSMMSG(0, 179, nullptr, 0, answer, &length), 0);
    // With no script the software token matches its default finger after
    // one feedback event.
    ASSERT_EQ(EventMSG(answer, 0), 0);
    EXPECT_EQ((Bytes{answer[0], answer[1], answer[2], answer[3]}), (Bytes{0xFF, 0x00, 0x02, 17}));
    int polls = 0;
    // Polls at least once and at most 20 times. If the last answer is still an event, its first
    // byte FF fails the finger number check below.
    do {
        ASSERT_EQ(EventMSG(answer, 1), 0);
    } while (answer[0] == 0xFF && answer[2] != 169 && ++polls < 20);
    EXPECT_LT(answer[0], 9);  // a finger number
}

TEST(WineFixedAnswers, OneFunctionUnderTwoNames) {
    // 7 is neither expected value, so the checks prove that both calls write the result, the
    // failing one included.
    std::int32_t value = 7;
    EXPECT_EQ(USB_GetUserIndex(&value), 106);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(USB_GetFPAuthStatus(&value), 0);
    EXPECT_EQ(value, 0);
#ifdef _WIN64
    const char* const names[] = {"USB_GetFPAuthStatus", "USB_GetTokenVer"};
#else
    // 32-bit stdcall names carry an underscore and the size of the arguments, here one 4-byte
    // pointer; 64-bit names are plain.
    const char* const names[] = {"_USB_GetFPAuthStatus@4", "_USB_GetTokenVer@4"};
#endif
    HMODULE com = GetModuleHandleA("ZOLAV_com.dll");
    const auto status = reinterpret_cast<void*>(GetProcAddress(com, names[0]));
    // Checked first because two failed lookups would both give null and pass as equal.
    EXPECT_NE(status, nullptr);
    EXPECT_EQ(status, reinterpret_cast<void*>(GetProcAddress(com, names[1])));
}

}  // namespace
