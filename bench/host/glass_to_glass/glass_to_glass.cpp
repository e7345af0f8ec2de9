// Glass to glass: a drawn picture to the decoded picture on the far side. On an Xvfb screen a small
// window shows a frame number as large black and white blocks, redrawn at 60 Hz and stamped with
// the time each number reached the screen, over a still background of text and coloured panels. The host program (the host
// driver in its namespaces) serves the scripted phone, which hands each video record to this
// program through a pipe as it arrives; here it is decoded and the number read back. Printed, for
// 1280x720, 1280x800 and 1920x1080, HEVC (a phone's session) and H.264 (a computer viewing this one):
// latency from draw to decoded picture (median, 95th percentile), distinct pictures decoded per
// second, the host process's CPU seconds per second of video, and the luma PSNR of decoded
// pictures (the first key frame and the mean of a sample) against what was drawn. The drawing's
// phase moves at random once a second, so every path meets the drawing at every phase.
//
// The baseline in the same run: the bare pipeline one would assemble from FFmpeg on this machine,
// an XShm grab of the root window at 60 Hz, swscale, the same encoder with the same settings, and
// the same decoder and reader, in this process.
//
// "wayland": the same on a headless GNOME Wayland session (mutter, PipeWire, the desktop portal,
// its dialog answered as a person would): a full-screen GTK window shows the number on a still
// background of its own, a new number on each tick of its frame clock, stamped once painted and
// handed to the compositor; the host driver runs in the session. The bare pipeline there is a
// plain PipeWire consumer of a screen cast of its own (BarePipeWire: a pw_stream, swscale and the
// same encoder settings) into the same reader, once on the portal's screen cast and once on
// mutter's own (org.gnome.Mutter.ScreenCast). Its rows and the host's say how many numbers the
// window drew while they were measured; "both" runs X11 and then Wayland for each size and
// compares the Wayland host with the X11 host of the same run. The compositor's CPU (which
// composes and casts the screen) is printed beside each Wayland row's.
//
// "sway": the same on a headless sway (wlroots), the host on the compositor's own screen copy; the
// bare pipeline there is a plain screen-copy client of its own (BareScreencopy: copies on change,
// swscale and the same encoder settings) into the same reader, the two taking turns in rounds.
//
// Run by hand, as root (network namespaces):
//   host_glass_to_glass_bench [x11|wayland|both|sway] [seconds per measurement, default 10] [hevc|h264] [WIDTHxHEIGHT]
//   host_glass_to_glass_bench [x11|wayland|both] --link PROFILE [--path direct|private|tunnel|relay|all]
//       [--part picture|tap|console|files|hold] [--file-mb N, default 200] [--datagrams] [seconds]
// --link runs a phone's session (HEVC, 1280x720) from away on a shaped link (home_wifi, mobile,
// poor_mobile, capacity_drop, lift) by each path, beside the bare pipeline over the same link at
// the bitrate that fits it and at 12 Mbit/s (road_bench.h); --part tap times a click until the
// picture shows it (X11), console times keystrokes
// echoes, files a file each way beside the kernel's TCP, hold the picture alone for the seconds
// given (300 for five minutes on poor_mobile). --datagrams has the phone on the private path ask
// for its video as datagrams and read them beside the stream, as a phone that supports them.
// QM_GLASS_LINK puts a tc queueing discipline on what the host sends ("tbf rate 2mbit burst 32kb
// latency 300ms": a slow road); QM_GLASS_TIMELINE prints the worst latency of each 60 pictures;
// QM_GLASS_ROUNDS splits each Wayland measurement into that many turns of its paths (default 2);
// QM_GLASS_REFRESH=120 runs the Wayland screen at 120 Hz with the window still drawing 60 numbers
// a second (see main). The host process's id is printed as each screen starts, for a profiler.
//
// The stages, a file each: pattern_screen (the drawn number), host_run (the host and its viewer),
// bare_pipeline (the baselines), picture_reader (decoding and timing what arrives), report (the
// table).
#include "bench/host/glass_to_glass/bare_pipeline.h"
#include "bench/host/glass_to_glass/host_run.h"
#include "bench/host/glass_to_glass/pattern_screen.h"
#include "bench/host/glass_to_glass/picture_reader.h"
#include "bench/host/glass_to_glass/report.h"
#include "bench/host/glass_to_glass/road_bench.h"
#include "bench/host/glass_to_glass/screen_casts.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

extern "C" {
#include <libavutil/log.h>
}

using namespace qm::bench::glass;

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    std::vector<std::string> args(argv + 1, argv + argc);
    // --link PROFILE [--path direct|private|tunnel|relay|all]: the bench on a road away from home.
    std::optional<RoadPlan> plan;
    std::vector<RoadPath> paths{RoadPath::direct, RoadPath::privateNetwork, RoadPath::tunnel, RoadPath::relay};
    auto part = RoadBench::Part::picture;
    std::size_t fileBytes = 200'000'000;
    const auto datagramsFlag = std::find(args.begin(), args.end(), "--datagrams");
    const bool datagrams = datagramsFlag != args.end();
    if (datagrams) args.erase(datagramsFlag);
    for (std::size_t i = 0; i + 1 < args.size();) {
        if (args[i] == "--link") {
            plan = roadPlanNamed(args[i + 1]);
            if (!plan) {
                std::fprintf(stderr, "no link profile %s (home_wifi, mobile, poor_mobile, capacity_drop, lift)\n",
                             args[i + 1].c_str());
                return 2;
            }
        } else if (args[i] == "--part") {
            const std::map<std::string, RoadBench::Part> parts{{"picture", RoadBench::Part::picture},
                                                               {"tap", RoadBench::Part::tap},
                                                               {"console", RoadBench::Part::console},
                                                               {"files", RoadBench::Part::files},
                                                               {"hold", RoadBench::Part::hold}};
            if (!parts.contains(args[i + 1])) {
                std::fprintf(stderr, "no part %s (picture, tap, console, files, hold)\n", args[i + 1].c_str());
                return 2;
            }
            part = parts.at(args[i + 1]);
        } else if (args[i] == "--file-mb") {
            fileBytes = std::size_t(std::max(1, std::atoi(args[i + 1].c_str()))) * 1'000'000;
        } else if (args[i] == "--path") {
            if (args[i + 1] != "all") {
                const auto path = roadPathNamed(args[i + 1]);
                if (!path) {
                    std::fprintf(stderr, "no path %s (direct, private, tunnel, relay, all)\n", args[i + 1].c_str());
                    return 2;
                }
                paths = {*path};
            }
        } else {
            ++i;
            continue;
        }
        args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    }
    std::string mode = "x11";
    if (!args.empty() && (args[0] == "x11" || args[0] == "wayland" || args[0] == "both" || args[0] == "sway")) {
        mode = args[0];
        args.erase(args.begin());
    }
    const bool onSway = mode == "sway";
    const bool onX11 = mode == "x11" || mode == "both", onWayland = mode == "wayland" || mode == "both";
    const auto length = std::chrono::seconds(args.size() > 0 ? std::max(2, std::atoi(args[0].c_str())) : 10);
    const std::string onlyCodec = args.size() > 1 ? args[1] : "", onlySize = args.size() > 2 ? args[2] : "";
    const auto warmUp = 3s;
    // The Wayland screen's refresh rate (QM_GLASS_REFRESH; 0: the compositor's 60 Hz). mutter 43
    // sends a consumer a picture only when the one before is at least a refresh interval old, as
    // its clock reads the time when it records: at 60 Hz about every other picture of a window
    // drawing at 60 Hz comes out a frame late, and no consumer gets more than some 40 a second. At
    // 120 Hz, with the window still drawing 60 a second, every picture can pass.
    const int refresh = std::getenv("QM_GLASS_REFRESH") ? std::atoi(std::getenv("QM_GLASS_REFRESH")) : 0;
    // Rounds each Wayland measurement is split into (QM_GLASS_ROUNDS, default 2).
    const int rounds = std::max(1, std::getenv("QM_GLASS_ROUNDS") ? std::atoi(std::getenv("QM_GLASS_ROUNDS")) : 2);
    double load[3] = {};
    getloadavg(load, 3);
    // The cores this run may use (taskset narrows them), not all the machine has.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("glass to glass (%s): %d Hz drawing on X11, 60 numbers a second on Wayland (%d Hz screen), %lld s per "
                "measurement in %d rounds, %ld cores, load %.2f %.2f %.2f\n",
                mode.c_str(), fps, refresh > 0 ? refresh : 60, static_cast<long long>(length.count()), rounds, cores,
                load[0], load[1], load[2]);
    if (plan) {
        if (onSway) {
            std::fprintf(stderr, "a road away from home is measured on x11 and wayland\n");
            return 2;
        }
        benchOnRoad({onX11, onWayland, *plan, paths, length, refresh, part, fileBytes, datagrams});
        getloadavg(load, 3);
        std::printf("load at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        return 0;
    }
    std::printf("%-11s %-5s %-9s %8s %8s %7s %8s %7s %7s %6s\n", "path", "codec", "size", "med ms", "p95 ms", "fps",
                "cpu s/s", "key dB", "mean dB", "unread");
    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1280, 800}, std::pair{1920, 1080}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (!onlySize.empty() && onlySize != size) continue;
        std::map<bool, Figures> x11Host;  // by h264
        if (onX11) {
            HostOnScreen host;
            if (auto problem = host.start(size + "x24"); !problem.empty()) {
                std::printf("%s: %s\n", size.c_str(), problem.c_str());
            } else {
                Stamps stamps;
                Drawer drawer(host.display->name, width, height, stamps);
                if (!drawer.ok()) {
                    std::printf("%s: the drawing window could not be opened\n", size.c_str());
                } else {
                    std::printf("%s: host process %d\n", size.c_str(), int(host.hostPid));
                    std::fflush(stdout);
                    for (bool h264 : {false, true}) {
                        const char* codec = h264 ? "h264" : "hevc";
                        if (!onlyCodec.empty() && onlyCodec != codec) continue;
                        const auto bare = barePipeline(host.display->name, h264, width, height, stamps, drawer, warmUp, length);
                        print("x11 bare", codec, size, bare, nullptr);
                        x11Host[h264] = hostPipeline(host, h264, width, height, stamps, drawer.reference(), warmUp, length);
                        print("x11 host", codec, size, x11Host[h264], &bare);
                    }
                }
            }
        }
        if (onSway) {
            HostOnScreen host;
            if (auto problem = host.startSway(width, height); !problem.empty()) {
                std::printf("%s on sway: %s\n", size.c_str(), problem.c_str());
                continue;
            }
            Stamps stamps;
            WaylandDrawer drawer(*host.sway, stamps);
            if (!drawer.ok()) {
                std::printf("%s on sway: the drawing window did not map: %s\n", size.c_str(), drawer.log().c_str());
                continue;
            }
            std::printf("%s on sway: host process %d, compositor %d\n", size.c_str(), int(host.hostPid),
                        int(host.compositorPid));
            std::fflush(stdout);
            for (bool h264 : {false, true}) {
                const char* codec = h264 ? "h264" : "hevc";
                if (!onlyCodec.empty() && onlyCodec != codec) continue;
                Figures bare, hosted;
                const auto round = std::max(std::chrono::seconds(2), length / rounds);
                for (int r = 0; r < rounds; ++r) {
                    bare.add(bareSway(*host.sway, h264, width, height, stamps, drawer.reference(), host.compositorPid,
                                      warmUp, round));
                    hosted.add(hostPipeline(host, h264, width, height, stamps, drawer.reference(), warmUp, round));
                }
                print("sway bare", codec, size, bare, nullptr, true);
                print("sway host", codec, size, hosted, &bare, true);
            }
        }
        if (onWayland) {
            HostOnScreen host;
            if (auto problem = host.startWayland(width, height, refresh); !problem.empty()) {
                std::printf("%s on Wayland: %s\n", size.c_str(), problem.c_str());
                continue;
            }
            // The bare pipeline's own screen casts of the same monitor: the portal's (its dialog
            // answered as the host's was, on the empty desktop) and mutter's, asked directly.
            auto portalCast = qm::bench::openPortalCast(host.session->busAddress(),
                                                        [&] { return host.session->answerDialog(false); });
            auto mutterCast = qm::bench::openMutterCast(host.session->busAddress(), 10s);
            Stamps stamps;
            WaylandDrawer drawer(*host.session, stamps, refresh);
            if (!drawer.ok()) {
                std::printf("%s on Wayland: the drawing window did not map: %s\n", size.c_str(), drawer.log().c_str());
                continue;
            }
            std::printf("%s on Wayland: host process %d, compositor %d\n", size.c_str(), int(host.hostPid),
                        int(host.compositorPid));
            if (!portalCast.cast) std::printf("%s on Wayland: no bare portal pipeline: %s\n", size.c_str(), portalCast.problem.c_str());
            if (!mutterCast.cast) std::printf("%s on Wayland: no bare mutter pipeline: %s\n", size.c_str(), mutterCast.problem.c_str());
            std::fflush(stdout);
            for (bool h264 : {false, true}) {
                const char* codec = h264 ? "h264" : "hevc";
                if (!onlyCodec.empty() && onlyCodec != codec) continue;
                // The paths take turns, in rounds, so that a neighbour's load that comes and goes
                // weighs on all of them.
                Figures barePortal, bareMutter, hosted;
                const auto round = std::max(std::chrono::seconds(2), length / rounds);
                for (int r = 0; r < rounds; ++r) {
                    if (portalCast.cast)
                        barePortal.add(bareWayland(*portalCast.cast, *host.session, h264, width, height, stamps,
                                                   drawer.reference(), host.compositorPid, warmUp, round));
                    if (mutterCast.cast)
                        bareMutter.add(bareWayland(*mutterCast.cast, *host.session, h264, width, height, stamps,
                                                   drawer.reference(), host.compositorPid, warmUp, round));
                    hosted.add(hostPipeline(host, h264, width, height, stamps, drawer.reference(), warmUp, round));
                }
                if (portalCast.cast) print("portal bare", codec, size, barePortal, nullptr, true);
                if (mutterCast.cast) print("mutter bare", codec, size, bareMutter, nullptr, true);
                print("portal host", codec, size, hosted, portalCast.cast ? &barePortal : nullptr, true);
                const auto x11 = x11Host.find(h264);
                if (x11 != x11Host.end() && hosted.problem.empty() && x11->second.problem.empty() && !x11->second.latencies.empty())
                    std::printf("%-11s %-5s %-9s  vs the X11 host: median %.2fx, fps %.2fx\n", "", codec, size.c_str(),
                                hosted.percentile(0.5) / x11->second.percentile(0.5),
                                hosted.framesPerSecond() / x11->second.framesPerSecond());
            }
            // The host again on mutter's own screen cast (its GNOME backend), beside the bare
            // mutter pipeline measured anew in turns with it.
            if (!mutterCast.cast) continue;
            if (auto problem = host.switchToMutter(); !problem.empty()) {
                std::printf("%s on Wayland: no host on mutter's own screen cast: %s\n", size.c_str(), problem.c_str());
                continue;
            }
            std::printf("%s on Wayland: host process %d on mutter's own screen cast\n", size.c_str(), int(host.hostPid));
            std::fflush(stdout);
            for (bool h264 : {false, true}) {
                const char* codec = h264 ? "h264" : "hevc";
                if (!onlyCodec.empty() && onlyCodec != codec) continue;
                Figures bareMutter, hosted;
                const auto round = std::max(std::chrono::seconds(2), length / rounds);
                for (int r = 0; r < rounds; ++r) {
                    bareMutter.add(bareWayland(*mutterCast.cast, *host.session, h264, width, height, stamps,
                                               drawer.reference(), host.compositorPid, warmUp, round));
                    // mutter's session for the host starts with the first viewer: a longer wait.
                    hosted.add(hostPipeline(host, h264, width, height, stamps, drawer.reference(), 3 * warmUp, round));
                }
                print("mutter bare", codec, size, bareMutter, nullptr, true);
                print("mutter host", codec, size, hosted, &bareMutter, true);
            }
        }
    }
    getloadavg(load, 3);
    std::printf("load at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
