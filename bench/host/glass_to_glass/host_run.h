// The host's side of the glass-to-glass bench: the host driver in its namespaces on an Xvfb, a
// headless GNOME Wayland session or a headless sway (HostOnScreen), a phone's session or a viewing
// computer to it from the scripted phone, and its video read through a pipe from that phone into
// the reader (hostPipeline).
#pragma once

#include "bench/host/glass_to_glass/away_road.h"
#include "bench/host/glass_to_glass/cpu_clocks.h"
#include "bench/host/glass_to_glass/pattern_screen.h"
#include "bench/host/glass_to_glass/picture_reader.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::bench::glass {

using qm::test::json;

// The host program on one screen, and its viewers.
class HostOnScreen : public qm::test::HostEndToEnd {
public:
    void TestBody() override {}

    std::string start(const std::string& size) {
        if (auto problem = namespaces(); !problem.empty()) return problem;
        std::string why;
        display = openScreen(size, {"openbox"}, why);
        if (!display) return why;
        if (auto problem = buildRoad(); !problem.empty()) return problem;
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        return shapeLink();
    }

    // QM_GLASS_LINK: a road of that shape from the host to its viewers instead of the bare veth.
    std::string shapeLink() {
        const char* link = std::getenv("QM_GLASS_LINK");
        if (!link || !*link) return "";
        const auto result = net->host.shell(std::string("tc qdisc replace dev eth0 root ") + link);
        return result.exit_status == 0 ? "" : "QM_GLASS_LINK was refused: " + result.output;
    }

    std::string namespaces() {
        if (::geteuid() != 0) return "needs root for its network namespaces";
        SetUp();
        if (!net || !net->ok) return "could not build the namespaces" + (net ? ": " + net->problem : std::string());
        return "";
    }

    // The host driver in a headless Wayland session of that size, the screen cast allowed in the
    // portal's dialog as a person allows it.
    std::string startWayland(int width, int height, int refresh) {
        if (auto problem = namespaces(); !problem.empty()) return problem;
        qm::test::WaylandSession::Options options;
        options.width = width;
        options.height = height;
        options.refresh = refresh;
        session = std::make_unique<qm::test::WaylandSession>(options);
        if (!session->unavailable().empty()) return "no Wayland session: " + session->unavailable();
        compositorPid = findBelow(::getpid(), "mutter");
        net->extraEnvironment = session->environment();
        net->extraEnvironment.push_back("QUILLMERE_WAYLAND_BACKEND=portal");  // the portal's path, not mutter's own
        if (auto problem = buildRoad(); !problem.empty()) return problem;
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        driver->writeLine("allow-screen");
        if (!session->answerDialog(false)) return "the portal's dialog could not be answered";
        for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
            driver->writeLine("desktop-permissions");
            auto line = driver->waitForText("driver: desktop-permissions");
            if (line && line->find("screen granted") != std::string::npos) return "";
        }
        return "the screen cast was not allowed: " + hostLog().substr(0, 2000);
    }

    // The host driver on a headless sway of that size: nobody is asked anything there.
    std::string startSway(int width, int height) {
        if (auto problem = namespaces(); !problem.empty()) return problem;
        sway = std::make_unique<qm::test::SwaySession>(qm::test::SwaySession::Options{width, height, {}});
        if (!sway->unavailable().empty()) return "no sway: " + sway->unavailable();
        compositorPid = findBelow(::getpid(), "sway");
        net->extraEnvironment = sway->environment();
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        return "";
    }

    // The host driver started again in the same session on its GNOME backend (mutter's own
    // screen cast and remote desktop), the screen allowed in the host's own window as a person
    // allows it there; the paired phone stays paired.
    std::string switchToMutter() {
        driver->writeLine("quit");
        driver->finish(10s);
        net->extraEnvironment = session->environment();
        if (road) net->extraEnvironment.insert(net->extraEnvironment.end(), road->driverEnvironment().begin(),
                                               road->driverEnvironment().end());
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        if (driver->transcriptText().find("desktop: Wayland (GNOME") == std::string::npos)
            return "the host did not choose mutter's own interfaces: " + driver->transcriptText().substr(0, 1500);
        driver->writeLine("allow-screen");
        for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
            driver->writeLine("desktop-permissions");
            auto line = driver->waitForText("driver: desktop-permissions");
            if (line && line->find("screen granted") != std::string::npos) return "";
        }
        return "the screen was not allowed: " + hostLog().substr(0, 2000);
    }

    std::string log() const { return hostLog(); }
    std::string home() const { return net->home.path(); }

    // The road away from home, when the bench runs on one: built before the driver starts, its
    // settings and environment the driver's.
    std::string buildRoad() {
        if (!road) return "";
        if (auto problem = road->build(*net); !problem.empty()) return problem;
        net->extraEnvironment.insert(net->extraEnvironment.end(), road->driverEnvironment().begin(),
                                     road->driverEnvironment().end());
        return "";
    }

    // The phone "Pocket" from away on the road: paired at home once (with `permissions`, the
    // driver's list; its default ones when empty), from then on it comes in from away.
    std::string comeInAway(std::unique_ptr<qm::test::Phone>& phone) {
        const auto seed = qm::test::makeSeed(seeds, "pocket", 7);
        if (!phonePaired) {
            qm::test::Phone home(net->lan);
            pair(*driver, home, seed, "Pocket", road->pairingPermissions(permissions));
            if (!home.await("received", "welcome", 20s)) return "the phone was not welcomed at home: " + home.transcript();
            if (auto problem = road->atHome(*driver, home); !problem.empty()) return problem;
            hostKey = qm::test::hostKeyOf(home);
            home.command({{"op", "close"}});
            home.await("ended");
            phonePaired = true;
        }
        return road->comeIn(*net, *driver, seed, hostKey, phone);
    }

    // A phone's session (HEVC) or a computer viewing this one (H.264), recording into `pipe`.
    std::string view(bool h264, const std::string& pipe, std::unique_ptr<qm::test::Phone>& phone) {
        phone = std::make_unique<qm::test::Phone>(net->lan);
        const auto seed = qm::test::makeSeed(seeds, h264 ? "studio" : "pocket", h264 ? 3 : 7);
        if (!h264 && road) {
            if (auto problem = comeInAway(phone); !problem.empty()) return problem;
            phone->command({{"op", "recordVideo"}, {"path", pipe}, {"framed", true}});
            phone->send({{"requestKeyframe", json::object()}});
            return "";
        }
        if (!h264) {
            // Paired in the first round; a later round comes back as the paired phone it is.
            if (phonePaired) {
                if (!phone->connect(qm::test::hostAddress, "Pocket", seed)) return "the phone did not connect: " + phone->transcript();
            } else {
                pair(*driver, *phone, seed, "Pocket");
                phonePaired = true;
            }
            if (!phone->await("received", "welcome", 20s)) return "the phone was not welcomed: " + phone->transcript();
            phone->command({{"op", "recordVideo"}, {"path", pipe}, {"framed", true}});
            phone->send({{"requestKeyframe", json::object()}});
            return "";
        }
        phone->command({{"op", "connect"}, {"host", qm::test::hostAddress}, {"port", 47021}, {"name", "Studio"},
                        {"seed", seed}, {"purpose", "desktop"}});
        if (!phone->await("connected")) return "the viewer did not connect: " + phone->transcript();
        phone->send({{"desktopState", {{"mode", "compare"}, {"detail", ""}}}});
        if (!driver->waitForText("driver: desktop question")) return "no question: " + driver->transcriptText();
        phone->send({{"pairingConfirmed", json::object()}});
        phone->send({{"desktopRequest", {{"control", false}, {"h264", true}}}});
        for (;;) {  // the request is the person's to answer once the viewer waits for it
            auto state = phone->await("received", "desktopState");
            if (!state) return "the viewer was not made to wait: " + phone->transcript();
            if ((*state)["message"]["desktopState"].value("mode", "") == "waiting") break;
        }
        phone->command({{"op", "recordVideo"}, {"path", pipe}, {"framed", true}});
        driver->writeLine("desktop");
        if (!driver->waitForText("driver: desktop 0 pending")) return "no request: " + driver->transcriptText();
        driver->writeLine("desktop-allow 0 view");
        if (!driver->waitForText("driver: desktop done")) return "not allowed: " + driver->transcriptText();
        return "";
    }

    qm::test::TempDir dir;
    std::unique_ptr<qm::test::WaylandSession> session;
    std::unique_ptr<qm::test::SwaySession> sway;
    std::unique_ptr<qm::test::HostDisplay> display;
    std::unique_ptr<qm::test::LineProcess> driver;
    pid_t hostPid = 0, compositorPid = 0;
    bool phonePaired = false;
    AwayRoad* road = nullptr;  // a phone's session comes from away on it
    std::string hostKey;       // the host's identity key as the phone's pairing reported it
    std::string permissions;   // the phone's, when it is paired for a road
};

// Answers the host's pings for that long, as a phone does: the host takes an unanswered probe for
// a congested road and lowers the bitrate. The driver's clock is moved on with the real one, once
// a second, so that its timers (the once-a-second quality step among them) run as in the program.
// A computer viewing this one (`heartbeat`) also pings every 2 s, as the program's own viewer
// does: the host ends a viewer it has not heard from in 10 s.
// With `pong` false the phone answers the pings itself, and only the clock is moved; `hubKbps`
// gets the bitrate the host's video hub chose, each second, as its log says.
void answerPings(qm::test::Phone& phone, qm::test::LineProcess& driver, std::chrono::seconds length, bool heartbeat,
                 bool pong = true, std::vector<int>* hubKbps = nullptr);
// The bitrate the host's video hub chose last, as its log says (kbit/s); `otherwise` when the log
// has said none, the hub's starting 12 Mbit/s when that is 0.
int lastHubKbps(const qm::test::LineProcess& driver, int otherwise);

// The host's video to a viewer, read through a pipe from the scripted phone.
// `during`, when given, runs while the pictures are measured instead of the plain wait (with the
// phone and the reader of its pictures).
using WhileMeasured = std::function<void(qm::test::Phone&, Reader&)>;
Figures hostPipeline(HostOnScreen& host, bool h264, int width, int height, const Stamps& stamps,
                     const std::vector<std::uint8_t>& reference, std::chrono::seconds warmUp, std::chrono::seconds length,
                     const WhileMeasured& during = {});

}  // namespace qm::bench::glass
