// PINs come from the terminal without echo, a file, or standard input, never
// from the command line, where other users of the machine could read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zolav::cli {

// The token's PINs are exactly 8 bytes.
using Pin = std::array<std::uint8_t, 8>;

class PinSource {
public:
    enum class Kind { Terminal, File, Stdin };
    PinSource() = default;
    PinSource(Kind kind, std::string file) : kind_(kind), file_(std::move(file)) {}

    // The next PIN: the prompt is shown only on a terminal. An error text on
    // failure. A PIN is 8 digits; 8 other characters are sent only once the
    // person at the terminal confirms them.
    std::optional<Pin> Read(const std::string& prompt, std::string& error);
    // A new PIN, always 8 digits: on a terminal it is typed twice, and two that differ are refused.
    std::optional<Pin> ReadNew(const std::string& prompt, std::string& error);

private:
    std::optional<Pin> ReadChecked(const std::string& prompt, bool fresh, std::string& error);
    Kind kind_ = Kind::Terminal;
    std::string file_;
    int lineInFile_ = 0;  // a file holds the current PIN on line 1, a new one on line 2
};

void ClearPin(Pin& pin);

}  // namespace zolav::cli
