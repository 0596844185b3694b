// The token side of the dialog's run: one step of the fingerprint exchange,
// the cancel message and the hidden button's message. Tests put a scripted
// exchange in its place.
#pragma once

#include <cstdint>

namespace zolav::ui {

class FingerprintExchange {
public:
    virtual ~FingerprintExchange() = default;
    // EventMSG: request 0 starts (169), request 1 polls (255). `answer` has
    // room for 1024 bytes. Called on the exchange thread.
    virtual std::int32_t Event(std::uint8_t* answer, std::int32_t request) = 0;
    // Message 171, no answer awaited; called on the dialog's thread while a
    // poll may be waiting.
    virtual void Cancel() = 0;
    // Message 166 of the hidden button; the answer is ignored.
    virtual void Other() = 0;
};

// The real one, through the biometric messages of ZOLAV_com.
class TokenFingerprintExchange final : public FingerprintExchange {
public:
    std::int32_t Event(std::uint8_t* answer, std::int32_t request) override;
    void Cancel() override;
    void Other() override;
};

}  // namespace zolav::ui
