// The libusb backend on a bus of umockdev device models, with the software
// token's device core answering behind usbdevfs.
//
// Each test builds the bus here, then runs one scenario of the backend in a
// child process under umockdev's preload (libusb sees only the model bus
// there), and finally looks at what the device core saw.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device.hpp"
#include "link/usb_bus.h"
#include "usbfs_bench.hpp"

namespace zolav::link::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kToken = 2;       // the token every scenario opens: bus 1, address 2
constexpr int kLaterToken = 7;  // a second token, plugged in before the first
constexpr int kOtherRelease = 3;
constexpr int kOtherVendor = 4;
const char* const kTokenPath = "usb:001:002";

// SELECT of the token's applet, framed as message 165.
const Bytes kSelectFrame = {0xA5, 0x00, 0x0C, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD4, 0x10, 0x65, 0x09, 0x90, 0x00, 0x50};
const Bytes kSelectApdu(kSelectFrame.begin() + 3, kSelectFrame.end());
const Bytes kPingFrame = {0xA3, 0x00, 0x00};  // message 163: answered by a bare header

bool UnderPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// ---- the child's side ----------------------------------------------------------------------

int failures = 0;

#define CHILD_CHECK(condition)                                                                 \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                        \
        }                                                                                      \
    } while (0)

#define CHILD_REQUIRE(condition)                                                                     \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "%s:%d: requirement failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                              \
            return;                                                                                  \
        }                                                                                            \
    } while (0)

struct Answer {
    int result = UsbFailed;
    int code = -1;
    Bytes data;
};

std::unique_ptr<UsbDevice> OpenWithPipes(const std::string& path) {
    std::unique_ptr<UsbDevice> device = PlatformUsbBackend().Open(path);
    if (device && (!device->OpenPipe(0) || !device->OpenPipe(1))) return nullptr;
    return device;
}

int Write(UsbDevice& device, const Bytes& bytes) {
    return device.Write(bytes.data(), bytes.size());
}

// An answer as the link reads it: the 3-byte header, then the data in reads
// of at most 64 bytes.
Answer ReadAnswer(UsbDevice& device, int timeoutMs = 2000) {
    Answer answer;
    std::array<std::uint8_t, 1024> buffer{};
    std::size_t got = 0;
    answer.result = device.Read(buffer.data(), 3, got, timeoutMs);
    if (answer.result != UsbOk) return answer;
    if (got != 3) {
        answer.result = UsbFailed;
        return answer;
    }
    answer.code = buffer[0];
    const std::size_t length = static_cast<std::size_t>(buffer[1] << 8 | buffer[2]);
    while (answer.data.size() < length) {
        const std::size_t ask = std::min<std::size_t>(64, length - answer.data.size());
        answer.result = device.Read(buffer.data(), ask, got, timeoutMs);
        if (answer.result != UsbOk) return answer;
        answer.data.insert(answer.data.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    }
    return answer;
}

bool EndsWith(const Bytes& bytes, const Bytes& tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
}

void FindsTokensByHardwareId() {
    UsbBackend& bus = PlatformUsbBackend();
    CHILD_CHECK(bus.CountTokens() == 2);
    std::string first, second, third;
    CHILD_CHECK(bus.FindTokenPath(0, first) && first == kTokenPath);
    CHILD_CHECK(bus.FindTokenPath(1, second) && second == "usb:001:007");
    CHILD_CHECK(!bus.FindTokenPath(2, third));
    CHILD_CHECK(!bus.FindTokenPath(-1, third));
    // Vendor and product of the token, another release: not a token.
    CHILD_CHECK(bus.Open("usb:001:003") == nullptr);
    CHILD_CHECK(bus.Open("usb:001:009") == nullptr);
    CHILD_CHECK(bus.Open("garbage") == nullptr);

    std::unique_ptr<UsbDevice> held = bus.Open(kTokenPath);
    CHILD_REQUIRE(held != nullptr);
    // An open token is not held: it opens again, and the next token too.
    CHILD_CHECK(bus.Open(kTokenPath) != nullptr);
    CHILD_CHECK(bus.Open(second) != nullptr);
}

// Two programs on one token: this one keeps it open while another opens it
// and exchanges, then exchanges again itself. Neither holds the interface
// between its transfers.
int ExchangePing(UsbDevice& token) {
    if (Write(token, kPingFrame) != UsbOk) return -1;
    return ReadAnswer(token).code;
}

void SharedByTwoProcesses() {
    std::unique_ptr<UsbDevice> token = OpenWithPipes(kTokenPath);
    CHILD_REQUIRE(token != nullptr);
    CHILD_CHECK(ExchangePing(*token) == 0xA3);

    std::array<char, 4096> self{};
    CHILD_REQUIRE(readlink("/proc/self/exe", self.data(), self.size() - 1) > 0);
    const pid_t other = fork();
    CHILD_REQUIRE(other >= 0);
    if (other == 0) {
        execl(self.data(), self.data(), "--child", "second-process", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    CHILD_REQUIRE(waitpid(other, &status, 0) == other);
    CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CHILD_CHECK(ExchangePing(*token) == 0xA3);
}

void SecondProcess() {
    std::unique_ptr<UsbDevice> token = OpenWithPipes(kTokenPath);
    CHILD_REQUIRE(token != nullptr);
    CHILD_REQUIRE(Write(*token, kSelectFrame) == UsbOk);
    const Answer select = ReadAnswer(*token);
    CHILD_CHECK(select.result == UsbOk && select.code == 0xA5 && EndsWith(select.data, {0x90, 0x00}));
}

void ExchangesInPackets() {
    std::unique_ptr<UsbDevice> token = PlatformUsbBackend().Open(kTokenPath);
    CHILD_REQUIRE(token != nullptr);
    CHILD_CHECK(token->OpenPipe(0));
    CHILD_CHECK(token->OpenPipe(1));
    CHILD_CHECK(!token->OpenPipe(2));  // interface 0 has two endpoints

    CHILD_REQUIRE(Write(*token, kSelectFrame) == UsbOk);
    Answer select = ReadAnswer(*token);
    CHILD_CHECK(select.result == UsbOk);
    CHILD_CHECK(select.code == 0xA5);
    CHILD_CHECK(EndsWith(select.data, {0x90, 0x00}));

    // A read asking for more than the token sends returns the short packet.
    CHILD_REQUIRE(Write(*token, kPingFrame) == UsbOk);
    std::array<std::uint8_t, 1024> buffer{};
    std::size_t got = 0;
    CHILD_CHECK(token->Read(buffer.data(), 64, got, 2000) == UsbOk);
    CHILD_CHECK(got == 3 && buffer[0] == 0xA3 && buffer[1] == 0 && buffer[2] == 0);

    // A write goes out while another thread waits in a read (a cancel
    // message does this), and the read gets the answer.
    int waited = UsbFailed;
    std::size_t waitedGot = 0;
    std::array<std::uint8_t, 64> header{};
    std::thread reader([&] { waited = token->Read(header.data(), 3, waitedGot, 3000); });
    std::this_thread::sleep_for(milliseconds(100));
    const int wrote = Write(*token, kPingFrame);
    reader.join();
    CHILD_CHECK(wrote == UsbOk);
    CHILD_CHECK(waited == UsbOk && waitedGot == 3 && header[0] == 0xA3);
}

void ReadsTimeOut() {
    std::unique_ptr<UsbDevice> token = OpenWithPipes(kTokenPath);
    CHILD_REQUIRE(token != nullptr);
    std::array<std::uint8_t, 64> buffer{};
    struct Case {
        int timeoutMs;
        milliseconds atLeast, atMost;
    };
    for (const Case& c :
         // The upper bounds catch a read that ignores its time-out; they leave a
         // loaded machine all the room it needs.
         {Case{300, milliseconds(250), milliseconds(20000)}, Case{0, milliseconds(0), milliseconds(20000)}}) {
        std::size_t got = 777;
        const auto start = Clock::now();
        const int result = token->Read(buffer.data(), 64, got, c.timeoutMs);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        CHILD_CHECK(result == UsbReadTimedOut);
        CHILD_CHECK(got == 777);  // nothing written on failure
        CHILD_CHECK(took >= c.atLeast && took <= c.atMost);
    }
    // The reads given up took nothing with them: the next answer comes whole.
    CHILD_REQUIRE(Write(*token, kSelectFrame) == UsbOk);
    Answer select = ReadAnswer(*token);
    CHILD_CHECK(select.result == UsbOk && select.code == 0xA5 && EndsWith(select.data, {0x90, 0x00}));
}

void AnswersControlRequests() {
    std::unique_ptr<UsbDevice> token = OpenWithPipes(kTokenPath);
    CHILD_REQUIRE(token != nullptr);
    const Bytes& expected = vtoken::Device::configuration_descriptor();

    // The configuration, first with room for 256 bytes, then with its total length.
    for (std::uint8_t length : {std::uint8_t{0}, static_cast<std::uint8_t>(expected.size())}) {
        const std::array<std::uint8_t, 8> setup = {0x80, 6, 0x00,   0x02,
                                                   0,    0, length, length == 0 ? std::uint8_t{1} : std::uint8_t{0}};
        std::array<std::uint8_t, 256> config{};
        CHILD_CHECK(token->Control(setup, config.data()) == UsbOk);
        CHILD_CHECK(std::equal(expected.begin(), expected.end(), config.begin()));
        CHILD_CHECK(config[expected.size()] == 0);  // nothing past what the token sent
    }
    // Requests the token stalls.
    std::array<std::uint8_t, 4> data = {1, 2, 3, 4};
    const std::array<std::uint8_t, 8> vendorIn = {0xC0, 0x01, 0, 0, 0, 0, 4, 0};
    const std::array<std::uint8_t, 8> vendorOut = {0x40, 0x02, 0, 0, 0, 0, 4, 0};
    CHILD_CHECK(token->Control(vendorIn, data.data()) == UsbControlFailed);
    CHILD_CHECK(token->Control(vendorOut, data.data()) == UsbControlFailed);
}

void FailsAfterUnplug() {
    UsbBackend& bus = PlatformUsbBackend();
    std::unique_ptr<UsbDevice> token = OpenWithPipes(kTokenPath);
    CHILD_REQUIRE(token != nullptr);
    CHILD_REQUIRE(Write(*token, kPingFrame) == UsbOk);
    CHILD_CHECK(ReadAnswer(*token).code == 0xA3);

    // Pulled out while a read waits: the read ends at once, not at its time-out.
    int waited = UsbOk;
    std::array<std::uint8_t, 64> buffer{};
    std::size_t got = 0;
    const auto start = Clock::now();
    std::thread reader([&] { waited = token->Read(buffer.data(), 3, got, 120000); });
    std::this_thread::sleep_for(milliseconds(200));
    CHILD_CHECK(AskBench("unplug 2"));
    reader.join();
    CHILD_CHECK(waited == UsbFailed);
    CHILD_CHECK(Clock::now() - start < milliseconds(60000));  // far below the read's own time-out

    CHILD_CHECK(Write(*token, kPingFrame) == UsbWriteFailed);
    CHILD_CHECK(token->Read(buffer.data(), 3, got, 100) == UsbFailed);
    const std::array<std::uint8_t, 8> setup = {0x80, 6, 0x00, 0x02, 0, 0, 9, 0};
    CHILD_CHECK(token->Control(setup, buffer.data()) == UsbControlFailed);

    // The listing follows the bus's removal event, which arrives on its own thread.
    int count = 1;
    const auto listed = Clock::now();
    while ((count = bus.CountTokens()) != 0 && Clock::now() - listed < milliseconds(30000))
        std::this_thread::sleep_for(milliseconds(20));
    CHILD_CHECK(count == 0);
    std::string path;
    CHILD_CHECK(!bus.FindTokenPath(0, path));
    CHILD_CHECK(bus.Open(kTokenPath) == nullptr);
    token.reset();  // closing a token that is gone is harmless
}

const std::map<std::string, std::function<void()>>& Scenarios() {
    static const std::map<std::string, std::function<void()>> scenarios = {
        {"discovery", FindsTokensByHardwareId}, {"exchange", ExchangesInPackets}, {"timeout", ReadsTimeOut},
        {"control", AnswersControlRequests},    {"unplug", FailsAfterUnplug},
        {"shared", SharedByTwoProcesses},       {"second-process", SecondProcess},
    };
    return scenarios;
}

int RunScenario(const std::string& name) {
    if (!UnderPreload()) {
        std::fprintf(stderr, "scenario %s must run under umockdev-wrapper\n", name.c_str());
        return 2;
    }
    auto it = Scenarios().find(name);
    if (it == Scenarios().end()) {
        std::fprintf(stderr, "no scenario %s\n", name.c_str());
        return 2;
    }
    it->second();
    return failures == 0 ? 0 : 1;
}

// ---- this process: the bus and the device core ---------------------------------------------

std::vector<vtoken::LogEntry> Messages(UsbfsBench& bench, int address) {
    std::vector<vtoken::LogEntry> messages;
    for (vtoken::LogEntry& e : bench.Log(address))
        if (e.kind == "message") messages.push_back(std::move(e));
    return messages;
}

class LibusbBackend : public ::testing::Test {
protected:
    void SetUp() override { bench.Plug(kToken); }
    void TearDown() override {
        EXPECT_TRUE(bench.UnknownRequests(kToken).empty()) << "libusb made requests the bench does not serve";
    }

    UsbfsBench bench;
};

TEST_F(LibusbBackend, FindsTokensByHardwareIdInBusOrder) {
    bench.Plug(kLaterToken);
    bench.Plug(kOtherRelease, {0x2191, 0x1001, 0x0200});
    bench.Plug(kOtherVendor, {0x1D6B, 0x0002, 0x0100});
    EXPECT_EQ(bench.RunChild("discovery"), 0);
}

TEST_F(LibusbBackend, ExchangesSelectInPacketsWhileReadAndWriteOverlap) {
    ASSERT_EQ(bench.RunChild("exchange"), 0);
    const std::vector<vtoken::LogEntry> messages = Messages(bench, kToken);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].command, 165);
    EXPECT_EQ(messages[0].data, kSelectApdu);
    EXPECT_EQ(messages[0].writes, std::vector<int>{15});  // one write on the out-pipe
    EXPECT_EQ(messages[1].command, 163);
    EXPECT_EQ(messages[2].command, 163);
    EXPECT_EQ(bench.Interleavings(kToken), 0u);
}

TEST_F(LibusbBackend, ReadsTimeOutWithoutLosingTheNextAnswer) {
    EXPECT_EQ(bench.RunChild("timeout"), 0);
}

TEST_F(LibusbBackend, ReadsTheConfigurationThroughControlRequests) {
    ASSERT_EQ(bench.RunChild("control"), 0);
    int configurationReads = 0;
    for (const vtoken::LogEntry& e : bench.Log(kToken))
        if (e.kind == "control" && !e.stalled && e.data.size() >= 4 && e.data[3] == 0x02) ++configurationReads;
    EXPECT_EQ(configurationReads, 2);
}

TEST_F(LibusbBackend, TwoProcessesOpenTheTokenAndTakeTurns) {
    ASSERT_EQ(bench.RunChild("shared"), 0);
    std::vector<int> commands;
    for (const vtoken::LogEntry& e : Messages(bench, kToken)) commands.push_back(e.command);
    EXPECT_EQ(commands, (std::vector<int>{163, 165, 163}));  // the second process's SELECT between the pings
    EXPECT_EQ(bench.Interleavings(kToken), 0u);
}

TEST_F(LibusbBackend, FailsEveryTransferAfterAnUnplug) {
    EXPECT_EQ(bench.RunChild("unplug"), 0);
}

}  // namespace
}  // namespace zolav::link::testing

int main(int argc, char** argv) {
    using zolav::link::testing::UnderPreload;
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return zolav::link::testing::RunScenario(argv[2]);
    // The bench sends the bus's uevents, and umockdev finds the model's sysfs
    // entries for them only through its preload: the tests run under it too.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && !UnderPreload()) {
        zolav::link::testing::AllowPreloadBeforeSanitizer();
        std::vector<char*> args = {const_cast<char*>("umockdev-wrapper")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("umockdev-wrapper");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
