// A software token started in-process on a bus directory of its own, the
// way the integration tests meet the device.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "token_fixture.hpp"
#include "vtoken.hpp"

namespace zolav::testing {

namespace fs = std::filesystem;

class TokenOnBus {
public:
    // Starts token NAME in DIR/bus, its state copied from the per-build key cache.
    TokenOnBus(const fs::path& dir, const std::string& name = "t", const std::string& busName = "bus",
               std::optional<vtoken::Profile> custom = std::nullopt) {
        const fs::path state = dir / (name + ".state");
        if (!fs::exists(state)) fs::copy(vtoken::test::state_template(), state, fs::copy_options::recursive);
        vtoken::TokenConfig config;
        config.bus_dir = dir / busName;
        config.name = name;
        vtoken::Profile profile = custom ? *custom : vtoken::default_profile();
        profile.channel_key = vtoken::test::kMasterKey;
        profile.scan_pause_ms = 20;
        config.profile = profile;
        config.state_dir = state;
        token = std::make_unique<vtoken::Token>(config);
    }
    std::unique_ptr<vtoken::Token> token;
};

inline void SetBus(const char* variable, const fs::path& dir) { ::setenv(variable, dir.c_str(), 1); }

// A channel key file as the libraries accept it: readable by its owner only.
inline void WriteKeyFile(const fs::path& path, const std::string& text) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// The libraries' environment for a token on DIR/bus: the channel key file
// DIR/channel.key, and no Bluetooth bus.
inline void UseTokenBus(const fs::path& dir) {
    WriteKeyFile(dir / "channel.key", "QWERTYUIOPASDFGH\n");
    SetBus("ZOLAV_CHANNEL_KEY_FILE", dir / "channel.key");
    SetBus("ZOLAV_VIRTUAL_BUS", dir / "bus");
    ::unsetenv("ZOLAV_BLUETOOTH_BUS");
}

}  // namespace zolav::testing
