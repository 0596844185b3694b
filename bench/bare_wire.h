// The software token's socket wire written and read by hand, with no library
// in between: the bare side of the benchmarks that measure the library's cost.
// A record is a type byte, a 2-byte size and its payload; a message to the
// token goes in 'O' records (its out-pipe writes), an answer comes back as a
// 3-byte header record (code, 2-byte length) followed by its data records.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zolav::bench {

inline int ConnectUnix(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads records from the socket through a buffer, as any careful client would.
class RecordReader {
public:
    explicit RecordReader(int fd) : fd_(fd) {}
    bool Next(std::uint8_t& type, std::vector<std::uint8_t>& payload) {
        for (;;) {
            if (end_ - begin_ >= 3) {
                const std::size_t size = static_cast<std::size_t>(buffer_[begin_ + 1] << 8 | buffer_[begin_ + 2]);
                if (end_ - begin_ >= 3 + size) {
                    type = buffer_[begin_];
                    payload.assign(buffer_ + begin_ + 3, buffer_ + begin_ + 3 + size);
                    begin_ += 3 + size;
                    return true;
                }
            }
            if (begin_ > 0) {
                std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            const ssize_t got = recv(fd_, buffer_ + end_, sizeof buffer_ - end_, 0);
            if (got <= 0) return false;
            end_ += static_cast<std::size_t>(got);
        }
    }

    // One answer: its header record, then data records up to the length it
    // announces. Sets the answer code.
    bool Answer(std::uint8_t& code) {
        std::uint8_t type = 0;
        if (!Next(type, payload_) || payload_.size() != 3) return false;
        code = payload_[0];
        std::size_t left = static_cast<std::size_t>(payload_[1] << 8 | payload_[2]);
        while (left > 0) {
            if (!Next(type, payload_)) return false;
            left -= std::min(left, payload_.size());
        }
        return true;
    }

private:
    int fd_;
    std::uint8_t buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
    std::vector<std::uint8_t> payload_;
};

// Builds the 'O' records of one message (command, 2-byte length, data), cut
// at the given out-pipe write sizes; empty when the sizes do not add up.
inline std::vector<std::uint8_t> MessageRecords(std::uint8_t command, const std::vector<std::uint8_t>& data,
                                                const std::vector<int>& writes) {
    std::vector<std::uint8_t> message = {command, static_cast<std::uint8_t>(data.size() >> 8),
                                         static_cast<std::uint8_t>(data.size() & 0xFF)};
    message.insert(message.end(), data.begin(), data.end());
    std::vector<std::uint8_t> records;
    std::size_t at = 0;
    for (int n : writes) {
        const auto size = static_cast<std::size_t>(n);
        if (at + size > message.size()) return {};
        records.insert(records.end(), {'O', static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        records.insert(records.end(), message.begin() + static_cast<long>(at),
                       message.begin() + static_cast<long>(at + size));
        at += size;
    }
    return at == message.size() ? records : std::vector<std::uint8_t>{};
}

}  // namespace zolav::bench
