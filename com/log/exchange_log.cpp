/*
 * Formats log lines and appends them to the place ZOLAV_LOG names, opening and closing a file for
 * each line, so no handle is kept between calls. A line that cannot be opened or written is
 * dropped without telling the caller. Stopwatch and Hex only return text and log nothing
 * themselves.
 */
#include "log/exchange_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zolav::log {
namespace {

std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below one second: 1700000000123 ms since the epoch gives 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

unsigned long ProcessId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

bool Enabled() {
    const char* place = std::getenv("ZOLAV_LOG");
    return place != nullptr && *place != '\0';
}

void Write(const char* library, const std::string& text) {
    // Tested here too, so a call without Enabled() first is harmless; an empty value counts as
    // off.
    const char* place = std::getenv("ZOLAV_LOG");
    if (place == nullptr || *place == '\0') return;
    const std::string line = Now() + " " + library + "[" + std::to_string(ProcessId()) + "]: " + text + "\n";
    const std::string where = place;
#ifdef _WIN32
    // Binary mode keeps the newline a single byte.
    std::FILE* file = where == "stderr" ? stderr : std::fopen(place, "ab");
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    // stderr belongs to the whole process, so it is flushed but not closed.
    if (file == stderr) std::fflush(file);
    else std::fclose(file);
#else
    // Appended in one write, so that the lines of several processes stay whole.
    const int fd = where == "stderr" ? 2 : open(place, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) {
        // A log that cannot be written changes nothing else.
    }
    if (fd != 2) close(fd);
#endif
}

std::string Stopwatch::Elapsed() const {
    // The steady clock keeps wall-clock changes out of the result.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        // No space leads or trails, and n == 0 gives an empty string.
        if (i > 0) text += ' ';
        // High half first: 0xA4 gives 'A', then '4'.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace zolav::log
