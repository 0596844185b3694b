// The answer side of the APDU transport and the biometric messages: a token
// that answers every message the host sends with what the fuzzer scripts,
// plain or encrypted under the session key of the protected channel, so that
// chaining, the decryption of 182 answers and the token's error texts are all
// reached. Whatever comes back, the result is one the exports may give (the
// exchange's own results, 162 among them, never escape), and nothing is
// written past the caller's buffer.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cipher/modes.h"
#include "commands/apdu.h"
#include "commands/biometric.h"
#include "commands/channel.h"
#include "fake_token.h"
#include "link/exchange_lock.h"
#include "link/usb_transport.h"

using namespace zolav;

namespace {

const std::set<std::int32_t> kComResults = {0, 100, 103, 104, 131, 132, 133, 134, 135, 136, 141, 142, 161, 200};

const fuzz::Bytes kApdus[] = {
    {0x00, 0xCA, 0x01, 0x92, 0x12},                                      // plain
    {0x00, 0x20, 0x00, 0x01, 0x08, '1', '1', '1', '1', '1', '1', '1', '1'},  // protected VERIFY
    {0x00, 0xB2, 0x01, 0x0C, 0x15},                                      // protected READ RECORD
    {0x00, 0xB0, 0x83, 0x00, 0xC8},                                      // plain READ BINARY
};

void UseKeyFile() {
    static const bool done = [] {
        static std::string path = "/tmp/zolav-fuzz-key-" + std::to_string(getpid());
        if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs("QWERTYUIOPASDFGH\n", f);
            std::fclose(f);
        }
        chmod(path.c_str(), 0600);
        setenv("ZOLAV_CHANNEL_KEY_FILE", path.c_str(), 1);
        std::atexit([] { std::remove(path.c_str()); });
        return true;
    }();
    (void)done;
}

// The scripted token: the next answer for every whole message written.
struct Script {
    fuzz::Input* input = nullptr;
    fuzz::Bytes partial;

    void Written(const fuzz::Bytes& bytes) {
        partial.insert(partial.end(), bytes.begin(), bytes.end());
        while (partial.size() >= 3 && partial.size() >= 3u + (partial[1] << 8 | partial[2])) {
            const std::uint8_t command = partial[0];
            partial.erase(partial.begin(), partial.begin() + 3 + (partial[1] << 8 | partial[2]));
            if (command != 171) Answer(command);
        }
    }

    void Answer(std::uint8_t command) {
        if (input->empty()) return;  // the token says nothing: the read times out
        const std::uint8_t how = input->Byte();
        std::uint8_t code = how & 1 ? command : input->Byte();
        fuzz::Bytes data = input->Take(input->Byte() * 4u + (how >> 6));
        if (how & 2) {
            // Encrypted as the token does for 182, under the key the host derived.
            const commands::ChannelKey key = commands::SessionKeyForTesting();
            const std::uint8_t iv[16] = {};
            std::vector<std::uint8_t> plain(data.size() + 32), sealed(data.size() + 32);
            std::copy(data.begin(), data.end(), plain.begin());
            std::int32_t n = 0;
            if (cipher::SeedEncryptBuffer(plain.data(), static_cast<std::int32_t>(data.size()),
                                          cipher::OneAndZerosPadding, cipher::ModeCBC, iv, key.data(), sealed.data(),
                                          n) == 1)
                data.assign(sealed.begin(), sealed.begin() + n);
        }
        std::size_t announced = data.size();
        if (how & 4) announced += input->Byte();  // more announced than follows
        fuzz::Token().packets.push_back({code, static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)});
        for (std::size_t at = 0; at < data.size(); at += 64)
            fuzz::Token().packets.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + 64));
    }
};

void Check(std::int32_t result, std::int32_t length, std::size_t room) {
    if (kComResults.count(result) == 0) std::abort();
    if (length < 0 || static_cast<std::size_t>(length) > room) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ConnectFakeToken();
    UseKeyFile();
    fuzz::Input input(data, size);
    Script script;
    script.input = &input;
    fuzz::Token().packets.clear();
    fuzz::Token().onWrite = [&script](const fuzz::Bytes& bytes) { script.Written(bytes); };

    const std::uint8_t choice = input.Byte();
    std::int32_t length = 0;
    switch (choice % 5) {
    case 0: {
        fuzz::Bytes apdu = kApdus[(choice >> 3) % std::size(kApdus)];
        std::vector<std::uint8_t> answer(commands::TransmitAnswerSize);
        const std::int32_t r = commands::ScardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()),
                                                       answer.data(), &length);
        Check(r, length, answer.size());
        break;
    }
    case 1: {
        std::vector<std::uint8_t> answer(1024);
        Check(commands::ScardConnect(0, answer.data(), &length), length, answer.size());
        break;
    }
    case 2: {
        std::vector<std::uint8_t> answer(1024);
        const std::uint32_t command = choice & 8 ? 179 : 161;
        Check(commands::BioHsmMsg(0, command, nullptr, 0, answer.data(), &length), length, answer.size());
        break;
    }
    case 3:
    case 4: {
        std::vector<std::uint8_t> answer(1024);
        const bool poll = choice % 5 == 4;
        if (poll) script.Answer(255);  // a poll sends nothing: the token speaks on its own
        const std::int32_t r = commands::FpCertEvent(0, nullptr, 0, answer.data(), poll ? 255 : 169);
        Check(r, 0, 0);
        break;
    }
    }
    fuzz::Token().onWrite = nullptr;
    link::CurrentExchangeLock().ReleaseAny();
    return 0;
}
