// Listing, connecting and disconnecting over USB and the Bluetooth module,
// with a double of the module and an in-memory USB bus.

#include "link/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "call_gate.h"
#include "fake_bus.h"
#include "link/bluetooth_transport.h"
#include "private_exchange_lock.h"
#include "protocol/com_result.h"
#include "link/link_context.h"
#include "link/module_loader.h"

namespace zolav::link {
namespace {

using testing::Bytes;

// The link of the context that the calling thread lists and connects.
LinkReading Link() { return ReadLink(LinkProcess::Get().CallerTarget()); }

// What the module double does; reset for every test.
struct ModuleScript {
    bool loadable = true;
    bool hasStart = true, hasOpen = true, hasBreak = true, hasTrmsg = true;
    std::int32_t startResult = 0, startCount = 1, openResult = 0;
    std::int32_t trmsgResult = 0, trmsgLength = 0;
    std::vector<std::pair<std::int32_t, std::uint32_t>> messages;  // index, command
    std::vector<std::int32_t> opened;
    int loads = 0, frees = 0, breaks = 0;
    std::function<void()> onTrmsg;  // called as BT_TRMSG starts: a message that takes long
};
ModuleScript script;
// The messages under way in BT_TRMSG, and whether the module was freed under one.
std::atomic<int> trmsgUnderWay{0};
std::atomic<bool> freedUnderTrmsg{false};

std::int32_t Start(std::int32_t* count) {
    *count = script.startCount;
    return script.startResult;
}
std::int32_t Open(std::int32_t index) {
    script.opened.push_back(index);
    return script.openResult;
}
std::int32_t Break() {
    ++script.breaks;
    return 0;
}
std::int32_t Trmsg(std::int32_t index, std::uint32_t command, const std::uint8_t*, std::int32_t, std::uint8_t* answer,
                   std::int32_t* answerLength) {
    ++trmsgUnderWay;
    if (script.onTrmsg) script.onTrmsg();
    script.messages.emplace_back(index, command);
    for (std::int32_t i = 0; i < std::min(script.trmsgLength, 1024); ++i) answer[i] = static_cast<std::uint8_t>(i);
    *answerLength = script.trmsgLength;
    --trmsgUnderWay;
    return script.trmsgResult;
}

class ModuleDouble final : public ModuleLoader {
public:
    ModuleHandle Load(const char* name) override {
        ++script.loads;
        EXPECT_STREQ(name, "ZOLAV_Bluetooth");
        return script.loadable ? &script : nullptr;
    }
    void* Symbol(ModuleHandle, const char* name) override {
        if (std::strcmp(name, "BT_Start") == 0 && script.hasStart) return reinterpret_cast<void*>(&Start);
        if (std::strcmp(name, "BT_OpenDevice") == 0 && script.hasOpen) return reinterpret_cast<void*>(&Open);
        if (std::strcmp(name, "BT_BreakSock") == 0 && script.hasBreak) return reinterpret_cast<void*>(&Break);
        if (std::strcmp(name, "BT_TRMSG") == 0 && script.hasTrmsg) return reinterpret_cast<void*>(&Trmsg);
        return nullptr;
    }
    void Free(ModuleHandle) override {
        ++script.frees;
        if (trmsgUnderWay.load() > 0) freedUnderTrmsg = true;
    }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = ModuleScript{};
        freedUnderTrmsg = false;
        names_.assign(DeviceNameListSize, 0xEE);
    }
    void TearDown() override {
        UsbDisconnect();
        SelectDevice(-1);
    }
    std::int32_t List() { return ListDevices(&count_, names_.data()); }
    bool Entry(int i) const {
        return std::memcmp(names_.data() + 23 * i, "Quenlith VEXARO Dongle", 23) == 0;  // with its zero byte
    }

    testing::FakeBus bus_;
    ModuleDouble loader_;
    // Every test starts from a process state of its own: no context, on this
    // bus, with this loader.
    LinkProcess process_{bus_, loader_};
    LinkProcess::StandIn standing_{process_};
    // Starts at -1, so that a count of 0 after a listing proves it was written.
    std::int32_t count_ = -1;
    Bytes names_;
};

// An empty listing still writes its outputs: the count becomes 0 and the whole name buffer is
// cleared.
TEST_F(SessionTest, NoTokenAndNoModule) {
    script.loadable = false;
    EXPECT_EQ(List(), ComNoToken);
    EXPECT_EQ(count_, 0);
    EXPECT_TRUE(std::all_of(names_.begin(), names_.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(ConnectDevice(0), ComNotConnected);
    EXPECT_EQ(DisconnectDevice(0), ComNoToken);
}

TEST_F(SessionTest, TwoUsbTokensAreListedWithoutTheModule) {
    bus_.Add();
    bus_.Add();
    EXPECT_EQ(List(), ComOk);
    EXPECT_EQ(count_, 2);
    EXPECT_TRUE(Entry(0));
    EXPECT_TRUE(Entry(1));
    EXPECT_TRUE(std::all_of(names_.begin() + 46, names_.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(script.loads, 0);

    EXPECT_EQ(ConnectDevice(6), ComBadDevice);
    EXPECT_EQ(ConnectDevice(-1), ComOk);
    EXPECT_EQ(Link().carrier, Carrier::Usb);
    EXPECT_EQ(DisconnectDevice(0), ComOk);
    EXPECT_EQ(DisconnectDevice(0), ComNoToken);
}

TEST_F(SessionTest, TheSecondTokenOpensWhenAnotherProcessHoldsTheFirst) {
    bus_.Add();
    auto second = bus_.Add();
    // Makes the fake bus return null for the first token, so connecting with index 0 has to move
    // on to the second.
    bus_.busy[0] = true;
    ASSERT_EQ(List(), ComOk);
    ASSERT_EQ(ConnectDevice(0), ComOk);
    // Leaves only the PipeWrite below to be counted.
    second->writes.clear();
    EXPECT_TRUE(PipeWrite(reinterpret_cast<const std::uint8_t*>("x"), 1));
    EXPECT_EQ(second->writes.size(), 1u);
}

// Each chosen token opens into a context of its own beside the others; a
// thread's exchanges reach the token it chose, a thread without a choice the
// one opened last, and closing one leaves the other open.
TEST_F(SessionTest, ChosenTokensStayOpenSideBySide) {
    std::shared_ptr<testing::FakeToken> tokens[2] = {bus_.Add(), bus_.Add()};
    const auto writeReaches = [&](int selection) {
        for (auto& t : tokens) t->writes.clear();
        const std::uint8_t byte = 0x55;
        bool written = false;
        std::thread([&] {
            SelectDevice(selection);
            written = PipeWrite(&byte, 1);
        }).join();
        if (!written) return -1;
        return tokens[0]->writes.size() == 1 ? 0 : tokens[1]->writes.size() == 1 ? 1 : -2;
    };
    ASSERT_EQ(List(), ComOk);
    for (int member : {0, 1}) {
        ASSERT_EQ(SelectDevice(member), ComOk);
        ASSERT_EQ(ConnectDevice(0), ComOk) << member;
    }
    EXPECT_EQ(writeReaches(0), 0);
    EXPECT_EQ(writeReaches(1), 1);
    EXPECT_EQ(writeReaches(-1), 1);  // the one opened last

    // The dialog's threads act on their caller's choice.
    SelectDevice(0);
    for (auto& t : tokens) t->writes.clear();
    const std::uint8_t byte = 0x66;
    StartOnCallersToken([&] { PipeWrite(&byte, 1); }).join();
    EXPECT_EQ(tokens[0]->writes.size(), 1u);
    EXPECT_TRUE(tokens[1]->writes.empty());

    // Both are open through a choice: the first that opens is neither.
    SelectDevice(-1);
    EXPECT_EQ(ConnectDevice(0), ComNotConnected);

    SelectDevice(1);
    EXPECT_EQ(DisconnectDevice(0), ComOk);
    EXPECT_EQ(writeReaches(1), -1);
    EXPECT_EQ(writeReaches(0), 0);
    // The token it closed is free to open without a choice.
    SelectDevice(-1);
    EXPECT_EQ(ConnectDevice(0), ComOk);
    EXPECT_EQ(writeReaches(-1), 1);
    EXPECT_EQ(DisconnectDevice(0), ComOk);
    SelectDevice(0);
    EXPECT_EQ(DisconnectDevice(0), ComOk);
    SelectDevice(-1);
}

TEST_F(SessionTest, BluetoothTakesTheLastDeviceItReports) {
    script.startCount = 3;
    EXPECT_EQ(List(), ComOk);
    EXPECT_EQ(count_, 1);
    EXPECT_TRUE(Entry(0));
    EXPECT_TRUE(std::all_of(names_.begin() + 23, names_.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(Link().bluetoothIndex, 2);
    EXPECT_EQ(Link().carrier, Carrier::Bluetooth);

    bus_.Add();  // a USB token now present is not tried
    EXPECT_EQ(ConnectDevice(0), ComOk);
    EXPECT_EQ(script.opened, std::vector<std::int32_t>{2});
    EXPECT_FALSE(HasCurrentDevice());

    EXPECT_EQ(DisconnectDevice(0), ComOk);
    EXPECT_EQ(script.breaks, 1);
    EXPECT_EQ(Link().bluetoothIndex, 0);
    EXPECT_EQ(Link().carrier, Carrier::Bluetooth);
    EXPECT_TRUE(Link().moduleLoaded);
}

TEST_F(SessionTest, AModuleWithoutDevicesIsFreedAgain) {
    script.startCount = 0;
    EXPECT_EQ(List(), ComNoToken);
    EXPECT_EQ(script.frees, 1);
    EXPECT_FALSE(Link().moduleLoaded);
    EXPECT_EQ(Link().carrier, Carrier::Usb);
}

TEST_F(SessionTest, MissingEntryPointsGive200) {
    script.hasStart = false;
    EXPECT_EQ(List(), ComMissingEntryPoint);
    EXPECT_TRUE(std::all_of(names_.begin(), names_.end(), [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(Link().moduleLoaded);  // kept
    EXPECT_EQ(Link().carrier, Carrier::Usb);

    script = ModuleScript{};
    script.hasOpen = false;
    ASSERT_EQ(List(), ComOk);
    EXPECT_EQ(ConnectDevice(0), ComMissingEntryPoint);
    EXPECT_EQ(script.frees, 1);
    EXPECT_EQ(Link().carrier, Carrier::Usb);

    script = ModuleScript{};
    script.hasBreak = false;
    ASSERT_EQ(List(), ComOk);
    ASSERT_EQ(ConnectDevice(0), ComOk);
    EXPECT_EQ(DisconnectDevice(0), ComMissingEntryPoint);
    EXPECT_EQ(Link().carrier, Carrier::Bluetooth);
}

TEST_F(SessionTest, ARefusedBluetoothOpenFreesTheModule) {
    script.openResult = 5;
    ASSERT_EQ(List(), ComOk);
    EXPECT_EQ(ConnectDevice(0), ComNotConnected);
    EXPECT_EQ(script.frees, 1);
    EXPECT_EQ(Link().carrier, Carrier::Usb);
}

TEST_F(SessionTest, AfterALinkLossUsbIsListedFirst) {
    ASSERT_EQ(List(), ComOk);
    ASSERT_EQ(ConnectDevice(0), ComOk);
    OnLinkLost();
    EXPECT_EQ(Link().carrier, Carrier::Usb);
    EXPECT_TRUE(Link().moduleLoaded);  // still held

    bus_.Add();
    EXPECT_EQ(List(), ComOk);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(script.loads, 1);  // not loaded again: USB found a token
    EXPECT_EQ(ConnectDevice(0), ComOk);
    EXPECT_EQ(script.frees, 1);  // a USB connect frees the module
    EXPECT_FALSE(Link().moduleLoaded);
}

TEST_F(SessionTest, TheListingChoosesTheTransportThatCarriesTheMessages) {
    EXPECT_TRUE(CurrentTransport().SharedWithOtherProcesses());  // USB before any listing
    script.startCount = 2;
    ASSERT_EQ(List(), ComOk);
    Transport& bluetooth = CurrentTransport();
    EXPECT_FALSE(bluetooth.SharedWithOtherProcesses());
    EXPECT_FALSE(bluetooth.SealsProtectedMessages());
    EXPECT_TRUE(ChallengeTransport().SealsProtectedMessages());  // the challenge still goes over USB

    // The module's results, translated once; its answer never past 1024 bytes.
    struct Case {
        // Result 0 is Ok, 2 is Lost, 3 is Mismatch, and the others tried, 1 and 200, are Failed. A
        // mismatch keeps its length of 7. Lengths are held to the buffer: 5000 becomes 1024 and -3
        // becomes 0.
        std::int32_t moduleResult;
        std::int32_t moduleLength;
        LinkResult result;
        std::int32_t length;
    } cases[] = {
        {0, 5, LinkResult::Ok, 5},         {2, 0, LinkResult::Lost, 0},     {3, 7, LinkResult::Mismatch, 7},
        {1, 0, LinkResult::Failed, 0},     {200, 0, LinkResult::Failed, 0}, {0, 5000, LinkResult::Ok, 1024},
        {0, -3, LinkResult::Ok, 0},
    };
    // Must not be smaller than the 1024 bytes the double may write.
    Bytes answer(1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moduleResult);
        script.trmsgResult = c.moduleResult;
        script.trmsgLength = c.moduleLength;
        // 0x1A5 does not fit in a byte: cut to one it would be 0xA5, so the check of the first
        // message after the loop shows that the command arrives whole. That check also expects
        // index 1, the last of the two devices reported.
        const LinkAnswer got = bluetooth.Exchange(0x1A5, nullptr, 0, answer.data(), answer.size(), 5000);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.length, c.length);
        EXPECT_FALSE(got.answered);  // the module gives no answer code
    }
    // The last device the module reported, the whole command value.
    EXPECT_EQ(script.messages.front(), (std::pair<std::int32_t, std::uint32_t>{1, 0x1A5}));

    // Exchanges have already succeeded on this same transport, so the result below also shows that
    // the entry point is looked up again for a later exchange, not remembered from the first.
    script.hasTrmsg = false;
    EXPECT_EQ(bluetooth.Exchange(165, nullptr, 0, answer.data(), answer.size(), 5000).result,
              LinkResult::NoEntryPoint);
}

// The module freed on another thread (a refused open) while BT_TRMSG waits
// for its answer: the message gets its answer, and the module is freed only
// once it has.
TEST_F(SessionTest, TheModuleIsFreedOnlyAfterTheMessageUnderWay) {
    ASSERT_EQ(List(), 0);  // no USB token: the module's device
    ASSERT_EQ(ConnectDevice(0), 0);
    testing::CallGate gate;
    script.onTrmsg = [&] { gate.Enter(); };
    script.trmsgLength = 3;

    std::array<std::uint8_t, 1024> answer{};
    LinkAnswer got;
    std::thread sender([&] { got = CurrentTransport().Exchange(0xB6, nullptr, 0, answer.data(), answer.size(), 5000); });
    ASSERT_TRUE(gate.WaitEntered());
    script.openResult = 1;
    std::int32_t connected = -1;
    std::thread connector([&] { connected = ConnectDevice(0); });
    // No new call reaches the module before its free waits for this one.
    EXPECT_TRUE(testing::WaitUntil([] { return !Link().moduleLoaded; }));
    gate.Release();
    sender.join();
    connector.join();

    EXPECT_EQ(got.result, LinkResult::Ok);
    EXPECT_EQ(got.length, 3);
    EXPECT_EQ(answer[2], 2);
    EXPECT_EQ(connected, ComNotConnected);
    EXPECT_EQ(script.frees, 1);
    EXPECT_FALSE(freedUnderTrmsg);
    // Later messages find no module: a lost link.
    EXPECT_EQ(BluetoothTransport().Exchange(0xB6, nullptr, 0, answer.data(), answer.size(), 5000).result,
              LinkResult::Lost);
}

}  // namespace
}  // namespace zolav::link
