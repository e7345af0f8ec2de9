#include "bench/host/glass_to_glass/report.h"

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
    if (!std::isnan(f.compositorCpuSeconds) && f.seconds > 0)
        std::printf("   compositor %.2f s/s", f.compositorCpuSeconds / f.seconds);
    if (againstDrawing && f.drawn > 0)
        std::printf("   drawn %.1f/s, fps %.2fx drawn", f.drawnPerSecond(), f.framesPerSecond() / f.drawnPerSecond());
    if (std::getenv("QM_GLASS_TIMELINE")) {
        std::printf("\n  worst latency of each 60 pictures, ms:");
        for (std::size_t i = 0; i < f.latencies.size(); i += 60)
            std::printf(" %.0f", *std::max_element(f.latencies.begin() + i, f.latencies.begin() + std::min(f.latencies.size(), i + 60)));
        std::printf("\n");
    }
    if (f.retaken > 0) std::printf("   (%d round%s measured again: no picture came)", f.retaken, f.retaken > 1 ? "s" : "");
    if (against && against->problem.empty() && !against->latencies.empty())
        std::printf("   vs bare: median %.2fx, p95 %+.1f ms, fps %.2fx", f.percentile(0.5) / against->percentile(0.5),
                    f.percentile(0.95) - against->percentile(0.95), f.framesPerSecond() / against->framesPerSecond());
    std::printf("\n");
    std::fflush(stdout);
}


}  // namespace qm::bench::glass
