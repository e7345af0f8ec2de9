// Two computers, each the real program on an Xvfb screen with openbox in a network namespace of its
// own with its own HOME and settings, joined by a veth as two computers on one network are. Alpha
// offers its screen to Bravo ("Share My Screen"); Bravo's person answers "Show Its Screen" and
// Bravo's Remote Desktop window opens Alpha's screen without Alpha's person being asked again.
// Then Bravo views Alpha directly, and Alpha's person allows it; an update Bravo downloads while
// it views Alpha waits until Bravo's person disconnects, and installs then.
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace two_hosts_display_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");

// Alpha's desktop colour, which Bravo's window must show; Bravo's own desktop is far from it.
// A colour no window of the program uses (its buttons are drawn in the accent blue).
constexpr int alphaRed = 0xcc, alphaGreen = 0x33, alphaBlue = 0x99;

// One computer: its namespace, HOME, screen and program.
struct Computer {
    explicit Computer(const std::string& nickname, const std::string& tag) : name(nickname), net(tag) {}
    ~Computer() {
        if (program) {
            ::kill(program->pid(), SIGTERM);
            program->finish(10s);
        }
    }

    // Starts the screen and its window manager; empty, or why it could not.
    std::string startScreen(const std::string& colour) {
        const auto number = startXServer({"Xvfb", "-screen", "0", "1280x1000x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) return "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        onDisplay("xsetroot -solid '" + colour + "'");
        return "";
    }

    // `extra`: more NAME=value entries of the program's environment.
    void launch(const std::vector<std::string>& extra = {}) {
        const std::string home = dir.path() + "/home";
        for (const char* sub : {".config/quillmere", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(home) / sub);
        ::chmod((home + "/runtime").c_str(), 0700);
        {
            std::ofstream defaults(home + "/.config/quillmere/defaults.json");
            defaults << R"({"setupComplete":{"bool":true},"remoteAccessEnabled":{"bool":false},"stunServers":{"array":[]},)"
                     << R"("networkServiceBackend":{"string":"memory"}})";
        }
        // Each computer has its own host name, as two computers do.
        std::vector<std::string> command{
            "unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", name, "env", "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off"};
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(hostPath);
        program = std::make_unique<LineProcess>(net.wrap(command));
    }

    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    void click(const WindowLayout::Control& c) const {
        onDisplay("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    // Clicks a row of the popover once the program has drawn it.
    bool clickPopover(const std::string& text) {
        if (!program->waitForText("layout button", 30s)) return false;
        std::optional<WindowLayout::Control> row;
        for (int i = 0; i < 50 && !row; ++i) {
            row = popoverButton(*program, text);
            if (!row) program->readLine(200ms);
        }
        if (!row) return false;
        click(*row);
        return true;
    }
    std::optional<WindowLayout> layout(const std::string& scene, const std::function<bool(const WindowLayout&)>& want,
                                       int reports = 12) {
        return windowLayoutWhere(*program, scene, want, reports);
    }
    // Reads what the program wrote for a while, so that its transcript holds it.
    void drain(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) program->readLine(200ms);
    }
    std::size_t countInTranscript(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : program->transcript()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // The program's own log lines (not its layout reports), after reading what is waiting.
    std::string logLines() {
        drain(500ms);
        std::string out;
        for (const auto& line : program->transcript())
            if (line.rfind("window ", 0) != 0 && line.rfind("layout ", 0) != 0) out += name + ": " + line + "\n";
        return out;
    }
    std::string screenshot(const std::string& file) const {
        const std::string path = dir.file(file);
        onDisplay("import -window root " + path);
        keepPicture(path, "two-hosts-" + file);
        return path;
    }

    std::string name;
    NetNamespace net;
    TempDir dir;
    ChildProcess xvfb, wm;
    std::string display;
    std::unique_ptr<LineProcess> program;
};

// Pixels of a screenshot within 40 of Alpha's colour in each channel.
long nearAlphaColour(const std::string& file) {
    const auto out = shell("convert " + file + " -depth 8 rgb:- | python3 -c \"import sys; d=sys.stdin.buffer.read(); "
                           "print(sum(1 for i in range(0,len(d),3) if abs(d[i]-" + std::to_string(alphaRed) +
                           ")<40 and abs(d[i+1]-" + std::to_string(alphaGreen) + ")<40 and abs(d[i+2]-" +
                           std::to_string(alphaBlue) + ")<40))\"");
    return std::atol(out.output.c_str());
}

// The comparison code ("ddd ddd") among a window's labels.
std::string codeIn(const WindowLayout& layout) {
    static const std::regex code("^[0-9]{3} [0-9]{3}$");
    for (const auto& label : layout.labels)
        if (std::regex_match(label, code)) return label;
    return "";
}

bool showsPicture(const WindowLayout& l, const std::string& modeButton) {
    return WindowLayout::find(l.buttons, modeButton) && !l.hasLabel("Waiting for the picture\u2026");
}

}  // namespace two_hosts_display_test

using namespace two_hosts_display_test;

TEST(TwoHostsOnScreen, AnOfferedScreenOpensOnTheOtherComputerViewingItDirectlyIsAllowedAndHoldsAnUpdateBack) {
    QM_REQUIRE_NAMESPACES();
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xsetroot", "import", "convert", "python3"})
        QM_REQUIRE_PROGRAM(tool);
    Computer alpha("Alpha", "alpha"), bravo("Bravo", "bravo");
    ASSERT_TRUE(alpha.net.ok() && bravo.net.ok());
    // One wired network between the two, named as a wired interface is: a computer takes desktop
    // requests from its local network only.
    for (auto* c : {&alpha, &bravo}) c->net.run({"ip", "link", "set", "lo", "up"});
    ASSERT_TRUE(alpha.net.run({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", bravo.net.name()}).exit_status == 0);
    for (auto [c, address] : {std::pair{&alpha, "10.98.0.1/24"}, std::pair{&bravo, "10.98.0.2/24"}}) {
        ASSERT_TRUE(c->net.run({"ip", "addr", "add", address, "dev", "eth0"}).exit_status == 0);
        ASSERT_TRUE(c->net.run({"ip", "link", "set", "eth0", "up"}).exit_status == 0);
    }
    if (const auto why = alpha.startScreen("#cc3399"); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = bravo.startScreen("#202020"); !why.empty()) GTEST_SKIP() << why;
    std::this_thread::sleep_for(300ms);
    // Bravo takes updates from a signed https feed; the test announces them in a file.
    const std::string updates = bravo.dir.file("updates"), info = bravo.dir.file("app-info.json");
    std::ofstream(updates).close();
    std::ofstream(info) << R"({"QMUpdatePublicKey": "test key", "QMUpdateFeedURL": "https://updates.test/feed"})";
    alpha.launch();
    bravo.launch({"QUILLMERE_APP_INFO=" + info, "QUILLMERE_TEST_UPDATE_SCRIPT=" + updates});
    const auto logs = [&] { return alpha.logLines() + bravo.logLines(); };

    // Alpha offers its screen to Bravo's address.
    ASSERT_TRUE(alpha.clickPopover("Share My Screen\u2026")) << logs();
    ASSERT_TRUE(alpha.layout("desktop-offer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Find Computer") != nullptr;
    })) << logs();
    alpha.onDisplay("xdotool search --sync --name '^Share My Screen$' windowactivate --sync");
    std::this_thread::sleep_for(500ms);
    alpha.onDisplay("xdotool key ctrl+a");
    alpha.onDisplay("xdotool type --delay 20 '10.98.0.2'");
    auto offer = alpha.layout("desktop-offer", [](const WindowLayout& l) {
        const auto* find = WindowLayout::find(l.buttons, "Find Computer");
        return find && find->state == "enabled";
    }, 30);
    ASSERT_TRUE(offer) << logs();
    alpha.click(*WindowLayout::find(offer->buttons, "Find Computer"));
    offer = alpha.layout("desktop-offer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Send Offer") != nullptr && !codeIn(l).empty();
    }, 30);
    ASSERT_TRUE(offer) << logs();
    const std::string code = codeIn(*offer);
    alpha.screenshot("alpha-offer-code.png");
    alpha.click(*WindowLayout::find(offer->buttons, "Send Offer"));

    // Bravo's person sees the same code on the offer's card and shows Alpha's screen.
    auto card = bravo.layout("desktop-access", [](const WindowLayout& l) {
        const auto* show = WindowLayout::find(l.buttons, "Show Its Screen");
        return show && show->state == "enabled";
    }, 30);
    ASSERT_TRUE(card) << logs();
    EXPECT_TRUE(card->hasLabel("\u201CAlpha\u201D wants to show you its screen")) << card->describe();
    EXPECT_TRUE(card->hasLabel(code)) << code << "\n" << card->describe();
    bravo.screenshot("bravo-offer-card.png");
    EXPECT_LT(nearAlphaColour(bravo.screenshot("bravo-before.png")), 2000) << "Bravo's screen starts far from Alpha's colour";
    bravo.click(*WindowLayout::find(card->buttons, "Show Its Screen"));

    offer = alpha.layout("desktop-offer", [](const WindowLayout& l) { return l.hasLabel("Screen Shared"); }, 30);
    ASSERT_TRUE(offer) << logs();
    EXPECT_TRUE(offer->hasLabel("Bravo accepted the screen.")) << offer->describe();
    alpha.screenshot("alpha-shared.png");

    // Bravo's Remote Desktop window shows Alpha's desktop; Alpha's person was not asked again.
    auto live = bravo.layout("desktop-viewer", [](const WindowLayout& l) { return showsPicture(l, "Request Control"); }, 40);
    ASSERT_TRUE(live) << logs();
    std::this_thread::sleep_for(1500ms);
    const auto offered = bravo.screenshot("bravo-offered-screen.png");

    EXPECT_GT(nearAlphaColour(offered), 150000) << "Alpha's desktop in Bravo's window";
    alpha.drain(1s);
    EXPECT_EQ(alpha.countInTranscript("desktop sharing: Bravo views this computer"), 1u) << logs();
    EXPECT_EQ(alpha.countInTranscript("asks to view this computer"), 0u) << logs();
    EXPECT_EQ(alpha.countInTranscript("wants to see this computer"), 0u) << logs();

    // Bravo leaves and views Alpha directly by its address: now Alpha's person is asked, and
    // allows it.
    const auto* disconnect = WindowLayout::find(live->buttons, "Disconnect");
    ASSERT_TRUE(disconnect) << live->describe();
    bravo.click(*disconnect);
    auto ended = bravo.layout("desktop-viewer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Other Computers") != nullptr;
    });
    ASSERT_TRUE(ended) << logs();
    bravo.click(*WindowLayout::find(ended->buttons, "Other Computers"));
    ASSERT_TRUE(bravo.layout("desktop-viewer", [](const WindowLayout& l) { return l.hasLabel("View a Computer"); }))
        << logs();
    const std::size_t typedAt = bravo.program->transcript().size();
    bravo.onDisplay("xdotool search --name '^Remote Desktop$' windowactivate --sync");
    bravo.onDisplay("xdotool type --delay 30 '10.98.0.1'");
    bravo.onDisplay("xdotool key Return");

    auto question = alpha.layout("desktop-access", [](const WindowLayout& l) {
        const auto* allow = WindowLayout::find(l.buttons, "Allow Viewing");
        return l.hasLabel("\u201CBravo\u201D wants to see this computer") && allow && allow->state == "enabled";
    }, 30);
    ASSERT_TRUE(question) << logs();
    alpha.screenshot("alpha-question.png");
    // Bravo pinned Alpha's identity under its address when it took up the offer: no code check.
    bravo.drain(500ms);
    for (std::size_t i = typedAt; i < bravo.program->transcript().size(); ++i)
        EXPECT_EQ(bravo.program->transcript()[i].find("Codes Match"), std::string::npos) << "Bravo asked to compare codes";
    alpha.click(*WindowLayout::find(question->buttons, "Allow Viewing"));
    live = bravo.layout("desktop-viewer", [](const WindowLayout& l) { return showsPicture(l, "Request Control"); }, 40);
    ASSERT_TRUE(live) << logs();
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(nearAlphaColour(bravo.screenshot("bravo-direct-screen.png")), 150000) << "Alpha's desktop in Bravo's window";

    // Bravo viewing Alpha is someone using Bravo: an update downloaded now waits, and Bravo's
    // popover says one is ready.
    std::ofstream(updates, std::ios::app) << "update 2.0 200\n";
    ASSERT_TRUE(bravo.program->waitForText("update: 2.0 (200) downloaded", 10s)) << logs();
    ASSERT_TRUE(bravo.program->said("Update ready: installs when phones disconnect", 10s)) << logs();
    bravo.drain(3s);
    EXPECT_EQ(bravo.countInTranscript("update: installing"), 0u) << "Bravo is viewing Alpha\n" << logs();
    EXPECT_EQ(bravo.countInTranscript("update: installed"), 0u) << "Bravo is viewing Alpha\n" << logs();

    // Bravo's person disconnects: the update goes in.
    disconnect = WindowLayout::find(live->buttons, "Disconnect");
    ASSERT_TRUE(disconnect) << live->describe();
    const std::size_t viewingUntil = bravo.program->transcript().size();
    bravo.click(*disconnect);
    ASSERT_TRUE(bravo.layout("desktop-viewer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Other Computers") != nullptr;
    })) << logs();
    ASSERT_TRUE(bravo.program->said("update: installed 200", 15s)) << logs();
    const auto& lines = bravo.program->transcript();
    const auto installing = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("update: installing now that no phone is connected") != std::string::npos;
    });
    ASSERT_NE(installing, lines.end()) << logs();
    EXPECT_GE(static_cast<std::size_t>(installing - lines.begin()), viewingUntil) << "installed while Bravo still viewed Alpha";
}

}  // namespace qm::test
