// The exchange log of both libraries, for people who look at a real token:
// with ZOLAV_LOG set to a file (or to "stderr"), one line per bio call, per
// APDU and per message, with what was sent, the lengths, the result and the
// time taken. A line never holds a PIN, a key or the data of an APDU: only
// commands, lengths, status words and results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zolav::log {

// Whether ZOLAV_LOG asks for the log; read at the first use in a process (and
// again in a child made by fork), so a program may set it before any call.
bool Enabled();

// Appends "TIME LIBRARY[PID]: TEXT" as one line, in one write.
void Write(const char* library, const std::string& text);

// The time since it was made, as "12.3 ms".
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    std::string Elapsed() const;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zolav::log
