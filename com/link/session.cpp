// Transport selection and the session state of each context.

#include "link/session.h"

#include <array>
#include <cstring>

#include "link/bluetooth_transport.h"
#include "link/module_loader.h"
#include "link/pipe_channel.h"
#include "link/usb_transport.h"
#include "protocol/com_result.h"

namespace zolav::link {
namespace {

LinkProcess& Process() { return LinkProcess::Get(); }

// Once taken out of the context, the module gets no new calls; it is freed
// when the calls under way have returned. The exchanges go back to USB.
void FreeModule(LinkContext& context) ZOLAV_EXCLUDES(context.moduleCalls, context.linkLock) {
    ModuleHandle module = nullptr;
    {
        support::MutexLock guard(context.linkLock);
        module = context.module;
        context.module = nullptr;
        context.carrier = Carrier::Usb;
    }
    if (module != nullptr) {
        support::WriterLock calls(context.moduleCalls);
        Process().Loader().Free(module);
    }
}

void SetCarrier(LinkContext& context, Carrier carrier) ZOLAV_EXCLUDES(context.linkLock) {
    support::MutexLock guard(context.linkLock);
    context.carrier = carrier;
}

// Entry 2, for example, starts at byte 46. Only the 22 characters are copied, so the ending zero
// comes from the list, which must be zeroed beforehand. The last entry, 21, ends at byte 505 of
// 512.
void PutName(std::array<std::uint8_t, DeviceNameListSize>& list, int entry) {
    std::memcpy(list.data() + DeviceNameEntrySize * static_cast<std::size_t>(entry), DeviceName,
                DeviceNameEntrySize - 1);
}

}  // namespace

LinkReading ReadLink(LinkContext& context) {
    support::MutexLock guard(context.linkLock);
    return LinkReading{context.carrier, context.module != nullptr, context.bluetoothIndex};
}

Transport& ChallengeTransport() { return Process().usb; }

Transport& CurrentTransport() {
    const LinkReading link = ReadLink(Process().Caller());
    if (link.moduleLoaded && link.carrier == Carrier::Bluetooth) return Process().bluetooth;
    return Process().usb;
}

// The decision is stored because the transport can change during the hold; the destructor then
// releases exactly what was taken here.
ApduHold::ApduHold(bool protectedApdu) : held_(CurrentTransport().SharedWithOtherProcesses() || protectedApdu) {
    if (held_) ExchangeHoldTake();
}

ApduHold::~ApduHold() {
    if (held_) ExchangeHoldRelease();
}

void OnLinkLost() { SetCarrier(Process().Caller(), Carrier::Usb); }

std::int32_t ListDevices(std::int32_t* deviceCount, std::uint8_t* deviceNames) {
    LinkContext& context = Process().CallerTarget();
    std::array<std::uint8_t, DeviceNameListSize> list{};
    bool found = false;

    if (ReadLink(context).carrier == Carrier::Usb) {
        int count = 0;
        if (!CountTokens(count)) {
            *deviceCount = 0;
        } else {
            *deviceCount = count;
            // More tokens than entries: the count stays whole, the list
            // holds the first 22 and zeros after them.
            for (int i = 0; i < count && i < DeviceNameEntries; ++i) PutName(list, i);
            found = true;
        }
    }

    if (!found) {
        if (ReadLink(context).carrier == Carrier::Usb) {
            // A module still held from before a link loss is replaced by this load.
            ModuleHandle loaded = Process().Loader().Load(BluetoothModuleName);
            support::MutexLock guard(context.linkLock);
            context.module = loaded;
        }
        if (ReadLink(context).moduleLoaded) {
            std::int32_t count = 0;
            const std::optional<std::int32_t> started = CallModule<BtStartFn>(context, "BT_Start", &count);
            if (!started) return ComMissingEntryPoint;  // names untouched, module kept
            if (*started != 0 || count < 1) {
                FreeModule(context);
            } else {
                {
                    support::MutexLock guard(context.linkLock);
                    context.bluetoothIndex = count - 1;  // the last device the module reports
                    context.carrier = Carrier::Bluetooth;
                }
                *deviceCount = 1;
                PutName(list, 0);
                found = true;
            }
        }
    }

    std::memcpy(deviceNames, list.data(), list.size());
    return found ? ComOk : ComNoToken;
}

std::int32_t ConnectDevice(std::int32_t device) {
    LinkContext& context = Process().CallerTarget();
    LinkReading link = ReadLink(context);
    if (!link.moduleLoaded || link.carrier == Carrier::Usb) {
        if (device > 5) return ComBadDevice;
        if (UsbConnect(context)) {
            FreeModule(context);
            Process().MakeCurrent(context);
            return ComOk;
        }
    }
    // The Bluetooth link carries one token: the listing's first.
    link = ReadLink(context);
    if (link.moduleLoaded && link.carrier == Carrier::Bluetooth && link.bluetoothIndex >= 0 &&
        context.selection <= 0) {
        const std::optional<std::int32_t> opened =
            CallModule<BtOpenDeviceFn>(context, "BT_OpenDevice", link.bluetoothIndex);
        if (!opened) {
            FreeModule(context);
            return ComMissingEntryPoint;
        }
        if (*opened == 0) {
            SetCarrier(context, Carrier::Bluetooth);
            Process().MakeCurrent(context);
            return ComOk;
        }
        FreeModule(context);
        return ComNotConnected;
    }
    return ComNotConnected;
}

std::int32_t SelectDevice(std::int32_t device) {
    if (device < -1 || device > MaxSelectableDevice) return ComBadDevice;
    SelectForCaller(device);
    return ComOk;
}

std::int32_t DisconnectDevice(std::int32_t /*device*/) {
    LinkContext& context = Process().Caller();
    const LinkReading link = ReadLink(context);
    if (link.moduleLoaded && link.carrier == Carrier::Bluetooth) {
        if (!CallModule<BtBreakSockFn>(context, "BT_BreakSock")) return ComMissingEntryPoint;
        support::MutexLock guard(context.linkLock);
        context.bluetoothIndex = 0;
        return ComOk;
    }
    return UsbDisconnect(context) ? ComOk : ComNoToken;
}

}  // namespace zolav::link
