// A token per test, started in-process on its own bus directory. Keys are generated once per
// build tree into a template state that every test copies, so only the first run pays for RSA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>

#include "raw_host.hpp"
#include "vtoken.hpp"

namespace zolav::vtoken::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The state directory of the default profile's keys, made on first use.
const std::filesystem::path& state_template();

// Waits for `done` to hold, checking often, for at most `deadline`: the
// generous bound a loaded machine still meets. True once it holds.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline const Bytes kMasterKey = ascii("QWERTYUIOPASDFGH");

class TokenTest : public ::testing::Test {
protected:
    // The default profile with the channel key the raw host knows.
    static Profile test_profile();
    void SetUp() override;
    void TearDown() override;

    void start(std::optional<Profile> profile = std::nullopt);
    void restart();  // the same state directory, the same profile
    std::unique_ptr<RawHost> host();

    std::filesystem::path state() const { return dir_.path() / "state"; }
    std::filesystem::path bus() const { return dir_.path() / "bus"; }

    TempDir dir_;
    Profile profile_;
    std::unique_ptr<Token> token_;
};

}  // namespace zolav::vtoken::test
