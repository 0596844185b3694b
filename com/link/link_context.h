// The link's state in two objects. A LinkContext is one opened token: its
// device record, the transport that carries its messages and the Bluetooth
// module behind it, and the protected channel's keys. The LinkProcess holds
// what the whole process shares: the bus in use, the module loader and the
// contexts themselves. Each field says which lock guards it.
//
// Lock order: LinkProcess::tableLock, then LinkProcess::contextsLock, then a
// context's deviceLock. A context's moduleCalls is taken before its linkLock;
// channelLock is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/bluetooth_transport.h"
#include "link/module_loader.h"
#include "link/usb_bus.h"
#include "link/usb_transport.h"
#include "zolav_support/thread_safety.h"

namespace zolav::link {

// The transport that carries a context's exchanges.
enum class Carrier : std::uint8_t { Usb, Bluetooth };

// One opened token's device interface and pipes.
struct DeviceRecord {
    int slot = -1;
    int member = -1;  // its member index on the bus when opened
    std::string path;     // its device interface's path, as the listing gave it at the open
    std::string lockKey;  // its exchange lock's key, as the bus named it at the open
    // Held shared by every transfer and control request on the device, and
    // alone by its close: a disconnect on another thread waits for the
    // transfers under way, and a transfer that comes after it finds no device.
    support::SharedMutex use;
    std::unique_ptr<UsbDevice> device ZOLAV_GUARDED_BY(use);  // the interface; its pipes are opened through it
    std::atomic<bool> staleIn{false};                         // see MarkInPipeStale
    // Set by an exchange that owns the token when its answer came whole;
    // cleared by anything else on the pipes. While it stands, and the device
    // has nothing unread, the next such exchange needs no sweep.
    std::atomic<bool> inClean{true};
    // The exchange lock of lockKey, found at the first exchange (a token's
    // lock lives as long as the process).
    std::atomic<ExchangeLock*> lock{nullptr};
};

// What the protected channel keeps for one token; its content is the
// commands layer's business, the link only keeps it with the token.
struct ChannelState {
    virtual ~ChannelState() = default;
};

class LinkContext {
public:
    // `selection` is the member index the context opens, or -1 for the first
    // token that opens.
    explicit LinkContext(int selection) : selection(selection) {}
    LinkContext(const LinkContext&) = delete;
    LinkContext& operator=(const LinkContext&) = delete;

    const int selection;

    // The opened device: held only to take a reference to it or to change
    // it, never across a transfer (a transfer pins its record instead).
    support::Mutex deviceLock;
    std::shared_ptr<DeviceRecord> device ZOLAV_GUARDED_BY(deviceLock);

    std::shared_ptr<DeviceRecord> PinDevice() ZOLAV_EXCLUDES(deviceLock) {
        support::MutexLock guard(deviceLock);
        return device;
    }
    void SetDevice(std::shared_ptr<DeviceRecord> record) ZOLAV_EXCLUDES(deviceLock) {
        support::MutexLock guard(deviceLock);
        device = std::move(record);
    }

    // The carrier and the module change together: a reader never sees
    // Bluetooth chosen with the module gone, nor a module of another listing.
    support::Mutex linkLock;
    Carrier carrier ZOLAV_GUARDED_BY(linkLock) = Carrier::Usb;
    ModuleHandle module ZOLAV_GUARDED_BY(linkLock) = nullptr;
    std::int32_t bluetoothIndex ZOLAV_GUARDED_BY(linkLock) = 0;

    // Held shared by every call into the module and alone while it is freed,
    // so that a free on another thread waits for a BT_TRMSG under way rather
    // than unload the code it runs.
    support::SharedMutex moduleCalls;

    // The hold that a scan's event answer kept on the token: its polls, and
    // the start of its next attempt, go on under it; whoever ends the scan
    // frees it. One whose take no longer holds is only a leftover.
    support::Mutex scanLock;
    LockTake scanHold ZOLAV_GUARDED_BY(scanLock);

    // The scan under way on the token: when its start was answered and when
    // a cancel was sent, in ms of the steady clock (0: none). Atomic: the
    // fingerprint dialog's threads set and read them beside each other.
    std::atomic<std::int64_t> scanStartedMs{0};
    std::atomic<std::int64_t> cancelSentMs{0};

    // The session key and its round keys, replaced at every challenge.
    support::Mutex channelLock;
    std::unique_ptr<ChannelState> channel ZOLAV_GUARDED_BY(channelLock);
};

class LinkProcess {
public:
    LinkProcess() = default;
    // A process state of a test's own: fresh contexts on its bus and with
    // its module loader.
    LinkProcess(UsbBackend& bus, ModuleLoader& loader) : testBackend_(&bus), loader_(&loader) {}
    explicit LinkProcess(UsbBackend& bus) : testBackend_(&bus) {}
    LinkProcess(const LinkProcess&) = delete;
    LinkProcess& operator=(const LinkProcess&) = delete;

    // The process's state: a test's while it stands in (StandIn), else the
    // library's own.
    static LinkProcess& Get();

    // While it lives, `process` stands in for the library's own state (or
    // for the one that stood in before it, which stands in again after).
    class StandIn {
    public:
        explicit StandIn(LinkProcess& process);
        ~StandIn();
        StandIn(const StandIn&) = delete;
        StandIn& operator=(const StandIn&) = delete;

    private:
        LinkProcess* const before_;
    };

    // The bus in use, chosen anew at each listing and connect: the test's
    // bus while one is set, the virtual bus while ZOLAV_VIRTUAL_BUS names a
    // directory, else the operating system's.
    UsbBackend& ChooseBackendAnew() ZOLAV_REQUIRES(tableLock);
    // The bus the last listing or connect chose.
    UsbBackend& Backend() ZOLAV_REQUIRES(tableLock);

    ModuleLoader& Loader() { return loader_ != nullptr ? *loader_ : PlatformModuleLoader(); }

    // The context that the calling thread's exports act on: the one its
    // USB_SelectDevice chose, or with no choice (-1) the one the process's
    // last connect opened.
    LinkContext& Caller() ZOLAV_EXCLUDES(contextsLock);
    // The context that a listing and a connect of the calling thread fill.
    LinkContext& CallerTarget() ZOLAV_EXCLUDES(contextsLock);
    // The context of one selection.
    LinkContext& ContextFor(int selection) ZOLAV_EXCLUDES(contextsLock);
    // Makes `context` the one that threads without a choice act on.
    void MakeCurrent(LinkContext& context) ZOLAV_EXCLUDES(contextsLock);
    // In a child made by fork: no scan hold is the child's, and another
    // thread of the parent may have held a context's scanLock.
    void ForgetScanHoldsInChild() ZOLAV_EXCLUDES(contextsLock);
    // Every context made so far.
    std::vector<LinkContext*> Contexts() ZOLAV_EXCLUDES(contextsLock);
    // Whether a context other than `except` has member `member` open.
    bool MemberOpenElsewhere(int member, const LinkContext& except) ZOLAV_REQUIRES(tableLock)
        ZOLAV_EXCLUDES(contextsLock);

    // Both keep no state of their own: each exchange finds the calling
    // thread's context.
    UsbTransport usb;
    BluetoothTransport bluetooth;

    // Guards the opening and closing of devices: no two contexts open the
    // same token, and the bus is not replaced under an open.
    support::Mutex tableLock;
    // The plugs whose configuration this process has read (see UsbConnect).
    std::set<std::string> configuredPlugs ZOLAV_GUARDED_BY(tableLock);

private:
    UsbBackend& BusBySetting() ZOLAV_REQUIRES(tableLock);

    UsbBackend* chosen_ ZOLAV_GUARDED_BY(tableLock) = nullptr;  // by the last listing or connect
    UsbBackend* const testBackend_ = nullptr;  // a test's bus, or none: fixed at the construction
    // Virtual buses are kept for the life of the process, so a device opened
    // on one never outlives its backend.
    std::map<std::string, std::unique_ptr<UsbBackend>> virtualBuses_ ZOLAV_GUARDED_BY(tableLock);

    // A test's double, or none: fixed at the construction.
    ModuleLoader* const loader_ = nullptr;

    // A context is made at the first use of its selection and kept for the
    // life of the process, so a reference to one never dangles.
    support::Mutex contextsLock;
    std::map<int, std::unique_ptr<LinkContext>> contexts_ ZOLAV_GUARDED_BY(contextsLock);
    LinkContext* current_ ZOLAV_GUARDED_BY(contextsLock) = nullptr;
};

// The calling thread's choice of token (USB_SelectDevice): a member index,
// or -1 for none.
int CallerSelection();
void SelectForCaller(int selection);

// Starts a thread that acts on the calling thread's token: the fingerprint
// dialog's threads exchange with the token its caller chose.
std::thread StartOnCallersToken(std::function<void()> body);

}  // namespace zolav::link
