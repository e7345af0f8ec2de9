// The host as a program for end-to-end tests: the host driver runs as root in a network namespace
// of its own (fixed ports 47020 and 47021, a fresh HOME and XDG folders), reached by the scripted
// phone from a namespace "lan" on its /24 (through a link named "eth0" on the host's side) and
// from a namespace "wan" on 203.0.113.0/24, which is no local network of the host's. A test that
// needs a screen starts an Xvfb with openbox (HostDisplay) and hands it to the driver.
#pragma once

#include "platform/secret_store/file_secret_store.h"
#include "platform/settings/settings_store.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string driverPath = qm::test::buildPath("tests/tools/host_driver/host_driver");
inline const std::string phonePath = qm::test::buildPath("tests/tools/phone/phone");
inline const std::string hostAddress = "192.168.77.1";
inline const std::string daemonPath = qm::test::buildPath("daemon/bin/quillmered");

// Whether `done` holds within `limit`, looked at every 100 ms.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A TCP socket bound to `source` and connected to `target` and `port` in the calling thread's
// network namespace, IPv4 or IPv6 by the source's form; with `background` the connection goes on
// after the call (a socket that does not block). -1 when it cannot be opened.
inline int connectSocket(const std::string& source, const std::string& target, std::uint16_t port,
                         bool background = false) {
    const bool v6 = source.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (background ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    if (v6) {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source.c_str(), &l->sin6_addr);
        ::inet_pton(AF_INET6, target.c_str(), &r->sin6_addr);
        r->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &l->sin_addr);
        ::inet_pton(AF_INET, target.c_str(), &r->sin_addr);
        r->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0 && !(background && errno == EINPROGRESS))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The name of the namespace's link that holds `address`.
inline std::string linkWith(const NetNamespace& where, const std::string& address) {
    std::stringstream lines(where.run({"ip", "-o", "addr", "show"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" " + address + "/") == std::string::npos) continue;
        std::stringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        return name;
    }
    return {};
}

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The host's namespace with its two neighbours, and the host's fresh home.
class HostNetwork {
public:
    HostNetwork() {
        const auto hostSide = unique_name("qe"), lanSide = unique_name("ql");
        const auto wanHost = unique_name("qw"), wanSide = unique_name("qv");
        const std::string h = host.name(), l = lan.name(), w = wan.name();
        // One ip program a namespace (first the links, then each side's addresses and routes).
        const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
            {"",
             {"link add " + hostSide + " type veth peer name " + lanSide, "link set " + hostSide + " netns " + h,
              "link set " + lanSide + " netns " + l, "link add " + wanHost + " type veth peer name " + wanSide,
              "link set " + wanHost + " netns " + h, "link set " + wanSide + " netns " + w}},
            {h,
             {"link set " + hostSide + " name eth0", "addr add " + hostAddress + "/24 dev eth0", "link set eth0 up",
              "addr add 203.0.113.1/24 dev " + wanHost, "link set " + wanHost + " up"}},
            {l, {"addr add 192.168.77.2/24 dev " + lanSide, "link set " + lanSide + " up"}},
            {w,
             {"addr add 203.0.113.2/24 dev " + wanSide, "link set " + wanSide + " up",
              "route add default via 203.0.113.1"}},
        };
        ok = host.ok() && lan.ok() && wan.ok();
        for (const NetNamespace* ns : {&host, &lan, &wan})
            if (!ns->ok()) problem = ns->problem();
        for (const auto& [where, lines] : steps) {
            if (!ok) break;
            const auto result = ip_batch(lines, where);
            if (result.exit_status != 0) {
                ok = false;
                problem = result.output;
            }
        }
        for (const char* sub : {".config", ".local/share", ".local/state"}) {
            std::filesystem::create_directories(std::filesystem::path(home.path()) / sub);
        }
    }

    std::vector<std::string> environment() const {
        const std::string h = home.path();
        // No note board unless the test names one (a folder, or the relay's with
        // "QUILLMERE_NOTE_BOARD=" and a relay of its own).
        std::vector<std::string> env{"env", "-u", "DISPLAY", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                     "XDG_DATA_HOME=" + h + "/.local/share", "XDG_STATE_HOME=" + h + "/.local/state",
                                     "QUILLMERE_NOTE_BOARD=off"};
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        return env;
    }

    std::unique_ptr<LineProcess> driver(std::vector<std::string> args = {}) const {
        auto argv = environment();
        argv.push_back(driverPath);
        argv.insert(argv.end(), {"--name", "Lab Host"});
        if (!display.empty()) argv.insert(argv.end(), {"--display", display});
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<LineProcess>(host.wrap(argv));
    }

    std::filesystem::path secretsFolder() const { return std::filesystem::path(home.path()) / ".local/share/quillmere/secrets"; }
    std::filesystem::path pairingFile() const {
        return secretsFolder() / secret_store::FileSecretStore::fileName({"app.quillmere.host.pairing", "state-v1", {}});
    }
    std::filesystem::path logFile() const {
        return std::filesystem::path(home.path()) / ".local/state/quillmere/logs/Quillmere Host.log";
    }
    std::string listening() const { return host.run({"ss", "-Htlnp"}).output; }

    // The host's own quillmered (the "external" backend): its service folder, and the settings
    // that point the host's network service at it, its log and power-supply root in the home,
    // with no STUN servers.
    std::string serviceFolder() const { return home.path() + "/service"; }
    void useOwnDaemon() const {
        std::filesystem::create_directories(serviceFolder());
        std::filesystem::create_directories(home.path() + "/sys");
        settings::SettingsStore settings(std::filesystem::path(home.path()) / ".config/quillmere/defaults.json");
        settings.set("networkServiceBackend", "external");
        settings.set("networkServiceFolder", serviceFolder());
        settings.set("networkDaemonLog", home.path() + "/daemon.log");
        settings.set("powerSupplyRoot", home.path() + "/sys");
        settings.set("stunServers", settings::Value::Array{});
    }
    ChildProcess startOwnDaemon() const {
        return host.spawn({daemonPath, "--dir", serviceFolder()}, home.path() + "/daemon.log");
    }

    // The X display the driver's services use (":N"); none unless the test sets one.
    std::string display;
    // More NAME=value settings for the driver's environment (TMPDIR, ...).
    std::vector<std::string> extraEnvironment;
    NetNamespace host{"h"};
    NetNamespace lan{"l"};
    NetNamespace wan{"w"};
    TempDir home;
    bool ok = false;
    std::string problem;
};

// An Xvfb screen with openbox on it, for the host's desktop services, or an Xvnc one (whose
// screen can grow, as a desktop's can when a display is added; its viewers may only come through
// a socket in the test's folder). The driver in its network namespace reaches it through the
// socket in /tmp/.X11-unix.
class HostDisplay {
public:
    enum class Server { xvfb, xvnc };
    explicit HostDisplay(const std::string& size = "1280x720x24", Server server = Server::xvfb) {
        const char* program = server == Server::xvfb ? "Xvfb" : "Xvnc";
        if (!find_program(program)) {
            unavailable = std::string(program) + " is not installed";
            return;
        }
        std::vector<std::string> argv{"Xvfb", "-screen", "0", size, "-nolisten", "tcp", "-noreset"};
        if (server == Server::xvnc) {
            const auto depth = size.rfind('x');
            argv = {"Xvnc", "-geometry", size.substr(0, depth), "-depth", size.substr(depth + 1), "-SecurityTypes", "None",
                    "-rfbport", "-1", "-rfbunixpath", dir.file("vnc.socket"), "-nolisten", "tcp", "-noreset"};
        }
        const auto number = startXServer(argv, dir.file("xvfb.log"), xvfb_);
        if (!number) {
            unavailable = std::string(program) + " did not start";
            return;
        }
        name = ":" + std::to_string(*number);
        if (find_program("openbox")) {
            wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"env", "DISPLAY=" + name, "openbox"},
                                                 dir.file("openbox.log"));
            std::this_thread::sleep_for(300ms);
        }
    }
    // A command on this display, its output and status.
    CommandResult run(const std::string& command) const { return shell("DISPLAY=" + name + " " + command); }

    TempDir dir;
    std::string name;         // ":N"
    std::string unavailable;  // why there is no display

private:
    ChildProcess xvfb_;
    std::unique_ptr<ChildProcess> wm_;
};

// The scripted phone in one namespace.
class Phone {
public:
    explicit Phone(const NetNamespace& where) : process_(where.wrap({phonePath})) {}
    // Started by `launcher` ("env", "NAME=value", ...): the phone's program is put after it.
    Phone(const NetNamespace& where, std::vector<std::string> launcher)
        : process_(where.wrap((launcher.push_back(phonePath), launcher))) {}

    json command(json line) {
        process_.writeLine(line.dump());
        return {};
    }
    // The next report of that event (and kind, when given).
    std::optional<json> await(const std::string& event, const std::string& kind = "",
                              std::chrono::milliseconds limit = 15s) {
        std::optional<json> found;
        process_.waitFor(
            [&](const std::string& line) {
                const json report = json::parse(line, nullptr, false);
                if (report.is_discarded() || report.value("event", "") != event) return false;
                if (!kind.empty() && report.value("kind", "") != kind) return false;
                found = report;
                return true;
            },
            limit);
        return found;
    }
    // The next report of any of those events.
    std::optional<json> awaitAny(const std::vector<std::string>& events, std::chrono::milliseconds limit = 15s) {
        std::optional<json> found;
        process_.waitFor(
            [&](const std::string& line) {
                const json report = json::parse(line, nullptr, false);
                if (report.is_discarded()) return false;
                if (std::find(events.begin(), events.end(), report.value("event", "")) == events.end()) return false;
                found = report;
                return true;
            },
            limit);
        return found;
    }
    // Sends one session message.
    void send(json message) { command({{"op", "send"}, {"message", std::move(message)}}); }
    // Whatever this phone sent before has been through the host's receive loop once the pong of
    // a ping sent now is back (pongs of earlier pings are passed over); false when none came.
    bool roundTrip(int value) {
        send({{"ping", {{"_0", value}}}});
        while (auto pong = await("received", "pong"))
            if ((*pong)["message"]["pong"]["_0"] == value) return true;
        return false;
    }
    std::optional<json> connect(const std::string& host, const std::string& name, const std::string& seed,
                                const std::string& purpose = "session") {
        command({{"op", "connect"}, {"host", host}, {"port", 47020}, {"name", name}, {"seed", seed}, {"purpose", purpose}});
        return await("connected");
    }
    // Every message kind received until the channel ended, in order; nothing when it did not end.
    std::optional<std::vector<std::string>> kindsUntilEnd(std::chrono::milliseconds limit = 15s) {
        std::vector<std::string> kinds;
        bool ended = false;
        process_.waitFor(
            [&](const std::string& line) {
                const json report = json::parse(line, nullptr, false);
                if (report.is_discarded()) return false;
                if (report.value("event", "") == "received") kinds.push_back(report.value("kind", ""));
                if (report.value("event", "") == "ended") ended = true;
                return ended;
            },
            limit);
        if (!ended) return std::nullopt;
        return kinds;
    }
    std::string transcript() const { return process_.transcriptText(); }

private:
    LineProcess process_;
};

inline std::string makeSeed(const TempDir& dir, const std::string& name, std::uint8_t fill) {
    const auto path = dir.file(name + ".seed");
    std::ofstream(path, std::ios::binary) << std::string(32, char(fill));
    return path;
}

// The host's identity key (hexadecimal) as the phone's connection reported it.
inline std::string hostKeyOf(const Phone& phone) {
    std::stringstream lines(phone.transcript());
    std::string line, found;
    while (std::getline(lines, line)) {
        const json report = json::parse(line, nullptr, false);
        if (!report.is_discarded() && report.value("event", "") == "connected") found = report.value("hostKey", "");
    }
    return found;
}

// Every list of prompts the phone was sent, in order.
inline std::vector<json> promptLists(const Phone& phone) {
    std::stringstream lines(phone.transcript());
    std::string line;
    std::vector<json> lists;
    while (std::getline(lines, line)) {
        const json report = json::parse(line, nullptr, false);
        if (report.is_discarded() || report.value("event", "") != "received" || report.value("kind", "") != "prompts")
            continue;
        lists.push_back(report["message"]["prompts"]["_0"]);
    }
    return lists;
}

// The host's own prompt for the action `name` in `list`, if it holds one.
inline std::optional<json> actionNote(const json& list, const std::string& name) {
    for (const auto& prompt : list)
        if (prompt.value("id", "") == "quillmere.action." + name) return prompt;
    return std::nullopt;
}

// The reason the host's log gives for not doing the action `name`, if it gives one.
inline std::optional<std::string> loggedReason(const std::string& log, const std::string& name) {
    const std::string said = "the action " + name + " is not done here: ";
    const auto at = log.find(said);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + said.size();
    return log.substr(from, log.find('\n', from) - from);
}

// The phone was told of the action `name` not done, with the reason the log gives, in the newest
// list of prompts it was sent: a prompt of the host's own with one button to dismiss it.
inline bool toldNotDone(const Phone& phone, const std::string& log, const std::string& name) {
    const auto why = loggedReason(log, name);
    const auto lists = promptLists(phone);
    if (!why || lists.empty()) return false;
    const auto note = actionNote(lists.back(), name);
    return note && (*note)["app"] == "Quillmere Host" && (*note)["message"] == *why &&
           (*note)["buttons"] == json::array({"OK"}) && !(*note)["title"].get<std::string>().empty();
}

inline std::string fingerprintFrom(const std::optional<std::string>& identityLine) {
    if (!identityLine) return {};
    return json::parse(*identityLine, nullptr, false).value("fingerprint", "");
}

class HostEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        QM_REQUIRE_PROGRAM("ss");
        net = std::make_unique<HostNetwork>();
        if (!net->ok) GTEST_SKIP() << "could not build the test namespaces: " << net->problem;
    }

    std::unique_ptr<LineProcess> startDriver() {
        auto driver = net->driver();
        EXPECT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();
        return driver;
    }

    // A session's opening messages by kind, up to the trackpad gestures that close it (the
    // presence key comes just before them).
    static std::map<std::string, json> opening(Phone& phone) {
        std::map<std::string, json> received;
        while (auto report = phone.await("received")) {
            const auto kind = report->value("kind", "");
            received[kind] = (*report)["message"];
            if (kind == "trackpadGestures") break;
        }
        return received;
    }

    // Pairs a phone (by its seed) from "lan" and returns its fingerprint; the phone stays connected.
    // `permissions` is the driver's approve list ("screen,files", ...); the default ones when empty.
    // `shown`: the name as the host shows it, when the phone's has characters it leaves out.
    // `beforeApproval` runs on the connected phone just before the host approves it (its session
    // starts then).
    std::string pair(LineProcess& driver, Phone& phone, const std::string& seed, const std::string& name,
                     const std::string& permissions = "", const std::string& shown = "",
                     const std::function<void()>& beforeApproval = {}) {
        auto connected = phone.connect(hostAddress, name, seed);
        EXPECT_TRUE(connected) << phone.transcript();
        auto identity = fingerprintOf(phone);
        EXPECT_TRUE(phone.await("received", "notPaired"));
        driver.writeLine("pending");
        auto line = driver.waitForText("driver: pending " + identity);
        EXPECT_TRUE(line) << driver.transcriptText();
        phone.command({{"op", "send"}, {"message", {{"pairingConfirmed", json::object()}}}});
        if (beforeApproval) beforeApproval();
        driver.writeLine("approve " + identity + (permissions.empty() ? "" : " " + permissions));
        EXPECT_TRUE(driver.waitForText("paired with " + (shown.empty() ? name : shown) + " (" + identity + ")"))
            << driver.transcriptText();
        return identity;
    }
    // The driver's activity list, one entry a line.
    static std::vector<std::string> activity(LineProcess& driver) {
        driver.writeLine("activity");
        std::vector<std::string> lines;
        while (auto line = driver.waitForText("driver: activity")) {
            if (line->find("driver: activity end") != std::string::npos) break;
            lines.push_back(line->substr(line->find("driver: activity ") + 17));
        }
        return lines;
    }
    // The host's log file as it stands.
    std::string hostLog() const { return readAll(net->logFile()); }
    // The driver's screen: an Xvfb (or Xvnc) of that size with openbox, once every program named
    // is installed; it becomes the driver's display. Nothing, and why in `why`, when one is missing.
    std::unique_ptr<HostDisplay> openScreen(const std::string& size, const std::vector<std::string>& programs,
                                            std::string& why, HostDisplay::Server server = HostDisplay::Server::xvfb) {
        for (const auto& program : programs) {
            if (!find_program(program)) {
                why = program + " is not installed";
                return nullptr;
            }
        }
        auto screen = std::make_unique<HostDisplay>(size, server);
        if (!screen->unavailable.empty()) {
            why = screen->unavailable;
            return nullptr;
        }
        net->display = screen->name;
        return screen;
    }
    // Whether the WireGuard interface in that namespace has completed a handshake, looked at
    // `looks` times 100 ms apart.
    static bool handshakes(const NetNamespace& where, const std::string& ifname, int looks = 100) {
        for (int i = 0; i < looks; ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            const auto shown = where.run({"wg", "show", ifname, "latest-handshakes"}).output;
            const auto tab = shown.find('\t');
            if (tab != std::string::npos && std::stol(shown.substr(tab + 1)) != 0) return true;
        }
        return false;
    }
    static std::string fingerprintOf(Phone& phone) {
        // The phone reports its own fingerprint before connecting; read it from the transcript.
        std::stringstream lines(phone.transcript());
        std::string line, found;
        while (std::getline(lines, line)) {
            const json report = json::parse(line, nullptr, false);
            if (!report.is_discarded() && report.value("event", "") == "identity") found = report.value("fingerprint", "");
        }
        return found;
    }

    std::unique_ptr<HostNetwork> net;
    TempDir seeds;
};

}  // namespace qm::test
