// A case against its baseline on a shared machine: the two take turns, round after round in one
// run (the order flips every round, so a neighbour that starts or stops mid-run weighs on both
// alike), each round's case rate is held against its own round's baseline rate, and the figure
// is the median of those ratios. Every round is printed; the benchmark's counters carry the
// median ratio and the median rates. QM_BENCH_ROUNDS sets the number of rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::bench {

inline int interleavedRounds(int fallback) {
    const char* v = std::getenv("QM_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Interleaved {
    std::vector<double> baseline;  // rate of each round, in the unit the measures return
    std::vector<double> subject;
    std::vector<double> ratios;
    double medianRatio() const { return median(ratios); }
    double worstRatio() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
};

// One measure: a rate (higher is better), or nothing with `error` set when it failed.
using Measure = std::function<std::optional<double>(std::string& error)>;

// Runs `rounds` rounds of the baseline and the case; nothing (and the benchmark skipped with
// the reason) when a measure failed.
inline std::optional<Interleaved> interleave(benchmark::State& state, const char* label, const char* unit, int rounds,
                                             const Measure& baseline, const Measure& subject) {
    Interleaved out;
    for (int round = 0; round < rounds; ++round) {
        std::optional<double> b, s;
        std::string error;
        const bool baselineFirst = round % 2 == 0;
        if (baselineFirst) b = baseline(error);
        if (error.empty()) s = subject(error);
        if (error.empty() && !baselineFirst) b = baseline(error);
        if (!error.empty() || !b || !s || *b <= 0) {
            state.SkipWithError((error.empty() ? std::string("a measure gave no rate") : error).c_str());
            return std::nullopt;
        }
        out.baseline.push_back(*b);
        out.subject.push_back(*s);
        out.ratios.push_back(*s / *b);
        std::fprintf(stderr, "%s round %d: baseline %.1f %s, case %.1f %s, ratio %.3f\n", label, round + 1, *b, unit, *s,
                     unit, *s / *b);
    }
    std::fprintf(stderr, "%s: median ratio %.3f (worst %.3f) over %d rounds\n", label, out.medianRatio(), out.worstRatio(),
                 rounds);
    state.counters["ratio"] = out.medianRatio();
    state.counters["worst"] = out.worstRatio();
    state.counters[std::string("baseline_") + unit] = median(out.baseline);
    state.counters[std::string("case_") + unit] = median(out.subject);
    return out;
}

// One step of a measure: what it did (pictures, bytes), in how many seconds, and the processor
// seconds the process spent meanwhile (0: not measured).
struct Step {
    double amount = 0;
    double seconds = 0;
    double cpuSeconds = 0;
};
using StepMeasure = std::function<std::optional<Step>(std::string& error)>;

// Processor time of the whole process so far (every thread).
inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// As interleave, but each round's two rates add up `steps` steps of each side taken in turns
// (the order flipping every step): a neighbour's load that comes and goes within a round weighs
// on both sides alike rather than on whichever side ran while it lasted. When the steps measure
// processor time, the median ratio of the case's processor time per unit to the baseline's is
// printed too: what the case costs, whatever share of a processor the machine gave it.
inline std::optional<Interleaved> interleaveSteps(benchmark::State& state, const char* label, const char* unit,
                                                  int rounds, int steps, const StepMeasure& baseline,
                                                  const StepMeasure& subject) {
    // The rates of the round under way, each given to its side's measure once.
    std::optional<double> baselineRate, subjectRate;
    std::vector<double> cpuRatios;
    const auto round = [&](std::string& error) {
        Step sums[2];
        for (int i = 0; i < 2 * steps; ++i) {
            const int side = (i % 2) ^ ((i / 2) % 2);  // baseline, case, case, baseline, ...
            const auto step = (side == 0 ? baseline : subject)(error);
            if (!step) return false;
            sums[side].amount += step->amount;
            sums[side].seconds += step->seconds;
            sums[side].cpuSeconds += step->cpuSeconds;
        }
        if (sums[0].seconds <= 0 || sums[1].seconds <= 0 || sums[0].amount <= 0 || sums[1].amount <= 0) {
            error = "a side did nothing or took no time";
            return false;
        }
        baselineRate = sums[0].amount / sums[0].seconds;
        subjectRate = sums[1].amount / sums[1].seconds;
        if (sums[0].cpuSeconds > 0)
            cpuRatios.push_back((sums[1].cpuSeconds / sums[1].amount) / (sums[0].cpuSeconds / sums[0].amount));
        return true;
    };
    const auto sideOf = [&](std::optional<double>& rate) {
        return [&](std::string& error) -> std::optional<double> {
            if (!rate && !round(error)) return std::nullopt;
            return std::exchange(rate, std::nullopt);
        };
    };
    auto out = interleave(state, label, unit, rounds, sideOf(baselineRate), sideOf(subjectRate));
    if (out && !cpuRatios.empty()) {
        std::fprintf(stderr, "%s: processor time per unit, case / baseline: median %.3f (from %.3f to %.3f)\n", label,
                     median(cpuRatios), *std::min_element(cpuRatios.begin(), cpuRatios.end()),
                     *std::max_element(cpuRatios.begin(), cpuRatios.end()));
        state.counters["cpu_ratio"] = median(cpuRatios);
    }
    return out;
}

}  // namespace qm::bench
