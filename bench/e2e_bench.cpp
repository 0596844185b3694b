// The host's cost of two whole operations against the software token:
// bioGetCertificate (2048 bytes, in parts) and bioGetSign (256 bytes over the
// protected channel), through the public API, and the same frames replayed
// over a bare socket with nothing in between. The token's log gives the
// messages of one call and the out-pipe writes they came in; the bare client
// writes those records as they were and reads each answer.
//
// A sealed APDU only opens under the session key of its own challenge, and a
// new challenge brings a new key. So the bare signature replays the messages
// after the challenge under the key the recorded call's own challenge left on
// the token, and a bare challenge round trip, timed in the same round, is
// added to it.
//
// The figure that counts is the client's CPU time per operation (the calling
// thread's; the software token runs on threads of its own), ours against the
// bare client's on the same frames, per round: median and spread. The
// wall-clock host share, (ours - bare) / ours, is printed as information: it
// divides by a time that is mostly the software token's own RSA.
//
// The bare client replays frames that are already sealed: it does none of the
// channel's SEED work, which ours must do. So the signature is also given
// with that work taken out of ours: the session key from a challenge, the
// sealing of each protected message and the opening of each answer, at the
// sizes the recorded call had on the wire, timed alone in the same round
// through the library's own channel functions.
//
// Last, bioOpenin (a listing, a connection and the applet's selection) against
// a call of one exchange (bioGetCSN), in wall-clock time.
//
// The exchange lock is machine-wide: any other program that takes it while
// the bench runs (a test run, a tool) makes ours wait and counts its
// exchanges as host time. Where the process may (root), it runs in a mount
// namespace of its own with an empty /dev/shm, so that the lock is the
// run's alone; the first line printed says which.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bare_wire.h"
#include "commands/channel.h"
#include "private_shared_memory.h"
#include "rounds.h"
#include "signing.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_api.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kChallengeCommand = 174;
constexpr int kProtectedCommand = 182;
constexpr int kPlainAnswer = 210;  // a protected APDU's answer that is not sealed
std::uint8_t kPin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};

// One message of a recorded call: its records as sent, the size of its data,
// and the answer's code and size.
struct Message {
    int command;
    Bytes records;
    int code;
    std::size_t dataLength = 0;
    std::size_t answerLength = 0;
};
using Transcript = std::vector<Message>;

// A bare connection to the token, past the device descriptor it sends first.
class Bare {
public:
    explicit Bare(const fs::path& token) : fd_(zolav::bench::ConnectUnix(token)), reader_(fd_) {
        std::uint8_t type = 0;
        Bytes descriptor;
        ok_ = fd_ >= 0 && reader_.Next(type, descriptor);
    }
    ~Bare() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    bool Replay(const Transcript& t) {
        for (const Message& m : t) {
            std::uint8_t code = 0;
            if (send(fd_, m.records.data(), m.records.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.records.size()) ||
                !reader_.Answer(code) || code != m.code)
                return false;
        }
        return true;
    }

private:
    int fd_;
    zolav::bench::RecordReader reader_;
    bool ok_ = false;
};

struct World {
    zolav::vtoken::Token* token = nullptr;
    Bytes block;
};
World g;

bool GetCertificate() {
    std::uint8_t out[2048];
    std::int32_t length = 0;
    return bioGetCertificate(0, 1, 1, out, &length) == 0 && length > 0;
}

bool Sign() {
    std::uint8_t signature[256];
    return bioGetSign(0, 1, 1, signature, g.block.data(), 256) == 0;
}

// The messages of one call and the codes of their answers, from the log.
Transcript RecordOne(bool (*operation)()) {
    const auto before = g.token->log();
    const std::uint64_t from = before.empty() ? 0 : before.back().seq;  // the log keeps the latest entries only
    if (!operation()) return {};
    Transcript t;
    for (const auto& e : g.token->log()) {
        if (e.seq <= from) continue;
        if (e.kind == "message") {
            t.push_back({e.command, zolav::bench::MessageRecords(static_cast<std::uint8_t>(e.command), e.data, e.writes), -1,
                         e.data.size()});
            if (t.back().records.empty()) return {};
        } else if (e.kind == "answer" && !t.empty() && t.back().code < 0) {
            t.back().code = e.command;
            t.back().answerLength = e.data.size();
        }
    }
    for (const Message& m : t)
        if (m.code < 0) return {};
    return t;
}

void Ours(benchmark::State& state, bool (*operation)()) {
    const double cpu = zolav::bench::ThreadCpuSeconds();
    for (auto _ : state)
        if (!operation()) return state.SkipWithError("operation failed");
    zolav::bench::ReportClientCpu(state, cpu);
}

bool ReadSerial() {
    std::uint8_t serial[8];
    std::int32_t length = 0;
    return bioGetCSN(0, serial, &length) == 0;
}

// bioOpenin alone: the closing before each opening is not timed.
void Open(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        bioCloseOut();
        state.ResumeTiming();
        std::int32_t session = -1;
        if (bioOpenin(&session) != 0) return state.SkipWithError("open");
    }
}

// Connections made since the log entry `after` (the log keeps the latest
// entries only, so they are told by their numbers).
int ConnectionsSince(std::uint64_t after) {
    int n = 0;
    for (const auto& e : g.token->log()) n += e.seq > after && e.kind == "connect";
    return n;
}

std::uint64_t LastLogEntry() {
    const auto log = g.token->log();
    return log.empty() ? 0 : log.back().seq;
}

// The channel's SEED work of one signature, at the sizes it had on the wire:
// each protected message sealed (its data a block's byte short of the sealed
// size, so the padding stays in its last block) and each sealed answer opened.
struct ChannelWork {
    std::vector<Bytes> messages;  // plaintexts
    std::vector<Bytes> answers;   // sealed, under the session key of kChallenge
};
const zolav::commands::ChannelKey kMaster = {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I',
                                             'O', 'P', 'A', 'S', 'D', 'F', 'G', 'H'};
const std::uint8_t kChallenge[16] = {0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x48, 0xBD, 0x16,
                                     0x6F, 0xC3, 0x29, 0x84, 0xD0, 0x5B, 0x72, 0x1E};

bool PrepareChannelWork(const Transcript& t, ChannelWork& work) {
    zolav::commands::InstallProtectedChannel();
    if (!zolav::commands::DeriveSessionKey(kChallenge, sizeof kChallenge, kMaster)) return false;
    for (const Message& m : t) {
        if (m.command != kProtectedCommand) continue;
        if (m.dataLength < 16 || m.dataLength % 16 != 0) return false;
        work.messages.emplace_back(m.dataLength - 1, 0x5A);
        if (m.code == kPlainAnswer || m.answerLength == 0) continue;
        if (m.answerLength % 16 != 0) return false;
        const Bytes plain(m.answerLength - 1, 0xC3);
        Bytes sealed(m.answerLength + 16);
        std::int32_t n = 0;
        if (!zolav::commands::SealMessage(plain.data(), static_cast<std::int32_t>(plain.size()), sealed.data(), n) ||
            n != static_cast<std::int32_t>(m.answerLength))
            return false;
        sealed.resize(static_cast<std::size_t>(n));
        work.answers.push_back(std::move(sealed));
    }
    return !work.messages.empty();
}

bool DoChannelWork(const ChannelWork& work) {
    std::array<std::uint8_t, 1024 + 16> buffer;
    bool ok = zolav::commands::DeriveSessionKey(kChallenge, sizeof kChallenge, kMaster);
    for (const Bytes& m : work.messages) {
        std::int32_t n = 0;
        ok = zolav::commands::SealMessage(m.data(), static_cast<std::int32_t>(m.size()), buffer.data(), n) && ok;
    }
    for (const Bytes& a : work.answers) {
        std::memcpy(buffer.data(), a.data(), a.size());
        std::int32_t n = 0;
        ok = zolav::commands::OpenAnswer(buffer.data(), static_cast<std::int32_t>(a.size()), n) && ok;
    }
    benchmark::DoNotOptimize(buffer);
    return ok;
}

// Replays what one call of the operation sent; for the signature, the frames
// after its challenge (see the top of the file).
void BareReplay(benchmark::State& state, bool (*operation)(), bool protectedApdu) {
    Transcript t = RecordOne(operation);
    if (protectedApdu)
        std::erase_if(t, [](const Message& m) { return m.command == kChallengeCommand; });
    if (t.empty()) return state.SkipWithError("nothing recorded");
    Bare bare(g.token->socket_path());
    if (!bare.ok()) return state.SkipWithError("connect");
    const double cpu = zolav::bench::ThreadCpuSeconds();
    for (auto _ : state)
        if (!bare.Replay(t)) return state.SkipWithError("replay");
    zolav::bench::ReportClientCpu(state, cpu);
}

void BareChallenge(benchmark::State& state) {
    Transcript t = RecordOne(Sign);
    std::erase_if(t, [](const Message& m) { return m.command != kChallengeCommand; });
    if (t.size() != 1) return state.SkipWithError("no challenge recorded");
    Bare bare(g.token->socket_path());
    if (!bare.ok()) return state.SkipWithError("connect");
    const double cpu = zolav::bench::ThreadCpuSeconds();
    for (auto _ : state)
        if (!bare.Replay(t)) return state.SkipWithError("replay");
    zolav::bench::ReportClientCpu(state, cpu);
}

void ChannelSeed(benchmark::State& state) {
    ChannelWork work;
    if (!PrepareChannelWork(RecordOne(Sign), work)) return state.SkipWithError("no protected message recorded");
    const double cpu = zolav::bench::ThreadCpuSeconds();
    for (auto _ : state)
        if (!DoChannelWork(work)) return state.SkipWithError("channel");
    zolav::bench::ReportClientCpu(state, cpu);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("exchange lock: %s\n", zolav::testing::PrivateSharedMemory() ? "this run's own (a private /dev/shm)"
                                                             : "shared with the machine's other programs");
    zolav::vtoken::test::TempDir dir;
    zolav::testing::WriteKeyFile(dir.path() / "channel.key", "QWERTYUIOPASDFGH\n");
    zolav::testing::SetBus("ZOLAV_CHANNEL_KEY_FILE", dir.path() / "channel.key");
    zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir.path() / "bus");
    ::unsetenv("ZOLAV_BLUETOOTH_BUS");

    int status = 1;
    {
        zolav::testing::TokenOnBus device(dir.path());
        g.token = device.token.get();
        g.block = zolav::testing::Sha256SignatureBlock("a contract, signed");

        std::int32_t session = -1;
        if (bioOpenin(&session) != 0 || bioLoginSC(0, kPin) != 0) {
            std::fprintf(stderr, "the token did not open or log in\n");
        } else {
            zolav::bench::Rounds rounds(15, 0.2);
            rounds.Add("certificate", {{"ours", [](benchmark::State& s) { Ours(s, GetCertificate); }},
                                       {"bare", [](benchmark::State& s) { BareReplay(s, GetCertificate, false); }}},
                       true);
            rounds.Add("sign", {{"ours", [](benchmark::State& s) { Ours(s, Sign); }},
                                {"bare-apdu", [](benchmark::State& s) { BareReplay(s, Sign, true); }},
                                {"bare-challenge", BareChallenge},
                                {"channel-seed", ChannelSeed}},
                       true);
            rounds.Add("open", {{"bioOpenin", Open}, {"bioGetCSN", [](benchmark::State& s) { Ours(s, ReadSerial); }}},
                       true);
            rounds.RunAll(argc, argv);

            const auto share = [&](const char* name, std::vector<const char*> bareParts) {
                const std::vector<double> ours = rounds.Times(name, "ours");
                std::vector<double> shares;
                for (std::size_t r = 0; r < ours.size(); ++r) {
                    double bare = 0;
                    for (const char* part : bareParts) {
                        const std::vector<double> t = rounds.Times(name, part);
                        bare = r < t.size() ? bare + t[r] : -1e9;
                    }
                    if (bare > 0) shares.push_back((ours[r] - bare) / ours[r]);
                }
                const auto s = zolav::bench::SpreadOf(shares);
                const auto o = zolav::bench::SpreadOf(ours);
                if (s.rounds > 0)
                    std::printf("host share of %s: %.1f %% (%.1f-%.1f over %d rounds; ours %.1f us)\n",
                                name, 100 * s.median, 100 * s.low, 100 * s.high, s.rounds, o.median * 1e6);
            };
            // Ours, less the work named by `oursLess` (measured alone), over
            // the sum of the bare parts, round by round.
            const auto clientCpu = [&](const char* name, std::vector<const char*> bareParts,
                                       const char* oursLess = nullptr) {
                const std::vector<double> ours = rounds.Counters(name, "ours", "client_cpu");
                const std::vector<double> less =
                    oursLess != nullptr ? rounds.Counters(name, oursLess, "client_cpu") : std::vector<double>{};
                std::vector<double> ratios, bares, oursLeft, taken;
                for (std::size_t r = 0; r < ours.size(); ++r) {
                    double bare = 0;
                    for (const char* part : bareParts) {
                        const std::vector<double> c = rounds.Counters(name, part, "client_cpu");
                        bare = r < c.size() ? bare + c[r] : -1e9;
                    }
                    const double off = oursLess == nullptr ? 0 : r < less.size() ? less[r] : -1;
                    if (bare > 0 && off >= 0) {
                        ratios.push_back((ours[r] - off) / bare);
                        bares.push_back(bare);
                        oursLeft.push_back(ours[r] - off);
                        taken.push_back(off);
                    }
                }
                const auto s = zolav::bench::SpreadOf(ratios);
                if (s.rounds == 0) return;
                if (oursLess == nullptr)
                    std::printf("client CPU per %s, ours / bare: ", name);
                else
                    std::printf("client CPU per %s less its %s (%.1f us), ours / bare: ", name, oursLess,
                                zolav::bench::SpreadOf(taken).median * 1e6);
                std::printf("%.3f (%.2f-%.2f over %d rounds; ours %.1f us, bare %.1f us); target <= 1.10\n", s.median,
                            s.low, s.high, s.rounds, zolav::bench::SpreadOf(oursLeft).median * 1e6,
                            zolav::bench::SpreadOf(bares).median * 1e6);
            };
            clientCpu("certificate", {"bare"});
            std::printf("(the bare signature replays sealed frames: it does no SEED, which ours must do)\n");
            clientCpu("sign", {"bare-apdu", "bare-challenge"});
            clientCpu("sign", {"bare-apdu", "bare-challenge"}, "channel-seed");
            std::printf("(information) wall-clock ");
            share("certificate", {"bare"});
            std::printf("(information) wall-clock ");
            share("sign", {"bare-apdu", "bare-challenge"});
            rounds.PrintRatio("bioOpenin / bioGetCSN (wall clock)", "open", "bioGetCSN", "bioOpenin", "<= 3");
            bioCloseOut();
            const std::uint64_t before = LastLogEntry();
            std::int32_t session = -1;
            bioOpenin(&session);
            std::printf("connections to the token per bioOpenin: %d\n", ConnectionsSince(before));
            status = 0;
        }
        bioCloseOut();
    }
    benchmark::Shutdown();
    return status;
}
