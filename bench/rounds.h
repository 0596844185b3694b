// Ours against a peer in interleaved rounds: every round runs each contender of
// a case once, one right after another, so that a noisy moment on a shared
// machine falls on both sides of a ratio. A ratio is the median over the rounds
// of the per-round ratios, printed with the lowest and highest of them.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zolav::bench {

using BenchFn = std::function<void(benchmark::State&)>;

struct Spread {
    double median = 0, low = 0, high = 0;
    int rounds = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    s.rounds = static_cast<int>(n);
    return s;
}

class Rounds : public benchmark::ConsoleReporter {
public:
    explicit Rounds(int rounds, double minTime) : rounds_(rounds), minTime_(minTime) {}

    // Registers the contenders of one case, `rounds` times over, in turn.
    // Real (wall-clock) time is kept when realTime is set, CPU time otherwise
    // (which leaves out the time other programs held the core).
    void Add(const std::string& caseName, const std::vector<std::pair<std::string, BenchFn>>& contenders,
             bool realTime = false) {
        for (int r = 0; r < rounds_; ++r)
            for (const auto& [impl, fn] : contenders) {
                const std::string name = Key(caseName, impl) + "#" + std::to_string(r);
                auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
                b->MinTime(minTime_);
                if (realTime) {
                    b->UseRealTime();
                    realTime_.push_back(name);
                }
            }
    }

    void RunAll(int& argc, char** argv) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks(this);
        std::fflush(stdout);
        std::printf("\n");  // the console reporter may leave a colour reset on the last line
    }

    // Seconds per iteration of each round that ran.
    std::vector<double> Times(const std::string& caseName, const std::string& impl) const {
        const auto it = seconds_.find(Key(caseName, impl));
        if (it == seconds_.end()) return {};
        std::vector<double> out;
        for (const auto& [round, s] : it->second) out.push_back(s);
        return out;
    }

    // theirs / ours, round by round (rounds where both ran).
    Spread RatioOf(const std::string& caseName, const std::string& ours, const std::string& theirs) const {
        const auto a = seconds_.find(Key(caseName, ours));
        const auto b = seconds_.find(Key(caseName, theirs));
        std::vector<double> ratios;
        if (a != seconds_.end() && b != seconds_.end())
            for (const auto& [round, s] : a->second) {
                const auto other = b->second.find(round);
                if (other != b->second.end() && s > 0) ratios.push_back(other->second / s);
            }
        return SpreadOf(ratios);
    }

    // "ratio LABEL: 1.23 (1.20-1.27 over 7 rounds)", or nothing when a side did not run.
    void PrintRatio(const std::string& label, const std::string& caseName, const std::string& ours,
                    const std::string& theirs, const char* target = nullptr) const {
        const Spread s = RatioOf(caseName, ours, theirs);
        if (s.rounds == 0) return;
        std::printf("ratio %s: %.3f (%.2f-%.2f over %d rounds)%s%s\n", label.c_str(), s.median, s.low, s.high,
                    s.rounds, target != nullptr ? "; target " : "", target != nullptr ? target : "");
    }

    // A counter's value in each round that ran.
    std::vector<double> Counters(const std::string& caseName, const std::string& impl, const std::string& counter) const {
        const auto it = counters_.find(Key(caseName, impl) + "/" + counter);
        if (it == counters_.end()) return {};
        std::vector<double> out;
        for (const auto& [round, v] : it->second) out.push_back(v);
        return out;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const std::size_t hash = name.rfind('#');
            if (hash == std::string::npos) continue;
            const bool real = std::find(realTime_.begin(), realTime_.end(), name) != realTime_.end();
            const double ns = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            const int round = std::stoi(name.substr(hash + 1));
            seconds_[name.substr(0, hash)][round] = ns * 1e-9;
            for (const auto& [counter, value] : run.counters)
                counters_[name.substr(0, hash) + "/" + counter][round] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static std::string Key(const std::string& caseName, const std::string& impl) { return impl + "/" + caseName; }

    int rounds_;
    double minTime_;
    std::vector<std::string> realTime_;
    std::map<std::string, std::map<int, double>> seconds_;
    std::map<std::string, std::map<int, double>> counters_;
};

// The calling thread's CPU time in seconds: in a process that also runs the
// software token, the client's share alone.
inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sets the counter "client_cpu" to the calling thread's CPU seconds per
// iteration since `start`.
inline void ReportClientCpu(benchmark::State& state, double start) {
    if (state.iterations() > 0)
        state.counters["client_cpu"] = (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
}

}  // namespace zolav::bench
