// The wire between the libraries and zolav-dialog, the program of ours that
// shows their windows on Linux, so that no toolkit is ever loaded into the
// program that asks for a fingerprint or reads a certificate.
//
// One stream socket, given to the program as descriptor 3. Records, both
// ways: type (1 byte), length (2 bytes, high byte first), payload. The run of
// the fingerprint dialog stays in the library; the program only shows the
// faces it is sent and sends back what the person did.
//
//   library to program
//     'H' hello, first:  version, window ('F' fingerprint, 'B' busy),
//                        language ('k' Korean, 'e' English), then a face
//                        (fingerprint window only)
//     'F' face:          picture id (2 bytes), flags (bit 0 OK enabled,
//                        bit 1 cancel enabled, bit 2 cancel visible),
//                        length of line 1 (2 bytes), line 1, line 2 (UTF-8)
//     'S' show, 'W' withdraw: the busy window, which the library keeps
//                        for its process and shows for each read
//     'E' end:           close the window and exit (so does the end of the
//                        stream)
//   program to library
//     'R' ready:  the fingerprint window is shown, the run may start; the
//                 busy window is made, to be shown
//     'O' OK clicked, 'C' cancel clicked, 'X' the hidden button clicked,
//     'K' key (0 Escape, 1 Enter), 'Q' the system asks the window to close
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/dialog_view.h"
#include "ui/texts.h"

namespace zolav::ui::wire {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr int kDescriptor = 3;
inline constexpr std::size_t kHeader = 3;
inline constexpr std::size_t kMaxPayload = 4096;

enum : char {
    kHello = 'H', kFace = 'F', kShow = 'S', kWithdraw = 'W', kEnd = 'E',
    kReady = 'R', kOk = 'O', kCancel = 'C', kOther = 'X', kKey = 'K', kClose = 'Q',
};
inline constexpr char kFingerprintWindow = 'F';
inline constexpr char kBusyWindow = 'B';

inline char LanguageCode(text::Language l) { return l == text::Language::Korean ? 'k' : 'e'; }

inline std::string Record(char type, const std::string& payload = {}) {
    const std::size_t n = payload.size() < kMaxPayload ? payload.size() : kMaxPayload;
    std::string r;
    r += type;
    r += static_cast<char>((n >> 8) & 0xFF);
    r += static_cast<char>(n & 0xFF);
    r.append(payload, 0, n);
    return r;
}

inline std::string FacePayload(const DialogFace& face) {
    std::string line1 = face.line1.substr(0, 1024), line2 = face.line2.substr(0, 1024);
    std::string p;
    p += static_cast<char>((face.picture >> 8) & 0xFF);
    p += static_cast<char>(face.picture & 0xFF);
    p += static_cast<char>((face.okEnabled ? 1 : 0) | (face.cancelEnabled ? 2 : 0) | (face.cancelVisible ? 4 : 0));
    p += static_cast<char>((line1.size() >> 8) & 0xFF);
    p += static_cast<char>(line1.size() & 0xFF);
    return p + line1 + line2;
}

inline std::optional<DialogFace> ParseFace(const std::string& p) {
    if (p.size() < 5) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])); };
    const std::size_t n1 = (byte(3) << 8) | byte(4);
    if (5 + n1 > p.size()) return std::nullopt;
    DialogFace face;
    face.picture = static_cast<int>((byte(0) << 8) | byte(1));
    face.okEnabled = (byte(2) & 1) != 0;
    face.cancelEnabled = (byte(2) & 2) != 0;
    face.cancelVisible = (byte(2) & 4) != 0;
    face.line1 = p.substr(5, n1);
    face.line2 = p.substr(5 + n1);
    return face;
}

// Collects records from a stream: feed it what was read, take whole records.
class RecordReader {
public:
    void Feed(const char* data, std::size_t n) { buffer_.append(data, n); }
    // The next whole record, if one has arrived.
    std::optional<std::pair<char, std::string>> Next() {
        if (buffer_.size() < kHeader) return std::nullopt;
        const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[1])) << 8) |
                              static_cast<unsigned char>(buffer_[2]);
        if (buffer_.size() < kHeader + n) return std::nullopt;
        std::pair<char, std::string> record{buffer_[0], buffer_.substr(kHeader, n)};
        buffer_.erase(0, kHeader + n);
        return record;
    }

private:
    std::string buffer_;
};

}  // namespace zolav::ui::wire
