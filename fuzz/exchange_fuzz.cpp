// The in-pipe side of the token link: one message of every kind through the
// USB transport and the protected channel around it, and ReceiveFrame with small and large answer buffers, fed packets
// the fuzzer makes up. Nothing may be written past the answer buffer, and a
// channel's failures deliver nothing.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/channel.h"
#include "fake_token.h"
#include "commands/message.h"
#include "link/usb_transport.h"
#include "link/exchange_lock.h"

using namespace zolav;

namespace {

// Every command a caller passes, and those the exchange treats apart.
constexpr std::uint32_t kCommands[] = {0, 161, 163, 164, 165, 166, 167, 169, 171, 172, 174, 176, 179, 182, 183, 255};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ConnectFakeToken();
    commands::InstallProtectedChannel();
    fuzz::Input input(data, size);
    const std::uint8_t choice = input.Byte();
    const std::uint32_t command = kCommands[choice % std::size(kCommands)] | (choice & 0x80u) << 1;
    const bool receiveOnly = (choice & 0x40) != 0;
    // Room of the caller's answer buffer: what the library's callers give, or
    // less, down to the 3 bytes the exchange marks.
    const std::size_t capacity = input.Byte() & 1 ? link::AnswerBufferSize : 3 + input.Byte() % 64;
    const fuzz::Bytes message = input.Take(input.Byte() * 4u);

    fuzz::Token().packets.clear();
    while (!input.empty()) fuzz::Token().packets.push_back(input.Packet());

    // Exactly the caller's room, so that the sanitizer sees every byte past it.
    std::vector<std::uint8_t> answer(capacity);
    std::int32_t length = -1;
    if (receiveOnly) {
        std::uint8_t code = 0;
        if (link::ReceiveFrame(code, answer.data(), answer.size(), length, 0) == link::Receive::Ok &&
            (length < 0 || static_cast<std::size_t>(length) > capacity))
            std::abort();
    } else {
        if (capacity == link::AnswerBufferSize) {
            // As the commands send it: sealed and opened, marked.
            link::UsbTransport usb;
            const commands::Reply reply = commands::SendOver(usb, command, message.data(),
                                                             static_cast<std::int32_t>(message.size()), 0);
            length = reply.length;
        } else {
            length = link::UsbTransport()
                         .Exchange(command, message.data(), static_cast<std::int32_t>(message.size()), answer.data(),
                                   answer.size(), 0)
                         .length;
        }
        if (length < 0 || static_cast<std::size_t>(length) > capacity) std::abort();
    }
    // An event answer keeps the token for its scan; the next input starts afresh.
    link::CurrentExchangeLock().ReleaseAny();
    return 0;
}
