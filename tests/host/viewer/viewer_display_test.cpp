// The "Remote Desktop" window as a person sees it: the program on an Xvfb screen with openbox in a
// namespace of its own, a scripted desktop host listening on the namespace's loopback, the window
// read through the layout it reports, typed into and clicked with xdotool, and screenshots kept.
#include "tests/host/server/line_process.h"
#include "tests/host/viewer/scripted_desktop_host.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = wire::msg;

// Drives the built host program from outside and checks each page of its viewer window, from an
// empty list to an ended session. The fixture starts a screen, a window manager and a scripted
// host, and the test then launches the program with a home directory of its own. From there it
// loops between two sides: xdotool input or a message from the scripted host changes the window,
// and the next matching layout report on the program's output proves the change. Clicks use the
// positions in those reports, so a report must be read before its button can be pressed. The live
// picture is checked by counting pixels in a screenshot.
const std::string hostPath = std::string(QM_BINARY_DIR) + "/host/app/quillmere-host";

// One button as reported: x and y go unchanged to xdotool as screen coordinates, and state is a
// word such as "disabled".
struct Control {
    int x = 0, y = 0;
    std::string state, text;
};

// The newest report of `scene` in the program's output that satisfies `want`, read as it comes.
struct Layout {
    std::vector<std::string> labels;
    std::vector<Control> buttons;
    bool has(const std::string& text) const { return std::find(labels.begin(), labels.end(), text) != labels.end(); }
    // Returns the first match, or null. The pointer reaches into this layout's vector, so it is
    // good only while the layout lives unchanged.
    const Control* button(const std::string& text) const {
        for (const auto& b : buttons)
            if (b.text == text) return &b;
        return nullptr;
    }
    std::string describe() const {
        std::string out;
        for (const auto& l : labels) out += "label " + l + "\n";
        for (const auto& b : buttons) out += "button " + b.state + " " + b.text + "\n";
        return out;
    }
};

// Reads forward through the output and drops each report that doesn't satisfy `want`. The limit is
// looked at only between reports, so a call can run somewhat past it.
std::optional<Layout> layoutWhere(LineProcess& host, const std::string& prefix, const std::function<bool(const Layout&)>& want,
                                  std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!host.waitForText(prefix + "begin", 2s)) continue;
        Layout layout;
        for (;;) {
            auto line = host.readLine(2s);
            // Two seconds of silence close a report as well as its end line; what was gathered by
            // then is still put to `want`.
            if (!line || *line == prefix + "end") break;
            // Other output may fall between the lines of a report and is passed over.
            if (line->rfind(prefix, 0) != 0) continue;
            const std::string rest = line->substr(prefix.size());
            if (rest.rfind("label ", 0) == 0) {
                layout.labels.push_back(rest.substr(6));
                continue;
            }
            std::istringstream words(rest);
            std::string kind;
            Control c;
            // For "button 640 300 disabled Add Computer…" this takes 640, 300 and "disabled";
            // getline then takes the rest, so a text with spaces stays whole.
            words >> kind >> c.x >> c.y >> c.state;
            std::getline(words >> std::ws, c.text);
            if (kind == "button") layout.buttons.push_back(c);
        }
        if (want(layout)) return layout;
    }
    return std::nullopt;
}

class ViewerDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or failed assertion here bypasses the test body, but TearDown still runs, so it
        // must cope with members that were never set.
        QM_REQUIRE_NAMESPACES();
        for (const char* program : {"Xvfb", "openbox", "xdotool", "import", "convert"})
            if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
        const auto number = startXServer({"Xvfb", "-screen", "0", "1280x1000x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        // The later windowactivate call is a request to the window manager, so one has to be
        // running.
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        // These are the directories that launch() names in the XDG variables. The runtime one is
        // then made private to its owner, as the XDG rules require.
        for (const char* sub : {".config/quillmere", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(dir.path()) / "home" / sub);
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        where.run({"ip", "link", "set", "lo", "up"});
        // The scripted host's listener is made inside the program's namespace.
        std::thread([this] {
            // Entering a namespace affects only the calling thread, so a short-lived thread does
            // it and the test's own thread stays where it was. The listening socket keeps the
            // namespace it was created in.
            EnterNamespace inside(where);
            host = std::make_unique<ScriptedDesktopHost>("Lab Mac");
        }).join();
        ASSERT_NE(host->port(), 0);
        std::this_thread::sleep_for(300ms);
    }
    void TearDown() override {
        // The program is asked to quit and given ten seconds while the scripted host still exists;
        // only then is the host freed.
        if (program) {
            ::kill(program->pid(), SIGTERM);
            program->finish(10s);
        }
        host.reset();
    }
    std::unique_ptr<LineProcess> launch() {
        const std::string home = dir.path() + "/home";
        {
            // The enclosing block closes the file, so its contents are written out before the
            // program starts and reads them.
            std::ofstream defaults(home + "/.config/quillmere/defaults.json");
            defaults << R"({"setupComplete":{"bool":true},"remoteAccessEnabled":{"bool":false},"stunServers":{"array":[]},)"
                     << R"("networkServiceBackend":{"string":"memory"}})";
        }
        return std::make_unique<LineProcess>(where.wrap(
            {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
             "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", hostPath}));
    }
    // The DISPLAY prefix reaches only the first command of the text, and the shell parses the
    // rest, so callers quote their own arguments.
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    void click(int x, int y) const {
        onDisplay("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    // Returns the file in the test's directory. The copy in /tmp is for people to look at: it is
    // overwritten on each run, and a failed copy doesn't fail the test.
    std::string screenshot(const std::string& name) const {
        const std::string file = dir.file(name);
        onDisplay("import -window root " + file);
        const std::string kept = "/tmp/qm-viewer-" + name;
        std::error_code ignored;
        fs::copy_file(file, kept, fs::copy_options::overwrite_existing, ignored);
        std::printf("screenshot: %s\n", kept.c_str());
        return file;
    }
    // Pixels of the screenshot within 40 of the colour, in each channel.
    long countNear(const std::string& file, int r, int g, int b) const {
        // The image becomes three raw bytes per pixel, hence the step of 3. The bound is strict:
        // for a red of 200, values 161 to 239 count.
        const auto out = shell("convert " + file + " -depth 8 rgb:- | python3 -c \"import sys; d=sys.stdin.buffer.read(); "
                               "print(sum(1 for i in range(0,len(d),3) if abs(d[i]-" + std::to_string(r) + ")<40 and abs(d[i+1]-" +
                               std::to_string(g) + ")<40 and abs(d[i+2]-" + std::to_string(b) + ")<40))\"");
        // Output that isn't a number gives 0, which fails the caller's minimum.
        return std::atol(out.output.c_str());
    }
    // Searches everything printed so far and keeps the last match, so the position is the newest
    // reported; empty when there is none.
    std::string popoverButton(LineProcess& p, const std::string& text) {
        std::istringstream all(p.transcriptText());
        std::string found;
        for (std::string line; std::getline(all, line);)
            if (line.rfind("layout button", 0) == 0 && line.find(text) != std::string::npos) found = line;
        return found;
    }

    // Members are destroyed in reverse order: the program and the host go before the namespace and
    // the screen they use, and the directory holding the logs goes last.
    TempDir dir;
    ChildProcess xvfb;
    ChildProcess wm;
    std::string display;
    NetNamespace where{"viewer"};
    std::unique_ptr<ScriptedDesktopHost> host;
    std::unique_ptr<LineProcess> program;
};

TEST_F(ViewerDisplay, TypedAddressCodeCheckLiveScreenAndEnd) {
    program = launch();
    ASSERT_TRUE(program->waitForText("layout button", 30s)) << program->transcriptText();
    std::string row;
    // Reading a line is also the wait that lets the transcript grow: 50 tries of at most 200 ms,
    // about ten seconds in all.
    for (int i = 0; i < 50 && row.empty(); ++i) {
        row = popoverButton(*program, "View a Computer");
        if (row.empty()) program->readLine(200ms);
    }
    ASSERT_FALSE(row.empty()) << program->transcriptText();
    // "layout button " is 14 characters long, so the rest starts at the x coordinate.
    std::istringstream at(row.substr(14));
    int x = 0, y = 0;
    at >> x >> y;
    click(x, y);

    const std::string prefix = "window desktop-viewer ";
    auto list = layoutWhere(*program, prefix, [](const Layout& l) { return l.has("View a Computer"); });
    ASSERT_TRUE(list) << program->transcriptText();
    EXPECT_TRUE(list->has("No computers yet")) << list->describe();
    ASSERT_TRUE(list->button("Add Computer\u2026")) << list->describe();
    ASSERT_TRUE(list->button("Connect"));
    EXPECT_EQ(list->button("Connect")->state, "disabled");
    screenshot("list.png");

    const std::string address = "127.0.0.1:" + std::to_string(host->port());
    // Nothing clicks the address field, so the typing relies on it having the focus once the
    // window is active. The anchored pattern matches only that exact title.
    onDisplay("xdotool search --name '^Remote Desktop$' windowactivate --sync");
    onDisplay("xdotool type --delay 30 '" + address + "'");
    onDisplay("xdotool key Return");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!host->latest() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(host->latest()) << program->transcriptText();
    auto connection = host->latest();
    EXPECT_TRUE(connection->channel->desktopSession());
    host->send(msg::DesktopState{"pairing", ""});
    // The code comes from the host's end of the channel, so finding it in the window proves that
    // both ends derived the same one.
    const std::string code = connection->channel->comparisonCode()->description();
    auto check = layoutWhere(*program, prefix, [&](const Layout& l) { return l.has(code); });
    ASSERT_TRUE(check) << program->transcriptText();
    EXPECT_TRUE(check->has("Check the Code"));
    screenshot("code.png");
    ASSERT_TRUE(check->button("Codes Match"));
    click(check->button("Codes Match")->x, check->button("Codes Match")->y);
    auto waiting = layoutWhere(*program, prefix, [](const Layout& l) { return l.has("Waiting for \u201cLab Mac\u201d"); });
    ASSERT_TRUE(waiting) << program->transcriptText();
    EXPECT_TRUE(waiting->has("Someone at \u201cLab Mac\u201d needs to allow it."));
    // One click must send exactly one confirmation and one request for the desktop.
    EXPECT_EQ(host->count<msg::PairingConfirmed>(connection), 1u);
    EXPECT_EQ(host->count<msg::DesktopRequest>(connection), 1u);

    // Live: the quadrants with black bars beside them.
    host->send(msg::DesktopState{"control", ""});
    host->send(msg::CaptureStatusMessage{wire::CaptureStatus::ready});
    auto live = layoutWhere(*program, prefix, [](const Layout& l) { return l.button("Controlling") != nullptr; });
    ASSERT_TRUE(live) << program->transcriptText();
    for (const auto& f : ScriptedDesktopHost::encodedFrames(media::VideoPacket::Codec::hevc, 3)) connection->channel->sendVideo(f);
    // Layout reports carry labels and buttons, not the picture, so a fixed pause gives the frames
    // time to be decoded and drawn.
    std::this_thread::sleep_for(1500ms);
    // Each quadrant's colour must cover more than 20000 of the screen's 1280000 pixels, about 1.6
    // %, which leaves room for the bars and for scaling.
    const auto shot = screenshot("live.png");
    for (const auto& q : ScriptedDesktopHost::quadrants)
        EXPECT_GT(countNear(shot, q.red, q.green, q.blue), 20000) << int(q.red) << "," << int(q.green) << "," << int(q.blue);

    // The host ends: the end page says so and offers to reconnect.
    host->send(msg::Goodbye{});
    auto ended = layoutWhere(*program, prefix, [](const Layout& l) { return l.has("Session Ended"); });
    ASSERT_TRUE(ended) << program->transcriptText();
    EXPECT_TRUE(ended->button("Reconnect"));
    EXPECT_TRUE(ended->button("Other Computers"));
    screenshot("ended.png");
}

}  // namespace
}  // namespace qm::test
