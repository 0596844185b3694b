// Device table, pipe opening and the pipe transfers, above the USB-bus seam.

#include "link/pipe_channel.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zolav_support/thread_safety.h"

namespace zolav::link {
namespace {

using support::MutexLock;
using support::ReaderLock;
using support::WriterLock;

const char* const kPipeNames[4] = {"PIPE0", "PIPE1", "PIPE2", "PIPE3"};

struct DeviceRecord {
    int slot = -1;
    int member = -1;  // its member index on the bus when opened
    std::string lockKey;  // its exchange lock's key, as the bus named it at the open
    // Held shared by every transfer and control request on the device, and
    // alone by its close: a disconnect on another thread waits for the
    // transfers under way, and a transfer that comes after it finds no device.
    support::SharedMutex use;
    std::unique_ptr<UsbDevice> device ZOLAV_GUARDED_BY(use);  // the interface; its pipes are opened through it
    std::atomic<bool> staleIn{false};                         // see MarkInPipeStale
};

// The device table and the bus it was opened on. A transfer never takes this
// lock, so that a close, which holds it, can wait for the transfers.
support::Mutex TableLock;
std::array<std::shared_ptr<DeviceRecord>, DeviceTableSize> DeviceTable ZOLAV_GUARDED_BY(TableLock);
UsbBackend* ChosenBackend ZOLAV_GUARDED_BY(TableLock) = nullptr;  // by the last listing or connect
// The plugs whose configuration this process has read (see UsbConnect). A
// few at most; forgetting them only costs a read again.
std::set<std::string> ConfiguredPlugs ZOLAV_GUARDED_BY(TableLock);
constexpr std::size_t kMaxConfiguredPlugs = 64;

// The device that the transfers use. Held only to take a reference to it or
// to change it, never across a transfer; taken after TableLock.
support::Mutex CurrentLock;
std::shared_ptr<DeviceRecord> CurrentDevice ZOLAV_GUARDED_BY(CurrentLock);

std::atomic<UsbBackend*> TestBackend{nullptr};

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

UsbBackend& Backend() ZOLAV_REQUIRES(TableLock) {
    if (ChosenBackend == nullptr || TestBackend.load() != nullptr) ChosenBackend = &ChooseBackend();
    return *ChosenBackend;
}

int FindPath(int memberIndex, std::string& path) ZOLAV_REQUIRES(TableLock) {
    std::string found;
    if (!Backend().FindTokenPath(memberIndex, found)) return UsbFailed;
    if (found.size() > MaxDevicePathLength) return UsbFailed;  // would not fit the 256-byte path
    path = std::move(found);
    return UsbOk;
}

std::shared_ptr<DeviceRecord> PinCurrent() ZOLAV_EXCLUDES(CurrentLock) {
    MutexLock guard(CurrentLock);
    return CurrentDevice;
}

void SetCurrent(std::shared_ptr<DeviceRecord> record) ZOLAV_EXCLUDES(CurrentLock) {
    MutexLock guard(CurrentLock);
    CurrentDevice = std::move(record);
}

// Runs `transfer` on the current device, which stays open until it returns.
template <class Transfer>
bool OnCurrentDevice(Transfer&& transfer) {
    const std::shared_ptr<DeviceRecord> record = PinCurrent();
    if (!record) return false;
    ReaderLock use(record->use);
    return record->device != nullptr && transfer(*record->device);
}

// Takes the record out of the table and closes its device once no transfer
// uses it any more; the record itself goes with its last reference.
int CloseToken(int slot) ZOLAV_REQUIRES(TableLock) {
    if (slot < 0 || slot >= DeviceTableSize || !DeviceTable[slot]) return UsbFailed;
    const std::shared_ptr<DeviceRecord> record = std::move(DeviceTable[slot]);
    WriterLock use(record->use);
    record->device.reset();  // closes the pipes, then the interface
    return UsbOk;
}

void CloseAllTokens() ZOLAV_REQUIRES(TableLock) {
    for (int slot = 0; slot < DeviceTableSize; ++slot)
        if (DeviceTable[slot]) CloseToken(slot);
}

std::shared_ptr<DeviceRecord> NewRecord(int slot, int member, std::string lockKey, std::unique_ptr<UsbDevice> device) {
    auto record = std::make_shared<DeviceRecord>();
    record->slot = slot;
    record->member = member;
    record->lockKey = std::move(lockKey);
    WriterLock use(record->use);
    record->device = std::move(device);
    return record;
}

std::shared_ptr<DeviceRecord> OpenToken() ZOLAV_REQUIRES(TableLock) {
    UsbBackend& bus = Backend();
    for (int slot = 0; slot < DeviceTableSize; ++slot) {
        if (DeviceTable[slot]) continue;
        std::string path;
        if (FindPath(slot, path) != UsbOk) continue;
        std::unique_ptr<UsbDevice> device = bus.Open(path);
        if (!device) continue;
        DeviceTable[slot] = NewRecord(slot, slot, bus.LockKey(path), std::move(device));
        return DeviceTable[slot];
    }
    return nullptr;
}

// The token with this member index only, in the table's first slot (the
// table is empty when this runs).
std::shared_ptr<DeviceRecord> OpenMember(int member) ZOLAV_REQUIRES(TableLock) {
    UsbBackend& bus = Backend();
    std::string path;
    if (DeviceTable[0] || FindPath(member, path) != UsbOk) return nullptr;
    std::unique_ptr<UsbDevice> device = bus.Open(path);
    if (!device) return nullptr;
    DeviceTable[0] = NewRecord(0, member, bus.LockKey(path), std::move(device));
    return DeviceTable[0];
}

int OpenPipe(DeviceRecord& record, int n) ZOLAV_REQUIRES(TableLock) {
    std::string path;
    if (FindPath(record.member, path) != UsbOk) return UsbFailed;
    // The pipe is named below the interface: path, a backslash and the name.
    if (path.size() + std::strlen(kPipeNames[n]) > 254) return UsbFailed;
    ReaderLock use(record.use);
    return record.device && record.device->OpenPipe(n) ? UsbOk : UsbFailed;
}

// Only the driver cares: the token wants its configuration read once after
// it is plugged in. Once both reads of a plug have gone through, later opens
// of it skip those two control round trips; a backend that cannot tell plugs
// apart has it read at every open.
void ReadConfiguration(DeviceRecord& record) ZOLAV_REQUIRES(TableLock) {
    ReaderLock use(record.use);
    if (!record.device) return;
    UsbDevice& device = *record.device;
    const std::string plug = device.Plug();
    if (!plug.empty() && ConfiguredPlugs.count(plug) != 0) return;
    std::array<std::uint8_t, 256> buffer{};
    if (ControlRequest(device, 0x80, 6, 0x0200, 0, 256, buffer.data()) != UsbOk) return;
    std::uint16_t total = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    if (total > buffer.size()) total = static_cast<std::uint16_t>(buffer.size());
    if (ControlRequest(device, 0x80, 6, 0x0200, 0, total, buffer.data()) != UsbOk || plug.empty()) return;
    if (ConfiguredPlugs.size() >= kMaxConfiguredPlugs) ConfiguredPlugs.clear();
    ConfiguredPlugs.insert(plug);
}

}  // namespace

int FindTokenPath(int memberIndex, std::string& path) {
    MutexLock guard(TableLock);
    return FindPath(memberIndex, path);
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
    MutexLock guard(TableLock);
    ChosenBackend = &ChooseBackend();  // the setting is read at each listing
    count = ChosenBackend->CountTokens();
    return count >= 1;
}

bool UsbConnect(int member) {
    MutexLock guard(TableLock);
    // A record still open from an earlier connect is closed first, so its
    // handles are not lost when the table is emptied.
    SetCurrent(nullptr);
    CloseAllTokens();
    ChosenBackend = &ChooseBackend();
    std::shared_ptr<DeviceRecord> record = member < 0 ? OpenToken() : OpenMember(member);
    if (record == nullptr) return false;
    SetCurrent(record);
    ReadConfiguration(*record);
    // A token whose interface opened counts as connected even when a pipe
    // did not open: the first write or read then fails.
    OpenPipe(*record, 0);
    OpenPipe(*record, 1);
    return true;
}

bool UsbDisconnect() {
    MutexLock guard(TableLock);
    const std::shared_ptr<DeviceRecord> record = PinCurrent();
    if (record == nullptr) return false;
    // No transfer starts on it from here on; those under way end before it closes.
    SetCurrent(nullptr);
    CloseToken(record->slot);
    CloseAllTokens();
    return true;
}

bool HasCurrentDevice() { return PinCurrent() != nullptr; }

std::string CurrentLockKey() {
    const std::shared_ptr<DeviceRecord> record = PinCurrent();
    return record != nullptr ? record->lockKey : std::string();
}

void MarkInPipeStale() {
    if (const std::shared_ptr<DeviceRecord> record = PinCurrent()) record->staleIn.store(true);
}

bool TakeInPipeStale() {
    const std::shared_ptr<DeviceRecord> record = PinCurrent();
    return record != nullptr && record->staleIn.exchange(false);
}

bool PipeWrite(const std::uint8_t* data, std::size_t length) {
    return OnCurrentDevice([&](UsbDevice& device) { return device.Write(data, length) == UsbOk; });
}

bool PipeWritePackets(const std::uint8_t* data, std::size_t length, std::size_t packet) {
    return OnCurrentDevice([&](UsbDevice& device) { return device.WritePackets(data, length, packet) == UsbOk; });
}

bool PipeRead(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) {
    if (length == 0 || length > MaxPipeRead) return false;
    return OnCurrentDevice([&](UsbDevice& device) {
        std::array<std::uint8_t, MaxPipeRead> work;  // so that a failed read leaves `buffer` as it was
        std::size_t got = 0;
        if (device.Read(work.data(), length, got, timeoutMs) != UsbOk) return false;
        if (got > length) got = length;
        std::memcpy(buffer, work.data(), got);
        received = got;
        return true;
    });
}

void SetUsbBackendForTesting(UsbBackend* backend) {
    MutexLock guard(TableLock);
    TestBackend.store(backend);
    ChosenBackend = nullptr;
    ConfiguredPlugs.clear();  // a new bus brings its own plugs
}

}  // namespace zolav::link
