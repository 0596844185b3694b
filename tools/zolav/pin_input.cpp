#include "pin_input.h"

#include "lock_notice.h"
#include "zolav_support/secure_zero.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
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

void Wipe(std::string& s) {
    support::SecureZero(s.data(), s.size());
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

bool ReadLineNoEcho(const std::string& prompt, std::string& line) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    if (console) {
        gConsole = in;
        gConsoleMode = mode;
        SetConsoleCtrlHandler(RestoreEcho, TRUE);
        SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::fputs(prompt.c_str(), stderr);
    char buffer[256] = {};
    DWORD got = 0;
    const bool ok = ReadFile(in, buffer, sizeof buffer - 1, &got, nullptr) != 0;
    if (console) {
        SetConsoleMode(in, mode);
        SetConsoleCtrlHandler(RestoreEcho, FALSE);
        gConsole = INVALID_HANDLE_VALUE;
    }
    CloseHandle(in);
    std::fputs("\n", stderr);
    line.assign(buffer, got);
    support::SecureZero(buffer);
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

bool ReadLineNoEcho(const std::string& prompt, std::string& line) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    const int fd = fileno(tty);
    termios saved{};
    const bool terminal = tcgetattr(fd, &saved) == 0;
    struct sigaction previous[std::size(kEndingSignals)];
    if (terminal) {
        gSaved = saved;
        gTerminal = fd;
        struct sigaction restore{};
        restore.sa_handler = RestoreEcho;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &restore, &previous[i]);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), tty);
    std::fflush(tty);
    char buffer[256] = {};
    const bool got = std::fgets(buffer, sizeof buffer, tty) != nullptr;
    if (terminal) {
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


#ifdef _WIN32
bool AskAtTerminal(const std::string& question) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    std::fputs(question.c_str(), stderr);
    char buffer[16] = {};
    DWORD got = 0;
    const bool ok = ReadFile(in, buffer, sizeof buffer - 1, &got, nullptr) != 0;
    CloseHandle(in);
    return ok && got > 0 && (buffer[0] == 'y' || buffer[0] == 'Y');
}
#else
bool AskAtTerminal(const std::string& question) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    std::fputs(question.c_str(), tty);
    std::fflush(tty);
    char buffer[16] = {};
    const bool got = std::fgets(buffer, sizeof buffer, tty) != nullptr;
    std::fclose(tty);
    const std::string answer = got ? std::string(buffer, std::strcspn(buffer, "\r\n")) : std::string();
    return answer == "y" || answer == "Y" || answer == "yes";
}
#endif

// The PIN file's line `index` (from 0). The file is looked at before it is
// read: a directory or a device gets said for what it is, and only then does
// its mode count. A PIN that its group or other users can read is no secret,
// and one they can write lets them spend its tries. A pipe, as `<(command)`
// gives, is private to its reader.
bool ReadPinFile(const std::string& path, int index, std::string& line, std::string& error) {
#ifndef _WIN32
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = "cannot read the PIN file " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    auto refuse = [&](const std::string& why) {
        close(fd);
        error = "the PIN file " + path + " " + why;
        return false;
    };
    if (S_ISDIR(st.st_mode)) return refuse("is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return refuse("is not a regular file");
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return refuse(std::string("is open to other users (mode ") + mode + "); make it private: chmod 600 " + path);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string text;
    char buffer[256];
    for (ssize_t n; text.size() < 4096 && (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::memset(buffer, 0, sizeof buffer);
            Wipe(text);
            return refuse(std::string("cannot be read: ") + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::memset(buffer, 0, sizeof buffer);
    close(fd);
#else
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the PIN file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(file)), {});
#endif
    std::size_t start = 0;
    for (int i = 0; i < index && start != std::string::npos; ++i) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos || start >= text.size()) {
        Wipe(text);
        error = "the PIN file " + path + " has no line " + std::to_string(index + 1);
        return false;
    }
    line = text.substr(start, text.find('\n', start) == std::string::npos ? std::string::npos : text.find('\n', start) - start);
    Wipe(text);
    return true;
}

}  // namespace

std::optional<Pin> PinSource::Read(const std::string& prompt, std::string& error) { return ReadChecked(prompt, false, error); }

std::optional<Pin> PinSource::ReadChecked(const std::string& prompt, bool fresh, std::string& error) {
    std::string line;
    switch (kind_) {
    case Kind::Terminal:
        if (const PromptScope typing; !ReadLineNoEcho(prompt, line)) {
            error = "no terminal to read the PIN from (use --pin-file FILE or --pin-stdin)";
            return std::nullopt;
        }
        break;
    case Kind::File:
        if (!ReadPinFile(file_, lineInFile_, line, error)) return std::nullopt;
        ++lineInFile_;
        break;
    case Kind::Stdin:
        if (!std::getline(std::cin, line)) {
            error = "no PIN on standard input";
            return std::nullopt;
        }
        break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The token takes any 8 bytes, but its PINs are 8 digits: anything else
    // is most likely a slip that would cost a try. A current PIN outside the
    // rule is sent only when the person at the terminal says so; a new one
    // never leaves the rule.
    const bool digits = line.size() == 8 && line.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        const bool ask = line.size() == 8 && !fresh && kind_ == Kind::Terminal;
        const PromptScope typing;
        if (!ask || !AskAtTerminal("That PIN is not 8 digits. Send it anyway? A wrong PIN costs a try. [y/N] ")) {
            error = fresh ? "a new PIN is 8 digits"
                    : line.size() != 8 ? "a PIN is 8 digits"
                    : ask ? "the PIN is not 8 digits, so it was not sent"
                          : "the PIN is not 8 digits, so it was not sent (type it at the terminal to send it anyway)";
            Wipe(line);
            return std::nullopt;
        }
    }
    Pin pin{};
    std::memcpy(pin.data(), line.data(), 8);
    Wipe(line);
    return pin;
}

std::optional<Pin> PinSource::ReadNew(const std::string& prompt, std::string& error) {
    std::optional<Pin> pin = ReadChecked(prompt, true, error);
    if (!pin || kind_ != Kind::Terminal) return pin;
    std::optional<Pin> again = ReadChecked("the same PIN again: ", true, error);
    if (!again) {
        ClearPin(*pin);
        return std::nullopt;
    }
    const bool same = *pin == *again;
    ClearPin(*again);
    if (!same) {
        ClearPin(*pin);
        error = "the two new PINs differ";
        return std::nullopt;
    }
    return pin;
}

void ClearPin(Pin& pin) { support::SecureZero(pin.data(), pin.size()); }

}  // namespace zolav::cli
