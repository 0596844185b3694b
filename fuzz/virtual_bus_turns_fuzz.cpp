// The virtual bus's waits, fed by a peer on a token socket that speaks in
// turn, into each wait of the host: the descriptor (once the host connects),
// the control answer (once the host's setup request came) and the pipe reads
// (once the host's write came). Floods of records, empty ones among them,
// may arrive in any wait. Nothing may crash or hang, and however much
// arrives, what the host holds stays under a few MiB at the end of every wait.
//   input: byte 0: bits 0-2 pick the length of the host's reads, bit 3
//     their wait (0 or 100 ms). Then one script per wait: a count byte and
//     that many steps, each a byte whose value mod 4 is
//       0: raw bytes: a length byte and that many bytes of stream;
//       1: a flood: a record type byte, a size byte (16 payload bytes each)
//          and two count bytes (16 records each), up to 8 MiB of records
//          in all the input's floods;
//       2: the token's device descriptor record;
//       3: the peer hangs up.
//     With no descriptor in the first script the peer hangs up after it;
//     after the second it answers the setup request, unless it hung up;
//     after the third it hangs up.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "virtual_bus_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZOLAV_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLAV_FUZZ_ASAN 1
#endif
#endif
#ifdef ZOLAV_FUZZ_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using zolav::fuzz::Bus;
using zolav::fuzz::Drain;
using zolav::fuzz::kReadLengths;
using zolav::fuzz::SendAll;
using zolav::fuzz::SendDescriptor;
using zolav::fuzz::TheBus;
using zolav::link::UsbDevice;

// Reads the host's records up to and including the first of this type.
// False when the host hung up first.
bool AwaitHost(int peer, std::uint8_t type) {
    for (;;) {
        std::uint8_t header[3];
        if (recv(peer, header, sizeof header, MSG_WAITALL) != static_cast<long>(sizeof header)) return false;
        std::size_t left = static_cast<std::size_t>(header[1]) << 8 | header[2];
        std::array<std::uint8_t, 4096> skip{};
        while (left > 0) {
            const long n = recv(peer, skip.data(), std::min(left, skip.size()), 0);
            if (n <= 0) return false;
            left -= static_cast<std::size_t>(n);
        }
        if (header[0] == type) return true;
    }
}

// The peer (see the top of this file). Raw bytes may leave a record torn;
// the peer's own records first complete it with zeros, so that they arrive
// whole and each of the host's waits ends with what the script sent rather
// than at its deadline.
class Speaker {
public:
    explicit Speaker(int peer) : peer_(peer) {}

    enum class Said { Went, SentDescriptor, HungUp, Broken };

    // One script. Whether it sent a descriptor, hung up, or found the host gone.
    Said Play(zolav::fuzz::Input& script) {
        Said said = Said::Went;
        for (int steps = script.Byte(); steps > 0; --steps) {
            bool sent = true;
            switch (script.Byte() % 4) {
            case 0:
                sent = Raw(script.Packet());
                break;
            case 1: {
                const std::uint8_t type = script.Byte();
                const std::size_t payload = 16u * script.Byte();
                const std::size_t records = 16u * (static_cast<std::size_t>(script.Byte()) << 8 | script.Byte());
                sent = Flood(type, payload, std::min(records, floodLeft_ / (3 + payload)));
                break;
            }
            case 2:
                sent = Complete() && SendDescriptor(peer_);
                said = Said::SentDescriptor;
                break;
            case 3:
                shutdown(peer_, SHUT_WR);
                return Said::HungUp;
            }
            if (!sent) return Said::Broken;
        }
        return said;
    }

    // The answer to the host's setup request: a configuration descriptor.
    bool Answer() {
        const std::uint8_t answer[] = {'s', 0, 9, 9, 2, 32, 0, 1, 1, 0, 0x80, 50};
        return Complete() && SendAll(peer_, answer, sizeof answer);
    }

private:
    bool Raw(const zolav::fuzz::Bytes& bytes) {
        for (const std::uint8_t b : bytes) Track(b);
        return SendAll(peer_, bytes.data(), bytes.size());
    }

    // Follows the records that raw bytes make: how much of a header is in,
    // and how many payload bytes are owed.
    void Track(std::uint8_t b) {
        if (owed_ > 0) {
            --owed_;
            return;
        }
        header_[headerHave_++] = b;
        if (headerHave_ == 3) {
            owed_ = static_cast<std::size_t>(header_[1]) << 8 | header_[2];
            headerHave_ = 0;
        }
    }

    bool Complete() {
        if (headerHave_ == 0 && owed_ == 0) return true;
        // The rest of a header as zeros, then the payload it owes.
        if (headerHave_ > 0) return Raw(zolav::fuzz::Bytes(3 - headerHave_, 0)) && Complete();
        return Raw(zolav::fuzz::Bytes(owed_, 0));
    }

    // The records of a flood, sent from one block of them over and over.
    bool Flood(std::uint8_t type, std::size_t payload, std::size_t records) {
        if (!Complete()) return false;
        const std::size_t each = 3 + payload;
        const std::size_t perBlock = block_.size() / each;
        for (std::size_t i = 0; i < perBlock; ++i) {
            std::uint8_t* at = block_.data() + i * each;
            at[0] = type;
            at[1] = static_cast<std::uint8_t>(payload >> 8);
            at[2] = static_cast<std::uint8_t>(payload);
            std::memset(at + 3, 0x5a, payload);
        }
        floodLeft_ -= records * each;
        for (std::size_t n = 0; records > 0; records -= n) {
            n = std::min(records, perBlock);
            if (!SendAll(peer_, block_.data(), n * each)) return false;
        }
        return true;
    }

    const int peer_;
    std::size_t floodLeft_ = 8 << 20;  // what the input's floods may still send, in bytes
    std::uint8_t header_[3] = {};
    std::size_t headerHave_ = 0;
    std::size_t owed_ = 0;
    std::array<std::uint8_t, 1 << 16> block_{};
};

void Converse(int listener, std::vector<std::uint8_t> input) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    zolav::fuzz::Input script(input.data(), input.size());
    auto speaker = std::make_unique<Speaker>(peer);
    using Said = Speaker::Said;
    Said said = speaker->Play(script);
    if (said == Said::SentDescriptor && AwaitHost(peer, 'S')) {
        said = speaker->Play(script);
        if ((said == Said::Went || said == Said::SentDescriptor) && speaker->Answer() && AwaitHost(peer, 'O'))
            speaker->Play(script);
    }
    shutdown(peer, SHUT_WR);
    Drain(peer);
    close(peer);
}

// The heap in use, in bytes.
std::size_t HeapInUse() {
#ifdef ZOLAV_FUZZ_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// What a connection may hold at most: 4096 in-pipe records and 1 MiB of
// them, 8 control records of up to 64 KiB and a record being parsed, with
// the allocator's and the queues' overhead and the peer's own buffers. An
// empty record costs nothing to send but a queue entry to keep: a flood of
// them that were kept would pass this within a few hundred thousand.
constexpr std::size_t kMostHeldBytes = 4 << 20;

void CheckHeld(std::size_t before, const char* wait) {
    const std::size_t now = HeapInUse();
    if (now > before && now - before > kMostHeldBytes) {
        std::fprintf(stderr, "virtual bus: %zu KiB held after %s\n", (now - before) >> 10, wait);
        std::abort();
    }
}

// The host's side: it opens the device, reads its configuration, writes
// once and reads the in-pipe until the peer is gone.
void Talk(const std::uint8_t* data, std::size_t size) {
    const std::size_t readLength = kReadLengths[(data[0] & 7) % std::size(kReadLengths)];
    const int readWaitMs = (data[0] & 8) != 0 ? 100 : 0;
    Bus& bus = TheBus();
    std::thread peer(Converse, bus.listener, std::vector<std::uint8_t>(data + 1, data + size));
    const std::size_t before = HeapInUse();
    {
        std::unique_ptr<UsbDevice> device = bus.backend->Open("t.sock");
        CheckHeld(before, "the descriptor");
        if (device) {
            device->OpenPipe(0);
            device->OpenPipe(1);
            std::array<std::uint8_t, 32> config{};
            device->Control({0x80, 6, 0x00, 0x02, 0, 0, sizeof config, 0}, config.data());
            CheckHeld(before, "the control answer");
            const std::uint8_t message[] = {165, 0, 2, 0x90, 0x00};
            device->Write(message, sizeof message);
            std::array<std::uint8_t, 1024> buffer{};
            std::size_t received = 0;
            // The peer always hangs up in the end, and then the reads fail.
            for (unsigned reads = 1;; ++reads) {
                if (device->Read(buffer.data(), readLength, received, readWaitMs) == zolav::link::UsbFailed) break;
                if (reads % 256 == 0) CheckHeld(before, "a pipe read");
            }
            CheckHeld(before, "the last pipe read");
        }
    }
    peer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 1) Talk(data, size);
    return 0;
}
