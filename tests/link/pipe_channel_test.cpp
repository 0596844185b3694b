// The device table and the pipe transfers above the USB-bus seam.

#include "link/pipe_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "call_gate.h"
#include "fake_bus.h"
#include "link/link_context.h"
#include "private_exchange_lock.h"

namespace zolav::link {
namespace {

class PipeChannelTest : public ::testing::Test {
protected:
    void TearDown() override { UsbDisconnect(); }
    testing::FakeBus bus_;
    // A process state of the test's own on this bus.
    LinkProcess process_{bus_, PlatformModuleLoader()};
    LinkProcess::StandIn standing_{process_};
};

TEST_F(PipeChannelTest, ConnectReadsTheConfigurationWithinItsBuffer) {
    auto token = bus_.Add();
    token->configuration = {9, 2, 0x00, 0x10, 1, 1, 0, 0x80, 50};  // claims 4096 bytes in all
    ASSERT_TRUE(UsbConnect());
    ASSERT_EQ(token->controls.size(), 2u);
    for (const auto& setup : token->controls) {
        EXPECT_EQ(setup[0], 0x80);  // standard, device to host
        EXPECT_EQ(setup[1], 6);     // GET_DESCRIPTOR
        EXPECT_EQ(setup[3], 2);     // of the configuration
    }
    EXPECT_EQ(token->controls[0][6] | token->controls[0][7] << 8, 256);
    EXPECT_EQ(token->controls[1][6] | token->controls[1][7] << 8, 256);  // not 4096
}

// The token wants its configuration read once after it is plugged in: a plug
// whose two reads went through is not read again at the next connect.
TEST_F(PipeChannelTest, TheConfigurationIsReadOncePerPlug) {
    struct Case {
        const char* name;
        std::string firstPlug, secondPlug;
        bool firstFails;
        std::size_t readsAtSecond;  // control requests at the second connect
    };
    const Case cases[] = {
        {"same plug", "plug-a", "plug-a", false, 0},
        {"plugged in again", "plug-a", "plug-b", false, 2},
        {"a backend that cannot tell plugs apart", "", "", false, 2},
        {"the first read was refused", "plug-a", "plug-a", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeBus bus;
        LinkProcess process(bus);  // a new bus: no plug read yet
        const LinkProcess::StandIn standing(process);
        auto token = bus.Add();
        token->plug = c.firstPlug;
        token->controlsFail = c.firstFails;
        ASSERT_TRUE(UsbConnect());
        const std::size_t first = token->controls.size();
        EXPECT_EQ(first, c.firstFails ? 1u : 2u);
        token->plug = c.secondPlug;
        token->controlsFail = false;
        ASSERT_TRUE(UsbConnect());
        EXPECT_EQ(token->controls.size() - first, c.readsAtSecond);
        UsbDisconnect();
    }
}

TEST_F(PipeChannelTest, OnlyStandardAndVendorControlRequestsGoOut) {
    auto token = bus_.Add();
    testing::FakeDevice device(token);
    std::uint8_t data[4] = {};
    EXPECT_EQ(ControlRequest(device, 0x80, 6, 0x100, 0, 4, data), UsbOk);
    EXPECT_EQ(ControlRequest(device, 0xC0, 1, 0, 0, 4, data), UsbOk);   // vendor
    EXPECT_EQ(ControlRequest(device, 0xA1, 1, 0, 0, 4, data), UsbControlFailed);  // class
    EXPECT_EQ(ControlRequest(device, 0xE0, 1, 0, 0, 4, data), UsbControlFailed);  // reserved
    EXPECT_EQ(token->controls.size(), 2u);
}

TEST_F(PipeChannelTest, PathsAreCheckedAgainstTheirBuffers) {
    auto token = bus_.Add();
    // 256 characters do not fit the 256-byte path buffer with its terminator.
    bus_.pathPrefix = std::string(255, 'p');
    EXPECT_FALSE(UsbConnect());

    // 250 characters open the interface, but with "PIPE0" they pass 254:
    // connected, and the first write fails.
    bus_.pathPrefix = std::string(249, 'p');
    ASSERT_TRUE(UsbConnect());
    const std::uint8_t byte = 1;
    EXPECT_FALSE(PipeWrite(&byte, 1));
    UsbDisconnect();
    bus_.pathPrefix = std::string(248, 'p');  // 249 + 5 = 254 still fits
    ASSERT_TRUE(UsbConnect());
    EXPECT_TRUE(PipeWrite(&byte, 1));
    UsbDisconnect();
    token->pipesOpen = false;
    bus_.pathPrefix = "fake:";
    ASSERT_TRUE(UsbConnect());  // connected even when a pipe did not open
    EXPECT_FALSE(PipeWrite(&byte, 1));
}

TEST_F(PipeChannelTest, ReadsAndWritesNeedAnOpenDevice) {
    std::uint8_t buffer[8] = {};
    std::size_t received = 99;
    EXPECT_FALSE(PipeWrite(buffer, 1));
    EXPECT_FALSE(PipeRead(buffer, 8, received, 0));
    EXPECT_FALSE(UsbDisconnect());

    auto token = bus_.Add();
    ASSERT_TRUE(UsbConnect());
    token->packets.push_back({1, 2, 3});
    EXPECT_FALSE(PipeRead(buffer, 0, received, 100));  // length 0 reads nothing
    EXPECT_EQ(received, 99u);
    EXPECT_TRUE(PipeRead(buffer, 8, received, 100));
    EXPECT_EQ(received, 3u);
    EXPECT_FALSE(PipeRead(buffer, 8, received, 0));  // nothing there: fails, received untouched
    EXPECT_EQ(received, 3u);

    // A second connect closes the record it still holds before it opens again.
    EXPECT_TRUE(UsbConnect());
    EXPECT_TRUE(UsbDisconnect());
    EXPECT_FALSE(UsbDisconnect());
}

// A disconnect on another thread while a read waits for the token: the read
// ends with its answer, the device is closed after it and not under it, and
// no later transfer reaches the closed device.
TEST_F(PipeChannelTest, ADisconnectDuringAReadClosesTheDeviceOnlyAfterIt) {
    auto token = bus_.Add();
    testing::CallGate gate;
    token->onRead = [&] { gate.Enter(); };
    token->packets.push_back({1, 2, 3});
    ASSERT_TRUE(UsbConnect());

    std::uint8_t buffer[8] = {};
    std::size_t received = 0;
    bool read = false;
    std::thread reader([&] { read = PipeRead(buffer, 8, received, 5000); });
    ASSERT_TRUE(gate.WaitEntered());
    bool disconnected = false;
    std::thread closer([&] { disconnected = UsbDisconnect(); });
    // Out of use for new transfers before the close waits for this one.
    EXPECT_TRUE(testing::WaitUntil([] { return !HasCurrentDevice(); }));
    gate.Release();
    reader.join();
    closer.join();

    EXPECT_TRUE(read);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_TRUE(disconnected);
    EXPECT_FALSE(token->closedUnderRead);
    token->onRead = nullptr;
    EXPECT_FALSE(PipeRead(buffer, 8, received, 0));
    EXPECT_FALSE(PipeWrite(buffer, 1));
}

}  // namespace
}  // namespace zolav::link

namespace zolav::link {
namespace {

// The operating system's own stack on a machine without a token (and, on
// Windows, without the token's driver): nothing found, nothing hangs.
TEST(PlatformBackend, FindsNoTokenWhereThereIsNone) {
    UsbBackend& bus = PlatformUsbBackend();
    EXPECT_EQ(bus.CountTokens(), 0);
    std::string path;
    EXPECT_FALSE(bus.FindTokenPath(0, path));
    EXPECT_FALSE(bus.FindTokenPath(3, path));
#ifdef _WIN32
    EXPECT_EQ(bus.Open("\\\\?\\usb#vid_2191&pid_1001#none"), nullptr);
#else
    EXPECT_EQ(bus.Open("usb:999:999"), nullptr);
#endif
}

}  // namespace
}  // namespace zolav::link
