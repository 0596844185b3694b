// The virtual bus on Windows: tokens on loopback TCP, each announced by a
// file NAME.tcp in the bus directory. A listing connects to each token once,
// to read its descriptor, and keeps what it found while the directory's
// stamp stands.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "link/usb_bus.h"

namespace zolav::link {
namespace {

namespace fs = std::filesystem;

// A token that answers each connection with its device descriptor and
// counts the connections.
class FakeToken {
public:
    FakeToken(const fs::path& bus, const std::string& name) : file_(bus / (name + ".tcp")) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no loopback listener: " << WSAGetLastError();
        std::ofstream(file_) << "127.0.0.1:" << ntohs(address.sin_port);
        serving_ = std::thread([this] { Serve(); });
    }
    ~FakeToken() {
        closesocket(listener_);  // ends the accept
        serving_.join();
        fs::remove(file_);
    }
    int connections() const { return connections_; }

private:
    void Serve() {
        static const char descriptor[] = {'D', 0, 18, 18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                          static_cast<char>(0x91), 0x21, 0x01, 0x10, 0x00, 0x01, 1, 2, 3, 1};
        for (;;) {
            const SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            ++connections_;
            send(s, descriptor, sizeof descriptor, 0);
            char sink[256];
            while (recv(s, sink, sizeof sink, 0) > 0) {
            }
            closesocket(s);
        }
    }

    const fs::path file_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<int> connections_{0};
    std::thread serving_;
};

// Stamps the directory as if it had stood a while, so that its stamp tells
// the next change apart; each call a different time.
void Settle(const fs::path& bus) {
    static int calls = 0;
    const HANDLE handle = CreateFileW(bus.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER at{};
    at.LowPart = now.dwLowDateTime;
    at.HighPart = now.dwHighDateTime;
    at.QuadPart -= (3600ULL - ++calls) * 10'000'000ULL + 1;  // an hour ago, give or take, never whole seconds
    FILETIME stamp{at.LowPart, at.HighPart};
    EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &stamp));
    CloseHandle(handle);
}

class VirtualBusOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        bus_ = fs::temp_directory_path() / ("zolav-virtual-bus-test-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(bus_);
        fs::create_directories(bus_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(bus_, ignored);
        WSACleanup();
    }
    fs::path bus_;
};

TEST_F(VirtualBusOnWindows, ListingsConnectOnlyWhenTheBusChanged) {
    auto first = std::make_unique<FakeToken>(bus_, "a");
    Settle(bus_);
    auto backend = MakeVirtualUsbBackend(bus_.string());
    EXPECT_EQ(backend->CountTokens(), 1);
    EXPECT_EQ(first->connections(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backend->CountTokens(), 1);
    std::string path;
    EXPECT_TRUE(backend->FindTokenPath(0, path));
    EXPECT_EQ(first->connections(), 1) << "listing again connects to nothing";

    // Plugged: both are listed, each connected to once more.
    FakeToken second(bus_, "b");
    Settle(bus_);
    EXPECT_EQ(backend->CountTokens(), 2);
    EXPECT_EQ(backend->CountTokens(), 2);
    EXPECT_EQ(first->connections(), 2);
    EXPECT_EQ(second.connections(), 1);

    // Unplugged: gone from the next listing.
    first.reset();
    EXPECT_EQ(backend->CountTokens(), 1);
    EXPECT_TRUE(backend->FindTokenPath(0, path));
    EXPECT_EQ(path, "b.tcp");
}

}  // namespace
}  // namespace zolav::link
