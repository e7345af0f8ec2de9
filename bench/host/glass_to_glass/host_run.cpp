#include "bench/host/glass_to_glass/host_run.h"

#include <sstream>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qm::bench::glass {

// Answers the host's pings for that long, as a phone does: the host takes an unanswered probe for
// a congested road and lowers the bitrate. The driver's clock is moved on with the real one, once
// a second, so that its timers (the once-a-second quality step among them) run as in the program.
// A computer viewing this one (`heartbeat`) also pings every 2 s, as the program's own viewer
// does: the host ends a viewer it has not heard from in 10 s.
void answerPings(qm::test::Phone& phone, qm::test::LineProcess& driver, std::chrono::seconds length, bool heartbeat,
                 bool pong, std::vector<int>* hubKbps) {
    const auto until = Clock::now() + length;
    auto tick = Clock::now() + 1s;
    int ticks = 0;
    std::size_t scanned = driver.transcript().size();
    const char* traceSetting = std::getenv("QM_GLASS_TRACE");
    const bool trace = traceSetting && std::string(traceSetting) == "1";
    if (heartbeat) phone.send({{"ping", {{"_0", 0}}}});
    for (auto left = until - Clock::now(); left > 0s; left = until - Clock::now()) {
        const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                   std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now())));
        // Waiting reads what the phone reports meanwhile: a phone nobody reads stops reading its
        // connection once its output is full.
        if (auto ping = phone.await("received", "ping", wait)) {
            if (pong) phone.send({{"pong", (*ping)["message"]["ping"]}});
            // QM_GLASS_TRACE=1: when each probe reached the phone, after the step that sent it.
            if (hubKbps && trace)
                std::fprintf(stderr, "trace %d probe %.0f ms after its step\n", ticks,
                             std::chrono::duration<double, std::milli>(Clock::now() - (tick - 1s)).count());
        }
        if (Clock::now() >= tick) {
            if (hubKbps && !heartbeat) ++ticks;
            driver.writeLine("advance 1");
            tick += 1s;
            if (heartbeat && ++ticks % 2 == 0) phone.send({{"ping", {{"_0", 0}}}});
            if (!hubKbps) continue;
            // The step's log lines come before the driver says it has advanced.
            driver.waitForText("driver: advanced", 500ms);
            int kbps = hubKbps->empty() ? lastHubKbps(driver, 0) : hubKbps->back();
            const auto& lines = driver.transcript();
            for (; scanned < lines.size(); ++scanned) {
                const auto at = lines[scanned].find("video: bitrate ");
                if (at != std::string::npos) kbps = std::atoi(lines[scanned].c_str() + at + 15);
            }
            hubKbps->push_back(kbps);
            if (trace) std::fprintf(stderr, "trace %zu hub %d kbit/s\n", hubKbps->size(), kbps);
        }
    }
}

int lastHubKbps(const qm::test::LineProcess& driver, int otherwise) {
    int kbps = otherwise;
    for (const auto& line : driver.transcript()) {
        const auto at = line.find("video: bitrate ");
        if (at != std::string::npos) kbps = std::atoi(line.c_str() + at + 15);
    }
    return kbps > 0 ? kbps : 12'000;
}

// The host's video to a viewer, read through a pipe from the scripted phone.
Figures hostPipeline(HostOnScreen& host, bool h264, int width, int height, const Stamps& stamps,
                     const std::vector<std::uint8_t>& reference, std::chrono::seconds warmUp, std::chrono::seconds length,
                     const WhileMeasured& during) {
    const auto pipe = host.dir.file(h264 ? "h264.pipe" : "hevc.pipe");
    ::mkfifo(pipe.c_str(), 0600);
    Reader reader(h264, width, height, stamps, reference);
    std::thread reading([&] {
        const int fd = ::open(pipe.c_str(), O_RDONLY);
        if (fd < 0) return;
        std::vector<std::uint8_t> buffer;
        const auto full = [&](std::size_t n) {
            buffer.resize(n);
            for (std::size_t got = 0; got < n;) {
                const auto r = ::read(fd, buffer.data() + got, n - got);
                if (r <= 0) return false;
                got += std::size_t(r);
            }
            return true;
        };
        while (full(4)) {
            const std::size_t n = std::size_t(buffer[0]) << 24 | std::size_t(buffer[1]) << 16 | std::size_t(buffer[2]) << 8 | buffer[3];
            if (!full(n)) break;
            reader.decode(buffer.data(), n);
        }
        ::close(fd);
    });
    // A viewer the host let go of before the end sent no pictures for the rest: no row then.
    const auto endings = [&host] {
        const auto log = host.log();
        std::size_t n = 0;
        for (auto at = log.find("desktop sharing: Studio ended:"); at != std::string::npos;
             at = log.find("desktop sharing: Studio ended:", at + 1))
            ++n;
        return n;
    };
    const auto endedBefore = h264 ? endings() : 0;
    std::unique_ptr<qm::test::Phone> phone;
    auto problem = host.view(h264, pipe, phone);
    if (problem.empty()) {
        answerPings(*phone, *host.driver, warmUp, h264, !(host.road && !h264));
        if (!reader.sawKeyframe()) {
            const auto log = host.log();
            problem = "no key frame arrived; the host's log ends: " + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        }
    }
    Figures figures;
    if (problem.empty()) {
        reader.measure(true);
        if (host.road) host.road->startEvents();
        const double before = processSeconds(host.hostPid);
        const double compositorBefore = host.compositorPid ? processSeconds(host.compositorPid) : NAN;
        std::vector<int> hubKbps;
        if (during) during(*phone, reader);
        else answerPings(*phone, *host.driver, length, h264, !(host.road && !h264), &hubKbps);
        if (host.road) host.road->stopEvents();
        const double cpu = processSeconds(host.hostPid) - before;
        const double compositorCpu = host.compositorPid ? processSeconds(host.compositorPid) - compositorBefore : NAN;
        reader.measure(false);
        figures = reader.figures();
        figures.cpuSeconds = cpu;
        figures.compositorCpuSeconds = compositorCpu;
        figures.firstKeyPsnr = reader.firstKeyPsnr();
        figures.hubKbps = std::move(hubKbps);
        if (h264 && endings() != endedBefore) problem = "the host ended the viewer's session while it was measured";
        if (host.road && phone->transcript().find("\"ended\"") != std::string::npos)
            problem = "the phone's session ended while it was measured";
    }
    if (phone && host.road && host.road->videoDatagrams) {
        // What the phone made of the datagrams: pictures lost, key frames asked for and shown.
        int asked = 0, lost = 0, waited = 0, keys = 0, pictures = 0;
        std::istringstream lines(phone->transcript());
        for (std::string line; std::getline(lines, line);) {
            const auto report = json::parse(line, nullptr, false);
            if (report.is_discarded()) continue;
            const auto event = report.value("event", "");
            asked += event == "keyframeRequested";
            lost += event == "videoDropped" && report.value("why", "") == "lost";
            waited += event == "videoDropped" && report.value("why", "") == "waiting";
            pictures += event == "video";
            keys += event == "video" && report.value("keyframe", false);
        }
        std::printf("  datagrams, the whole session: %d pictures shown (%d key frames), %d lost, %d dropped waiting "
                    "for a key frame, %d key frames asked for\n",
                    pictures, keys, lost, waited, asked);
    }
    phone.reset();  // closes the recording: the reading thread sees its end
    if (reading.joinable()) {
        if (!problem.empty()) {  // the phone may never have opened the pipe
            const int unblock = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
        }
        reading.join();
    }
    if (!problem.empty()) figures.problem = problem;
    std::this_thread::sleep_for(1s);  // the capture stops once nobody watches
    return figures;
}

// A row of the table; beside it, how it compares with `against` (the bare pipeline of the same

}  // namespace qm::bench::glass
