// Another computer views and controls this screen through the host driver: a scripted viewer on
// TCP 47021 (the scripted phone with a desktop-session handshake), the person's answers given as
// driver lines, the picture decoded with ffmpeg and the input checked with xdotool on Xvfb.
#include "platform/secret_store/file_secret_store.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <sys/stat.h>

namespace qm::test {
namespace {

using Kinds = std::vector<std::string>;
using State = std::pair<std::string, std::string>;

// Tests run a real host driver process and talk to it from two sides. Scripted viewers send
// desktop-session messages over the network, and the test writes driver lines where a person would
// answer. start() has to come first because it launches the driver that the other helpers write to
// or wait on; pointer() also needs start(true). Driver answers and desktopState messages arrive on
// separate paths, so a test waits on each before its next step. Time limits are reached with
// "advance" lines instead of real waiting.
class DesktopSharingEndToEnd : public HostEndToEnd {
protected:
    // The screen (when asked for) and the driver on it; false with a reason when something is missing.
    bool start(bool screen, std::vector<std::string> programs = {}) {
        programs.insert(programs.end(), {"Xvfb", "openbox", "xsetroot"});
        // Without a screen nothing is checked or opened, so start(false) returns true and
        // skipReason stays empty. With one, openScreen gets the test's own programs plus the three
        // added above, and a null result makes the test skip.
        if (screen) {
            display = openScreen("1920x1080x24", programs, skipReason);
            if (!display) return false;
            display->run("xsetroot -solid '#3366cc'");
        }
        driver = startDriver();
        return true;
    }

    // The address depends on the viewer's namespace: one in the LAN uses the host's own address,
    // one elsewhere the outer address. The seed is the viewer's identity and the name is just what
    // it calls itself, so tests can vary one and keep the other. A failed connection is recorded
    // with EXPECT, and the phone is still returned.
    std::unique_ptr<Phone> viewer(const std::string& seed, const std::string& name, const NetNamespace& where,
                                  const std::string& purpose = "desktop") {
        auto phone = std::make_unique<Phone>(where);
        phone->command({{"op", "connect"}, {"host", where.name() == net->lan.name() ? hostAddress : "203.0.113.1"},
                        {"port", 47021}, {"name", name}, {"seed", seed}, {"purpose", purpose}});
        EXPECT_TRUE(phone->await("connected")) << phone->transcript();
        return phone;
    }
    static void send(Phone& phone, const json& message) { phone.command({{"op", "send"}, {"message", message}}); }
    static json state(const std::string& mode, const std::string& detail = "") {
        return {{"desktopState", {{"mode", mode}, {"detail", detail}}}};
    }
    // The next desktopState's mode and detail.
    static std::pair<std::string, std::string> nextState(Phone& phone, std::chrono::milliseconds limit = 15s) {
        auto got = phone.await("received", "desktopState", limit);
        // A timeout comes back as an ordinary pair, so the caller's comparison fails with a
        // readable "(none)" instead of reading an empty optional. Tests also call this without
        // taking hostFeatures first, so other messages may come before the state.
        if (!got) return {"(none)", ""};
        const auto& s = (*got)["message"]["desktopState"];
        return {s.value("mode", ""), s.value("detail", "")};
    }
    // Sends one driver line and waits for its answer, so that the next step starts after the host
    // has acted. The ASSERT leaves this helper only: on a missing answer the test is marked
    // failed, but its body runs on. The same holds for ask().
    void line(const std::string& text, const std::string& answer) {
        driver->writeLine(text);
        ASSERT_TRUE(driver->waitForText("driver: " + answer)) << driver->transcriptText();
    }
    // A viewer that compared the codes, confirmed them and asked; the person sees the question.
    void ask(Phone& phone, bool control) {
        // "compare" alone brings up the question, before any request is made. The two states are
        // read at the end, since they queue up on the phone while the driver is being watched.
        send(phone, state("compare"));
        ASSERT_TRUE(driver->waitForText("driver: desktop question")) << driver->transcriptText();
        send(phone, {{"pairingConfirmed", json::object()}});
        send(phone, {{"desktopRequest", {{"control", control}, {"h264", false}}}});
        EXPECT_EQ(nextState(phone, 15s), State("pairing", "Compare the code on both computers."));
        EXPECT_EQ(nextState(phone), State("waiting", "Waiting for approval on the host."));
    }
    // xdotool prints something like "x:480 y:540 screen:0 window:…"; the cut at " screen" leaves
    // "x:480 y:540" to compare with. Needs the display, so it is for tests that called
    // start(true).
    std::string pointer() const {
        auto where = display->run("xdotool getmouselocation");
        return where.output.substr(0, where.output.find(" screen"));
    }
    void advance(int seconds) { line("advance " + std::to_string(seconds), "advanced"); }

    std::string skipReason;
    // Null after start(false). Declared before the driver because members are destroyed in reverse
    // order: the driver goes first, while its screen still exists.
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<LineProcess> driver;
};

TEST_F(DesktopSharingEndToEnd, OpeningMessagesPingAndPlainHandshakes) {
    if (!start(false)) GTEST_SKIP() << skipReason;
    auto phone = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    auto features = phone->await("received", "hostFeatures");
    ASSERT_TRUE(features) << phone->transcript();
    EXPECT_EQ((*features)["message"], json::parse(R"({"hostFeatures":{"_0":["platform.mac"]}})"));
    EXPECT_EQ(nextState(*phone), State("pairing", "Compare the code on both computers."));
    send(*phone, {{"ping", {{"_0", 42}}}});
    auto pong = phone->await("received", "pong");
    ASSERT_TRUE(pong) << phone->transcript();
    EXPECT_EQ((*pong)["message"], json::parse(R"({"pong":{"_0":42}})"));

    // A plain session handshake on the desktop port is closed without a word.
    auto plain = viewer(makeSeed(seeds, "plain", 4), "Plain", net->lan, "session");
    // An empty optional would mean that the connection did not end in time. An empty list means
    // that it ended and carried no message, which is what is wanted here.
    auto kinds = plain->kindsUntilEnd();
    ASSERT_TRUE(kinds) << plain->transcript();
    EXPECT_EQ(*kinds, Kinds{});

    // The same computer again while the first spoke just now; after 5 s of silence it replaces it.
    auto again = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    EXPECT_EQ(nextState(*again), State("ended", "This computer is already connected. Trying again…"));
    advance(5);
    auto third = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    EXPECT_TRUE(third->await("received", "hostFeatures")) << third->transcript();
    // The first phone's "pairing" state was taken earlier, so the next one it holds is the notice
    // that it was replaced.
    EXPECT_EQ(nextState(*phone), State("ended", "Connected again."));
}

TEST_F(DesktopSharingEndToEnd, ViewingThenControlThenTakingBack) {
    for (const char* program : {"ffmpeg", "xdotool", "xterm"}) QM_REQUIRE_PROGRAM(program);
    if (!start(true)) GTEST_SKIP() << skipReason;
    const auto typed = display->dir.file("typed.txt");
    // The terminal hands its input to cat line by line, so typed text reaches the file once Return
    // is pressed. The window sits in the top left corner, where the later click lands.
    ChildProcess xterm({"env", "DISPLAY=" + display->name, "xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c",
                        "cat > " + typed},
                       display->dir.file("xterm.log"));
    // Gives xterm time to open its window before anything is typed.
    std::this_thread::sleep_for(1s);

    auto phone = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    ask(*phone, false);
    line("desktop", "desktop 0 pending");
    const auto stream = display->dir.file("desktop.hevc");
    // Recording starts before the viewer is allowed in, so the file holds the stream from its
    // first frame; a decoder needs the keyframe there.
    phone->command({{"op", "recordVideo"}, {"path", stream}});
    line("desktop-allow 0 view", "desktop done");
    EXPECT_EQ(nextState(*phone), State("view", ""));
    auto sources = phone->await("received", "sources");
    ASSERT_TRUE(sources) << phone->transcript();
    EXPECT_EQ((*sources)["message"]["sources"]["displays"].size(), 1u);
    EXPECT_EQ((*sources)["message"]["sources"]["windows"].size(), 0u);
    auto status = phone->await("received", "captureStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["message"]["captureStatus"]["_0"], "preparing");
    auto welcome = phone->await("received", "welcome", 20s);
    ASSERT_TRUE(welcome) << phone->transcript();
    EXPECT_EQ((*welcome)["message"]["welcome"]["protocolVersion"], 1);
    status = phone->await("received", "captureStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["message"]["captureStatus"]["_0"], "ready");
    // The picture is the desktop's colour.
    bool keyframe = false;
    // Takes up to 50 video events until one is a keyframe, from which a picture can be decoded
    // without earlier frames.
    for (int i = 0; i < 50 && !keyframe; ++i) {
        auto video = phone->await("video", "", 20s);
        ASSERT_TRUE(video) << phone->transcript();
        keyframe = video->value("keyframe", false);
    }
    std::this_thread::sleep_for(300ms);
    const auto pixel = display->dir.file("pixel.rgb");
    // Shrinks one frame to a single pixel of three bytes, which stands for the overall colour of
    // the screen. The tolerance of 8 leaves room for lossy coding and for the small terminal
    // window.
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo",
                   "-pix_fmt", "rgb24", pixel})
                  .exit_status,
              0);
    const auto rgb = readAll(pixel);
    ASSERT_EQ(rgb.size(), 3u);
    // The bytes are read as char, which may be signed: 0xcc would then be -52, and the cast makes
    // it 204.
    EXPECT_NEAR(std::uint8_t(rgb[0]), 0x33, 8);
    EXPECT_NEAR(std::uint8_t(rgb[1]), 0x66, 8);
    EXPECT_NEAR(std::uint8_t(rgb[2]), 0xcc, 8);

    // Viewing only: the pointer stays where it is.
    const auto before = pointer();
    send(*phone, {{"pointerMove", {{"x", 0.75}, {"y", 0.75}}}});
    // Messages on one connection are taken in order, so the pong shows that the host has already
    // dealt with the pointerMove before it. Without this wait an unchanged pointer would prove
    // nothing. The later pings serve the same purpose.
    send(*phone, {{"ping", {{"_0", 1}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    EXPECT_EQ(pointer(), before);

    // Control, asked and allowed.
    send(*phone, {{"desktopRequest", {{"control", true}, {"h264", false}}}});
    EXPECT_EQ(nextState(*phone), State("waiting", "Waiting for approval on the host."));
    line("desktop-allow 0 control", "desktop done");
    EXPECT_EQ(nextState(*phone), State("control", ""));
    send(*phone, {{"pointerMove", {{"x", 0.25}, {"y", 0.5}}}});
    send(*phone, {{"ping", {{"_0", 2}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    // Positions are fractions of the 1920x1080 screen: 0.25 × 1920 = 480 and 0.5 × 1080 = 540.
    EXPECT_EQ(pointer(), "x:480 y:540");
    // Out of range: nothing moves.
    send(*phone, {{"pointerMove", {{"x", 1.0001}, {"y", 0.1}}}});
    send(*phone, {{"ping", {{"_0", 3}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    EXPECT_EQ(pointer(), "x:480 y:540");

    // Into the terminal: a click, "hello" and Return; then a text one byte too long types nothing.
    send(*phone, {{"pointerMove", {{"x", 0.05}, {"y", 0.05}}}});
    // The click gives the terminal the keyboard focus, at about x 96, y 54.
    send(*phone, {{"mouseDown", {{"_0", "left"}}}});
    send(*phone, {{"mouseUp", {{"_0", "left"}}}});
    send(*phone, {{"typeText", {{"_0", "hello"}}}});
    send(*phone, {{"keyDown", {{"keyCode", 36}, {"modifiers", 0}}}});
    send(*phone, {{"keyUp", {{"keyCode", 36}, {"modifiers", 0}}}});
    // The second Return makes the refusal visible: it ends an empty line, giving "hello\n\n". Had
    // part of the long text been typed, it would stand between the two line breaks.
    send(*phone, {{"typeText", {{"_0", std::string(16385, 'x')}}}});
    send(*phone, {{"keyDown", {{"keyCode", 36}, {"modifiers", 0}}}});
    send(*phone, {{"keyUp", {{"keyCode", 36}, {"modifiers", 0}}}});
    send(*phone, {{"ping", {{"_0", 4}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    std::string text;
    // The pong covers the host's part only; the text still has to pass through xterm and cat, so
    // the file is polled for up to 5 s.
    for (int i = 0; i < 50 && text != "hello\n\n"; ++i) {
        std::this_thread::sleep_for(100ms);
        text = readAll(typed);
    }
    EXPECT_EQ(text, "hello\n\n");

    // A second computer's question on the screen: the controller's input is dropped meanwhile.
    auto second = viewer(makeSeed(seeds, "other", 5), "Other", net->lan);
    send(*second, state("compare"));
    ASSERT_TRUE(driver->waitForText("driver: desktop question")) << driver->transcriptText();
    // The controller still has control here, and this move would be valid at any other time: it
    // would put the pointer at 960, 540.
    send(*phone, {{"pointerMove", {{"x", 0.5}, {"y", 0.5}}}});
    send(*phone, {{"ping", {{"_0", 5}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    EXPECT_NE(pointer(), "x:960 y:540");
    line("desktop-decline 1", "desktop done");
    EXPECT_EQ(nextState(*second, 15s).first, "pairing");
    EXPECT_EQ(nextState(*second), State("ended", "Sharing ended."));

    // Taken back.
    line("desktop-take-back 0", "desktop done");
    // Taking back control lowers the session to viewing and leaves it connected.
    EXPECT_EQ(nextState(*phone), State("view", "The host took back control."));

    // Silence ends the session at the first tick past 10 s.
    advance(10);
    line("desktop", "desktop 0 viewing");
    advance(2);
    EXPECT_EQ(nextState(*phone), State("ended", "Viewer disconnected."));
}

TEST_F(DesktopSharingEndToEnd, DeclinedThenThrottled) {
    if (!start(false)) GTEST_SKIP() << skipReason;
    auto phone = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    send(*phone, state("compare"));
    ASSERT_TRUE(driver->waitForText("driver: desktop question")) << driver->transcriptText();
    line("desktop-decline 0", "desktop done");
    EXPECT_EQ(nextState(*phone).first, "pairing");
    EXPECT_EQ(nextState(*phone), State("ended", "Sharing ended."));
    // A different key under the same name, from the same network. It is turned away without a
    // question, so a fresh identity does not get round the wait after a decline.
    auto again = viewer(makeSeed(seeds, "studio2", 6), "Studio", net->lan);
    send(*again, state("compare"));
    EXPECT_EQ(nextState(*again).first, "pairing");
    EXPECT_EQ(nextState(*again),
              State(
                  "ended", "That computer isn't taking requests from this one right now. Try again in a few minutes."));
}

TEST_F(DesktopSharingEndToEnd, ScreenRecordingRefused) {
    // Has to be added before start(), because a process gets its environment when it is launched.
    net->extraEnvironment.push_back("QUILLMERE_TEST_DENY_SCREEN_CAPTURE=1");
    if (!start(false)) GTEST_SKIP() << skipReason;
    auto phone = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    send(*phone, {{"pairingConfirmed", json::object()}});
    send(*phone, {{"desktopRequest", {{"control", false}, {"h264", false}}}});
    EXPECT_EQ(nextState(*phone).first, "pairing");
    EXPECT_EQ(nextState(*phone), State(
                                     "ended", "Allow screen sharing on the host computer."));
}

TEST_F(DesktopSharingEndToEnd, ARememberedComputerComesBackWithoutAQuestion) {
    if (!start(true)) GTEST_SKIP() << skipReason;
    const std::string shownName = "Studio Mac";
    // The name carries a line break and a right-to-left override. Both must be gone from the
    // driver's line and from the stored grant, leaving "Studio Mac".
    auto phone = viewer(makeSeed(seeds, "studio", 3), "Studio\n\u202E Mac", net->lan);
    ask(*phone, false);
    driver->writeLine("desktop");
    auto listed = driver->waitForText("driver: desktop 0 pending");
    ASSERT_TRUE(listed) << driver->transcriptText();
    // Compares the last 11 characters, a space and the 10 of the name, so the line has to end in
    // exactly the cleaned name.
    EXPECT_EQ(listed->substr(listed->size() - shownName.size() - 1), " " + shownName) << *listed;
    line("desktop-allow 0 view remember", "desktop done");
    EXPECT_EQ(nextState(*phone), State("view", ""));

    const auto item = net->secretsFolder() / secret_store::FileSecretStore::fileName(
                                                 {"app.quillmere.host.desktop-sharing", "desktopSharingGrants", {}});
    struct stat info {};
    ASSERT_EQ(::stat(item.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto grants = json::parse(readAll(item));
    // Grants are an object keyed by peer, and each entry repeats its key in "peer". The count of
    // four fields makes the test fail if another one is ever stored.
    ASSERT_EQ(grants.size(), 1u) << grants.dump();
    const auto& grant = grants.begin().value();
    EXPECT_EQ(grant.size(), 4u) << grant.dump();
    EXPECT_EQ(grant["name"], shownName);
    EXPECT_EQ(grant["peer"], grants.begin().key());
    EXPECT_EQ(grant["control"], false);
    EXPECT_EQ(grant["displays"].size(), 1u);

    // The viewer and the first driver are gone before the new one starts, so the new process can
    // know the computer from the stored grant only.
    phone.reset();
    driver->writeLine("quit");
    driver.reset();
    driver = startDriver();
    // Same seed but a plain "Studio" as name: the computer is recognised by its key, not by what
    // it calls itself.
    auto back = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    send(*back, {{"pairingConfirmed", json::object()}});
    send(*back, {{"desktopRequest", {{"control", false}, {"h264", false}}}});
    EXPECT_EQ(nextState(*back).first, "pairing");
    EXPECT_EQ(nextState(*back), State("view", ""));
    EXPECT_FALSE(driver->waitForText("driver: desktop question", 1s));

    // Pausing sharing ends the viewing computer's session, and tells it.
    line("set sharingPaused true", "set sharingPaused");
    EXPECT_EQ(nextState(*back), State("ended", "Sharing ended."));
    driver->writeLine("desktop");
    // The listing closes with "desktop end". With no session left that is its first line; a
    // remaining session would show up here as "desktop 0 …".
    const auto left = driver->waitForText("driver: desktop ");
    ASSERT_TRUE(left) << driver->transcriptText();
    EXPECT_NE(left->find("driver: desktop end"), std::string::npos) << *left;
}

TEST_F(DesktopSharingEndToEnd, SilentConnectionsKeepNoViewerOut) {
    if (!start(false)) GTEST_SKIP() << skipReason;
    std::vector<std::unique_ptr<Phone>> silent;
    // Seeds 40 to 49 give ten different identities, so the refusals below cannot come from the
    // rule about one computer connecting twice.
    for (int i = 0; i < 10; ++i) silent.push_back(viewer(makeSeed(seeds, "s" + std::to_string(i), std::uint8_t(40 + i)), "Silent", net->wan));
    int refused = 0, admitted = 0;
    for (auto& phone : silent) {
        auto first = nextState(*phone);
        // Anything but "ended" counts as admitted, even a timeout, so the exact totals of 2 and 8
        // also catch a viewer that got no answer.
        if (first.first == "ended") ++refused;
        else ++admitted;
    }
    EXPECT_EQ(admitted, 2);
    EXPECT_EQ(refused, 8);
    // Comes in from the LAN while the two admitted silent connections are still open.
    auto real = viewer(makeSeed(seeds, "studio", 3), "Studio", net->lan);
    send(*real, state("compare"));
    EXPECT_EQ(nextState(*real).first, "pairing");
    ASSERT_TRUE(driver->waitForText("driver: desktop question")) << driver->transcriptText();
    advance(30);
    int ended = 0;
    for (auto& phone : silent) {
        auto kinds = phone->kindsUntilEnd(5s);
        // Counts the eight refused earlier as well as the two admitted ones, which the 30 s have
        // now closed.
        if (kinds) ++ended;
    }
    EXPECT_EQ(ended, 10);
    // The real viewer has also sent nothing for 30 s, but its question is still open. The silence
    // limit that ends a viewing session does not end one that waits for the person.
    line("desktop", "desktop 0 asking");
}

}  // namespace
}  // namespace qm::test
