// The Bluetooth transport: every message goes to the module's BT_TRMSG,
// which frames it, keeps its own time limits and gives back the answer's
// data without its code.
#pragma once

#include "link/transport.h"

namespace zolav::link {

class BluetoothTransport final : public Transport {
public:
    LinkAnswer Exchange(std::uint32_t command, const std::uint8_t* data, std::int32_t n, std::uint8_t* answer,
                        std::size_t capacity, std::int32_t timeoutMs) override;
    bool SealsProtectedMessages() const override { return false; }
    bool SharedWithOtherProcesses() const override { return false; }
    // The module takes one message at a time.
    bool SendsWhileAnswerAwaited() const override { return false; }
};

// The module's result as the link's: 0 done, 2 link lost, 3 an answer of
// another kind; any other number a failure.
LinkResult FromModuleResult(std::int32_t result);

}  // namespace zolav::link
