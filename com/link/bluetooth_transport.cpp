/*
 * Passes one message to the module and turns what comes back into a LinkAnswer, by way of a local
 * buffer from which no more than the caller's room is copied.
 */
#include "link/bluetooth_transport.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/link_context.h"
#include "link/session.h"
#include "protocol/messages.h"

namespace zolav::link {

LinkResult FromModuleResult(std::int32_t result) {
    switch (result) {
    case 0: return LinkResult::Ok;
    case 2: return LinkResult::Lost;
    case 3: return LinkResult::Mismatch;  // the module delivers that answer
    default: return LinkResult::Failed;
    }
}

LinkAnswer BluetoothTransport::Exchange(std::uint32_t command, const std::uint8_t* data, std::int32_t n,
                                        std::uint8_t* answer, std::size_t capacity, std::int32_t /*timeoutMs*/) {
    // The module answers into 1024 bytes; whatever it claims, no more is read.
    std::array<std::uint8_t, protocol::AnswerBufferSize> work{};
    std::int32_t received = 0;
    LinkContext& context = LinkProcess::Get().Caller();
    // An empty result means there was no function to call, which is kept apart from a call that
    // failed.
    const std::optional<std::int32_t> result =
        CallModule<BtTrmsgFn>(context, "BT_TRMSG", ReadLink(context).bluetoothIndex, command, data, std::max(0, n),
                              work.data(), &received);
    if (!result) return LinkAnswer{LinkResult::NoEntryPoint};
    // Bounded at both ends before the cast below: with room for 300, a claim of 2000 gives 300 and
    // -1 gives 0, where a negative count would become a huge size.
    received = std::clamp<std::int32_t>(received, 0, static_cast<std::int32_t>(std::min(capacity, work.size())));
    std::memcpy(answer, work.data(), static_cast<std::size_t>(received));
    LinkAnswer got;
    got.result = FromModuleResult(*result);
    got.length = received;
    return got;
}

}  // namespace zolav::link
