// The libusb-1.0 backend of the USB-bus seam (Linux).

#include "link/usb_bus.h"

namespace zolav::link {
namespace {

// Until the libusb backend lands: a bus without tokens.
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
