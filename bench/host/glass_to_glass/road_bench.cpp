/*
 * Measures a host over a simulated road, for each chosen desktop and path in turn: console echoes,
 * file transfers, taps or the picture itself. Each combination gets a new road and a new host, and
 * the chosen part decides what runs on them. Console and file runs need only the host and a phone,
 * while taps and pictures also need a drawing window, whose stamps tell when each numbered picture
 * was drawn. Picture runs first measure the link with kernel TCP to choose a bitrate for the bare
 * pipeline, then set the host's row beside that pipeline's. A step that cannot start prints its
 * reason and returns, so the next combination still runs.
 */
#include "bench/host/glass_to_glass/road_bench.h"

#include "bench/host/glass_to_glass/bare_pipeline.h"
#include "bench/host/glass_to_glass/host_run.h"
#include "bench/host/glass_to_glass/pattern_screen.h"
#include "bench/host/glass_to_glass/report.h"
#include "bench/host/glass_to_glass/screen_casts.h"
#include "kit/coding/base64.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace qm::bench::glass {

namespace {

// One decimal is kept, so 3400000 becomes "3.4M".
std::string megabits(int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fM", rate / 1e6);
    return text;
}

// Sorts a copy, so benchConsole's echoes are still in typing order after the call. No values give
// NaN, which fails every comparison with an aim.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keystrokes into a console from away, each timed until its echo is back.
void benchConsole(HostOnScreen& host, AwayRoad& road, const std::string& where) {
    std::unique_ptr<qm::test::Phone> phone;
    if (auto problem = host.comeInAway(phone); !problem.empty()) {
        std::printf("%s: %s\n", where.c_str(), problem.c_str());
        return;
    }
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E11";
    std::string output;
    // Console bytes travel as base64 inside the JSON message, and the id ties them to the console
    // opened below.
    const auto input = [&](std::string_view text) {
        phone->send({{"consoleInput",
                      {{"id", id}, {"_1", coding::base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()))}}}});
    };
    // The limit covers the whole wait, however many messages arrive in it. Output is gathered
    // across messages, so text split between two of them is still found.
    const auto outputHas = [&](const std::string& part, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (output.find(part) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms) return false;
            auto report = phone->await("received", "consoleOutput", left);
            if (!report) return false;
            const auto bytes = coding::base64Decode((*report)["message"]["consoleOutput"]["data"].get<std::string>());
            if (bytes) output.append(bytes->begin(), bytes->end());
        }
        return true;
    };
    phone->send({{"consoleOpen", {{"id", id}, {"cols", 80}, {"rows", 24}, {"received", 0}}}});
    // The shell drops the empty quotes and prints "ready", while the echo of the typed line still
    // holds read''y. Finding "ready" therefore proves that the command ran, not merely that the
    // typing came back.
    input("echo read''y\n");
    if (!outputHas("ready\r\n", 20s)) {
        const auto transcript = phone->transcript();
        // Only the last 3000 characters of the transcript are printed, and the whole of a shorter
        // one.
        std::printf("%s: the console did not answer: %s\n%s\n", where.c_str(), output.c_str(),
                    transcript.substr(transcript.size() > 3000 ? transcript.size() - 3000 : 0).c_str());
        return;
    }
    std::vector<double> echoes;
    for (const char key : std::string("thequickbrownfoxjumps")) {
        // Cleared for each key, because the text repeats letters such as "u" and "o", and an older
        // echo would otherwise match at once.
        output.clear();
        const auto start = Clock::now();
        input(std::string(1, key));
        // A key without an echo in 5 s ends the typing, and the keys timed before it are still
        // reported.
        if (!outputHas(std::string(1, key), 5s)) break;
        echoes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(150ms);
    }
    const double rtt = road.roundTripMs(), echo = median(echoes);
    // Sorted so that the last entry is the worst. With a round trip of 60 ms the median may be up
    // to 80 ms; without any echo it is NaN and the aim counts as not met.
    std::sort(echoes.begin(), echoes.end());
    std::printf("%s on %s: console echo median %.1f ms, worst %.1f ms of %zu keys; round trip %.1f ms: %s (aim: round "
                "trip + 20 ms)\n",
                where.c_str(), road.plan().name.c_str(), echo, echoes.empty() ? NAN : echoes.back(), echoes.size(), rtt,
                echo <= rtt + 20 ? "met" : "not met");
}

// A file of `bytes` from the phone and one to it, each beside the kernel's TCP over the same link.
void benchFiles(HostOnScreen& host, AwayRoad& road, const std::string& where, std::size_t bytes) {
    std::unique_ptr<qm::test::Phone> phone;
    if (auto problem = host.comeInAway(phone); !problem.empty()) {
        std::printf("%s: %s\n", where.c_str(), problem.c_str());
        return;
    }
    const auto source = host.dir.file("photos.bin");
    {
        std::vector<char> block(1 << 20);
        // The fixed seed gives the same file contents in each run.
        std::minstd_rand generator(5);
        std::ofstream out(source, std::ios::binary);
        for (std::size_t written = 0; written < bytes; written += block.size()) {
            for (auto& byte : block) byte = char(generator());
            // The last block is cut to what remains: a file of 2.5 MiB is written as two full
            // blocks and a half.
            out.write(block.data(), std::streamsize(std::min(block.size(), bytes - written)));
        }
    }
    // 50 bytes a millisecond are 400 kbit/s, and a minute is added on top: 10 MB may take 200 s +
    // 60 s = 260 s.
    const auto limit = std::chrono::milliseconds(std::int64_t(bytes / 50) + 60'000);  // 400 kbit/s at the least
    const auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    // From the phone: into the host's downloads.
    const std::string upId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    auto start = Clock::now();
    phone->command({{"op", "sendFile"}, {"path", source}, {"id", upId}, {"name", "photos.bin"}});
    std::optional<json> result;
    // Results for other transfers are passed over. A wait that times out gives no result and ends
    // the loop, which leaves the upload time NaN.
    while ((result = phone->await("received", "fileResult", limit)))
        if ((*result)["message"]["fileResult"].value("id", "") == upId) break;
    const double up = result ? seconds(start) : NAN;
    const auto arrived = std::filesystem::path(host.home()) / "Downloads" / "photos.bin";
    // Whole means that the file exists in the host's downloads with the right size; its contents
    // are not compared.
    const bool whole = result && std::filesystem::exists(arrived) && std::filesystem::file_size(arrived) == bytes;
    // Measured after the upload has ended, so the two do not compete for the link.
    const double kernelUp = road.kernelTcpSeconds(bytes, false);
    // To the phone: the file manager's hand-in, confirmed.
    const auto received = host.dir.file("received");
    std::filesystem::create_directories(received);
    // The phone states what it can receive and where to save it before the driver hands the file
    // in.
    phone->send({{"phoneFeatures", {{"_0", {"files.receive", "files.resume"}}}}});
    phone->command({{"op", "saveFiles"}, {"folder", received}});
    phone->roundTrip(99);
    host.driver->writeLine("send-files " + source);
    double down = NAN;
    std::string downProblem;
    if (!host.driver->waitForText("driver: dialog confirm", 10s)) {
        downProblem = "no confirmation was asked";
    } else {
        host.driver->writeLine("answer 0");
        auto offer = phone->await("received", "fileOffer", 20s);
        if (!offer) {
            downProblem = "no offer came";
        } else {
            const auto id = (*offer)["message"]["fileOffer"].value("id", "");
            // The clock starts when the phone asks for the bytes from offset 0, which leaves the
            // confirmation and the wait for the offer out of the transfer time.
            start = Clock::now();
            phone->send({{"fileOffset", {{"id", id}, {"offset", 0}}}});
            auto got = phone->await("fileReceived", "", limit);
            // The time counts only if the reported size matches; otherwise it stays NaN and the
            // problem text is printed in its place.
            if (got && (*got).value("bytes", std::size_t(0)) == bytes) down = seconds(start);
            else downProblem = "the file did not arrive whole";
            phone->send({{"fileResult", {{"id", id}}}});
        }
    }
    const double kernelDown = road.kernelTcpSeconds(bytes, true);
    if (road.path() == RoadPath::tunnel) {
        // The same bytes in the kernel's TCP between the two daemons' private addresses: what the
        // tunnel itself leaves of the link.
        const double tunnelUp = road.kernelTcpSeconds(bytes, false, true), tunnelDown = road.kernelTcpSeconds(bytes, true, true);
        std::printf("%s on %s: kernel TCP inside the tunnel: %.0f MB from the phone in %.1f s (%.2f Mbit/s), to it in "
                    "%.1f s (%.2f Mbit/s)\n",
                    where.c_str(), road.plan().name.c_str(), bytes / 1e6, tunnelUp, double(bytes) * 8 / tunnelUp / 1e6,
                    tunnelDown, double(bytes) * 8 / tunnelDown / 1e6);
    }
    // Bytes and seconds to Mbit/s: 10 MB in 20 s is 4.
    const auto rate = [&](double s) { return double(bytes) * 8 / s / 1e6; };
    // The ratio is the kernel's time over the path's, so higher is better: 20 s against 25 s is
    // 0.80x, which just meets the aim. A failed upload gives NaN and "not met".
    std::printf("%s on %s: %.0f MB from the phone in %.1f s (%.2f Mbit/s%s), kernel TCP %.1f s (%.2f Mbit/s): %.2fx %s\n",
                where.c_str(), road.plan().name.c_str(), bytes / 1e6, up, rate(up), whole ? "" : ", NOT WHOLE", kernelUp,
                rate(kernelUp), kernelUp / up, kernelUp / up >= 0.8 ? "met" : "not met");
    if (!downProblem.empty())
        std::printf("%s on %s: to the phone: %s\n", where.c_str(), road.plan().name.c_str(), downProblem.c_str());
    else
        std::printf("%s on %s: %.0f MB to the phone in %.1f s (%.2f Mbit/s), kernel TCP %.1f s (%.2f Mbit/s): %.2fx %s\n",
                    where.c_str(), road.plan().name.c_str(), bytes / 1e6, down, rate(down), kernelDown, rate(kernelDown),
                    kernelDown / down, kernelDown / down >= 0.8 ? "met" : "not met");
    std::fflush(stdout);
}

// Taps on the drawing window from away, each timed until a picture shows its effect (the
// number's top bit flipped): X11 only, where the window hears the click.
void benchTaps(HostOnScreen& host, AwayRoad& road, const std::string& where, Stamps& stamps,
               const std::vector<std::uint8_t>& reference) {
    constexpr int width = 1280, height = 720;
    // Both lists grow together, one entry for each tap that was seen, so one index means the same
    // tap in both.
    std::vector<double> trips, inputLegs;
    const auto taps = [&](qm::test::Phone& phone, Reader& reader) {
        // The pointer goes to the middle of the pattern, given as fractions of the screen's width
        // and height.
        phone.send({{"pointerMove", {{"x", (patternX + patternW / 2.0) / width}, {"y", (patternY + patternH / 2.0) / height}}}});
        // Waits by awaiting phone messages in turns of 10 ms instead of sleeping; what await
        // returns is of no interest here.
        const auto drain = [&](std::chrono::milliseconds wait) {
            for (const auto until = Clock::now() + wait; Clock::now() < until;) phone.await("received", "ping", 10ms);
        };
        drain(1s);
        for (int tap = 0; tap < 12; ++tap) {
            const int before = reader.lastNumber();
            // Without a picture read so far there is no bit to compare with. The turn is still
            // used up, so fewer than 12 taps may be timed.
            if (before < 0) {
                drain(200ms);
                continue;
            }
            const auto sent = Clock::now();
            phone.send({{"mouseDown", {{"_0", 0}}}});
            phone.send({{"mouseUp", {{"_0", 0}}}});
            // A tap whose effect does not show within 5 s adds no entry, and the next one follows.
            while (Clock::now() - sent < 5s) {
                phone.await("received", "ping", 2ms);
                const int now = reader.lastNumber();
                // The number changes as new pictures are drawn, so only the flipped top bit shows
                // that the click had its effect.
                if (now >= 0 && (now & tapBit) != (before & tapBit)) {
                    const auto seen = Clock::now();
                    trips.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
                    // The first picture drawn with the tap's effect: the click reached the
                    // window by then (within a frame), and the rest was the picture's way.
                    std::optional<Clock::time_point> drawn;
                    // Counts on from the number before the tap, wrapping below tapBit and carrying
                    // the new top bit. Were tapBit 8, a number of 7 before the tap would lead to
                    // 8, then 9. A stamp outside the time between the click and its sight belongs
                    // to another use of that number and is passed over.
                    for (int k = 1; k < 600 && !drawn; ++k) {
                        const int number = (((before & (tapBit - 1)) + k) & (tapBit - 1)) | (now & tapBit);
                        const Clock::time_point at{Clock::duration(stamps.at[std::size_t(number)].load())};
                        if (at >= sent && at <= seen) drawn = at;
                    }
                    inputLegs.push_back(drawn ? std::chrono::duration<double, std::milli>(*drawn - sent).count() : NAN);
                    break;
                }
            }
            drain(400ms);
        }
    };
    // The taps run inside the host's pipeline, which supplies the phone and the reader and
    // measures glass-to-glass latency in the same run.
    const auto figures = hostPipeline(host, false, width, height, stamps, reference, 5s, 10s, taps);
    // The local name hides the median function above, so the sorting is done here. It uses a copy,
    // because trips must keep matching inputLegs by index.
    const double rtt = road.roundTripMs(), median = trips.empty() ? NAN : [&] {
        auto sorted = trips;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }();
    std::string each, legs;
    for (double t : trips) each += " " + std::to_string(int(t));
    // Each tap as the time until the window drew its effect (the click's way in, and up to a
    // frame) and from there until the phone showed it.
    for (std::size_t i = 0; i < trips.size(); ++i)
        legs += " " + (std::isnan(inputLegs[i]) ? std::string("?") : std::to_string(int(inputLegs[i]))) + "+" +
                (std::isnan(inputLegs[i]) ? std::string("?") : std::to_string(int(trips[i] - inputLegs[i])));
    std::printf("%s on %s: tap to picture median %.1f ms of %zu taps (%s ms; drawn after + shown after:%s), round trip "
                "%.1f ms; glass to glass median %.1f ms meanwhile%s\n",
                where.c_str(), road.plan().name.c_str(), median, trips.size(), each.c_str(), legs.c_str(), rtt,
                figures.percentile(0.5), figures.problem.empty() ? "" : (" (" + figures.problem + ")").c_str());
    std::fflush(stdout);
}

// One desktop and path: the host on a fresh screen and road, the two bare pipelines and the host
// in turns over the road's link.
void benchOne(const RoadBench& bench, bool wayland, RoadPath path) {
    constexpr int width = 1280, height = 720;
    // A plan may need more time than was asked for, and the longer of the two is used.
    const auto length = std::max(bench.length, bench.plan.shortest);
    // QM_GLASS_WARMUP=SECONDS: a longer wait for the first key frame (5 s), for a road where the
    // hub takes that long to come down to the link.
    const char* warmUpSetting = std::getenv("QM_GLASS_WARMUP");
    // Text that is not a number reads as 0 and is raised to 1 s, like any value below that.
    const auto warmUp = std::chrono::seconds(warmUpSetting ? std::max(1, std::atoi(warmUpSetting)) : 5);
    // Datagrams are used on the private network alone; other paths ignore the setting and keep the
    // plain label.
    const bool datagrams = bench.datagrams && path == RoadPath::privateNetwork;
    const std::string where =
        std::string(wayland ? "wayland" : "x11") + " " + roadPathName(path) + (datagrams ? " datagrams" : "");
    // Declared before the host, which holds a pointer to it: locals are destroyed in reverse
    // order, so the road outlives the host.
    AwayRoad road(path, bench.plan);
    road.videoDatagrams = datagrams;
    HostOnScreen host;
    host.road = &road;
    using Part = RoadBench::Part;
    // These parts do more than watch the screen, and their permissions are set before the host
    // starts.
    if (bench.part == Part::console || bench.part == Part::files || bench.part == Part::tap)
        host.permissions = "screen,control,files,console";
    if (auto problem = wayland ? host.startWayland(width, height, bench.refresh) : host.start("1280x720x24");
        !problem.empty()) {
        std::printf("%s: %s\n", where.c_str(), problem.c_str());
        return;
    }
    if (bench.part == Part::console) return benchConsole(host, road, where);
    if (bench.part == Part::files) return benchFiles(host, road, where, bench.fileBytes);
    // Declared before the drawers that are given it, so it is destroyed after them.
    Stamps stamps;
    std::unique_ptr<Drawer> drawer;
    std::unique_ptr<WaylandDrawer> windowDrawer;
    std::unique_ptr<ScreenCast> cast;
    const std::vector<std::uint8_t>* reference = nullptr;
    if (wayland) {
        // The callback answers the portal's dialog in the session, so the cast opens without a
        // person at the screen.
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
        // Points at the drawer's own reference picture, so the drawer has to stay alive for as
        // long as the measurements use it.
        reference = &windowDrawer->reference();
    } else {
        drawer = std::make_unique<Drawer>(host.display->name, width, height, stamps);
        if (!drawer->ok()) {
            std::printf("%s: the drawing window could not be opened\n", where.c_str());
            return;
        }
        reference = &drawer->reference();
    }
    if (bench.part == Part::tap) {
        if (wayland) std::printf("%s: taps are timed on X11, where the drawing window hears them\n", where.c_str());
        else benchTaps(host, road, where, stamps, *reference);
        return;
    }
    const double tcp = road.kernelTcpBitsPerSecond(5s);
    // Four fifths of the measured rate, rounded down to 100 kbit/s: 4.37 Mbit/s gives 3.496, hence
    // 3.4. The result never falls below 500 kbit/s nor exceeds the bench's usual bitrate.
    const int fit = std::clamp(int(0.8 * tcp / 100'000) * 100'000, 500'000, bitrate);
    // Starts at zero, so a failed query prints a load of 0.00. Only the first figure, the average
    // over one minute, is shown.
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%s on %s: round trip %.0f ms, kernel TCP %.1f Mbit/s over the link, fitting bitrate %s, %lld s "
                "measured, load %.2f\n",
                where.c_str(), bench.plan.name.c_str(), road.roundTripMs(), tcp / 1e6, megabits(fit).c_str(),
                static_cast<long long>(length.count()), load[0]);
    printRoadHeader();
    std::fflush(stdout);
    // Both desktops' bare pipelines behind one call, so that the rows below differ only in their
    // rate.
    const auto bare = [&](int rate) {
        return wayland ? bareWayland(*cast, *host.session, false, width, height, stamps, *reference, host.compositorPid,
                                     warmUp, length, rate, &road)
                       : barePipeline(host.display->name, false, width, height, stamps, *drawer, warmUp, length, rate,
                                      &road);
    };
    // QM_GLASS_BARE=0 leaves the bare pipelines out (looking into the host's figures alone), as
    // holding the picture for minutes does.
    const bool withBare = bench.part == Part::picture &&
                          (!std::getenv("QM_GLASS_BARE") || std::string(std::getenv("QM_GLASS_BARE")) != "0");
    // Kept beyond the block because the host's row is compared with it. Only the run at the
    // fitting bitrate serves for that; the one at full bitrate is printed alone.
    Figures fitting;
    if (withBare) {
        fitting = bare(fit);
        printRoadRow("bare " + megabits(fit), fitting, bench.plan, nullptr);
        printRoadRow("bare " + megabits(bitrate), bare(bitrate), bench.plan, nullptr);
    }
    // Runs after the bare pipelines have finished, with the same warm-up and length, so they do
    // not share the link at the same time.
    const auto hosted = hostPipeline(host, false, width, height, stamps, *reference, warmUp, length);
    printRoadRow(std::string("host ") + roadPathName(path) + (datagrams ? " datagrams" : ""), hosted, bench.plan,
                 withBare ? &fitting : nullptr);
    if (bench.part == Part::hold) {
        int stillest = 1 << 30;
        // Only complete seconds count: in a run of 60.4 s the last 0.4 s is left out, as its few
        // pictures would look like a slump.
        for (int second = 0; second + 1 <= int(hosted.seconds); ++second)
            stillest = std::min(stillest, int(std::count_if(hosted.arrivals.begin(), hosted.arrivals.end(), [&](double at) {
                                    return at >= second && at < second + 1;
                                })));
        std::printf("%s on %s: held for %lld s: %s; fewest pictures in a second %d, longest freeze %.0f ms\n",
                    where.c_str(), bench.plan.name.c_str(), static_cast<long long>(length.count()),
                    hosted.problem.empty() ? "the session held" : hosted.problem.c_str(), hosted.problem.empty() ? stillest : 0,
                    roadFigures(hosted, bench.plan).longestFreezeMs);
    }
    // QM_GLASS_HOST_LOG=FOLDER keeps the host's log of each desktop and path there.
    if (const char* folder = std::getenv("QM_GLASS_HOST_LOG"); folder && *folder)
        std::ofstream(std::string(folder) + "/" + (wayland ? "wayland-" : "x11-") + roadPathName(path) + "-" +
                      bench.plan.name + ".log")
            << host.log() << "\n--- the driver ---\n"
            << host.driver->transcriptText();
}

}  // namespace

void benchOnRoad(const RoadBench& bench) {
    // X11 comes before Wayland, and a desktop that was not asked for is skipped with all its
    // paths.
    for (bool wayland : {false, true}) {
        if (wayland ? !bench.wayland : !bench.x11) continue;
        for (const auto path : bench.paths) benchOne(bench, wayland, path);
    }
}

}  // namespace qm::bench::glass
