#include "bench/host/glass_to_glass/road_bench.h"

#include "bench/host/glass_to_glass/bare_pipeline.h"
#include "bench/host/glass_to_glass/host_run.h"
#include "bench/host/glass_to_glass/pattern_screen.h"
#include "bench/host/glass_to_glass/report.h"
#include "bench/host/glass_to_glass/screen_casts.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qm::bench::glass {

namespace {

std::string megabits(int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fM", rate / 1e6);
    return text;
}

// One desktop and path: the host on a fresh screen and road, the two bare pipelines and the host
// in turns over the road's link.
void benchOne(const RoadBench& bench, bool wayland, RoadPath path) {
    constexpr int width = 1280, height = 720;
    const auto length = std::max(bench.length, bench.plan.shortest);
    const auto warmUp = 5s;
    const std::string where = std::string(wayland ? "wayland" : "x11") + " " + roadPathName(path);
    AwayRoad road(path, bench.plan);
    HostOnScreen host;
    host.road = &road;
    if (auto problem = wayland ? host.startWayland(width, height, bench.refresh) : host.start("1280x720x24");
        !problem.empty()) {
        std::printf("%s: %s\n", where.c_str(), problem.c_str());
        return;
    }
    Stamps stamps;
    std::unique_ptr<Drawer> drawer;
    std::unique_ptr<WaylandDrawer> windowDrawer;
    std::unique_ptr<ScreenCast> cast;
    const std::vector<std::uint8_t>* reference = nullptr;
    if (wayland) {
        auto portal = openPortalCast(host.session->busAddress(), [&] { return host.session->answerDialog(false); });
        if (!portal.cast) {
            std::printf("%s: no bare portal pipeline: %s\n", where.c_str(), portal.problem.c_str());
            return;
        }
        cast = std::move(portal.cast);
        windowDrawer = std::make_unique<WaylandDrawer>(*host.session, stamps, bench.refresh);
        if (!windowDrawer->ok()) {
            std::printf("%s: the drawing window did not map: %s\n", where.c_str(), windowDrawer->log().c_str());
            return;
        }
        reference = &windowDrawer->reference();
    } else {
        drawer = std::make_unique<Drawer>(host.display->name, width, height, stamps);
        if (!drawer->ok()) {
            std::printf("%s: the drawing window could not be opened\n", where.c_str());
            return;
        }
        reference = &drawer->reference();
    }
    const double tcp = road.kernelTcpBitsPerSecond(5s);
    const int fit = std::clamp(int(0.8 * tcp / 100'000) * 100'000, 500'000, bitrate);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%s on %s: round trip %.0f ms, kernel TCP %.1f Mbit/s over the link, fitting bitrate %s, %lld s "
                "measured, load %.2f\n",
                where.c_str(), bench.plan.name.c_str(), road.roundTripMs(), tcp / 1e6, megabits(fit).c_str(),
                static_cast<long long>(length.count()), load[0]);
    printRoadHeader();
    std::fflush(stdout);
    const auto bare = [&](int rate) {
        return wayland ? bareWayland(*cast, *host.session, false, width, height, stamps, *reference, host.compositorPid,
                                     warmUp, length, rate, &road)
                       : barePipeline(host.display->name, false, width, height, stamps, *drawer, warmUp, length, rate,
                                      &road);
    };
    // QM_GLASS_BARE=0 leaves the bare pipelines out (looking into the host's figures alone).
    const bool withBare = !std::getenv("QM_GLASS_BARE") || std::string(std::getenv("QM_GLASS_BARE")) != "0";
    Figures fitting;
    if (withBare) {
        fitting = bare(fit);
        printRoadRow("bare " + megabits(fit), fitting, bench.plan, nullptr);
        printRoadRow("bare " + megabits(bitrate), bare(bitrate), bench.plan, nullptr);
    }
    const auto hosted = hostPipeline(host, false, width, height, stamps, *reference, warmUp, length);
    printRoadRow(std::string("host ") + roadPathName(path), hosted, bench.plan, withBare ? &fitting : nullptr);
    // QM_GLASS_HOST_LOG=FOLDER keeps the host's log of each desktop and path there.
    if (const char* folder = std::getenv("QM_GLASS_HOST_LOG"); folder && *folder)
        std::ofstream(std::string(folder) + "/" + (wayland ? "wayland-" : "x11-") + roadPathName(path) + "-" +
                      bench.plan.name + ".log")
            << host.log() << "\n--- the driver ---\n"
            << host.driver->transcriptText();
}

}  // namespace

void benchOnRoad(const RoadBench& bench) {
    for (bool wayland : {false, true}) {
        if (wayland ? !bench.wayland : !bench.x11) continue;
        for (const auto path : bench.paths) benchOne(bench, wayland, path);
    }
}

}  // namespace qm::bench::glass
