// One message through a transport, as the commands send it: message 182
// sealed under the channel's session key before the call and opened after it
// by its answer code, the answer's mark and the scan prompt of an event.
#pragma once

#include <array>
#include <cstdint>

#include "link/transport.h"
#include "protocol/messages.h"

namespace zolav::commands {

// The commands' result of one message.
enum class Sent {
    Ok,
    Lost,          // the link is lost (the session has gone back to USB)
    Mismatch,      // an answer of another kind; it is delivered
    Failed,        // refused by the link, the module failed, or the channel did not seal or open
    NoEntryPoint,  // the Bluetooth module lacks BT_TRMSG
};

struct Reply {
    Sent result = Sent::Failed;
    std::array<std::uint8_t, protocol::AnswerBufferSize> answer{};
    std::int32_t length = 0;
    // An event answer: marked in byte 2, by the USB transport's answer code
    // or by the Bluetooth module itself.
    bool IsEvent() const { return answer[protocol::AnswerMarkIndex] == protocol::AnswerEvent; }
};

// Over the current transport. A lost link sends the session back to USB.
Reply Send(std::uint32_t command, const std::uint8_t* data, std::int32_t n, std::int32_t timeoutMs);

// Over the given transport, the session left as it is.
Reply SendOver(link::Transport& way, std::uint32_t command, const std::uint8_t* data, std::int32_t n,
               std::int32_t timeoutMs);

// The library's result code of a message that did not end in Ok and whose
// answer says nothing more: 100 for a lost link, 200 for a missing entry
// point, 103 otherwise.
std::int32_t ComResultOf(Sent result);

// The scan prompt of an event answer, for a status window if there is one.
// Nothing in the library shows one: with no sink set the prompts stay unseen.
using StatusWindowSink = void (*)(int status, const char* text);
void SetStatusWindow(StatusWindowSink sink);

}  // namespace zolav::commands
