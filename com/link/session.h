// The session around the chosen transport: listing, connecting and
// disconnecting, over USB first and over the Bluetooth module otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/link_context.h"
#include "link/transport.h"

namespace zolav::link {

inline constexpr std::size_t DeviceNameListSize = 512;
inline constexpr std::size_t DeviceNameEntrySize = 23;  // 22 characters and a zero byte
inline constexpr int DeviceNameEntries = 22;
inline constexpr char DeviceName[] = "Quenlith VEXARO Dongle";
inline constexpr char BluetoothModuleName[] = "ZOLAV_Bluetooth";

// The module's four entry points, looked up by name at every call.
using BtStartFn = std::int32_t (*)(std::int32_t* count);
using BtOpenDeviceFn = std::int32_t (*)(std::int32_t index);
using BtBreakSockFn = std::int32_t (*)();
using BtTrmsgFn = std::int32_t (*)(std::int32_t index, std::uint32_t command, const std::uint8_t* data,
                                   std::int32_t length, std::uint8_t* answer, std::int32_t* answerLength);

std::int32_t ListDevices(std::int32_t* deviceCount, std::uint8_t* deviceNames);
std::int32_t ConnectDevice(std::int32_t device);
std::int32_t DisconnectDevice(std::int32_t device);
std::int32_t SelectDevice(std::int32_t device);

// The highest index USB_SelectDevice takes.
inline constexpr std::int32_t MaxSelectableDevice = 255;

// The transport that carries the calling thread's exchanges now: the
// Bluetooth module's once a listing chose it and while it stays loaded, USB
// otherwise.
Transport& CurrentTransport();

// The channel's challenge always travels over USB, whatever the transport.
Transport& ChallengeTransport();

// Keeps the token to this thread for the exchanges of one APDU (see
// ExchangeHoldTake) where another process could come between them: on a shared
// transport, and for a protected APDU, whose challenge goes over USB.
class ApduHold {
public:
    explicit ApduHold(bool protectedApdu);
    ~ApduHold();
    ApduHold(const ApduHold&) = delete;
    ApduHold& operator=(const ApduHold&) = delete;

private:
    bool held_;
};

// The link-loss rule: back to USB, module kept, nothing closed.
void OnLinkLost();

// The module's result for a lost link; a call also gets it when the module
// was freed before it could start.
inline constexpr std::int32_t ModuleLinkLost = 2;

// Calls the context's module's entry point `name` with `args`, keeping the
// module loaded until it returns: its result, or nullopt when the module
// lacks it.
template <class Fn, class... Args>
std::optional<std::int32_t> CallModule(LinkContext& context, const char* name, Args... args)
    ZOLAV_EXCLUDES(context.moduleCalls, context.linkLock) {
    support::ReaderLock calling(context.moduleCalls);
    ModuleHandle module = nullptr;
    {
        support::MutexLock guard(context.linkLock);
        module = context.module;
    }
    if (module == nullptr) return ModuleLinkLost;
    const auto entry = reinterpret_cast<Fn>(LinkProcess::Get().Loader().Symbol(module, name));
    if (entry == nullptr) return std::nullopt;
    return entry(args...);
}

// The context's link as one reading: its carrier, whether a module is
// loaded, and the module's device index.
struct LinkReading {
    Carrier carrier = Carrier::Usb;
    bool moduleLoaded = false;
    std::int32_t bluetoothIndex = 0;
};
LinkReading ReadLink(LinkContext& context) ZOLAV_EXCLUDES(context.linkLock);

}  // namespace zolav::link
