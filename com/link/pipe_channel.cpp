// Device table, pipe opening and the pipe transfers, above the USB-bus seam.

#include "link/pipe_channel.h"

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "link/link_context.h"
#include "zolav_support/thread_safety.h"

namespace zolav::link {
namespace {

using support::MutexLock;
using support::ReaderLock;
using support::WriterLock;

const char* const kPipeNames[4] = {"PIPE0", "PIPE1", "PIPE2", "PIPE3"};

LinkProcess& Process() { return LinkProcess::Get(); }

constexpr std::size_t kMaxConfiguredPlugs = 64;  // a few at most; forgetting them only costs a read again

int FindPath(int memberIndex, std::string& path) ZOLAV_REQUIRES(Process().tableLock) {
    std::string found;
    if (!Process().Backend().FindTokenPath(memberIndex, found)) return UsbFailed;
    if (found.size() > MaxDevicePathLength) return UsbFailed;  // would not fit the 256-byte path
    path = std::move(found);
    return UsbOk;
}

// Runs `transfer` on the calling thread's device, which stays open until it
// returns. A transfer outside an exchange leaves the in-pipe in a state no
// exchange can vouch for.
template <class Transfer>
bool OnCurrentDevice(Transfer&& transfer) {
    const std::shared_ptr<DeviceRecord> record = Process().Caller().PinDevice();
    if (!record) return false;
    record->inClean.store(false);
    ReaderLock use(record->use);
    return record->device != nullptr && transfer(*record->device);
}

// Takes the context's record out and closes its device once no transfer uses
// it any more; the record itself goes with its last reference.
bool CloseDevice(LinkContext& context) ZOLAV_REQUIRES(Process().tableLock) {
    std::shared_ptr<DeviceRecord> record = context.PinDevice();
    if (record == nullptr) return false;
    // No transfer starts on it from here on; those under way end before it closes.
    context.SetDevice(nullptr);
    WriterLock use(record->use);
    record->device.reset();  // closes the pipes, then the interface
    return true;
}

std::shared_ptr<DeviceRecord> NewRecord(int slot, int member, std::string path, std::string lockKey,
                                        std::unique_ptr<UsbDevice> device) {
    auto record = std::make_shared<DeviceRecord>();
    record->slot = slot;
    record->member = member;
    record->path = std::move(path);
    record->lockKey = std::move(lockKey);
    WriterLock use(record->use);
    record->device = std::move(device);
    return record;
}

// The first token that opens, skipping those another context has open.
std::shared_ptr<DeviceRecord> OpenToken(const LinkContext& context) ZOLAV_REQUIRES(Process().tableLock) {
    UsbBackend& bus = Process().Backend();
    for (int slot = 0; slot < DeviceTableSize; ++slot) {
        if (Process().MemberOpenElsewhere(slot, context)) continue;
        std::string path;
        if (FindPath(slot, path) != UsbOk) continue;
        std::unique_ptr<UsbDevice> device = bus.Open(path);
        if (!device) continue;
        std::string key = bus.LockKey(path);
        return NewRecord(slot, slot, std::move(path), std::move(key), std::move(device));
    }
    return nullptr;
}

// The token with this member index only; not while another context has it
// open, whose exchanges would share its pipes.
std::shared_ptr<DeviceRecord> OpenMember(const LinkContext& context, int member)
    ZOLAV_REQUIRES(Process().tableLock) {
    UsbBackend& bus = Process().Backend();
    std::string path;
    if (Process().MemberOpenElsewhere(member, context) || FindPath(member, path) != UsbOk) return nullptr;
    std::unique_ptr<UsbDevice> device = bus.Open(path);
    if (!device) return nullptr;
    std::string key = bus.LockKey(path);
    return NewRecord(0, member, std::move(path), std::move(key), std::move(device));
}

// The pipe is named below the interface the record opened: its path, a
// backslash and the name.
int OpenPipe(DeviceRecord& record, int n) ZOLAV_REQUIRES(Process().tableLock) {
    if (record.path.size() + std::strlen(kPipeNames[n]) > 254) return UsbFailed;
    ReaderLock use(record.use);
    return record.device && record.device->OpenPipe(n) ? UsbOk : UsbFailed;
}

// Only the driver cares: the token wants its configuration read once after
// it is plugged in. Once both reads of a plug have gone through, later opens
// of it skip those two control round trips; a backend that cannot tell plugs
// apart has it read at every open.
void ReadConfiguration(DeviceRecord& record) ZOLAV_REQUIRES(Process().tableLock) {
    ReaderLock use(record.use);
    if (!record.device) return;
    UsbDevice& device = *record.device;
    const std::string plug = device.Plug();
    std::set<std::string>& configured = Process().configuredPlugs;
    if (!plug.empty() && configured.count(plug) != 0) return;
    std::array<std::uint8_t, 256> buffer{};
    if (ControlRequest(device, 0x80, 6, 0x0200, 0, 256, buffer.data()) != UsbOk) return;
    std::uint16_t total = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    if (total > buffer.size()) total = static_cast<std::uint16_t>(buffer.size());
    if (ControlRequest(device, 0x80, 6, 0x0200, 0, total, buffer.data()) != UsbOk || plug.empty()) return;
    if (configured.size() >= kMaxConfiguredPlugs) configured.clear();
    configured.insert(plug);
}

}  // namespace

int FindTokenPath(int memberIndex, std::string& path) {
    MutexLock guard(Process().tableLock);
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
    MutexLock guard(Process().tableLock);
    count = Process().ChooseBackendAnew().CountTokens();  // the setting is read at each listing
    return count >= 1;
}

bool UsbConnect(LinkContext& context) {
    MutexLock guard(Process().tableLock);
    // A record still open from an earlier connect is closed first, so its
    // handles are not lost.
    CloseDevice(context);
    Process().ChooseBackendAnew();
    std::shared_ptr<DeviceRecord> record =
        context.selection < 0 ? OpenToken(context) : OpenMember(context, context.selection);
    if (record == nullptr) return false;
    context.SetDevice(record);
    ReadConfiguration(*record);
    // A token whose interface opened counts as connected even when a pipe
    // did not open: the first write or read then fails.
    OpenPipe(*record, 0);
    OpenPipe(*record, 1);
    return true;
}

bool UsbConnect(int member) {
    {
        MutexLock guard(Process().tableLock);
        for (LinkContext* open : Process().Contexts()) CloseDevice(*open);
    }
    LinkContext& context = member < 0 ? Process().CallerTarget() : Process().ContextFor(member);
    if (!UsbConnect(context)) return false;
    Process().MakeCurrent(context);
    return true;
}

bool UsbDisconnect(LinkContext& context) {
    MutexLock guard(Process().tableLock);
    return CloseDevice(context);
}

bool UsbDisconnect() { return UsbDisconnect(Process().Caller()); }

bool HasCurrentDevice() { return Process().Caller().PinDevice() != nullptr; }

std::string CurrentLockKey() {
    const std::shared_ptr<DeviceRecord> record = Process().Caller().PinDevice();
    return record != nullptr ? record->lockKey : std::string();
}

void MarkInPipeStale() {
    if (const std::shared_ptr<DeviceRecord> record = Process().Caller().PinDevice()) {
        record->inClean.store(false);
        record->staleIn.store(true);
    }
}

bool TakeInPipeStale() {
    const std::shared_ptr<DeviceRecord> record = Process().Caller().PinDevice();
    return record != nullptr && record->staleIn.exchange(false);
}

bool PipeWrite(const std::uint8_t* data, std::size_t length) {
    return OnCurrentDevice([&](UsbDevice& device) { return device.Write(data, length) == UsbOk; });
}

bool PipeWritePackets(const std::uint8_t* data, std::size_t length, std::size_t packet) {
    return OnCurrentDevice([&](UsbDevice& device) { return device.WritePackets(data, length, packet) == UsbOk; });
}

bool PipeRead(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) {
    return OnCurrentDevice([&](UsbDevice& device) { return PipeRead(device, buffer, length, received, timeoutMs); });
}

bool PipeRead(UsbDevice& device, std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) {
    if (length == 0 || length > MaxPipeRead) return false;
    std::array<std::uint8_t, MaxPipeRead> work;  // so that a failed read leaves `buffer` as it was
    std::size_t got = 0;
    if (device.Read(work.data(), length, got, timeoutMs) != UsbOk) return false;
    if (got > length) got = length;
    std::memcpy(buffer, work.data(), got);
    received = got;
    return true;
}

}  // namespace zolav::link
