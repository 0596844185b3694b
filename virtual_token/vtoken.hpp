// The software token in-process: a device core behind the socket wire of the virtual bus,
// with the operations tests use to steer it. The program zolav-vtoken is this class plus
// argument parsing and signal handling; its control socket speaks the same operations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.hpp"
#include "json.hpp"
#include "profile.hpp"

namespace zolav::vtoken {

struct TokenConfig {
    std::filesystem::path bus_dir;            // DIR: NAME.sock (and NAME.tcp, NAME.ctl) go here
    std::string name = "vtoken";
    std::optional<Profile> profile;           // wins over profile_file
    std::optional<std::filesystem::path> profile_file;
    std::filesystem::path state_dir;          // empty: DIR/NAME.state
    bool tcp = false;                         // also listen on 127.0.0.1 and write NAME.tcp
    bool control_socket = true;               // NAME.ctl
};

class Token {
public:
    // Makes or loads the state, then listens; throws when it cannot.
    explicit Token(TokenConfig config);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // Closes every connection and removes NAME.sock, NAME.tcp and NAME.ctl. Idempotent.
    void stop();
    // True once stop() ran or a control client asked for it ("stop").
    bool stop_requested() const;

    std::filesystem::path socket_path() const;
    std::filesystem::path control_path() const;
    std::filesystem::path state_dir() const;
    int tcp_port() const;  // 0 without --tcp

    void queue_scan(ScanScript scan);
    void set_fault(Fault fault);
    void clear_fault() { set_fault(Fault{}); }
    std::vector<LogEntry> log() const;
    std::uint64_t interleavings() const;
    void reset();

    // One request of the control protocol, answered as the control socket answers it.
    Json control(const Json& request);

    struct Impl;

private:
    Json control_locked(const Json& request);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolav::vtoken
