/*
 * Prints bench figures to stdout in two shapes: one line a path for the plain table, and a block
 * of several lines for a path on a road. A run that reports a problem gets that text in place of
 * its numbers, so the percentiles and ratios come from runs without one. For a road, the arrival
 * times are first set against the plan's drop and blackout to get freeze and recovery times, and
 * the row printer then turns NaN into a dash and a negative time into "never". Nothing is kept
 * between calls.
 */
#include "bench/host/glass_to_glass/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qm::bench::glass {

void print(const char* path, const char* codec, const std::string& size, const Figures& f, const Figures* against,
           bool againstDrawing) {
    if (!f.problem.empty()) {
        std::printf("%-11s %-5s %-9s  (%s%s)\n", path, codec, size.c_str(), f.problem.c_str(),
                    f.retaken > 0 ? ", also when measured again" : "");
        return;
    }
    std::printf("%-11s %-5s %-9s %8.1f %8.1f %7.1f %8.2f %7.1f %7.1f %6d", path, codec, size.c_str(), f.percentile(0.5),
                f.percentile(0.95), f.framesPerSecond(), f.seconds > 0 ? f.cpuSeconds / f.seconds : 0, f.firstKeyPsnr,
                f.meanPsnr(), f.unreadable);
    // NaN marks a run without a compositor time, which then gets no column at all.
    if (!std::isnan(f.compositorCpuSeconds) && f.seconds > 0)
        std::printf("   compositor %.2f s/s", f.compositorCpuSeconds / f.seconds);
    if (againstDrawing && f.drawn > 0)
        std::printf("   drawn %.1f/s, fps %.2fx drawn", f.drawnPerSecond(), f.framesPerSecond() / f.drawnPerSecond());
    if (std::getenv("QM_GLASS_TIMELINE")) {
        std::printf("\n  worst latency of each 60 pictures, ms:");
        // The inner minimum stops the last group at the end of the data: 130 latencies give the
        // groups 0-59, 60-119 and 120-129.
        for (std::size_t i = 0; i < f.latencies.size(); i += 60)
            std::printf(" %.0f", *std::max_element(f.latencies.begin() + i, f.latencies.begin() + std::min(f.latencies.size(), i + 60)));
        std::printf("\n");
    }
    if (f.retaken > 0) std::printf("   (%d round%s measured again: no picture came)", f.retaken, f.retaken > 1 ? "s" : "");
    // The median and the rate are ratios, the 95th percentile a difference: medians of 30 ms and
    // 20 ms print as 1.50x, p95 values of 48 ms and 40 ms as +8.0 ms. A bare run that failed or
    // read no picture has nothing to divide by and is left out.
    if (against && against->problem.empty() && !against->latencies.empty())
        std::printf("   vs bare: median %.2fx, p95 %+.1f ms, fps %.2fx", f.percentile(0.5) / against->percentile(0.5),
                    f.percentile(0.95) - against->percentile(0.95), f.framesPerSecond() / against->framesPerSecond());
    std::printf("\n");
    std::fflush(stdout);
}


namespace {

// Works on its own copy, so the caller's order survives the sort. An even count gives the upper of
// the middle two: 10, 20, 30, 40 gives 30.
double medianOf(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median latency of the pictures that arrived in [from, to) s.
double medianBetween(const Figures& f, double from, double to) {
    std::vector<double> in;
    // The arrival and the latency of one picture share an index, so neither list may be sorted or
    // trimmed without the other.
    for (std::size_t i = 0; i < f.arrivals.size(); ++i)
        if (f.arrivals[i] >= from && f.arrivals[i] < to) in.push_back(f.latencies[i]);
    return medianOf(in);
}

}  // namespace

RoadFigures roadFigures(const Figures& f, const RoadPlan& plan) {
    RoadFigures r;
    // Sorted as a copy, because medianBetween still needs the original order to match arrivals
    // with latencies.
    auto arrivals = f.arrivals;
    std::sort(arrivals.begin(), arrivals.end());
    double last = 0;
    for (double at : arrivals) {
        r.longestFreezeMs = std::max(r.longestFreezeMs, (at - last) * 1000);
        last = at;
    }
    // The stretch after the last picture is a gap too: arrivals at 0.5, 0.6 and 2.0 s in a run of
    // 3 s leave gaps of 500, 100, 1400 and 1000 ms, so the result is 1400.
    r.longestFreezeMs = std::max(r.longestFreezeMs, (f.seconds - last) * 1000);
    if (plan.dropAt >= 0) {
        // The first two seconds stay out of the steady value. A drop at 2 s or earlier leaves no
        // pictures to take it from, and it is NaN.
        r.steadyMedianMs = medianBetween(f, 2, plan.dropAt);
        const double end = plan.restoreAt >= 0 ? std::min(plan.restoreAt, f.seconds) : f.seconds;
        // The last moment whose past second was slower than 1.2 times the steady median.
        double lastSlow = -1;
        // The first window starts at the drop itself, and each next one a quarter of a second
        // later. The tiny margin keeps rounding from losing a window that ends exactly at the end.
        for (double t = plan.dropAt + 1; t <= end + 1e-9; t += 0.25) {
            const double m = medianBetween(f, t - 1, t);
            // A second without pictures counts as slow, or a complete freeze would pass for a
            // recovery.
            if (std::isnan(m) || m > 1.2 * r.steadyMedianMs) lastSlow = t;
        }
        // With a drop at 10 s and a steady median of 40 ms, windows above 48 ms are slow; if the
        // last of them ends at 13.5 s, the result is 3.5. No slow window gives 0, and one still
        // slow at the end gives -1.
        r.backAfterDropS = lastSlow < 0 ? 0 : lastSlow >= end - 1e-9 ? -1 : lastSlow - plan.dropAt;
    }
    if (plan.blackoutAt >= 0) {
        const double back = plan.blackoutAt + plan.blackoutFor;
        // Set before the search, so that -1 remains if no picture follows, while a plan without a
        // blackout keeps the NaN.
        r.pictureAfterBlackoutMs = -1;
        for (double at : arrivals)
            if (at > back) {
                r.pictureAfterBlackoutMs = (at - back) * 1000;
                break;
            }
    }
    return r;
}

void printRoadHeader() {
    std::printf("%-22s %8s %8s %8s %7s %9s %9s %9s\n", "path", "med ms", "p95 ms", "p99 ms", "fps", "freeze ms",
                "drop→ok s", "dark→pic");
}

void printRoadRow(const std::string& label, const Figures& f, const RoadPlan& plan, const Figures* against) {
    if (!f.problem.empty() || f.latencies.empty()) {
        std::printf("%-22s  (%s)\n", label.c_str(), f.problem.empty() ? "no picture was read" : f.problem.c_str());
        std::fflush(stdout);
        return;
    }
    const auto r = roadFigures(f, plan);
    const auto optional = [](double v, const char* format) {
        char text[32];
        if (std::isnan(v)) return std::string("-");
        if (v < 0) return std::string("never");
        std::snprintf(text, sizeof text, format, v);
        return std::string(text);
    };
    std::printf("%-22s %8.1f %8.1f %8.1f %7.1f %9.0f %9s %9s", label.c_str(), f.percentile(0.5), f.percentile(0.95),
                f.percentile(0.99), f.framesPerSecond(), r.longestFreezeMs, optional(r.backAfterDropS, "%.2f").c_str(),
                optional(r.pictureAfterBlackoutMs, "%.0f").c_str());
    if (!std::isnan(r.steadyMedianMs)) std::printf("   steady median %.1f ms", r.steadyMedianMs);
    if (against && against->problem.empty() && !against->latencies.empty()) {
        // The median and the rate are judged against the bare run, but p99 against this path's own
        // median and the freeze against a fixed 500 ms. Medians of 60 ms and 45 ms give 1.33x,
        // which is over the 1.2 allowed.
        const double median = f.percentile(0.5) / against->percentile(0.5), rate = f.framesPerSecond() / against->framesPerSecond();
        std::printf("   vs bare fit: median %.2fx%s, fps %.2fx%s, p99 %.1fx median%s, freeze%s", median,
                    median <= 1.2 ? " ok" : " OVER", rate, rate >= 0.9 ? " ok" : " UNDER",
                    f.percentile(0.99) / f.percentile(0.5), f.percentile(0.99) <= 3 * f.percentile(0.5) ? " ok" : " OVER",
                    r.longestFreezeMs <= 500 ? " ok" : " OVER");
    }
    // What the desktop drew meanwhile: the measurements take turns, so a row's pictures a second
    // are the path's only beside the drawing of its own turn.
    if (f.drawn > 0) std::printf("   drawn %.1f/s, fps %.2fx drawn", f.drawnPerSecond(), f.framesPerSecond() / f.drawnPerSecond());
    std::printf("\n");
    if (f.unreadable > 0) std::printf("  %d pictures could not be read\n", f.unreadable);
    std::printf("  pictures each second:");
    // Rounded up so that a begun second gets its own count: 10.4 s prints eleven numbers, the last
    // covering only 0.4 s.
    for (int second = 0; second < int(std::ceil(f.seconds)); ++second)
        std::printf(" %d", int(std::count_if(f.arrivals.begin(), f.arrivals.end(),
                                             [&](double at) { return at >= second && at < second + 1; })));
    std::printf("\n");
    std::printf("  median each second, ms:");
    for (int second = 0; second < int(std::ceil(f.seconds)); ++second) {
        const double m = medianBetween(f, second, second + 1);
        if (std::isnan(m)) std::printf(" -");
        else std::printf(" %.0f", m);
    }
    std::printf("\n");
    std::printf("  key frames (s, KB):");
    if (f.keyframes.empty()) std::printf(" none");
    for (const auto& k : f.keyframes) std::printf(" %.1f %.0f", k.at, double(k.bytes) / 1000);
    std::printf("\n");
    if (!f.hubKbps.empty()) {
        std::printf("  the hub's bitrate each second, kbit/s:");
        for (int kbps : f.hubKbps) std::printf(" %d", kbps);
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // namespace qm::bench::glass
