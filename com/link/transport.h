// The message transport: one way to the token that carries a message command
// and its data and brings back the answer code and the answer's bytes. One
// implementation per way (USB, the Bluetooth module); the session owns the
// current one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolav::link {

// The link's result of one exchange. Only the commands layer turns it into
// the library's result codes.
enum class LinkResult {
    Ok,            // an answer of the kind the message expects
    Lost,          // not written, no whole answer in time, or answer code 0
    Mismatch,      // an answer of another kind; it is delivered
    Refused,       // the data too long for a frame, or the answer for the buffer
    Failed,        // the Bluetooth module reported another failure
    NoEntryPoint,  // the Bluetooth module lacks its exchange entry point
};

struct LinkAnswer {
    LinkResult result = LinkResult::Lost;
    // A whole answer arrived: `code` is its answer code and `length` bytes of
    // it are in the caller's buffer (also when its code says the link is lost).
    bool answered = false;
    std::uint8_t code = 0;
    std::int32_t length = 0;
};

class Transport {
public:
    virtual ~Transport() = default;

    // One exchange: sends the message (n bytes of data, 0 to 509) and reads
    // its answer into `answer` (room for `capacity` bytes, at least 3) within
    // timeoutMs. Blocks until the answer, the time-out or a failure. The
    // command travels whole to the module; a frame carries its low byte.
    virtual LinkAnswer Exchange(std::uint32_t command, const std::uint8_t* data, std::int32_t n, std::uint8_t* answer,
                                std::size_t capacity, std::int32_t timeoutMs) = 0;

    // Whether message 182 travels sealed under the channel's session key.
    // The Bluetooth module's messages go as they are.
    virtual bool SealsProtectedMessages() const = 0;

    // Whether other processes reach the same token, so that the exchanges of
    // one APDU are held together under the exchange lock.
    virtual bool SharedWithOtherProcesses() const = 0;

    // Whether a message can go out while another waits for its answer (the
    // cancel of a scan beside its poll).
    virtual bool SendsWhileAnswerAwaited() const = 0;
};

}  // namespace zolav::link
