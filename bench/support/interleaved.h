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
#include <functional>
#include <optional>
#include <string>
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

}  // namespace qm::bench
