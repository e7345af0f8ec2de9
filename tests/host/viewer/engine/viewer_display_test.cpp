// The "Remote Desktop" window as a person sees it: the program on an Xvfb screen with openbox in a
// namespace of its own, a scripted desktop host listening on the namespace's loopback, the window
// read through the layout it reports, typed into and clicked with xdotool, and screenshots kept.
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/host/viewer/engine/scripted_desktop_host.h"
#include "tests/platform/service_discovery/avahi_daemon.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = wire::msg;

const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");

using Layout = WindowLayout;
using Control = WindowLayout::Control;
using Area = WindowLayout::Area;

// The sockets this process holds (the scripted host's listener among them) stay out of the
// programs the test starts: a program that inherited the listener would keep its port open after
// the scripted host closed it.
void keepDescriptorsFromChildren() {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

class ViewerDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        for (const char* program : {"Xvfb", "openbox", "xdotool", "import", "convert"})
            if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
        const auto number = startXServer({"Xvfb", "-screen", "0", "1280x1000x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        for (const char* sub : {".config/quillmere", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(dir.path()) / "home" / sub);
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        where.run({"ip", "link", "set", "lo", "up"});
        // The scripted host's listener is made inside the program's namespace.
        std::thread([this] {
            EnterNamespace inside(where);
            host = std::make_unique<ScriptedDesktopHost>("Lab Mac");
        }).join();
        // Answered pings keep a session the test leaves quiet for a while (its screenshots take
        // seconds on a busy computer) from being dropped as silent.
        host->answersPings = true;
        ASSERT_NE(host->port(), 0);
        keepDescriptorsFromChildren();
        std::this_thread::sleep_for(300ms);
    }
    void TearDown() override {
        if (program) {
            ::kill(program->pid(), SIGTERM);
            program->finish(10s);
        }
        host.reset();
    }
    // `extra`: more NAME=value entries of the program's environment.
    std::unique_ptr<LineProcess> launch(const std::vector<std::string>& extra = {}) {
        const std::string home = dir.path() + "/home";
        {
            std::ofstream defaults(home + "/.config/quillmere/defaults.json");
            defaults << R"({"setupComplete":{"bool":true},"remoteAccessEnabled":{"bool":false},"stunServers":{"array":[]},)"
                     << R"("networkServiceBackend":{"string":"memory"}})";
        }
        std::vector<std::string> command{
            "env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off"};
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(hostPath);
        return std::make_unique<LineProcess>(where.wrap(command));
    }
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    void click(int x, int y) const {
        onDisplay("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    std::string screenshot(const std::string& name) const {
        return keepScreenshot(display, dir.file(name), "viewer-" + name);
    }
    // Pixels of the screenshot within 40 of the colour, in each channel.
    long countNear(const std::string& file, int r, int g, int b) const {
        const auto out = shell("convert " + file + " -depth 8 rgb:- | python3 -c \"import sys; d=sys.stdin.buffer.read(); "
                               "print(sum(1 for i in range(0,len(d),3) if abs(d[i]-" + std::to_string(r) + ")<40 and abs(d[i+1]-" +
                               std::to_string(g) + ")<40 and abs(d[i+2]-" + std::to_string(b) + ")<40))\"");
        return std::atol(out.output.c_str());
    }
    // Starts the program and opens the Remote Desktop window from the popover: its list page.
    std::optional<Layout> openViewer(const std::vector<std::string>& extra = {}) {
        program = launch(extra);
        if (!program->waitForText("layout button", 30s)) return std::nullopt;
        return openFromPopover(
            *program, "View a Computer", [this](const Control& row) { click(row.x, row.y); },
            [this] { return windowLayoutWithin(*program, scene, [](const Layout& l) { return l.hasLabel("View a Computer"); }, 6s); },
            4);
    }
    void typeAddress(const std::string& address) const {
        onDisplay("xdotool search --name '^Remote Desktop$' windowactivate --sync");
        onDisplay("xdotool type --delay 30 '" + address + "'");
        onDisplay("xdotool key Return");
    }
    // Types the scripted host's address, compares the code and clicks Codes Match: the host's
    // connection, waiting for approval.
    std::shared_ptr<ScriptedDesktopHost::Connection> reachApproval() {
        typeAddress("127.0.0.1:" + std::to_string(host->port()));
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!host->latest() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        auto connection = host->latest();
        if (!connection) return nullptr;
        host->send(msg::DesktopState{"pairing", ""});
        const std::string code = connection->channel->comparisonCode()->description();
        auto check = windowLayoutWithin(*program, scene, [&](const Layout& l) {
            return l.hasLabel(code) && WindowLayout::find(l.buttons, "Codes Match");
        });
        if (!check) return nullptr;
        click(WindowLayout::find(check->buttons, "Codes Match")->x,
              WindowLayout::find(check->buttons, "Codes Match")->y);
        if (!windowLayoutWithin(*program, scene,
                                [](const Layout& l) { return l.hasLabel("Waiting for \u201cLab Mac\u201d"); }))
            return nullptr;
        return connection;
    }

    static constexpr const char* scene = "desktop-viewer";
    TempDir dir;
    ChildProcess xvfb;
    ChildProcess wm;
    std::string display;
    NetNamespace where{"viewer"};
    std::unique_ptr<ScriptedDesktopHost> host;
    std::unique_ptr<LineProcess> program;
};

TEST_F(ViewerDisplay, TypedAddressCodeCheckLiveScreenAndEnd) {
    auto list = openViewer();
    ASSERT_TRUE(list) << (program ? program->transcriptText() : "");
    EXPECT_TRUE(list->hasLabel("No computers yet")) << list->describe();
    ASSERT_TRUE(WindowLayout::find(list->buttons, "Add Computer\u2026")) << list->describe();
    ASSERT_TRUE(WindowLayout::find(list->buttons, "Connect"));
    EXPECT_EQ(WindowLayout::find(list->buttons, "Connect")->state, "disabled");
    screenshot("list.png");

    typeAddress("127.0.0.1:" + std::to_string(host->port()));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!host->latest() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(host->latest()) << program->transcriptText();
    auto connection = host->latest();
    EXPECT_TRUE(connection->channel->desktopSession());
    host->send(msg::DesktopState{"pairing", ""});
    const std::string code = connection->channel->comparisonCode()->description();
    auto check = windowLayoutWithin(*program, scene, [&](const Layout& l) { return l.hasLabel(code); });
    ASSERT_TRUE(check) << program->transcriptText();
    EXPECT_TRUE(check->hasLabel("Check the Code"));
    screenshot("code.png");
    ASSERT_TRUE(WindowLayout::find(check->buttons, "Codes Match"));
    click(WindowLayout::find(check->buttons, "Codes Match")->x, WindowLayout::find(check->buttons, "Codes Match")->y);
    auto waiting = windowLayoutWithin(*program, scene,
                                      [](const Layout& l) { return l.hasLabel("Waiting for \u201cLab Mac\u201d"); });
    ASSERT_TRUE(waiting) << program->transcriptText();
    EXPECT_TRUE(waiting->hasLabel("Someone at \u201cLab Mac\u201d needs to allow it."));
    EXPECT_EQ(host->count<msg::PairingConfirmed>(connection), 1u);
    EXPECT_EQ(host->count<msg::DesktopRequest>(connection), 1u);

    // Live: the quadrants with black bars beside them.
    host->send(msg::DesktopState{"control", ""});
    host->send(msg::CaptureStatusMessage{wire::CaptureStatus::ready});
    auto live = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return WindowLayout::find(l.buttons, "Controlling") != nullptr; });
    ASSERT_TRUE(live) << program->transcriptText();
    for (const auto& f : ScriptedDesktopHost::encodedFrames(media::VideoPacket::Codec::hevc, 3)) connection->channel->sendVideo(f);
    // The picture is decoded and drawn a moment later (longer on a busy computer): screenshots
    // until all four quadrants show.
    std::vector<long> counts;
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        const auto shot = screenshot("live.png");
        counts.clear();
        for (const auto& q : ScriptedDesktopHost::quadrants) counts.push_back(countNear(shot, q.red, q.green, q.blue));
        if (std::ranges::all_of(counts, [](long n) { return n > 20000; })) break;
        std::this_thread::sleep_for(300ms);
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto& q = ScriptedDesktopHost::quadrants[i];
        EXPECT_GT(counts[i], 20000) << int(q.red) << "," << int(q.green) << "," << int(q.blue);
    }

    // The host ends: the end page says so and offers to reconnect.
    host->send(msg::Goodbye{});
    auto ended = windowLayoutWithin(*program, scene, [](const Layout& l) { return l.hasLabel("Session Ended"); });
    ASSERT_TRUE(ended) << program->transcriptText();
    EXPECT_TRUE(WindowLayout::find(ended->buttons, "Reconnect"));
    EXPECT_TRUE(WindowLayout::find(ended->buttons, "Other Computers"));
    screenshot("ended.png");
}


namespace viewer_display_test {

// The input messages a connection received from index `from` on.
std::vector<wire::WireMessage> inputFrom(ScriptedDesktopHost& host, const std::shared_ptr<ScriptedDesktopHost::Connection>& c,
                                         std::size_t from) {
    std::vector<wire::WireMessage> out;
    const auto all = host.received(c);
    for (std::size_t i = from; i < all.size(); ++i) {
        const auto& m = all[i];
        if (m.is<msg::PointerMove>() || m.is<msg::MouseDown>() || m.is<msg::MouseUp>() || m.is<msg::KeyDown>() ||
            m.is<msg::KeyUp>() || m.is<msg::TypeText>() || m.is<msg::DesktopReleaseInput>())
            out.push_back(m);
    }
    return out;
}

std::string describe(const std::vector<wire::WireMessage>& messages) {
    std::string out;
    for (const auto& m : messages) {
        const auto bytes = m.encode();
        if (bytes) out += std::string(bytes->begin(), bytes->end()) + "\n";
    }
    return out;
}

wire::WireMessage keyDown(std::uint16_t code, std::uint8_t mods) { return msg::KeyDown{code, wire::KeyModifiers(mods)}; }
wire::WireMessage keyUp(std::uint16_t code, std::uint8_t mods) { return msg::KeyUp{code, wire::KeyModifiers(mods)}; }

}  // namespace viewer_display_test

using namespace viewer_display_test;

// Control of a 1920x1080 screen shown to fit: clicks map across the picture and not in its bars,
// a drag leaving the canvas is held at its edge, keys travel by their codes with Control as
// Control, text goes as text, Control-Option-Escape gives the keyboard back, the keyboard menu
// sends the app switcher for the host's platform, and while only viewing no key goes out. All the
// while the heartbeat goes to the host and the host's pings are answered.
TEST_F(ViewerDisplay, PointerAndKeysReachTheHostOnlyWithControl) {
    ASSERT_TRUE(openViewer()) << (program ? program->transcriptText() : "");
    auto connection = reachApproval();
    ASSERT_TRUE(connection) << program->transcriptText();
    host->send(msg::DesktopState{"control", ""});
    host->send(msg::CaptureStatusMessage{wire::CaptureStatus::ready});
    auto waiting = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return WindowLayout::find(l.buttons, "Controlling") != nullptr; });
    ASSERT_TRUE(waiting) << program->transcriptText();
    EXPECT_TRUE(waiting->hasLabel("Waiting for the picture\u2026")) << waiting->describe();
    for (const auto& f : ScriptedDesktopHost::encodedFrames(media::VideoPacket::Codec::hevc, 2, 1920, 1080))
        connection->channel->sendVideo(f);
    auto live = windowLayoutWithin(*program, scene, [](const Layout& l) {
        return WindowLayout::find(l.buttons, "Controlling") && l.area("desktopCanvas") &&
               !l.hasLabel("Waiting for the picture\u2026");
    });
    ASSERT_TRUE(live) << program->transcriptText();
    const auto liveFrom = std::chrono::steady_clock::now();
    host->send(msg::Ping{41});
    const Area canvas = *live->area("desktopCanvas");
    // The picture fills the canvas's width; bars above and below.
    ASSERT_GT(canvas.height * 1920, canvas.width * 1080) << canvas.width << "x" << canvas.height;
    const int cx = canvas.x + canvas.width / 2, cy = canvas.y + canvas.height / 2;
    const auto settle = [] { std::this_thread::sleep_for(700ms); };
    std::size_t mark = host->received(connection).size();
    const auto since = [&] { return inputFrom(*host, connection, mark); };
    const auto next = [&] { mark = host->received(connection).size(); };

    click(cx, cy);
    settle();
    {
        const auto got = since();
        ASSERT_EQ(got.size(), 3u) << describe(got);
        const auto* move = got[0].as<msg::PointerMove>();
        ASSERT_TRUE(move) << describe(got);
        // Half a pixel of rounding either way on a picture 960 wide.
        EXPECT_NEAR(move->x, 0.5, 0.002);
        EXPECT_NEAR(move->y, 0.5, 0.002);
        EXPECT_EQ(got[1], wire::WireMessage(msg::MouseDown{wire::MouseButton::left}));
        EXPECT_EQ(got[2], wire::WireMessage(msg::MouseUp{wire::MouseButton::left}));
    }

    next();
    // Pressed and released as fingers do (xdotool's "key ctrl+c" lets go of Control first).
    onDisplay("xdotool keydown ctrl sleep 0.05 keydown c sleep 0.05 keyup c sleep 0.05 keyup ctrl");
    settle();
    EXPECT_EQ(since(), (std::vector<wire::WireMessage>{keyDown(59, 2), keyDown(8, 2), keyUp(8, 2), keyUp(59, 0)}))
        << describe(since());

    next();
    onDisplay("xdotool key shift+a");
    settle();
    EXPECT_EQ(since(), (std::vector<wire::WireMessage>{keyDown(56, 1), msg::TypeText{"A"}, keyUp(56, 0)}))
        << describe(since());

    // The bar above the picture: the pointer stays this computer's.
    next();
    click(cx, canvas.y + 4);
    settle();
    EXPECT_TRUE(since().empty()) << describe(since());

    // A drag that leaves on the right is held at the picture's right edge.
    next();
    onDisplay("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " sleep 0.2 mousedown 1 sleep 0.1 " +
              "mousemove " + std::to_string(canvas.x + canvas.width + 60) + " " + std::to_string(cy) +
              " sleep 0.2 mouseup 1");
    settle();
    {
        const auto got = since();
        const wire::WireMessage up = msg::MouseUp{wire::MouseButton::left};
        const auto at = std::find(got.begin(), got.end(), up);
        ASSERT_NE(at, got.end()) << describe(got);
        const msg::PointerMove* last = nullptr;
        for (auto it = got.begin(); it != at; ++it)
            if (const auto* m = it->as<msg::PointerMove>()) last = m;
        ASSERT_TRUE(last) << describe(got);
        EXPECT_EQ(last->x, 1.0) << describe(got);
    }

    // The keyboard menu's app switcher: Command-Tab for a Mac, Control-Tab for Windows.
    // Opening the menu takes the focus from the canvas, which gives the keyboard back first.
    const auto keysSince = [&] {
        auto got = since();
        std::erase_if(got, [](const wire::WireMessage& m) { return m.is<msg::DesktopReleaseInput>(); });
        return got;
    };
    // The menu is chosen from once it is open; on a loaded machine it may open after the keys
    // came, and then it is closed and opened again, waiting longer.
    const auto appSwitcher = [&] {
        std::vector<wire::WireMessage> got;
        for (const auto wait : {400ms, 1000ms, 2500ms}) {
            next();
            auto bar = windowLayoutWithin(
                *program, scene, [](const Layout& l) { return WindowLayout::find(l.buttons, "Keyboard") != nullptr; });
            if (!bar) break;
            click(WindowLayout::find(bar->buttons, "Keyboard")->x, WindowLayout::find(bar->buttons, "Keyboard")->y);
            std::this_thread::sleep_for(wait);
            onDisplay("xdotool key Down sleep 0.1 key Down sleep 0.1 key Return");
            settle();
            got = keysSince();
            if (!got.empty()) break;
            onDisplay("xdotool key Escape");
            settle();
        }
        return got;
    };
    host->send(msg::Ping{42});
    EXPECT_EQ(appSwitcher(), (std::vector<wire::WireMessage>{keyDown(48, 8), keyUp(48, 8)})) << describe(since());
    host->send(msg::HostFeatures{{"platform.windows"}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(appSwitcher(), (std::vector<wire::WireMessage>{keyDown(48, 4), keyUp(48, 4)})) << describe(since());

    // Control-Option-Escape: the keyboard goes back and Escape itself never travels.
    click(cx, cy);
    settle();
    next();
    onDisplay("xdotool key ctrl+alt+Escape");
    settle();
    {
        const auto got = since();
        EXPECT_NE(std::find(got.begin(), got.end(), wire::WireMessage(msg::DesktopReleaseInput{})), got.end()) << describe(got);
        for (const auto& m : got)
            if (const auto* down = m.as<msg::KeyDown>()) { EXPECT_NE(down->keyCode, 53) << describe(got); }
    }

    // Only viewing: clicks focus the canvas but no key goes out.
    host->send(msg::DesktopState{"view", ""});
    ASSERT_TRUE(windowLayoutWithin(*program, scene, [](const Layout& l) {
        return WindowLayout::find(l.buttons, "Request Control") != nullptr;
    })) << program->transcriptText();
    click(cx, cy);
    settle();
    next();
    onDisplay("xdotool key ctrl+c sleep 0.1 key shift+a");
    settle();
    EXPECT_TRUE(since().empty()) << describe(since());
    screenshot("controlled.png");

    // The heartbeat on the wire all along: {"ping":{"_0":0}} about every 2 s (generous bounds on a
    // loaded machine), and each of the host's pings answered with its own value.
    host->send(msg::Ping{43});
    std::this_thread::sleep_for(1s);
    const double liveFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - liveFrom).count();
    const auto pings = host->receivedWithTimes<msg::Ping>(connection);
    std::string seen;
    for (const auto& [ping, at] : pings) {
        const auto bytes = wire::WireMessage(ping).encode();
        ASSERT_TRUE(bytes);
        seen += std::string(bytes->begin(), bytes->end()) + " at " +
                std::to_string(std::chrono::duration<double>(at - liveFrom).count()) + " s\n";
    }
    ASSERT_GT(liveFor, 8.0);
    EXPECT_GE(double(pings.size()), liveFor / 2.0 / 2.0) << liveFor << " s live\n" << seen;
    for (std::size_t i = 0; i < pings.size(); ++i) {
        const auto bytes = wire::WireMessage(pings[i].first).encode();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"ping":{"_0":0}})") << seen;
        if (i == 0) continue;
        const double gap = std::chrono::duration<double>(pings[i].second - pings[i - 1].second).count();
        EXPECT_GE(gap, 1.0) << seen;
        EXPECT_LE(gap, 6.0) << seen;
    }
    std::vector<std::uint64_t> pongs;
    for (const auto& [pong, at] : host->receivedWithTimes<msg::Pong>(connection)) pongs.push_back(pong.value);
    EXPECT_EQ(pongs, (std::vector<std::uint64_t>{41, 42, 43}));
}


// A typed address that takes the connection but never answers: one SYN, the connecting page, then
// after the ten seconds the end page with "Try Again"; nothing is tried on its own afterwards,
// neither then nor after a retry that finds nothing listening.
TEST_F(ViewerDisplay, ATypedAddressThatNeverAnswersIsTriedOnce) {
    if (!find_program("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
    int silent = -1;
    std::thread([&] {
        EnterNamespace inside(where);
        silent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5000);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(silent, 4) != 0) {
            ::close(silent);
            silent = -1;
        }
    }).join();
    ASSERT_GE(silent, 0);
    const std::string capture = dir.file("syn.log");
    auto dump = where.spawn({"tcpdump", "-i", "lo", "-n", "-l", "-U",
                             "tcp dst port 5000 and tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & tcp-ack == 0"},
                            capture);
    const auto syns = [&] {
        std::ifstream in(capture);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("127.0.0.1.5000:") != std::string::npos) ++n;
        return n;
    };
    const auto captured = [&] {
        std::ifstream in(capture);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int i = 0; i < 100 && captured().find("listening on") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_NE(captured().find("listening on"), std::string::npos) << captured();

    ASSERT_TRUE(openViewer()) << (program ? program->transcriptText() : "");
    typeAddress("127.0.0.1:5000");
    auto connecting =
        windowLayoutWithin(*program, scene, [](const Layout& l) { return l.hasLabel("Connecting to 127.0.0.1:5000"); });
    ASSERT_TRUE(connecting) << program->transcriptText();
    EXPECT_TRUE(connecting->hasLabel("This usually takes a few seconds.")) << connecting->describe();
    screenshot("connecting.png");

    auto ended = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return l.hasLabel("Couldn\u2019t Show \u201c127.0.0.1:5000\u201d"); },
        25s);
    ASSERT_TRUE(ended) << program->transcriptText();
    EXPECT_TRUE(
        ended->hasLabel("It didn\u2019t answer. Check the address, and that an up-to-date Quillmere is running on it."))
        << ended->describe();
    ASSERT_TRUE(WindowLayout::find(ended->buttons, "Try Again")) << ended->describe();
    screenshot("no-answer.png");
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(syns(), 1) << captured();

    // Nothing listens now: the retry is refused at once and is not repeated either.
    ::close(silent);
    click(WindowLayout::find(ended->buttons, "Try Again")->x, WindowLayout::find(ended->buttons, "Try Again")->y);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(windowLayoutWithin(
        *program, scene, [](const Layout& l) { return l.hasLabel("Couldn\u2019t Show \u201c127.0.0.1:5000\u201d"); },
        15s))
        << program->transcriptText();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(syns(), 2) << captured();
}


// Computers advertising on this network show under "On This Network" while they advertise; the
// program's own advertisement never shows.
TEST_F(ViewerDisplay, NearbyComputersComeAndGoAndThisComputerNeverShows) {
    AvahiDaemon avahi;
    // The daemon's bus is named for this process; later tests in it find no daemon, as before.
    struct ForgetBus {
        ~ForgetBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } forgetBus;
    if (!avahi.unavailable.empty()) GTEST_SKIP() << avahi.unavailable;
    if (!find_program("avahi-publish")) GTEST_SKIP() << "avahi-publish is not installed";
    auto list = openViewer();
    ASSERT_TRUE(list) << (program ? program->transcriptText() : "");
    EXPECT_TRUE(list->hasLabel("No computers yet")) << list->describe();

    ChildProcess publish({"avahi-publish", "-s", "Lab PC", "_qm-desktop._tcp", "47021"}, dir.file("publish.log"));
    // A row is a button: the computer's name, then its reach.
    const auto nearbyRows = [](const Layout& l) {
        return std::count_if(l.buttons.begin(), l.buttons.end(),
                             [](const Control& b) { return b.text.find("Nearby") != std::string::npos; });
    };
    const auto labPc = [](const Layout& l) {
        return std::any_of(l.buttons.begin(), l.buttons.end(), [](const Control& b) {
            return b.text.rfind("Lab PC", 0) == 0 && b.text.find("Nearby") != std::string::npos;
        });
    };
    auto shown = windowLayoutWithin(*program, scene, labPc, 30s);
    ASSERT_TRUE(shown) << program->transcriptText() << publish.log();
    EXPECT_TRUE(shown->hasLabel("On This Network")) << shown->describe();
    EXPECT_FALSE(shown->hasLabel("No computers yet")) << shown->describe();
    EXPECT_EQ(nearbyRows(*shown), 1) << shown->describe();
    screenshot("nearby.png");

    // The program's own desktop service is on the network too, and still only "Lab PC" is listed.
    std::string seen;
    for (int i = 0; i < 40; ++i) {
        seen = avahi.run({"avahi-browse", "-pt", "_qm-desktop._tcp"}, 5s).output;
        if (std::count(seen.begin(), seen.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_GE(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
    // The newest list drawn since (none: nothing changed in it).
    auto again = windowLayoutWithin(*program, scene, labPc, 5s);
    const Layout& latest = again ? *again : *shown;
    EXPECT_EQ(nearbyRows(latest), 1) << latest.describe() << seen;

    publish.stop();
    auto gone = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return l.hasLabel("No computers yet"); }, 30s);
    ASSERT_TRUE(gone) << program->transcriptText();
    EXPECT_FALSE(labPc(*gone)) << gone->describe();
}


// The computer at a pinned address answers with another key: the window says its identity
// changed and offers no reconnection; forgetting it (confirmed) brings the code check back.
TEST_F(ViewerDisplay, AChangedIdentityIsShownAndForgettingItBringsTheCodeBack) {
    ASSERT_TRUE(openViewer()) << (program ? program->transcriptText() : "");
    ASSERT_TRUE(reachApproval()) << program->transcriptText();
    host->send(msg::DesktopState{"view", ""});
    ASSERT_TRUE(windowLayoutWithin(*program, scene, [](const Layout& l) {
        return WindowLayout::find(l.buttons, "Request Control") != nullptr;
    })) << program->transcriptText();
    host->send(msg::Goodbye{});
    auto ended = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return WindowLayout::find(l.buttons, "Reconnect") != nullptr; });
    ASSERT_TRUE(ended) << program->transcriptText();

    // The same address, a new key.
    const std::uint16_t port = host->port();
    host.reset();
    std::thread([&] {
        EnterNamespace inside(where);
        host = std::make_unique<ScriptedDesktopHost>("Lab Mac", port);
    }).join();
    keepDescriptorsFromChildren();
    ASSERT_EQ(host->port(), port);
    click(WindowLayout::find(ended->buttons, "Reconnect")->x, WindowLayout::find(ended->buttons, "Reconnect")->y);
    auto changed = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return l.hasLabel("This Computer\u2019s Identity Changed"); });
    ASSERT_TRUE(changed) << program->transcriptText();
    EXPECT_TRUE(changed->hasLabel(
        "\u201cLab Mac\u201d answered with a different identity than last time. That happens after "
        "it\u2019s reinstalled or reset, or when another device pretends to be it. Check with whoever "
        "uses it before you trust it again."))
        << changed->describe();
    ASSERT_TRUE(WindowLayout::find(changed->buttons, "Forget Identity\u2026")) << changed->describe();
    EXPECT_FALSE(WindowLayout::find(changed->buttons, "Try Again")) << changed->describe();
    EXPECT_FALSE(WindowLayout::find(changed->buttons, "Reconnect")) << changed->describe();
    screenshot("identity-changed.png");
    ASSERT_EQ(host->connectionCount(), 1u);
    const auto refused = host->latest();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!host->ended(refused) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(host->ended(refused));
    EXPECT_TRUE(host->received(refused).empty()) << "no control record reached the other computer";

    click(WindowLayout::find(changed->buttons, "Forget Identity\u2026")->x,
          WindowLayout::find(changed->buttons, "Forget Identity\u2026")->y);
    auto confirm = windowLayoutWithin(*program, scene, [](const Layout& l) {
        return WindowLayout::find(l.buttons, "Forget and Reconnect") != nullptr;
    });
    ASSERT_TRUE(confirm) << program->transcriptText();
    click(WindowLayout::find(confirm->buttons, "Forget and Reconnect")->x,
          WindowLayout::find(confirm->buttons, "Forget and Reconnect")->y);
    for (auto until = std::chrono::steady_clock::now() + 15s; host->connectionCount() < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(host->connectionCount(), 2u) << program->transcriptText();
    host->send(msg::DesktopState{"pairing", ""});
    const std::string code = host->latest()->channel->comparisonCode()->description();
    EXPECT_TRUE(windowLayoutWithin(*program, scene, [&](const Layout& l) {
        return l.hasLabel(code) && l.hasLabel("Check the Code");
    })) << program->transcriptText();
}


// A live session whose host goes away: the connecting page says it reconnects, and the SYNs on
// the wire come 1, 3 and 8 s after each failure (lower bounds: the machine may be slow), then stop.
TEST_F(ViewerDisplay, ALostSessionIsTriedAgainAfterOneThreeAndEightSeconds) {
    if (!find_program("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
    const std::string port = std::to_string(host->port());
    const std::string capture = dir.file("syn.log");
    auto dump = where.spawn({"tcpdump", "-i", "lo", "-n", "-l", "-U", "-tt",
                             "tcp dst port " + port + " and tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & tcp-ack == 0"},
                            capture);
    const auto captured = [&] {
        std::ifstream in(capture);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto synTimes = [&] {
        std::istringstream lines(captured());
        std::vector<double> times;
        for (std::string line; std::getline(lines, line);)
            if (line.find("127.0.0.1." + port + ":") != std::string::npos) times.push_back(std::atof(line.c_str()));
        return times;
    };
    for (int i = 0; i < 100 && captured().find("listening on") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_NE(captured().find("listening on"), std::string::npos) << captured();

    ASSERT_TRUE(openViewer()) << (program ? program->transcriptText() : "");
    ASSERT_TRUE(reachApproval()) << program->transcriptText();
    host->send(msg::DesktopState{"view", ""});
    ASSERT_TRUE(windowLayoutWithin(*program, scene, [](const Layout& l) {
        return WindowLayout::find(l.buttons, "Request Control") != nullptr;
    })) << program->transcriptText();
    host.reset();  // the listener and the session go at once: every attempt is refused
    auto again =
        windowLayoutWithin(*program, scene, [](const Layout& l) { return l.hasLabel("Reconnecting to Lab Mac"); });
    ASSERT_TRUE(again) << program->transcriptText();
    EXPECT_TRUE(again->hasLabel("This usually takes a few seconds.")) << again->describe();
    auto ended = windowLayoutWithin(
        *program, scene, [](const Layout& l) { return l.hasLabel("Couldn\u2019t Show \u201cLab Mac\u201d"); }, 40s);
    ASSERT_TRUE(ended) << program->transcriptText();
    std::this_thread::sleep_for(3s);
    const auto times = synTimes();
    ASSERT_EQ(times.size(), 4u) << captured();  // the first connection, then three attempts
    EXPECT_GE(times[2] - times[1], 2.9) << captured();
    EXPECT_GE(times[3] - times[2], 7.9) << captured();
    EXPECT_LT(times[2] - times[1], times[3] - times[2]) << captured();
}

// This computer viewing another is someone using it: an update downloaded meanwhile waits
// until the session ends, and installs then.
TEST_F(ViewerDisplay, AnUpdateWaitsWhileThisComputerViewsAnother) {
    const std::string script = dir.file("updates"), info = dir.file("app-info.json");
    std::ofstream(script).close();
    std::ofstream(info) << R"({"QMUpdatePublicKey": "test key", "QMUpdateFeedURL": "https://updates.test/feed"})";
    auto list = openViewer({"QUILLMERE_APP_INFO=" + info, "QUILLMERE_TEST_UPDATE_SCRIPT=" + script});
    ASSERT_TRUE(list) << (program ? program->transcriptText() : "");
    auto connection = reachApproval();
    ASSERT_TRUE(connection) << program->transcriptText();
    host->send(msg::DesktopState{"view", ""});
    host->send(msg::CaptureStatusMessage{wire::CaptureStatus::ready});
    ASSERT_TRUE(windowLayoutWithin(*program, scene, [](const Layout& l) {
        return WindowLayout::find(l.buttons, "Request Control") != nullptr;
    })) << program->transcriptText();

    std::ofstream(script, std::ios::app) << "update 2.0 200\n";
    ASSERT_TRUE(program->waitForText("update: 2.0 (200) downloaded", 10s)) << program->transcriptText();
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) program->readLine(100ms);
    EXPECT_EQ(program->transcriptText().find("update: installing"), std::string::npos) << "this computer is viewing another";

    // The other computer ends the session: the update goes in.
    const auto before = program->transcriptText().size();
    host->send(msg::Goodbye{});
    EXPECT_TRUE(program->waitForText("update: installed 200", 15s)) << program->transcriptText();
    const auto transcript = program->transcriptText();
    const auto installing = transcript.find("update: installing now that no phone is connected");
    ASSERT_NE(installing, std::string::npos) << transcript;
    EXPECT_GE(installing, before) << "installed while this computer was still viewing";
}

}  // namespace
}  // namespace qm::test
