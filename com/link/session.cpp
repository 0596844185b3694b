// Transport selection and the session state of the link.

#include "link/session.h"

#include <array>
#include <cstring>

#include "link/bluetooth_transport.h"
#include "protocol/com_result.h"
#include "link/link_state.h"
#include "link/module_loader.h"
#include "link/pipe_channel.h"
#include "link/usb_transport.h"

namespace zolav::link {
namespace {

// Once taken out of the record, the module gets no new calls; it is freed
// when the calls under way have returned.
void FreeModule(LinkStateRecord& state) ZOLAV_EXCLUDES(state.moduleCalls) {
    if (void* module = state.bluetoothModule.exchange(nullptr)) {
        support::WriterLock calls(state.moduleCalls);
        CurrentModuleLoader().Free(module);
    }
}

void PutName(std::array<std::uint8_t, DeviceNameListSize>& list, int entry) {
    std::memcpy(list.data() + DeviceNameEntrySize * static_cast<std::size_t>(entry), DeviceName,
                DeviceNameEntrySize - 1);
}

}  // namespace

LinkStateRecord& LinkState() {
    static LinkStateRecord state;
    return state;
}

void* BluetoothEntryPoint(const char* name) {
    void* module = LinkState().bluetoothModule.load();
    return module == nullptr ? nullptr : CurrentModuleLoader().Symbol(module, name);
}

Transport& ChallengeTransport() {
    static UsbTransport usb;
    return usb;
}

Transport& CurrentTransport() {
    static BluetoothTransport bluetooth;
    const LinkStateRecord& state = LinkState();
    if (state.bluetoothModule.load() != nullptr && state.transport.load() == TransportBluetooth) return bluetooth;
    return ChallengeTransport();
}

ApduHold::ApduHold(bool protectedApdu) : held_(CurrentTransport().SharedWithOtherProcesses() || protectedApdu) {
    if (held_) ExchangeHoldTake();
}

ApduHold::~ApduHold() {
    if (held_) ExchangeHoldRelease();
}

void OnLinkLost() { LinkState().transport.store(TransportUsb); }

std::int32_t ListDevices(std::int32_t* deviceCount, std::uint8_t* deviceNames) {
    LinkStateRecord& state = LinkState();
    std::array<std::uint8_t, DeviceNameListSize> list{};
    bool found = false;

    if (state.transport.load() == TransportUsb) {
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
        if (state.transport.load() == TransportUsb) {
            // A module still held from before a link loss is replaced by this load.
            state.bluetoothModule.store(CurrentModuleLoader().Load(BluetoothModuleName));
        }
        if (state.bluetoothModule.load() != nullptr) {
            std::int32_t count = 0;
            const std::optional<std::int32_t> started = CallModule<BtStartFn>("BT_Start", &count);
            if (!started) return ComMissingEntryPoint;  // names untouched, module kept
            if (*started != 0 || count < 1) {
                FreeModule(state);
                state.transport.store(TransportUsb);
            } else {
                state.bluetoothIndex.store(count - 1);  // the last device the module reports
                *deviceCount = 1;
                PutName(list, 0);
                state.transport.store(TransportBluetooth);
                found = true;
            }
        }
    }

    std::memcpy(deviceNames, list.data(), list.size());
    return found ? ComOk : ComNoToken;
}

std::int32_t ConnectDevice(std::int32_t device) {
    LinkStateRecord& state = LinkState();
    if (state.bluetoothModule.load() == nullptr || state.transport.load() == TransportUsb) {
        if (device > 5) return ComBadDevice;
        if (UsbConnect(state.selectedDevice.load())) {
            FreeModule(state);
            state.transport.store(TransportUsb);
            return ComOk;
        }
    }
    // The Bluetooth link carries one token: the listing's first.
    if (state.bluetoothModule.load() != nullptr && state.transport.load() == TransportBluetooth &&
        state.bluetoothIndex.load() >= 0 && state.selectedDevice.load() <= 0) {
        const std::optional<std::int32_t> opened =
            CallModule<BtOpenDeviceFn>("BT_OpenDevice", state.bluetoothIndex.load());
        if (!opened) {
            FreeModule(state);
            state.transport.store(TransportUsb);
            return ComMissingEntryPoint;
        }
        if (*opened == 0) {
            state.transport.store(TransportBluetooth);
            return ComOk;
        }
        FreeModule(state);
        state.transport.store(TransportUsb);
        return ComNotConnected;
    }
    return ComNotConnected;
}

std::int32_t SelectDevice(std::int32_t device) {
    if (device < -1 || device > MaxSelectableDevice) return ComBadDevice;
    LinkState().selectedDevice.store(device);
    return ComOk;
}

std::int32_t DisconnectDevice(std::int32_t /*device*/) {
    LinkStateRecord& state = LinkState();
    if (state.bluetoothModule.load() != nullptr && state.transport.load() == TransportBluetooth) {
        if (!CallModule<BtBreakSockFn>("BT_BreakSock")) return ComMissingEntryPoint;
        state.bluetoothIndex.store(0);
        return ComOk;
    }
    return UsbDisconnect() ? ComOk : ComNoToken;
}

namespace {
ModuleLoader* TestLoader = nullptr;
}

ModuleLoader& CurrentModuleLoader() { return TestLoader != nullptr ? *TestLoader : PlatformModuleLoader(); }

void SetModuleLoaderForTesting(ModuleLoader* loader) { TestLoader = loader; }

}  // namespace zolav::link
