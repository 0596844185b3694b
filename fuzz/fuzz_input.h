// Reading a fuzz input as a little program of choices, bytes and packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolav::fuzz {

using Bytes = std::vector<std::uint8_t>;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to n bytes, fewer at the end of the input.
    Bytes Take(std::size_t n) {
        const std::size_t k = n < size_ - at_ ? n : size_ - at_;
        Bytes out(data_ + at_, data_ + at_ + k);
        at_ += k;
        return out;
    }
    // A length byte and that many bytes: one in-pipe packet as the token sends it
    // (a length above 64 makes a packet no token may send).
    Bytes Packet() { return Take(Byte()); }
    Bytes Rest() { return Take(size_ - at_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace zolav::fuzz
