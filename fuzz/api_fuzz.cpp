// The parsing of the token's answers in ZOLAV_api: the slot tables, the
// holder identification record, the certificate's length and blocks, the
// finger data and the fingerprint login's answer, all from a stand-in for
// ZOLAV_com that answers with what the fuzzer makes up, within what
// ZOLAV_com promises (a success ends in 90 xx, an answer is at most 2048
// bytes). Every output buffer is exactly the room its caller gives.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace {

// The input the USB_ functions below draw their answers from. They use it unchecked, so it must be
// set before a call into the API.
zolav::fuzz::Input* Script = nullptr;

// Spends one input byte. A result listed twice comes up more often: {0, 0, 102} gives 102 only
// when the byte leaves remainder 2. The list must not be empty, as its size is the divisor.
std::int32_t Pick(std::initializer_list<std::int32_t> results) {
    return results.begin()[Script->Byte() % results.size()];
}

}  // namespace

extern "C" {

std::int32_t ZOLAV_CALL USB_ListDevices(std::int32_t* count, std::uint8_t* names) {
    *count = 1;
    // The name buffer is cleared even when the result picked next is 1.
    std::memset(names, 0, 512);
    return Pick({0, 1});
}

std::int32_t ZOLAV_CALL USB_ConnectDevice(std::int32_t) { return Pick({0, 0, 102}); }

std::int32_t ZOLAV_CALL USB_DisconnectDevice(std::int32_t) { return Pick({0, 1}); }

std::int32_t ZOLAV_CALL USB_SCardConnect(std::int32_t, std::uint8_t* answer, std::int32_t* length) {
    // The 90 00 answer is written for the failures too, so the caller has to go by the result.
    const std::int32_t result = Pick({0, 0, 103, 142});
    answer[0] = 0x90;
    answer[1] = 0x00;
    *length = 2;
    return result;
}

std::int32_t ZOLAV_CALL USB_SCardTransmit(std::int32_t, std::uint8_t*, std::int32_t, std::uint8_t* answer,
                                          std::int32_t* length) {
    const std::uint8_t how = Script->Byte();
    // The low two bits decide: 0 to 2 succeed, 3 fails. On failure bit 2 selects 104, so 0x07
    // gives 104 while 0x03 picks one of the four other errors.
    const std::int32_t result = (how & 3) != 3 ? 0 : (how & 4 ? 104 : Pick({100, 103, 142, 161}));
    // The top bit asks for a long answer: a length byte of 200 takes up to 1600 bytes with it and
    // up to 200 without.
    zolav::fuzz::Bytes data = Script->Take(how & 0x80 ? Script->Byte() * 8u : Script->Byte());
    // Keeps two bytes free for the status, so a success stays within 2048 bytes.
    if (data.size() > 2046) data.resize(2046);
    if (result == 0) {
        data.push_back(0x90);
        data.push_back(Script->Byte());
    }
    // A failure other than 104 without data leaves answer and length untouched, so the caller
    // meets whatever it had put there itself.
    if (result == 0 || result == 104 || !data.empty()) {
        if (!data.empty()) std::memcpy(answer, data.data(), data.size());
        *length = static_cast<std::int32_t>(data.size());
    }
    return result;
}

std::int32_t ZOLAV_CALL USB_BIOHSMMSG(std::int32_t, std::int32_t, std::uint8_t*, std::int32_t, std::uint8_t* answer,
                                      std::int32_t* length) {
    // Only a success writes the answer and its length; at most 255 * 4 = 1020 bytes are delivered.
    const std::int32_t result = Pick({0, 0, 0, 100, 103});
    const zolav::fuzz::Bytes data = Script->Take(Script->Byte() * 4u);
    if (result == 0) {
        if (!data.empty()) std::memcpy(answer, data.data(), data.size());
        *length = static_cast<std::int32_t>(data.size());
    }
    return result;
}

std::int32_t ZOLAV_CALL USB_FPCertification(std::int32_t, std::uint8_t* result) {
    const std::int32_t r = Pick({0, 0, 133, 100, 106});
    // On failure the caller's two bytes stay as they were.
    if (r == 0) {
        result[0] = Script->Byte();
        result[1] = 0;
    }
    return r;
}

}  // extern "C"

// One input makes one choice of API call with its arguments; what is left of the input feeds the
// token's answers during that call. The first four bytes are the choice, holder, slot and user, in
// that order, so changing the order changes what kept inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zolav::fuzz::Input input(data, size);
    Script = &input;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");

    const std::uint8_t choice = input.Byte();
    const std::int32_t holder = input.Byte() % 4;  // 0 and 3 are out of range
    // The signed cast brings in negative slots: the range is -5 to 5, and a byte of 0xFF gives -1.
    // The user below ranges from -4 to 4 in the same way.
    const std::int32_t slot = static_cast<std::int8_t>(input.Byte()) % 6;
    bioSetUserID(static_cast<std::int8_t>(input.Byte()) % 5);
    std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
    std::int32_t length = -1;
    // A heap block of exactly n bytes lets the address sanitizer catch a write just past its end.
    auto room = [](std::size_t n) { return std::vector<std::uint8_t>(n); };
    // length starts at -1, so a success that never sets it aborts too. After a failure length is
    // not looked at.
    auto checkLength = [&](std::int32_t result, std::size_t n) {
        if (result == 0 && (length < 0 || static_cast<std::size_t>(length) > n)) std::abort();
    };

    // Inputs depend on these case numbers and on the divisor: a new case must raise the 19, which
    // shifts what existing inputs select.
    switch (choice % 19) {
    case 0: {
        auto out = room(6);
        bioGetTokenInfo(0, holder, out.data());
        break;
    }
    case 1: {
        auto out = room(8);
        checkLength(bioGetCSN(0, out.data(), &length), 8);
        break;
    }
    case 2: {
        auto out = room(20);
        checkLength(bioGetIDN(0, holder, out.data(), &length), 20);
        break;
    }
    case 3: {
        auto out = room(2048);
        checkLength(bioGetCertificate(0, holder, slot, out.data(), &length), 2048);
        break;
    }
    case 4: {
        auto out = room(2);
        checkLength(bioGetFinger(out.data(), &length), 2);
        break;
    }
    case 5: {
        auto out = room(20);
        bioGetRandom(0, holder, slot, out.data());
        break;
    }
    case 6:
    case 7: {
        auto out = room(256);
        // Bit 5 of the same choice byte sets the block size: 6 signs 128 bytes, while 44 (0x2C,
        // also remainder 6) signs 256.
        auto block = room(choice & 0x20 ? 256 : 128);
        if (choice % 19 == 6)
            bioGetSign(0, holder, slot, out.data(), block.data(), static_cast<std::int32_t>(block.size()));
        else
            bioRSAPriDec(0, holder, slot, out.data(), block.data(), static_cast<std::int32_t>(block.size()));
        break;
    }
    case 8: {
        auto out = room(256);
        std::uint8_t challenge[16] = {};
        checkLength(bioGenDevAuth(0, 1, challenge, 16, out.data(), &length), 256);
        break;
    }
    // From here to case 16 no output length is checked; a crash or a sanitizer report is what
    // shows a failure.
    case 9: bioClearCertificate(0, holder); break;
    case 10: bioLoginSC(0, pin); break;
    case 11: bioLoginBioAuth(0); break;
    case 12: bioSetPIN(0, pin, pin); break;
    case 13: bioChangePIN(pin, pin); break;
    case 14: bioInitPIN(); break;
    case 15: {
        std::int32_t session = -1;
        bioOpenin(&session);
        break;
    }
    case 16: bioCloseOut(); break;
    case 17: bioGetFPState(); break;
    case 18: {
        auto out = room(3);
        bioGetManufacture(0, out.data(), &length);
        bioGetFWVersion();
        break;
    }
    }
    // input ends with this function, so the pointer must not outlive it.
    Script = nullptr;
    return 0;
}
