// Device table, pipe opening and the pipe transfers, above the USB-bus seam.

#include "link/pipe_channel.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zolav::link {
namespace {

const char* const kPipeNames[4] = {"PIPE0", "PIPE1", "PIPE2", "PIPE3"};

struct DeviceRecord {
    int slot = -1;
    int member = -1;                    // its member index on the bus when opened
    std::unique_ptr<UsbDevice> device;  // the interface; its pipes are opened through it
    std::atomic<bool> staleIn{false};   // see MarkInPipeStale
};

// Guards the table's changes; recursive because closing all slots closes each.
std::recursive_mutex& TableLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::array<std::unique_ptr<DeviceRecord>, DeviceTableSize> DeviceTable;
std::atomic<DeviceRecord*> CurrentDevice{nullptr};

std::atomic<UsbBackend*> TestBackend{nullptr};
UsbBackend* ChosenBackend = nullptr;  // by the last listing or connect

// The bus as the setting names it now. Virtual buses are kept for the life of
// the process, so a device opened on one never outlives its backend.
UsbBackend& ChooseBackend() {
    if (UsbBackend* test = TestBackend.load()) return *test;
    const char* dir = std::getenv("ZOLAV_VIRTUAL_BUS");
    if (dir == nullptr || *dir == '\0') return PlatformUsbBackend();
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<UsbBackend>> buses;
    std::lock_guard<std::mutex> guard(lock);
    auto& bus = buses[dir];
    if (!bus) bus = MakeVirtualUsbBackend(dir);
    return *bus;
}

UsbBackend& Backend() {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    if (ChosenBackend == nullptr || TestBackend.load() != nullptr) ChosenBackend = &ChooseBackend();
    return *ChosenBackend;
}

int CloseToken(int slot) {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    if (slot < 0 || slot >= DeviceTableSize || !DeviceTable[slot]) return UsbFailed;
    DeviceTable[slot].reset();  // closes the pipes, then the interface
    return UsbOk;
}

void CloseAllTokens() {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    for (int slot = 0; slot < DeviceTableSize; ++slot)
        if (DeviceTable[slot]) CloseToken(slot);
}

DeviceRecord* OpenToken() {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    UsbBackend& bus = Backend();
    for (int slot = 0; slot < DeviceTableSize; ++slot) {
        if (DeviceTable[slot]) continue;
        std::string path;
        if (FindTokenPath(slot, path) != UsbOk) continue;
        std::unique_ptr<UsbDevice> device = bus.Open(path);
        if (!device) continue;
        auto record = std::make_unique<DeviceRecord>();
        record->slot = slot;
        record->member = slot;
        record->device = std::move(device);
        DeviceTable[slot] = std::move(record);
        return DeviceTable[slot].get();
    }
    return nullptr;
}

// The token with this member index only, in the table's first slot (the
// table is empty when this runs).
DeviceRecord* OpenMember(int member) {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    UsbBackend& bus = Backend();
    std::string path;
    if (DeviceTable[0] || FindTokenPath(member, path) != UsbOk) return nullptr;
    std::unique_ptr<UsbDevice> device = bus.Open(path);
    if (!device) return nullptr;
    auto record = std::make_unique<DeviceRecord>();
    record->slot = 0;
    record->member = member;
    record->device = std::move(device);
    DeviceTable[0] = std::move(record);
    return DeviceTable[0].get();
}

int OpenPipe(DeviceRecord& record, int n) {
    std::string path;
    if (FindTokenPath(record.member, path) != UsbOk) return UsbFailed;
    // The pipe is named below the interface: path, a backslash and the name.
    if (path.size() + std::strlen(kPipeNames[n]) > 254) return UsbFailed;
    return record.device->OpenPipe(n) ? UsbOk : UsbFailed;
}

void ReadConfiguration(UsbDevice& device) {
    // Only the driver cares: the token wants its configuration read once.
    std::array<std::uint8_t, 256> buffer{};
    if (ControlRequest(device, 0x80, 6, 0x0200, 0, 256, buffer.data()) != UsbOk) return;
    std::uint16_t total = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    if (total > buffer.size()) total = static_cast<std::uint16_t>(buffer.size());
    ControlRequest(device, 0x80, 6, 0x0200, 0, total, buffer.data());
}

}  // namespace

int FindTokenPath(int memberIndex, std::string& path) {
    std::string found;
    if (!Backend().FindTokenPath(memberIndex, found)) return UsbFailed;
    if (found.size() > MaxDevicePathLength) return UsbFailed;  // would not fit the 256-byte path
    path = std::move(found);
    return UsbOk;
}

int ControlRequest(UsbDevice& device, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                   std::uint16_t index, std::uint16_t length, std::uint8_t* data) {
    // Standard (00) and vendor (10) requests only.
    const int kind = (requestType >> 5) & 3;
    if (kind != 0 && kind != 2) return UsbControlFailed;
    const std::array<std::uint8_t, 8> setup = {
        requestType,
        request,
        static_cast<std::uint8_t>(value & 0xFF),
        static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(index & 0xFF),
        static_cast<std::uint8_t>(index >> 8),
        static_cast<std::uint8_t>(length & 0xFF),
        static_cast<std::uint8_t>(length >> 8),
    };
    std::vector<std::uint8_t> buffer(length);
    if (!(requestType & 0x80) && length > 0) std::memcpy(buffer.data(), data, length);
    if (device.Control(setup, buffer.data()) != UsbOk) return UsbControlFailed;
    if ((requestType & 0x80) && length > 0) std::memcpy(data, buffer.data(), length);
    return UsbOk;
}

bool CountTokens(int& count) {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    ChosenBackend = &ChooseBackend();  // the setting is read at each listing
    count = ChosenBackend->CountTokens();
    return count >= 1;
}

bool UsbConnect(int member) {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    // A record still open from an earlier connect is closed first, so its
    // handles are not lost when the table is emptied.
    CurrentDevice.store(nullptr);
    CloseAllTokens();
    ChosenBackend = &ChooseBackend();
    DeviceRecord* record = member < 0 ? OpenToken() : OpenMember(member);
    if (record == nullptr) return false;
    CurrentDevice.store(record);
    ReadConfiguration(*record->device);
    // A token whose interface opened counts as connected even when a pipe
    // did not open: the first write or read then fails.
    OpenPipe(*record, 0);
    OpenPipe(*record, 1);
    return true;
}

bool UsbDisconnect() {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    DeviceRecord* record = CurrentDevice.load();
    if (record == nullptr || !record->device) return false;
    CurrentDevice.store(nullptr);
    CloseToken(record->slot);
    CloseAllTokens();
    return true;
}

bool HasCurrentDevice() { return CurrentDevice.load() != nullptr; }

void MarkInPipeStale() {
    if (DeviceRecord* record = CurrentDevice.load()) record->staleIn.store(true);
}

bool TakeInPipeStale() {
    DeviceRecord* record = CurrentDevice.load();
    return record != nullptr && record->staleIn.exchange(false);
}

bool PipeWrite(const std::uint8_t* data, std::size_t length) {
    DeviceRecord* record = CurrentDevice.load();
    if (record == nullptr || !record->device) return false;
    return record->device->Write(data, length) == UsbOk;
}

bool PipeWritePackets(const std::uint8_t* data, std::size_t length, std::size_t packet) {
    DeviceRecord* record = CurrentDevice.load();
    if (record == nullptr || !record->device) return false;
    return record->device->WritePackets(data, length, packet) == UsbOk;
}

bool PipeRead(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) {
    DeviceRecord* record = CurrentDevice.load();
    if (record == nullptr || length == 0 || length > MaxPipeRead) return false;
    if (!record->device) return false;
    std::array<std::uint8_t, MaxPipeRead> work;  // so that a failed read leaves `buffer` as it was
    std::size_t got = 0;
    if (record->device->Read(work.data(), length, got, timeoutMs) != UsbOk) return false;
    if (got > length) got = length;
    std::memcpy(buffer, work.data(), got);
    received = got;
    return true;
}

void SetUsbBackendForTesting(UsbBackend* backend) {
    std::lock_guard<std::recursive_mutex> guard(TableLock());
    TestBackend.store(backend);
    ChosenBackend = nullptr;
}

}  // namespace zolav::link
