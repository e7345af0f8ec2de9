// The screen's video through the host driver and the scripted phone, on an Xvfb screen of its
// own: what a phone that may see the screen receives at session start, the video itself (read
// back with ffprobe and compared with a screenshot), its settings, the quality step, the source
// list and switches, and that a phone without the screen permission gets none of it.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/support/thread_wakes.h"

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace qm::test {
namespace {

// The host driver serving `display` (":N"): its process id, found by its command line; 0 when none.
pid_t driverServing(const std::string& display) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> words;
        for (std::size_t at = 0; at < line.size();) {
            const auto end = line.find('\0', at);
            words.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        if (words.empty() || std::filesystem::path(words[0]).filename() != "host_driver") continue;
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "--display" && words[i + 1] == display) return pid_t(std::stol(name));
    }
    return 0;
}

// How many threads of that process are screen captures.
int captureThreads(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("quillmere.capt", 0) == 0) ++count;
    }
    return count;
}

class VideoEndToEnd : public HostEndToEnd {
protected:
    // The screen, the driver on it and one paired phone; false (with a skip) when something is missing.
    bool start(const std::string& size, const std::string& permissions = "",
               HostDisplay::Server server = HostDisplay::Server::xvfb) {
        return openDisplay(size, server) && connectPhone(permissions);
    }
    // The screen and the driver on it, without a phone yet.
    bool openDisplay(const std::string& size, HostDisplay::Server server = HostDisplay::Server::xvfb) {
        display = openScreen(size, {"openbox", "xsetroot"}, skipReason, server);
        if (!display) return false;
        display->run("xsetroot -solid '#3366cc'");
        driver = startDriver();
        return true;
    }
    // Pairs the phone; its session starts as the host approves it, right after `beforeApproval`.
    bool connectPhone(const std::string& permissions = "", const std::function<void()>& beforeApproval = {}) {
        phone = std::make_unique<Phone>(net->lan);
        id = pair(*driver, *phone, makeSeed(seeds, "pocket", 7), "Pocket", permissions, "", beforeApproval);
        return !id.empty();
    }

    // A terminal filling most of the screen with a long coloured listing in small type.
    std::unique_ptr<ChildProcess> openSmallText() {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "HOME=" + display->dir.path(), "DISPLAY=" + display->name, "xterm", "-fa",
                                     "Monospace", "-fs", "8", "-bg", "#fff4dc", "-fg", "#1b2a4a", "-geometry",
                                     "200x70+0+0", "-e", "sh", "-c",
                                     "ls --color=always -lR /usr/include | head -400; sleep 600"},
            display->dir.file("text.log"));
    }

    // Until two screenshots a moment apart are the same: whatever was being drawn has been drawn.
    void waitUntilStill() {
        const auto before = display->dir.file("before.png"), after = display->dir.file("after.png");
        for (int attempt = 0; attempt < 30; ++attempt) {
            display->run("import -window root " + before);
            std::this_thread::sleep_for(300ms);
            display->run("import -window root " + after);
            if (run({"compare", "-metric", "AE", before, after, "null:"}).output.rfind("0", 0) == 0) return;
        }
    }

    void send(const json& message) { phone->command({{"op", "send"}, {"message", message}}); }

    // The next captureStatus's value.
    std::string nextStatus(std::chrono::milliseconds limit = 20s) {
        auto status = phone->await("received", "captureStatus", limit);
        return status ? (*status)["message"]["captureStatus"]["_0"].get<std::string>() : "(none)";
    }

    // The next video record that is a key frame.
    std::optional<json> nextKeyframe(std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto video = phone->await("video", "", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       until - std::chrono::steady_clock::now()));
            if (!video) return std::nullopt;
            if (video->value("keyframe", false)) return video;
        }
        return std::nullopt;
    }

    // PSNR of the first picture of a recorded stream against a screenshot taken now; 100 when
    // they are the same, 0 when either could not be made. The picture is kept as `tag`.png.
    double firstPictureAgainstScreen(const std::string& stream, const std::string& tag) {
        const auto picture = display->dir.file(tag + ".png"), screen = display->dir.file(tag + "-screen.png");
        if (run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-frames:v", "1", picture}).exit_status != 0) return 0;
        if (display->run("import -window root " + screen).exit_status != 0) return 0;
        auto psnr = run({"compare", "-metric", "PSNR", picture, screen, "null:"});
        if (psnr.output.find("inf") != std::string::npos) return 100;
        return std::atof(psnr.output.c_str());
    }

    // The share of a picture's pixels that are nearly black, 0 to 1 (1 when it cannot be read).
    static double blackShare(const std::string& png) {
        auto mean = run({"convert", png, "-colorspace", "gray", "-threshold", "6%", "-negate", "-format", "%[fx:mean]",
                         "info:"});
        return mean.exit_status == 0 ? std::atof(mean.output.c_str()) : 1.0;
    }

    std::uint32_t displayIdOf(const json& welcome) {
        return (*welcome.find("message"))["welcome"]["displays"][0]["id"].get<std::uint32_t>();
    }

    std::string skipReason;
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<LineProcess> driver;
    std::unique_ptr<Phone> phone;
    std::string id;
};

TEST_F(VideoEndToEnd, AScreenPhoneWatchesTheScreen) {
    for (const char* program : {"ffprobe", "ffmpeg", "import", "compare"}) QM_REQUIRE_PROGRAM(program);
    if (!start("1920x1080x24")) GTEST_SKIP() << skipReason;

    // Session start: preparing, the welcome with the one display, ready.
    EXPECT_EQ(nextStatus(), "preparing") << phone->transcript();
    auto welcome = phone->await("received", "welcome");
    ASSERT_TRUE(welcome) << phone->transcript();
    const auto& displays = (*welcome)["message"]["welcome"]["displays"];
    ASSERT_EQ(displays.size(), 1u) << welcome->dump();
    EXPECT_EQ(displays[0]["pixelWidth"], 1920);
    EXPECT_EQ(displays[0]["pixelHeight"], 1080);
    EXPECT_EQ(displays[0]["name"], "Lab Host");
    const auto mainDisplay = displayIdOf(*welcome);
    EXPECT_EQ(nextStatus(), "ready") << phone->transcript();
    EXPECT_TRUE(driver->waitForText("video encoder active for display(" + std::to_string(mainDisplay) + ")", 20s))
        << driver->transcriptText();

    // The video: HEVC at the screen's size, whose first picture is the screen.
    const auto stream = display->dir.file("stream.hevc");
    phone->command({{"op", "recordVideo"}, {"path", stream}});
    send({{"requestKeyframe", json::object()}});
    auto key = nextKeyframe();
    ASSERT_TRUE(key) << phone->transcript();
    EXPECT_EQ((*key)["codec"], "hevc");
    EXPECT_EQ((*key)["width"], 1920);
    EXPECT_EQ((*key)["height"], 1080);
    auto probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                      "-of", "csv=p=0", stream});
    EXPECT_EQ(probe.output.substr(0, probe.output.find('\n')), "hevc,1920,1080") << probe.output;
    EXPECT_GT(firstPictureAgainstScreen(stream, "first"), 30.0);

    // Pausing stops the picture; resuming starts again with a key frame.
    send({{"setVideoPaused", {{"_0", true}}}});
    std::this_thread::sleep_for(300ms);
    send({{"setVideoPaused", {{"_0", false}}}});
    send({{"ping", {{"_0", 41}}}});
    ASSERT_TRUE(phone->await("received", "pong")) << phone->transcript();  // everything before it has arrived
    auto resumed = phone->await("video");
    ASSERT_TRUE(resumed) << phone->transcript();
    EXPECT_TRUE(resumed->value("keyframe", false)) << resumed->dump();

    // A TCP session has no datagrams: the video stays in records.
    send({{"useVideoDatagrams", {{"_0", true}}}});
    EXPECT_TRUE(nextKeyframe()) << phone->transcript();

    // The quality step probes the automatic viewer and tells the gestures once; a data-saver
    // viewer is not probed.
    driver->writeLine("advance 1");
    ASSERT_TRUE(driver->waitForText("driver: advanced")) << driver->transcriptText();
    auto probeMessage = phone->await("received", "ping");
    ASSERT_TRUE(probeMessage) << phone->transcript();
    send({{"pong", (*probeMessage)["message"]["ping"]}});
    EXPECT_TRUE(phone->await("received", "trackpadGestures", 5s));
    send({{"setQuality", {{"_0", "dataSaver"}}}});
    send({{"ping", {{"_0", 43}}}});
    ASSERT_TRUE(phone->await("received", "pong")) << phone->transcript();  // the host has the setting
    driver->writeLine("advance 1");
    ASSERT_TRUE(driver->waitForText("driver: advanced")) << driver->transcriptText();
    send({{"ping", {{"_0", 42}}}});
    auto next = phone->await("received", "");
    while (next && next->value("kind", "") != "pong" && next->value("kind", "") != "ping") next = phone->await("received", "");
    ASSERT_TRUE(next) << phone->transcript();
    EXPECT_EQ(next->value("kind", ""), "pong") << "a data-saver viewer was probed: " << next->dump();

    // The list of sources: the Xvfb output, at its size.
    send({{"listSources", json::object()}});
    auto sources = phone->await("received", "sources");
    ASSERT_TRUE(sources) << phone->transcript();
    const auto& listed = (*sources)["message"]["sources"]["displays"];
    ASSERT_EQ(listed.size(), 1u) << sources->dump();
    EXPECT_EQ(listed[0]["name"], "Display 1");
    EXPECT_EQ(listed[0]["id"], mainDisplay);
    EXPECT_EQ(listed[0]["pixelWidth"], 1920);
    EXPECT_EQ(listed[0]["pixelHeight"], 1080);
    EXPECT_EQ(listed[0]["isVirtual"], false);

    // The last viewer leaves: the capture stops, and its thread with it.
    const pid_t host = driverServing(display->name);
    ASSERT_NE(host, 0);
    EXPECT_EQ(captureThreads(host), 1);
    phone->command({{"op", "close"}});
    EXPECT_TRUE(driver->waitForText("capture display(" + std::to_string(mainDisplay) + ") stopped (nobody watching)", 20s))
        << driver->transcriptText();
    for (int attempt = 0; attempt < 50 && captureThreads(host) > 0; ++attempt) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(captureThreads(host), 0);
}

TEST_F(VideoEndToEnd, AStillScreenIsNotReadAndOneChangeSendsOnePicture) {
    if (!start("1280x720x24")) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    ASSERT_TRUE(nextKeyframe()) << phone->transcript();
    for (int i = 0; i < 50 && phone->await("video", "", 1s); ++i) {
    }  // whatever follows the key frame
    const pid_t host = driverServing(display->name);
    ASSERT_NE(host, 0);
    // A picture other than a key frame (which the host may send again for a viewer that fell
    // behind) is a change the capture read.
    const auto changeWithin = [&](std::chrono::milliseconds limit) -> std::optional<json> {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            auto video = phone->await("video", "", std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
            if (!video || !video->value("keyframe", false)) return video;
        }
        return std::nullopt;
    };

    const long wakes = threadWakes(host, "quillmere.capt");
    if (auto sent = changeWithin(500ms)) ADD_FAILURE() << "a still screen sent a picture: " << sent->dump();
    // A capture that asked the screen at 60 Hz would have woken some 30 times meanwhile.
    EXPECT_LE(threadWakes(host, "quillmere.capt") - wakes, 5) << "the capture woke on a still screen";

    display->run("xsetroot -solid '#cc6633'");
    EXPECT_TRUE(phone->await("video", "", 10s)) << "the change did not reach the phone";
    if (auto sent = changeWithin(500ms)) ADD_FAILURE() << "one change sent two pictures: " << sent->dump();
}

TEST_F(VideoEndToEnd, SourcesSwitchesAndTheirFailures) {
    QM_REQUIRE_PROGRAM("xterm");
    if (!start("1280x720x24")) GTEST_SKIP() << skipReason;
    EXPECT_EQ(nextStatus(), "preparing");
    auto welcome = phone->await("received", "welcome");
    ASSERT_TRUE(welcome) << phone->transcript();
    const auto mainDisplay = displayIdOf(*welcome);
    EXPECT_EQ(nextStatus(), "ready");

    // An xterm is listed with its owner; a window too small to share is not.
    ChildProcess big({"env", "HOME=" + display->dir.path(), "DISPLAY=" + display->name, "xterm", "-class", "QmBig", "-title", "QmBig", "-geometry", "60x20+10+10"},
                     display->dir.file("big.log"));
    ChildProcess small({"env", "HOME=" + display->dir.path(), "DISPLAY=" + display->name, "xterm", "-title", "QmSmall", "-geometry", "8x2+600+10"},
                       display->dir.file("small.log"));
    json windows;
    for (int attempt = 0; attempt < 50; ++attempt) {
        send({{"listSources", json::object()}});
        auto sources = phone->await("received", "sources");
        ASSERT_TRUE(sources) << phone->transcript();
        windows = (*sources)["message"]["sources"]["windows"];
        if (!windows.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(windows.size(), 1u) << windows.dump();
    EXPECT_EQ(windows[0]["title"], "QmBig");
    EXPECT_EQ(windows[0]["app"], "QmBig");
    const auto window = windows[0]["id"].get<std::uint32_t>();

    // Two quick switches: two "preparing", then one welcome and one final status, for the window
    // (the main display's id with the window's size). On a loaded machine the first switch may
    // finish before the second request is read; then each has its own welcome and status.
    send({{"selectSource", {{"_0", {{"display", {{"_0", mainDisplay}}}}}}}});
    send({{"selectSource", {{"_0", {{"window", {{"_0", window}}}}}}}});
    std::vector<std::string> kinds;
    std::optional<json> windowWelcome;
    const auto preparings = [&] { return std::count(kinds.begin(), kinds.end(), std::string("preparing")); };
    while (!(preparings() == 2 && kinds.back() == "ready")) {  // other state (the front application) may come between
        auto message = phone->await("received", "", 20s);
        ASSERT_TRUE(message) << phone->transcript();
        const std::string kind = message->value("kind", "");
        if (kind == "welcome") windowWelcome = message;
        if (kind == "welcome") kinds.push_back(kind);
        if (kind == "captureStatus") kinds.push_back((*message)["message"]["captureStatus"]["_0"].get<std::string>());
        ASSERT_LE(kinds.size(), 6u) << testing::PrintToString(kinds);
    }
    const std::vector<std::string> overlapping{"preparing", "preparing", "welcome", "ready"};
    const std::vector<std::string> oneAfterTheOther{"preparing", "welcome", "ready", "preparing", "welcome", "ready"};
    EXPECT_TRUE(kinds == overlapping || kinds == oneAfterTheOther) << testing::PrintToString(kinds);
    ASSERT_TRUE(windowWelcome);
    EXPECT_EQ(displayIdOf(*windowWelcome), mainDisplay);
    // The capture keeps even sizes.
    EXPECT_EQ((*windowWelcome)["message"]["welcome"]["displays"][0]["pixelWidth"], windows[0]["width"].get<int>() & ~1);
    EXPECT_EQ((*windowWelcome)["message"]["welcome"]["displays"][0]["pixelHeight"], windows[0]["height"].get<int>() & ~1);
    EXPECT_TRUE(driver->waitForText("Pocket now watching window(" + std::to_string(window) + ")", 10s))
        << driver->transcriptText();

    // The watched window closes: the capture reports it interrupted.
    big.stop();
    EXPECT_EQ(nextStatus(), "interrupted") << phone->transcript();

    // A window number nobody has: the source is missing, and the session goes on.
    send({{"selectSource", {{"_0", {{"window", {{"_0", 0x7ffffff}}}}}}}});
    EXPECT_EQ(nextStatus(), "preparing");
    EXPECT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    EXPECT_EQ(nextStatus(), "sourceUnavailable") << phone->transcript();

    // A virtual display Xvfb cannot hold: an empty list, the log line, no monitor left behind.
    send({{"createVirtualDisplay", {{"width", 390}, {"height", 844}, {"moveFrontWindow", false}}}});
    auto empty = phone->await("received", "sources", 20s);
    ASSERT_TRUE(empty) << phone->transcript();
    EXPECT_TRUE((*empty)["message"]["sources"]["displays"].empty());
    EXPECT_TRUE((*empty)["message"]["sources"]["windows"].empty());
    EXPECT_TRUE(driver->waitForText("virtual display: couldn't create 390x844", 10s)) << driver->transcriptText();
    EXPECT_EQ(display->run("xrandr --listmonitors").output.find("Quillmere"), std::string::npos);

    send({{"ping", {{"_0", 9}}}});
    EXPECT_TRUE(phone->await("received", "pong")) << phone->transcript();
}

// A phone on data-saver quality switches away from the screen and back: the key frame that starts
// the new picture shows the screen full of small text as it is, not a smear of it.
TEST_F(VideoEndToEnd, TheKeyFrameAfterASwitchShowsSmallTextSharply) {
    for (const char* program : {"xterm", "ffmpeg", "import", "compare"}) QM_REQUIRE_PROGRAM(program);
    if (!start("1280x800x24")) GTEST_SKIP() << skipReason;
    auto welcome = phone->await("received", "welcome");
    ASSERT_TRUE(welcome) << phone->transcript();
    const auto mainDisplay = displayIdOf(*welcome);
    auto text = openSmallText();
    json windows;
    for (int attempt = 0; attempt < 50 && windows.empty(); ++attempt) {
        std::this_thread::sleep_for(100ms);
        send({{"listSources", json::object()}});
        auto sources = phone->await("received", "sources");
        ASSERT_TRUE(sources) << phone->transcript();
        windows = (*sources)["message"]["sources"]["windows"];
    }
    ASSERT_FALSE(windows.empty()) << phone->transcript();
    waitUntilStill();

    send({{"setQuality", {{"_0", "dataSaver"}}}});
    const auto select = [&](const json& source) {
        send({{"selectSource", {{"_0", source}}}});
        std::string status;
        while (status != "ready") {
            status = nextStatus();
            ASSERT_NE(status, "(none)") << phone->transcript();
        }
    };
    select({{"window", {{"_0", windows[0]["id"]}}}});
    const auto stream = display->dir.file("switched.hevc");
    phone->command({{"op", "recordVideo"}, {"path", stream}});
    select({{"display", {{"_0", mainDisplay}}}});
    ASSERT_TRUE(nextKeyframe()) << phone->transcript();
    EXPECT_GT(firstPictureAgainstScreen(stream, "switched"), 32.0);
}

// A phone's session starts on a screen with a terminal full of small text. Drawn before the
// session, the terminal is in the first key frame, sharp. Appearing just as the session starts,
// it is in the first key frame or not yet, never a black hole.
class FirstKeyFrame : public VideoEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(FirstKeyFrame, ShowsTheScreenAsItIs) {
    for (const char* program : {"xterm", "ffmpeg", "import", "compare"}) QM_REQUIRE_PROGRAM(program);
    const bool mappedAsTheSessionStarts = GetParam();
    if (!openDisplay("1280x800x24")) GTEST_SKIP() << skipReason;
    std::unique_ptr<ChildProcess> text;
    if (!mappedAsTheSessionStarts) {
        text = openSmallText();
        for (int attempt = 0; attempt < 50 && display->run("xwininfo -root -tree").output.find("xterm") ==
                                                  std::string::npos;
             ++attempt)
            std::this_thread::sleep_for(100ms);
        waitUntilStill();
    }
    const auto stream = display->dir.file("first.hevc");
    ASSERT_TRUE(connectPhone("", [&] {
        phone->command({{"op", "recordVideo"}, {"path", stream}});
        if (mappedAsTheSessionStarts) text = openSmallText();
    }));
    ASSERT_TRUE(nextKeyframe()) << phone->transcript();
    waitUntilStill();
    const auto first = firstPictureAgainstScreen(stream, "first");
    if (!mappedAsTheSessionStarts) {
        EXPECT_GT(first, 32.0);
        return;
    }
    // The terminal may come after the first key frame; then the first key frame shows the screen
    // without it or with it drawn, never a black hole where it is to be.
    EXPECT_LT(blackShare(display->dir.file("first.png")), 0.01);
}

INSTANTIATE_TEST_SUITE_P(VideoEndToEnd, FirstKeyFrame, testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WindowMappedAsTheSessionStarts" : "WindowAlreadyDrawn");
});

// A screen that can grow (Xvnc's, as a desktop's can): the virtual display a phone asks for is
// added beside the main one, the phone's picture moves to it and every phone hears it listed,
// and the X server lists it as a monitor of its own.
TEST_F(VideoEndToEnd, AVirtualDisplayOnAScreenThatCanGrowIsListedAndWatched) {
    QM_REQUIRE_PROGRAM("xrandr");
    if (!start("1280x720x24", "", HostDisplay::Server::xvnc)) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    EXPECT_EQ(nextStatus(), "ready") << phone->transcript();

    send({{"createVirtualDisplay", {{"width", 390}, {"height", 844}, {"moveFrontWindow", false}}}});
    const auto created = driver->waitForText("virtual display ", 20s);
    ASSERT_TRUE(created) << driver->transcriptText();
    ASSERT_NE(created->find(": 640x844"), std::string::npos) << *created;
    std::optional<json> listed;
    while (!listed) {
        auto sources = phone->await("received", "sources", 20s);
        ASSERT_TRUE(sources) << phone->transcript();
        for (const auto& d : (*sources)["message"]["sources"]["displays"])
            if (d["pixelWidth"] == 640 && d["pixelHeight"] == 844) listed = d;
    }
    const auto monitors = display->run("xrandr --listmonitors").output;
    EXPECT_NE(monitors.find("Quillmere"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("640/"), std::string::npos) << monitors;
    // The phone's picture is the new display's.
    auto welcome = phone->await("received", "welcome", 20s);
    ASSERT_TRUE(welcome) << phone->transcript();
    EXPECT_EQ(displayIdOf(*welcome), (*listed)["id"].get<std::uint32_t>()) << welcome->dump() << listed->dump();
}

TEST_F(VideoEndToEnd, TakingTheScreenAwayStopsTheCapture) {
    if (!start("1280x720x24")) GTEST_SKIP() << skipReason;
    EXPECT_EQ(nextStatus(), "preparing");
    auto welcome = phone->await("received", "welcome");
    ASSERT_TRUE(welcome) << phone->transcript();
    EXPECT_EQ(nextStatus(), "ready");
    ASSERT_TRUE(phone->await("video")) << phone->transcript();
    driver->writeLine("permit " + id + " files");
    EXPECT_TRUE(phone->await("ended", "", 20s)) << phone->transcript();
    EXPECT_TRUE(driver->waitForText("capture display(" + std::to_string(displayIdOf(*welcome)) +
                                    ") stopped (nobody watching)", 20s))
        << driver->transcriptText();
}

TEST_F(VideoEndToEnd, AnUnlockAttemptBringsAFreshPicture) {
    if (!start("1280x720x24")) GTEST_SKIP() << skipReason;
    EXPECT_EQ(nextStatus(), "preparing");
    ASSERT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    EXPECT_EQ(nextStatus(), "ready");
    ASSERT_TRUE(nextKeyframe()) << phone->transcript();
    // A still screen sends nothing more; whatever was on its way has arrived after the pong.
    std::this_thread::sleep_for(1s);
    send({{"ping", {{"_0", 43}}}});
    ASSERT_TRUE(phone->await("received", "pong")) << phone->transcript();
    while (phone->await("video", "", 500ms)) {
    }

    // The unlock answers, and every pipeline starts again from a key frame of the latest picture.
    send({{"unlock", {{"password", "not typed"}}}});
    ASSERT_TRUE(phone->await("received", "unlockResult")) << phone->transcript();
    EXPECT_TRUE(nextKeyframe(10s)) << phone->transcript() << driver->transcriptText();
}

TEST_F(VideoEndToEnd, WithoutScreenRecordingTheFallbackIsListed) {
    ::setenv("QUILLMERE_TEST_DENY_SCREEN_CAPTURE", "1", 1);
    const bool started = start("1280x720x24");
    ::unsetenv("QUILLMERE_TEST_DENY_SCREEN_CAPTURE");
    if (!started) GTEST_SKIP() << skipReason;
    EXPECT_EQ(nextStatus(), "preparing");
    ASSERT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    EXPECT_EQ(nextStatus(), "permissionRequired") << phone->transcript();
    send({{"listSources", json::object()}});
    auto sources = phone->await("received", "sources");
    ASSERT_TRUE(sources) << phone->transcript();
    const auto& listed = (*sources)["message"]["sources"];
    ASSERT_EQ(listed["displays"].size(), 1u) << sources->dump();
    EXPECT_EQ(listed["displays"][0]["name"], "Main display");
    EXPECT_EQ(listed["displays"][0]["pixelWidth"], 1440);
    EXPECT_EQ(listed["displays"][0]["pixelHeight"], 900);
    EXPECT_TRUE(listed["windows"].empty());
}

TEST_F(VideoEndToEnd, APhoneWithoutTheScreenGetsNoVideo) {
    if (!start("1280x720x24", "files,clipboard")) GTEST_SKIP() << skipReason;
    auto welcome = phone->await("received", "welcome");
    ASSERT_TRUE(welcome) << phone->transcript();
    EXPECT_TRUE((*welcome)["message"]["welcome"]["displays"].empty());
    send({{"listSources", json::object()}});
    send({{"selectSource", {{"_0", {{"display", {{"_0", 1}}}}}}}});
    send({{"requestKeyframe", json::object()}});
    send({{"ping", {{"_0", 5}}}});
    ASSERT_TRUE(phone->await("received", "pong")) << phone->transcript();
    std::this_thread::sleep_for(1s);
    const auto transcript = phone->transcript();
    EXPECT_EQ(transcript.find("\"captureStatus\""), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("\"sources\""), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("\"event\":\"video\""), std::string::npos) << transcript;
    EXPECT_EQ(driver->transcriptText().find("video encoder active"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
