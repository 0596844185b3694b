/*
 * Reads inputs and writes results for the commands, with "-" standing for the standard streams.
 * Input wraps an open source and knows its size where the system tells it; the two readers pull
 * from it, one streaming pieces to a callback and the other keeping a limited amount in memory.
 * Output can be checked beforehand without touching anything. A regular file is then written to a
 * temporary neighbour and moved over the target, so a failed write leaves the old content in
 * place, while devices and pipes are written directly. Failures come back as a text in error.
 */
#include "files.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace zolav::cli {
namespace {

constexpr std::size_t kPiece = 1 << 16;
constexpr std::uint64_t kProgressFrom = 64ull << 20;  // inputs from 64 MiB show their progress

std::string Name(const std::string& path) { return path == "-" ? "standard input" : path; }
std::string OutName(const std::string& path) { return path == "-" ? "standard output" : path; }
std::string Reason(int error) { return std::strerror(error); }

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(2) != 0;
#endif
}

// An open input: a file, or standard input.
class Input {
public:
    bool Open(const std::string& path, std::string& error) {
        path_ = path;
        if (path == "-") {
#ifdef _WIN32
            // In text mode Windows would turn CR LF into LF and take Ctrl-Z for the end of the
            // input, which spoils binary data.
            _setmode(_fileno(stdin), _O_BINARY);
#endif
            file_ = stdin;
            return true;
        }
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            error = "cannot read " + path + ": " + Reason(errno);
            return false;
        }
        // Set before the checks below, so the destructor closes the file on their error returns
        // too. Standard input is never owned and stays open.
        owned_ = true;
#ifndef _WIN32
        struct stat st{};
        if (fstat(fileno(file_), &st) == 0) {
            // On POSIX systems fopen can open a directory for reading and only the read fails, so
            // it is refused here.
            if (S_ISDIR(st.st_mode)) {
                error = "cannot read " + path + ": " + Reason(EISDIR);
                return false;
            }
            // Only a regular file has a size that says how much can be read; for a pipe or device
            // it stays 0.
            if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
        }
#else
        const long long end = _filelengthi64(_fileno(file_));
        if (end >= 0) size_ = static_cast<std::uint64_t>(end);
#endif
        return true;
    }
    ~Input() {
        if (owned_) std::fclose(file_);
    }
    // The next piece; 0 at the end, nullopt on an error.
    std::optional<std::size_t> Read(std::uint8_t* buffer, std::size_t size, std::string& error) {
        const std::size_t got = std::fread(buffer, 1, size, file_);
        // A short piece is not the end. Bytes that came before an error are still handed out, and
        // the error flag is looked at only when nothing was read.
        if (got == 0 && std::ferror(file_)) {
            error = "cannot read " + Name(path_) + ": " + Reason(errno);
            return std::nullopt;
        }
        return got;
    }
    std::uint64_t size() const { return size_; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::uint64_t size_ = 0;  // 0 when not known
};

#ifdef _WIN32
// Paths are in the ANSI code page. The count includes the terminator, which the last resize
// removes; a failed conversion gives an empty string.
std::wstring Wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}
// Call it before any other Windows call, such as CloseHandle, can replace the error.
std::string LastError() { return std::system_category().message(static_cast<int>(GetLastError())); }

bool WriteHandle(HANDLE file, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        // WriteFile takes a 32-bit count, so at most 1 GiB goes out at a time. A call that writes
        // nothing counts as failure, or the loop would not end.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        if (!WriteFile(file, data.data() + done, piece, &wrote, nullptr) || wrote == 0) return false;
        done += wrote;
    }
    return true;
}
#else
// write may take only part of the data or be interrupted by a signal, so it goes on from where it
// stopped until all is out.
bool WriteAll(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current directory.
std::string Directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
#endif

}  // namespace

// The callback's pointer is good only during the call, as the buffer is used again. Empty input
// gives no call at all. On a false return some pieces may already have been delivered, so what was
// built from them is incomplete.
bool ReadInPieces(const std::string& path, const std::function<void(const std::uint8_t*, std::size_t)>& piece,
                  const std::string& progress, std::string& error) {
    Input in;
    if (!in.Open(path, error)) return false;
    // Besides sparing small inputs, the size test keeps an unknown size of 0 out of the division
    // below.
    const bool show = !progress.empty() && in.size() >= kProgressFrom && StderrIsTerminal();
    std::vector<std::uint8_t> buffer(kPiece);
    std::uint64_t done = 0;
    // -1 means that nothing was shown yet, so 0% is printed too, and the closing newline is
    // written only after a progress line.
    int shown = -1;
    for (;;) {
        const std::optional<std::size_t> got = in.Read(buffer.data(), buffer.size(), error);
        if (!got) {
            if (shown >= 0) std::fputs("\n", stderr);
            return false;
        }
        if (*got == 0) break;
        piece(buffer.data(), *got);
        done += *got;
        if (show) {
            const int percent = static_cast<int>(done * 100 / in.size());
            if (percent != shown) {
                std::fprintf(stderr, "\rzolav: %s %d%%", progress.c_str(), percent);
                shown = percent;
            }
        }
    }
    if (shown >= 0) std::fputs("\n", stderr);
    return true;
}

// Returns at most limit bytes. An input over the limit is no error: whole turns false and the
// first bytes are still returned.
std::optional<Bytes> ReadSmall(const std::string& path, std::size_t limit, std::uint64_t& size, bool& whole, std::string& error) {
    Input in;
    if (!in.Open(path, error)) return std::nullopt;
    // A regular file says its size at once; anything else is read only to
    // one byte past the limit, never to its end.
    Bytes kept(limit + 1);
    std::size_t got = 0;
    while (got < kept.size()) {
        const std::optional<std::size_t> n = in.Read(kept.data() + got, kept.size() - got, error);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += *n;
    }
    // The extra byte tells a full input from a longer one. With limit 100, a file of 250 bytes
    // gives got = 101, whole = false, size = 250 and 100 bytes kept; a pipe with the same data
    // gives size 0, which stands for unknown.
    whole = got <= limit && in.size() <= limit;
    size = in.size() > 0 ? in.size() : whole ? got : 0;
    kept.resize(std::min(got, limit));
    return kept;
}

// Opens and creates nothing, so it can run before the work starts. It is no promise: WriteOutput
// may still fail and reports that itself.
bool CheckOutput(const std::string& path, std::string& error) {
    if (path == "-") return true;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "cannot write " + path + ": it is a directory";
        return false;
    }
    return true;
#else
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "cannot write " + path + ": " + Reason(EISDIR);
            return false;
        }
        if (S_ISREG(st.st_mode) && access(Directory(path).c_str(), W_OK) != 0 && access(path.c_str(), W_OK) != 0) {
            error = "cannot write " + path + ": " + Reason(errno);
            return false;
        }
        return true;
    }
    // A missing file is fine as long as its directory lets one be made; any other error means that
    // the path itself cannot be reached.
    if (errno != ENOENT) {
        error = "cannot write " + path + ": " + Reason(errno);
        return false;
    }
    if (access(Directory(path).c_str(), W_OK) != 0) {
        error = "cannot write " + path + ": " + Reason(errno);
        return false;
    }
    return true;
#endif
}

// privateFile matters only for a file that is new; on POSIX systems an existing one keeps its
// mode.
bool WriteOutput(const std::string& path, const Bytes& data, bool privateFile, std::string& error) {
    if (path == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        // fwrite may only fill the stream's buffer, so an error such as a full disk can show up
        // first in the flush.
        if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
            error = "cannot write standard output: " + Reason(errno);
            return false;
        }
        return true;
    }
    // Returns false so that callers can set the error and leave in one statement; in "ok ||
    // fail(...)" it runs only when the write failed.
    const auto fail = [&](const std::string& reason) {
        error = "cannot write " + OutName(path) + ": " + reason;
        return false;
    };
#ifdef _WIN32
    (void)privateFile;  // a new file takes its directory's access rules
    const std::wstring target = Wide(path);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("it is a directory");
    // A device (NUL, CON, a pipe) is written as it is.
    HANDLE existing = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // OPEN_EXISTING neither creates nor truncates, so a disk file found here is closed again
    // unchanged.
    if (existing != INVALID_HANDLE_VALUE) {
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            const bool ok = WriteHandle(existing, data);
            const std::string reason = ok ? std::string() : LastError();
            CloseHandle(existing);
            return ok || fail(reason);
        }
        CloseHandle(existing);
    }
    // For process 1234, out.bin gets out.bin.1234.tmp beside it. CREATE_NEW refuses a name that
    // already exists, so no other file is overwritten.
    const std::wstring temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(LastError());
    const bool written = WriteHandle(file, data);
    const std::string reason = written ? std::string() : LastError();
    CloseHandle(file);
    if (!written) {
        DeleteFileW(temporary.c_str());
        return fail(reason);
    }
    // The target changes only here, after all data was written and the handle closed.
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string moveReason = LastError();
        DeleteFileW(temporary.c_str());
        return fail(moveReason);
    }
    return true;
#else
    std::string target = path;
    mode_t mode = 0;
    bool keep = false;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(Reason(EISDIR));
        if (!S_ISREG(st.st_mode)) {
            // A device, FIFO or socket: written as it is, never replaced.
            const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return fail(Reason(errno));
            const bool ok = WriteAll(fd, data);
            // Saved because close may change errno before the reason is reported.
            const int saved = errno;
            if (close(fd) != 0 && ok) return fail(Reason(errno));
            return ok || fail(Reason(saved));
        }
        // Through a symlink the file it names is replaced, and the link stays.
        if (char* real = realpath(path.c_str(), nullptr)) {
            // The temporary file must lie beside the real file, not beside the link; otherwise the
            // rename would replace the link.
            target = real;
            std::free(real);
        }
        // The permission bits, with setuid, setgid and sticky, are carried over to the new file.
        mode = st.st_mode & 07777;
        keep = true;
    } else if (errno != ENOENT) {
        return fail(Reason(errno));
    } else {
        struct stat link{};
        // stat follows links and lstat does not, so success here after ENOENT means a dangling
        // link. A rename onto it would replace the link itself.
        if (lstat(path.c_str(), &link) == 0) {
            // A symlink to a file that does not exist yet: the file is made where it points.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, privateFile ? 0600 : 0666);
            if (fd < 0) return fail(Reason(errno));
            const bool ok = WriteAll(fd, data);
            const int saved = errno;
            if (close(fd) != 0 && ok) return fail(Reason(errno));
            return ok || fail(Reason(saved));
        }
        // The mask can be read only by setting it, so it is put back at once. With mask 022 a new
        // file gets 0644. The mask belongs to the whole process, so another thread creating a file
        // between the two calls would see 0.
        const mode_t mask = umask(0);
        umask(mask);
        mode = privateFile ? 0600 : (0666 & ~mask);
    }
    // In the target's own directory, because rename cannot cross file systems. mkstemp replaces
    // the X's with a unique ending.
    std::string temporary = target + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fail(Reason(errno));
    // mkstemp makes the file 0600, so the mode wanted is set explicitly, before any data goes in.
    bool ok = fchmod(fd, mode) == 0;
    // Only root can generally give a file away. Without this, root's replacement of a user's file
    // would end up belonging to root.
    if (ok && keep && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) ok = false;
    ok = ok && WriteAll(fd, data);
    int saved = errno;
    // Some file systems report a failed write only at close, so a bad close must stop the rename.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // rename puts the new file in place in one step: others see the old content or the new, never
    // a part.
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return fail(Reason(saved));
    }
    return true;
#endif
}

}  // namespace zolav::cli
