// The process-wide link record: which transport carries the exchanges and
// the loaded Bluetooth module.
#pragma once

#include <atomic>
#include <cstdint>

#include "zolav_support/thread_safety.h"

namespace zolav::link {

inline constexpr std::uint8_t TransportUsb = 0;
inline constexpr std::uint8_t TransportBluetooth = 1;

struct LinkStateRecord {
    // Plain values in the library's sense: no lock guards them. Atomic only
    // so that the fingerprint dialog's worker thread reads whole values.
    std::atomic<std::uint8_t> transport{TransportUsb};
    std::atomic<void*> bluetoothModule{nullptr};
    // Held shared by every call into the module (CallModule) and alone while
    // it is freed, so that a FreeModule on another thread waits for a
    // BT_TRMSG under way rather than unload the code it runs.
    support::SharedMutex moduleCalls;
    std::atomic<std::int32_t> bluetoothIndex{0};
    // The token that USB_ConnectDevice opens: its index in the listing, or
    // -1 for the first that opens (USB_SelectDevice).
    std::atomic<std::int32_t> selectedDevice{-1};
};

LinkStateRecord& LinkState();

}  // namespace zolav::link
