// A USB bus made of umockdev device models: the sysfs entries libusb lists,
// a device node per device, and a usbdevfs stand-in behind each node whose
// far end is the software token's device core. The libusb side runs in a
// child process under umockdev's preload; this process answers its ioctls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device.hpp"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace zolav::link::testing {

struct UsbIdentity {
    std::uint16_t vendor = 0x2191;
    std::uint16_t product = 0x1001;
    std::uint16_t release = 0x0100;
};

class UsbdevfsDevice;

class UsbfsBench {
public:
    static constexpr int Bus = 1;

    UsbfsBench();
    ~UsbfsBench();
    UsbfsBench(const UsbfsBench&) = delete;
    UsbfsBench& operator=(const UsbfsBench&) = delete;

    // Plugs a device in at this address of bus 1 (port = address), its
    // descriptors those of the software token with this identity.
    void Plug(int address, UsbIdentity identity = {});
    // Pulls it out: its node and sysfs entry vanish, every pending and later
    // request on an open handle fails with ENODEV.
    void Unplug(int address);

    // What the device core saw, and the ioctls no handler knew.
    std::vector<vtoken::LogEntry> Log(int address);
    std::uint64_t Interleavings(int address);
    std::vector<unsigned long> UnknownRequests(int address);

    // Runs this program as `<self> --child <scenario>` under umockdev-wrapper
    // and serves its requests ("unplug <address>") until it ends. Returns its
    // exit status, or -1 when it had to be killed after timeoutSeconds.
    int RunChild(const std::string& scenario, int timeoutSeconds = 30);

private:
    struct Node;
    void Serve(const std::string& request, int replyFd);

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::map<int, std::unique_ptr<Node>> nodes_;
};

// The preload library comes first in a preloaded process, before the
// address sanitizer's runtime in a sanitizer build; tells the runtime so.
void AllowPreloadBeforeSanitizer();

// The child's side of RunChild: asks the bench for something and waits until
// it is done. False when there is no bench to ask.
bool AskBench(const std::string& request);

}  // namespace zolav::link::testing
