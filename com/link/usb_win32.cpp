// The Windows backend of the USB-bus seam: SetupAPI and the driver's files.

#include "link/usb_bus.h"

namespace zolav::link {
namespace {

// Until the Windows backend lands: a bus without tokens.
class EmptyBackend final : public UsbBackend {
public:
    int CountTokens() override { return 0; }
    bool FindTokenPath(int, std::string&) override { return false; }
    std::unique_ptr<UsbDevice> Open(const std::string&) override { return nullptr; }
};

}  // namespace

UsbBackend& PlatformUsbBackend() {
    static EmptyBackend backend;
    return backend;
}

}  // namespace zolav::link
