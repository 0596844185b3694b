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
// Last, bioOpenin (a listing, a connection and the applet's selection) against
// a call of one exchange (bioGetCSN), in wall-clock time.
//
// The exchange lock is machine-wide: any other program that takes it while
// the bench runs (a test run, a tool) makes ours wait and counts its
// exchanges as host time. Where the process may (root), it runs in a mount
// namespace of its own with an empty /dev/shm, so that the lock is the
// run's alone; the first line printed says which.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bare_wire.h"
#include "private_shared_memory.h"
#include "rounds.h"
#include "signing.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_api.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kChallengeCommand = 174;
std::uint8_t kPin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};

// One message of a recorded call: its records as sent, and the answer code.
struct Message {
    int command;
    Bytes records;
    int code;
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
            t.push_back({e.command, zolav::bench::MessageRecords(static_cast<std::uint8_t>(e.command), e.data, e.writes), -1});
            if (t.back().records.empty()) return {};
        } else if (e.kind == "answer" && !t.empty() && t.back().code < 0) {
            t.back().code = e.command;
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

int Connections() {
    int n = 0;
    for (const auto& e : g.token->log()) n += e.kind == "connect";
    return n;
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
                                {"bare-challenge", BareChallenge}},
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
            const auto clientCpu = [&](const char* name, std::vector<const char*> bareParts) {
                const std::vector<double> ours = rounds.Counters(name, "ours", "client_cpu");
                std::vector<double> ratios, bares;
                for (std::size_t r = 0; r < ours.size(); ++r) {
                    double bare = 0;
                    for (const char* part : bareParts) {
                        const std::vector<double> c = rounds.Counters(name, part, "client_cpu");
                        bare = r < c.size() ? bare + c[r] : -1e9;
                    }
                    if (bare > 0) {
                        ratios.push_back(ours[r] / bare);
                        bares.push_back(bare);
                    }
                }
                const auto s = zolav::bench::SpreadOf(ratios);
                if (s.rounds > 0)
                    std::printf("client CPU per %s, ours / bare: %.3f (%.2f-%.2f over %d rounds; ours %.1f us, bare "
                                "%.1f us); target <= 1.10\n",
                                name, s.median, s.low, s.high, s.rounds, zolav::bench::SpreadOf(ours).median * 1e6,
                                zolav::bench::SpreadOf(bares).median * 1e6);
            };
            clientCpu("certificate", {"bare"});
            clientCpu("sign", {"bare-apdu", "bare-challenge"});
            std::printf("(information) wall-clock ");
            share("certificate", {"bare"});
            std::printf("(information) wall-clock ");
            share("sign", {"bare-apdu", "bare-challenge"});
            rounds.PrintRatio("bioOpenin / bioGetCSN (wall clock)", "open", "bioGetCSN", "bioOpenin", "<= 3");
            bioCloseOut();
            const int before = Connections();
            std::int32_t session = -1;
            bioOpenin(&session);
            std::printf("connections to the token per bioOpenin: %d\n", Connections() - before);
            status = 0;
        }
        bioCloseOut();
    }
    benchmark::Shutdown();
    return status;
}
