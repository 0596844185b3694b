/*
 * Reads a PIN from the terminal without echo, from successive lines of a file, or from standard
 * input, and hands it over only if it is exactly eight bytes long. The terminal readers switch
 * echo off and install a handler that puts it back if the program is interrupted; the saved state
 * for that lives in globals, as a handler takes no context. The caller owns each returned Pin and
 * must wipe it with ClearPin.
 */
#include "pin_input.h"

#include "lock_notice.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <iostream>

namespace zolav::cli {
namespace {

// The writes go through a volatile pointer so that the compiler cannot drop them as dead stores.
// They must come before clear(), after which size() is 0 and the loop would do nothing.
void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

#ifdef _WIN32
// Ctrl-C at the prompt ends the program: the console gets its echo back first.
HANDLE gConsole = INVALID_HANDLE_VALUE;
DWORD gConsoleMode = 0;

BOOL WINAPI RestoreEcho(DWORD) {
    if (gConsole != INVALID_HANDLE_VALUE) SetConsoleMode(gConsole, gConsoleMode);
    return FALSE;  // and on to the default handler, which ends the process
}

// Opens the console itself rather than standard input, so the prompt still works while standard
// input is redirected, as with --in -.
bool ReadLineNoEcho(const std::string& prompt, std::string& line) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    if (console) {
        gConsole = in;
        gConsoleMode = mode;
        SetConsoleCtrlHandler(RestoreEcho, TRUE);
        // The handler and its saved mode are in place before echo goes off, so Ctrl-C finds
        // something to restore at any moment from here on.
        SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::fputs(prompt.c_str(), stderr);
    char buffer[256] = {};
    DWORD got = 0;
    const bool ok = ReadFile(in, buffer, sizeof buffer - 1, &got, nullptr) != 0;
    if (console) {
        // Undone in reverse: echo returns before the handler is removed.
        SetConsoleMode(in, mode);
        SetConsoleCtrlHandler(RestoreEcho, FALSE);
        gConsole = INVALID_HANDLE_VALUE;
    }
    CloseHandle(in);
    std::fputs("\n", stderr);
    line.assign(buffer, got);
    SecureZeroMemory(buffer, sizeof buffer);
    return ok && console;
}
#else
// A signal at the prompt (Ctrl-C, a hang-up) ends the program: the terminal
// gets its echo back first. Only async-signal-safe calls in the handler.
int gTerminal = -1;
termios gSaved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void RestoreEcho(int signal) {
    if (gTerminal >= 0) tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending and takes its
    // default action once the handler returns.
    raise(signal);
}

// Uses /dev/tty and not standard input or output, so prompt and answer reach the user even when
// both are redirected.
bool ReadLineNoEcho(const std::string& prompt, std::string& line) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    const int fd = fileno(tty);
    termios saved{};
    const bool terminal = tcgetattr(fd, &saved) == 0;
    struct sigaction previous[std::size(kEndingSignals)];
    if (terminal) {
        // The globals are filled before the handlers are installed, because a signal may arrive
        // right after the first sigaction.
        gSaved = saved;
        gTerminal = fd;
        struct sigaction restore{};
        restore.sa_handler = RestoreEcho;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &restore, &previous[i]);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH also discards input typed before the prompt, so it is not taken for part of
        // the PIN.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), tty);
    std::fflush(tty);
    char buffer[256] = {};
    const bool got = std::fgets(buffer, sizeof buffer, tty) != nullptr;
    if (terminal) {
        // Echo comes back while the handlers are still installed; only then do the previous ones
        // return.
        tcsetattr(fd, TCSAFLUSH, &saved);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous[i], nullptr);
        gTerminal = -1;
    }
    std::fputs("\n", tty);
    std::fclose(tty);
    line = buffer;
    std::memset(buffer, 0, sizeof buffer);
    return got;
}
#endif

}  // namespace

std::optional<Pin> PinSource::Read(const std::string& prompt, std::string& error) {
    std::string line;
    switch (kind_) {
    case Kind::Terminal:
        // typing lives until the end of the if statement, so the notice about other programs stays
        // silent for the whole read.
        if (const PromptScope typing; !ReadLineNoEcho(prompt, line)) {
            error = "no terminal to read the PIN from (use --pin-file FILE or --pin-stdin)";
            return std::nullopt;
        }
        break;
    case Kind::File: {
#ifndef _WIN32
        // A PIN that other users can read is no secret, and one they can write
        // lets them spend its tries.
        struct stat st{};
        if (stat(file_.c_str(), &st) != 0) {
            error = "cannot read the PIN file " + file_ + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // Only the bits for others are tested: mode 0644 has the read bit among them and is
        // refused, 0600 passes.
        if (st.st_mode & (S_IROTH | S_IWOTH)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
            error = "the PIN file " + file_ + " is open to other users (mode " + mode + "); make it private: chmod 600 " + file_;
            return std::nullopt;
        }
#endif
        std::ifstream file(file_);
        if (!file) {
            error = "cannot read the PIN file " + file_ + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // The file is opened anew on each call, so lines already used are read past: with
        // lineInFile_ at 1 the loop runs twice and leaves the second line in line.
        for (int i = 0; i <= lineInFile_; ++i)
            if (!std::getline(file, line)) {
                error = "the PIN file " + file_ + " has no line " + std::to_string(lineInFile_ + 1);
                return std::nullopt;
            }
        // Moves on only after a successful read, so the next call gets the following line.
        ++lineInFile_;
        break;
    }
    case Kind::Stdin:
        if (!std::getline(std::cin, line)) {
            error = "no PIN on standard input";
            return std::nullopt;
        }
        break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Counted in bytes after the line ending is gone: "12345678" with a trailing carriage return
    // passes. A wrong length returns no PIN, so callers have nothing to send to the token.
    if (line.size() != 8) {
        Wipe(line);
        error = "a PIN is exactly 8 characters";
        return std::nullopt;
    }
    Pin pin{};
    std::memcpy(pin.data(), line.data(), 8);
    Wipe(line);
    return pin;
}

// Asks twice only at a terminal, where typing is invisible; a file or standard input supplies the
// new PIN once.
std::optional<Pin> PinSource::ReadNew(const std::string& prompt, std::string& error) {
    std::optional<Pin> pin = Read(prompt, error);
    if (!pin || kind_ != Kind::Terminal) return pin;
    std::optional<Pin> again = Read("the same PIN again: ", error);
    if (!again) {
        ClearPin(*pin);
        return std::nullopt;
    }
    // Compared first, because the second copy is wiped on the next line whatever the outcome.
    const bool same = *pin == *again;
    ClearPin(*again);
    if (!same) {
        ClearPin(*pin);
        error = "the two new PINs differ";
        return std::nullopt;
    }
    return pin;
}

void ClearPin(Pin& pin) {
    // Volatile for the same reason as in Wipe: a plain fill just before the object dies could be
    // optimised away.
    volatile std::uint8_t* p = pin.data();
    for (std::size_t i = 0; i < pin.size(); ++i) p[i] = 0;
}

}  // namespace zolav::cli
