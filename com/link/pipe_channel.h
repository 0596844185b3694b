// The pipe channel: finds the token through the USB-bus seam, opens each
// context's device and moves raw bytes over PIPE0 (writes) and PIPE1 (reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/usb_bus.h"

namespace zolav::link {

inline constexpr int DeviceTableSize = 4;
inline constexpr std::size_t MaxPipeRead = 1024;

// Counts the present tokens. True, with the count written, when there is at
// least one; false otherwise (count then 0). The bus is chosen anew here: the
// virtual bus while ZOLAV_VIRTUAL_BUS names a directory, else the OS's.
bool CountTokens(int& count);

class LinkContext;

// Opens the context's token: the first that can be opened and that no other
// context has open, or with a selection of 0 or more that member only. A
// device the context had open is closed first.
bool UsbConnect(LinkContext& context);

// One token at a time, as tests and benchmarks drive the link: closes every
// context's device, then opens the calling thread's context (with a member
// index of 0 or more, that member's), which becomes the current one.
bool UsbConnect(int member = -1);

// Closes the context's device (the calling thread's); false when it has none
// open. The other contexts' tokens stay open.
bool UsbDisconnect(LinkContext& context);
bool UsbDisconnect();

// Writes to PIPE0 of the current device.
bool PipeWrite(const std::uint8_t* data, std::size_t length);

// Writes to PIPE0 of the current device in packets of `packet` bytes, the
// last one shorter: as many PipeWrite calls, handed to the bus at once where
// it can take them so.
bool PipeWritePackets(const std::uint8_t* data, std::size_t length, std::size_t packet);

// Reads at most `length` bytes (1 to 1024) from PIPE1 of the current device
// within timeoutMs. On true `received` holds the count placed in `buffer`; on
// false neither is written.
bool PipeRead(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs);

// The same on a device the caller keeps open (see DeviceRecord::use).
bool PipeRead(UsbDevice& device, std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs);

// The current device's in-pipe may still bring the rest of an answer that an
// exchange or a raw transfer gave up on: MarkInPipeStale() says so, and
// TakeInPipeStale() tells it once and clears it. A device just connected has
// a clean in-pipe.
void MarkInPipeStale();
bool TakeInPipeStale();

// The key of the current device's exchange lock (UsbBackend::LockKey, taken
// at its open); "" when no device is open.
std::string CurrentLockKey();

// Internal steps, offered for tests.
int FindTokenPath(int memberIndex, std::string& path);
int ControlRequest(UsbDevice& device, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                   std::uint16_t index, std::uint16_t length, std::uint8_t* data);
bool HasCurrentDevice();

}  // namespace zolav::link
