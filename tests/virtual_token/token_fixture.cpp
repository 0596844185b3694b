/*
 * Sets up what the token tests share: a temporary directory, a ready-made state and a Token with
 * hosts connected to it. start() copies in the cached state and builds the Token; host() connects
 * to that Token's socket, so start() comes first. restart() reuses the profile last started.
 */
#include "token_fixture.hpp"

#include <unistd.h>

#include <cstdlib>

#include "store.hpp"

namespace zolav::vtoken::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // Socket paths must stay short (108 bytes), so test directories live directly in /tmp.
    char pattern[] = "/tmp/vt-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

const fs::path& state_template() {
    static const fs::path cache = [] {
        fs::path target = VT_STATE_CACHE;
        if (fs::exists(target / "state.json")) return target;
        // The state is built under a name of this process's own and renamed when done, so a
        // half-built one doesn't appear under the final name.
        fs::path tmp = target;
        tmp += ".tmp" + std::to_string(::getpid());
        fs::remove_all(tmp);
        { TokenStore store(default_profile(), tmp); }
        std::error_code ec;
        fs::rename(tmp, target, ec);  // another test program may have been quicker
        if (ec) fs::remove_all(tmp);
        return target;
    }();
    return cache;
}

Profile TokenTest::test_profile() {
    Profile p = default_profile();
    p.channel_key = kMasterKey;
    p.scan_pause_ms = 20;
    return p;
}

void TokenTest::SetUp() { ::unsetenv("ZOLAV_CHANNEL_KEY_FILE"); }

void TokenTest::TearDown() { token_.reset(); }

void TokenTest::start(std::optional<Profile> profile) {
    profile_ = profile ? *profile : test_profile();
    // An existing state is left alone, so a restarted token finds what the former one stored.
    if (!fs::exists(state())) fs::copy(state_template(), state(), fs::copy_options::recursive);
    TokenConfig config;
    config.bus_dir = bus();
    config.name = "t";
    config.profile = profile_;
    config.state_dir = state();
    token_ = std::make_unique<Token>(config);
}

void TokenTest::restart() {
    // Without this, start() would construct the new token while the old one still held the same
    // name and state directory.
    token_.reset();
    start(profile_);
}

std::unique_ptr<RawHost> TokenTest::host() {
    auto h = std::make_unique<RawHost>(token_->socket_path());
    if (profile_.channel_key) h->set_master_key(*profile_.channel_key);
    return h;
}

}  // namespace zolav::vtoken::test
