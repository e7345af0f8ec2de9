// The Desktop Access window through the program on an Xvfb screen with openbox, in a network
// namespace of its own with a fresh HOME: a scripted viewer on the desktop port brings the window
// up by itself with an attention request, and the person's clicks on the request card answer it
// (Allow Viewing, Decline, and the prompt limit that follows a refusal); Share My Screen offers
// this screen to a scripted recipient. ctest runs each test in a process of its own: the channel
// runtime's threads stay in the namespace of the test that first used them.
#include "kit/channel/event_stream.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"
#include "tests/host/sharing/desktop_access_window/viewer_channel.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace desktop_access_display_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using channel::DeviceIdentity;
using channel::SecureChannel;

// Plays both ends of a sharing session: the program runs as a child on a private X display, while
// the test is the other computer and speaks wire messages over a secure channel. What the test
// sends shows up in a reported window layout, and what it clicks shows up as the next state on the
// channel's event stream. The states are read in sequence, so each read belongs to the step just
// before it. A viewer can connect after launch, once the program is there to answer. In the offer
// test the roles turn round: the test listens and the program connects.
const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");

// Starting the program is left to each test instead of SetUp, so that a test can prepare the
// namespace first, as the offer test does with its listener.
class DesktopAccessOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        // GTEST_SKIP returns from SetUp at the first tool that is missing, and the test body is
        // then not run.
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xterm", "import"})
            if (!find_program(tool)) GTEST_SKIP() << tool << " is not installed";
        for (const char* sub : {".config/quillmere", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(dir.path()) / "home" / sub);
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        const auto number = startXServer({"Xvfb", "-screen", "0", "1280x1000x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        std::this_thread::sleep_for(300ms);
    }
    // GoogleTest calls this after a failed assertion and after a skipped SetUp as well. In the
    // second case launch has not run and program is still null, hence the check.
    void TearDown() override {
        if (program) {
            ::kill(program->pid(), SIGTERM);
            program->finish(10s);
        }
    }
    // The settings are written before the process starts, so that they are in place when it does.
    // Setup is marked complete so that the setup window does not stand in front of the windows
    // under test.
    void launch() {
        settings::SettingsStore store(fs::path(dir.path()) / "home/.config/quillmere/defaults.json",
                                      settings::SettingsStore::Sharing::lockedFile);
        store.set("stunServers", settings::Value::Array{});
        store.set("networkServiceBackend", std::string("memory"));
        store.set("remoteAccessEnabled", false);
        store.set("setupComplete", true);
        const std::string home = dir.path() + "/home";
        program = std::make_unique<LineProcess>(where.wrap(
            {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
             "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off", hostPath}));
    }
    // The qualified name is needed: inside the class a plain connectViewer would find this member,
    // which takes one argument, and hide the helper of the same name.
    std::shared_ptr<SecureChannel> connectViewer(const std::string& name) { return test::connectViewer(where, name); }
    static std::pair<std::string, std::string> nextState(channel::EventStream& stream) { return nextDesktopState(stream); }
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    // Moves, waits, presses and releases in one xdotool call, and returns without knowing what the
    // click did. The callers check it through the next state or layout.
    void click(const WindowLayout::Control& c) const {
        onDisplay("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    void screenshot(const std::string& name) const {
        keepScreenshot(display, dir.file(name), "desktop-access-" + name);
    }
    // Waits for a layout of the Desktop Access window that meets the condition. The result is
    // empty if none came, so the tests assert on it before they use it.
    std::optional<WindowLayout> access(const std::function<bool(const WindowLayout&)>& want) {
        return windowLayoutWhere(*program, "desktop-access", want, 12);
    }

    TempDir dir;
    ChildProcess xvfb, wm;
    std::string display;
    NetNamespace where{"dskacc"};
    // Declared last and so destroyed first, before the namespace, the window manager and the X
    // server it runs on.
    std::unique_ptr<LineProcess> program;
};

using State = std::pair<std::string, std::string>;

TEST_F(DesktopAccessOnScreen, TheCardAnswersAndAskingForAttention) {
    launch();
    auto viewer = connectViewer("Studio");
    ASSERT_TRUE(viewer) << program->transcriptText();
    // One stream is kept for the viewer's whole session, and the later checks go on reading from
    // it where the last one stopped.
    auto stream = viewer->events();
    EXPECT_EQ(nextState(stream), State("pairing", "Compare the code on both computers."));
    viewer->send(wire::msg::DesktopState{"compare", ""});

    // The window comes by itself with the code to compare, and asks for attention.
    const std::string title = "\u201CStudio\u201D wants to see this computer";
    // The viewer's own copy of the code is compared with the label in the window, which shows that
    // both ends arrived at the same one.
    const auto code = viewer->comparisonCode()->description();
    auto layout = access([&](const WindowLayout& l) { return l.hasLabel(title) && l.hasLabel(code); });
    ASSERT_TRUE(layout) << program->transcriptText();
    EXPECT_TRUE(WindowLayout::find(layout->buttons, "Decline"));

    viewer->send(wire::msg::PairingConfirmed{});
    // With the first field false this asks to view, and the card offers Allow Viewing. Further
    // down the same message with true asks for control.
    viewer->send(wire::msg::DesktopRequest{false, false});
    // Waits until the button is enabled, not just present: a click on a disabled button would do
    // nothing, and the viewer's next state would not come.
    layout = access([](const WindowLayout& l) {
        const auto* allow = WindowLayout::find(l.buttons, "Allow Viewing");
        return allow && allow->state == "enabled";
    });
    ASSERT_TRUE(layout) << program->transcriptText();
    EXPECT_EQ(nextState(stream), State("waiting", "Waiting for approval on the host."));
    EXPECT_TRUE(WindowLayout::find(layout->checks, "Remember this computer"));
    screenshot("request.png");
    click(*WindowLayout::find(layout->buttons, "Allow Viewing"));
    // The state's name alone is compared here, so the sentence that goes with it may change.
    EXPECT_EQ(nextState(stream).first, "view");
    layout = access([](const WindowLayout& l) { return l.hasLabel("Connected Now"); });
    ASSERT_TRUE(layout) << program->transcriptText();
    EXPECT_TRUE(WindowLayout::find(layout->buttons, "Stop Sharing")) << layout->describe();
    screenshot("connected.png");

    // The viewer asks for control: a control request card; Allow Control, then Take Back.
    viewer->send(wire::msg::DesktopRequest{true, false});
    // An existing viewing session does not shorten the way to control: the viewer is put back to
    // waiting until the person answers the new card.
    EXPECT_EQ(nextState(stream).first, "waiting");
    layout = access([](const WindowLayout& l) {
        const auto* allow = WindowLayout::find(l.buttons, "Allow Control");
        return l.hasLabel("\u201CStudio\u201D is asking to control this computer") && allow && allow->state == "enabled";
    });
    ASSERT_TRUE(layout) << program->transcriptText();
    EXPECT_FALSE(layout->hasLabel(code)) << "the codes were compared before";
    click(*WindowLayout::find(layout->buttons, "Allow Control"));
    EXPECT_EQ(nextState(stream).first, "control");
    layout = access([](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Take Back") != nullptr; });
    ASSERT_TRUE(layout) << program->transcriptText();
    click(*WindowLayout::find(layout->buttons, "Take Back"));
    // Taking back control leaves the session open and returns the viewer to viewing, with a
    // sentence that gives the reason.
    EXPECT_EQ(nextState(stream), State("view", "The host took back control."));

    // The person works in a terminal when another computer asks: the window comes to the front
    // without taking the focus and asks for attention.
    ChildProcess terminal({"env", "HOME=" + dir.path() + "/home", "DISPLAY=" + display, "xterm", "-title", "typing-here", "-geometry", "60x10+600+500"},
                          dir.file("xterm.log"));
    // With --sync xdotool waits until the terminal's window exists and is active, so the focus is
    // there before the second computer asks.
    onDisplay("xdotool search --sync --name '^typing-here$' windowactivate --sync");
    auto other = connectViewer("Lab");
    ASSERT_TRUE(other);
    auto otherStream = other->events();
    EXPECT_EQ(nextState(otherStream).first, "pairing");
    other->send(wire::msg::DesktopState{"compare", ""});
    layout = access([](const WindowLayout& l) { return l.hasLabel("\u201CLab\u201D wants to see this computer"); });
    ASSERT_TRUE(layout) << program->transcriptText();
    const auto id = onDisplay("xdotool search --name '^Desktop Access$'").output;
    ASSERT_FALSE(id.empty());
    // The search prints one window number per line and the first is taken. If there is no line
    // break, find returns npos and substr keeps the whole text.
    const auto windowId = id.substr(0, id.find('\n'));
    std::string state;
    // The window manager sets the property in its own time, so it is read every 100 ms for up to
    // 15 seconds. The state starts empty, which makes the loop read it at least once, and the loop
    // ends as soon as the hint appears.
    for (const auto end = std::chrono::steady_clock::now() + 15s;
         state.find("_NET_WM_STATE_DEMANDS_ATTENTION") == std::string::npos && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        state = onDisplay("xprop -id " + windowId + " _NET_WM_STATE").output;
    }
    EXPECT_NE(state.find("_NET_WM_STATE_DEMANDS_ATTENTION"), std::string::npos) << state;
    screenshot("attention.png");
    click(*WindowLayout::find(layout->buttons, "Decline"));
    EXPECT_EQ(nextState(otherStream), State("ended", "Sharing ended."));
    auto again = connectViewer("Lab");
    ASSERT_TRUE(again);
    auto againStream = again->events();
    EXPECT_EQ(nextState(againStream).first, "pairing");
    again->send(wire::msg::DesktopState{"compare", ""});
    // This time the request ends without a click: the refusal just given is enough, and the
    // sentence differs from the one sent on Decline.
    EXPECT_EQ(nextState(againStream),
              State("ended", "That computer isn't taking requests from this one right now. Try again in a few minutes."));
}

TEST_F(DesktopAccessOnScreen, OfferingTheScreenFromTheMenu) {
    // The other computer: a desktop listener of the test's own inside the program's namespace.
    std::mutex mutex;
    // Filled by the listener's callback, which can run on another thread, so both the callback and
    // the later read take the mutex.
    std::shared_ptr<SecureChannel> received;
    std::unique_ptr<channel::HostListener> recipient;
    std::uint16_t port = 0;
    // On Linux a network namespace belongs to a thread, so a short-lived thread enters it and the
    // test's own thread stays outside. A socket stays in the namespace where it was created, so
    // the listener remains reachable there after the thread has ended. Joining at once keeps the
    // captured locals valid and lets port be read without a lock.
    std::thread([&] {
        EnterNamespace inside(where);
        channel::HostListener::Options options;
        options.bindAddress = "127.0.0.1";
        recipient = std::make_unique<channel::HostListener>(
            DeviceIdentity::generate("Studio"), 0, false,
            [&](std::shared_ptr<SecureChannel> c) {
                std::lock_guard lock(mutex);
                received = std::move(c);
            },
            [](channel::ChannelFailure) {}, options);
        // If the listener does not start, port keeps its 0 and the assertion below stops the test.
        if (auto started = recipient->start()) port = *started;
    }).join();
    ASSERT_NE(port, 0);

    launch();
    ASSERT_TRUE(program->waitForText("layout button", 30s)) << program->transcriptText();
    std::optional<WindowLayout::Control> row;
    // Tries up to 50 times. Reading a line with a 200 ms wait between tries takes in new output,
    // so a row reported late is still found within about ten seconds.
    for (int i = 0; i < 50 && !row; ++i) {
        row = popoverButton(*program, "Share My Screen\u2026");
        if (!row) program->readLine(200ms);
    }
    ASSERT_TRUE(row) << program->transcriptText();
    click(*row);
    auto offer = windowLayoutWhere(*program, "desktop-offer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Find Computer") != nullptr;
    });
    ASSERT_TRUE(offer) << program->transcriptText();
    // Nothing has been typed yet, so there is no computer to look for.
    EXPECT_EQ(WindowLayout::find(offer->buttons, "Find Computer")->state, "disabled") << offer->describe();

    // Typed once the window has the focus; whatever reached the field before is replaced.
    onDisplay("xdotool search --sync --name '^Share My Screen$' windowactivate --sync");
    std::this_thread::sleep_for(500ms);
    onDisplay("xdotool key ctrl+a");
    // A delay of 20 ms between keys gives the field time to take each one. The button turning
    // enabled below is the sign that the text arrived.
    onDisplay("xdotool type --delay 20 '127.0.0.1:" + std::to_string(port) + "'");
    offer = windowLayoutWhere(*program, "desktop-offer", [](const WindowLayout& l) {
        const auto* find = WindowLayout::find(l.buttons, "Find Computer");
        return find && find->state == "enabled";
    }, 30);
    ASSERT_TRUE(offer) << program->transcriptText();
    click(*WindowLayout::find(offer->buttons, "Find Computer"));
    // Either sign is enough, because on loopback the search can be over before a layout that shows
    // it is seen.
    ASSERT_TRUE(windowLayoutWhere(*program, "desktop-offer", [&](const WindowLayout& l) {
        return l.hasLabel("Finding \u201C127.0.0.1:" + std::to_string(port) + "\u201D") ||
               WindowLayout::find(l.buttons, "Send Offer");
    }, 30)) << program->transcriptText();

    offer = windowLayoutWhere(*program, "desktop-offer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Send Offer") != nullptr;
    }, 30);
    ASSERT_TRUE(offer) << program->transcriptText();
    std::shared_ptr<SecureChannel> channel;
    {
        // The pointer is copied under the lock and used outside it. The copy also keeps the
        // channel alive for the rest of the test.
        std::lock_guard lock(mutex);
        channel = received;
    }
    ASSERT_TRUE(channel);
    // The code is compared before the offer is sent, as the two people would do it.
    EXPECT_TRUE(offer->hasLabel(channel->comparisonCode()->description())) << offer->describe();
    screenshot("offer-code.png");
    // The stream is opened before the click, so it is already there when the offer arrives.
    auto stream = channel->events();
    click(*WindowLayout::find(offer->buttons, "Send Offer"));
    std::optional<wire::msg::DesktopOffer> sent;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!sent) {
        // The wait is worked out anew from the fixed deadline on each turn, so other events do not
        // stretch the 20 seconds. If the first one arrives after 5 seconds, the next wait is at
        // most 15.
        auto next = stream.nextFor(deadline - std::chrono::steady_clock::now());
        // The result is optional at two levels, and an empty one at either ends the loop. The
        // offer then stays unset, which the assertion below reports together with the transcript.
        if (!next || !*next) break;
        if ((*next)->message)
            if (const auto* m = (*next)->message->as<wire::msg::DesktopOffer>()) sent = *m;
    }
    ASSERT_TRUE(sent) << program->transcriptText();
    EXPECT_EQ(sent->token.size(), 64u);
    // The test answers for the person at the other computer. The program has to turn this state
    // into its closing page.
    channel->send(wire::msg::DesktopState{"accepted", "Opening the shared display."});
    offer = windowLayoutWhere(*program, "desktop-offer", [](const WindowLayout& l) { return l.hasLabel("Screen Shared"); }, 30);
    ASSERT_TRUE(offer) << program->transcriptText();
    // An address was typed, so the name in this sentence comes from the identity the listener was
    // created with.
    EXPECT_TRUE(offer->hasLabel("Studio accepted the screen.")) << offer->describe();
    screenshot("offer-done.png");
}

}  // namespace desktop_access_display_test
}  // namespace qm::test
