// The software token is a server: a hostile host must not crash it. Out-pipe
// writes from two connections in any sizes and order, control requests,
// protected messages under the session key the token handed out, time passing
// for its scans, and the JSON of its control protocol and profiles, all made
// up by the fuzzer; every in-pipe packet it queues is at most 64 bytes.

#include <cstdlib>
#include <string>

#include "crypto.hpp"
#include "device.hpp"
#include "fuzz_input.h"
#include "json.hpp"
#include "profile.hpp"

using namespace zolav::vtoken;

namespace {

const Bytes kMasterKey = to_bytes("QWERTYUIOPASDFGH");

// One token for the whole run (its keys are made once); reset for each input.
Device& TheDevice() {
    static Device* device = [] {
        DeviceOptions options;
        options.profile = default_profile();
        options.profile.channel_key = kMasterKey;
        options.profile.scan_pause_ms = 5;
        return new Device(options);
    }();
    return *device;
}

// Takes every packet the token queued; remembers the last challenge's key.
void Drain(Device& device, ConnectionId id, std::optional<Bytes>& sessionKey) {
    Bytes frame;
    while (std::optional<InPacket> p = device.pop_in(id)) {
        if (p->bytes.size() > 64) std::abort();
        if (p->unplug) continue;
        frame.insert(frame.end(), p->bytes.begin(), p->bytes.end());
    }
    // A challenge answer: code 174, 16 bytes.
    if (frame.size() == 19 && frame[0] == 174 && frame[2] == 16) {
        const Bytes challenge(frame.begin() + 3, frame.end());
        const Bytes sealed = crypto::seed_ecb_encrypt(kMasterKey, crypto::pad_one_and_zeros(challenge));
        sessionKey = Bytes(sealed.begin(), sealed.begin() + 16);
    }
}

void ParseControl(const std::string& text) {
    try {
        const zolav::vtoken::Json j = zolav::vtoken::parse_json(text);
        try { Fault::from_json(j); } catch (const std::exception&) {}
        try { ScanScript::from_json(j); } catch (const std::exception&) {}
        try { profile_from_json(j); } catch (const std::exception&) {}
        (void)zolav::vtoken::dump_json(j);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zolav::fuzz::Input input(data, size);
    if (size > 0 && data[0] == '{') {
        ParseControl(std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    Device& device = TheDevice();
    device.reset();
    auto now = Clock::now();
    ConnectionId ids[2] = {device.connect(), device.connect()};
    std::optional<Bytes> sessionKey;
    while (!input.empty()) {
        const std::uint8_t op = input.Byte();
        ConnectionId id = ids[op >> 7];
        switch (op % 6) {
        case 0:
        case 1:
            device.out_write(id, input.Packet(), now);
            break;
        case 2: {
            // A protected APDU, encrypted as the host does.
            const Bytes apdu = input.Packet();
            Bytes sealed = sessionKey ? crypto::seed_cbc_encrypt(*sessionKey, crypto::pad_one_and_zeros(apdu)) : apdu;
            if (sealed.size() > 509) break;
            Bytes frame = {182, static_cast<std::uint8_t>(sealed.size() >> 8), static_cast<std::uint8_t>(sealed.size())};
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            device.out_write(id, frame, now);
            break;
        }
        case 3: {
            const Bytes setup = input.Take(8 + input.Byte() % 16);
            ControlAnswer a = device.control(id, setup);
            (void)a;
            break;
        }
        case 4:
            now += std::chrono::milliseconds(input.Byte());
            device.advance(now);
            break;
        case 5:
            device.disconnect(id);
            ids[op >> 7] = device.connect();
            break;
        }
        Drain(device, ids[0], sessionKey);
        Drain(device, ids[1], sessionKey);
    }
    device.disconnect(ids[0]);
    device.disconnect(ids[1]);
    return 0;
}
