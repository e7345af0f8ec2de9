// The screen through the video hub against a real X server: Xvfb at 1920 x 1080 with openbox and
// a blue root window. The first decoded frame is compared with ImageMagick's own screenshot, the
// packets are read back by ffprobe, the source list is checked against xterm windows, and the
// source switches, window captures and the virtual-display failure path run end to end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "host/sharing/video/shareable_sources.h"
#include "host/sharing/video/source_requests.h"
#include "kit/media/nal_units.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_depacketizer.h"
#include "kit/runtime/manual_executor.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/display/x11_virtual_monitor.h"
#include "platform/input/xtest_injector.h"
#include "tests/host/sharing/video/video_test_support.h"
#include "tests/support/test_env.h"
#include "tests/support/thread_wakes.h"
#include "tests/support/x_server.h"

namespace qm::host::video {
namespace {

using namespace std::chrono_literals;
using test::RecordingChannel;
using Codec = media::VideoPacket::Codec;

// Names of this process's threads.
std::vector<std::string> threadNames() {
    // Linux keeps one directory per thread under /proc/self/task, with the thread's name in its
    // comm file. A thread that ends between the listing and the read leaves an empty name in the
    // result.
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Linux cuts thread names to 15 characters, and "quillmere.captu" is exactly that long, so a
// longer name still matches by its start. The answer covers the whole process: a capture left over
// from another hub counts too.
bool hasCaptureThread() {
    for (auto& n : threadNames())
        if (n.rfind("quillmere.captu", 0) == 0) return true;
    return false;
}

// Binary PPM: a text header with the top value 255, then three bytes a pixel, row by row from the
// top. A 1920 x 1080 picture has 6220800 bytes after the header.
void writePpm(const media::PixelBuffer& picture, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width() << " " << picture.height() << "\n255\n";
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            auto p = picture.pixel(x, y);
            char rgb[3] = {char(p.red), char(p.green), char(p.blue)};
            out.write(rgb, 3);
        }
}

// The packets as one Annex B stream (parameter sets before each keyframe).
void writeAnnexB(const std::vector<RecordingChannel::Sent>& sent, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const char startCode[4] = {0, 0, 0, 1};
    for (auto& s : sent) {
        for (auto& set : s.packet.parameterSets) {
            out.write(startCode, 4);
            out.write(reinterpret_cast<const char*>(set.data()), std::streamsize(set.size()));
        }
        // The sample data holds units with a length before them, while a raw stream marks where
        // units begin with start codes. A unit of 5 bytes thus becomes 9 in the file. If the data
        // can't be split, the packet adds no units beyond the parameter sets already written.
        auto units = media::nal::splitLengthPrefixed(s.packet.sampleData);
        if (!units) continue;
        for (auto unit : *units) {
            out.write(startCode, 4);
            out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
        }
    }
}

// GoogleTest builds a new fixture for each test, so every test that gets past SetUp has its own
// server and its own logs. Members are destroyed in reverse order: the clients go before openbox,
// openbox before Xvfb, and the directory that holds their log files goes last. Keep that order
// when adding members.
struct X11VideoTest : ::testing::Test {
    qm::test::TempDir dir;
    qm::test::ChildProcess xvfb;
    qm::test::ChildProcess openbox;
    std::vector<qm::test::ChildProcess> clients;
    std::string display;
    std::mutex logMutex;
    std::vector<std::string> logs;

    void SetUp() override {
        // A skip here in SetUp also keeps the test body from running, so a machine without these
        // programs reports skipped tests and not failed ones.
        for (const char* program : {"Xvfb", "openbox", "xsetroot", "xterm", "import", "compare", "ffprobe", "xdotool"})
            if (!qm::test::find_program(program)) GTEST_SKIP() << "needs " << program << ", which is not installed";
        // With -noreset the server keeps its state when its last client disconnects. The screen
        // size given here is the one the tests expect in geometry, packets and ffprobe's answer.
        auto d = qm::test::startXServer({"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                        dir.file("xvfb.log"), xvfb);
        if (!d) GTEST_SKIP() << "Xvfb did not start: " << xvfb.log();
        display = ":" + std::to_string(*d);
        openbox = qm::test::ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        // Fifty turns with a pause of 100 ms give openbox about 5 seconds, plus the time xprop
        // takes. The pipeline's status is grep's, so it is 0 once the property names a window.
        // Running out of turns is no failure in itself; setup goes on.
        for (int i = 0; i < 50; ++i) {  // openbox is up once it has announced itself on the root
            if (qm::test::shell("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'")
                    .exit_status == 0)
                break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(x({"xsetroot", "-solid", "#3366cc"}).exit_status, 0);
    }

    // Runs a program against the fixture's server. DISPLAY is set through env for that one
    // command, so this process's own environment stays as it was: on display 99, {"xdpyinfo"} runs
    // as env DISPLAY=:99 xdpyinfo.
    qm::test::CommandResult x(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display});
        return qm::test::run(argv);
    }

    // Starts an xterm with the given class and waits until it is mapped at the given pixel size.
    std::uint32_t xterm(const std::string& cls, int width, int height, const std::string& command = "") {
        // The temporary HOME keeps a user's own X settings from changing fonts or sizes. The class
        // also names the log file, so two windows of one test need different classes.
        std::vector<std::string> argv{"env", "HOME=" + dir.path(), "DISPLAY=" + display, "xterm", "-class", cls, "-title", cls + " title"};
        // xterm takes everything after -e as the command, so these arguments must come last.
        if (!command.empty()) argv.insert(argv.end(), {"-e", "sh", "-c", command});
        clients.emplace_back(argv, dir.file(cls + ".log"));
        // The --sync search blocks until a visible window of the class exists. A failed search
        // returns 0, which callers must check before using the number.
        auto found = x({"xdotool", "search", "--sync", "--onlyvisible", "--class", cls});
        if (found.exit_status != 0) return 0;
        std::uint32_t id = std::uint32_t(std::stoul(found.output));
        x({"xdotool", "windowsize", "--sync", std::to_string(id), std::to_string(width), std::to_string(height)});
        std::this_thread::sleep_for(200ms);
        return id;
    }

    // The window's size as the X server has it (xterm rounds sizes to whole character cells).
    std::pair<int, int> sizeOf(std::uint32_t window) {
        // With --shell the answer comes as lines such as WIDTH=400. A line that is missing, as for
        // a window that is gone, gives 0 for that side.
        auto shell = x({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}).output;
        std::smatch w, h;
        std::regex_search(shell, w, std::regex("WIDTH=([0-9]+)"));
        std::regex_search(shell, h, std::regex("HEIGHT=([0-9]+)"));
        return {w.empty() ? 0 : std::stoi(w[1]), h.empty() ? 0 : std::stoi(h[1])};
    }

    // Builds a hub on the fixture's display. Its grabbers come from one backend held by the
    // opener, while the permission is asked of a newly opened backend each time. The main
    // display's number is read once, here, and is 0 if it can't be had. The callbacks keep a
    // pointer to the fixture, so the hub must not outlive it.
    std::shared_ptr<VideoHub> makeHub() {
        VideoHubEnvironment env;
        env.openGrabber = [desktop = platform_desktop::openX11Backend(display)](const auto& target) {
            return desktop->openGrabber(target);
        };
        env.screenCaptureAllowed = [this] { return platform_desktop::openX11Backend(display)->screenPermission().granted(); };
        auto displays = platform_display::openX11Displays(display);
        std::uint32_t main = displays ? displays->mainDisplay().value_or(0) : 0;
        env.mainDisplay = [main] { return main; };
        env.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logs.emplace_back(line);
        };
        return VideoHub::make(env);
    }

    // Asks the server anew at each call, so it needs one that is running.
    std::uint32_t mainDisplay() { return platform_display::openX11Displays(display)->mainDisplay().value_or(0); }

    // Looks for one line that has both the start and the end given; an empty suffix fits any end.
    // The size check must come before the subtraction, which would wrap round for a line shorter
    // than the suffix. It takes the mutex the log callbacks hold while adding lines.
    bool logged(const std::string& prefix, const std::string& suffix = "") {
        std::lock_guard lock(logMutex);
        for (auto& l : logs)
            if (l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    }

    // The first frame the channel got, decoded; or with `last`, the last one.
    std::optional<media::PixelBuffer> firstPicture(RecordingChannel& channel, bool last = false) {
        // Decoding starts from the first packet with a fresh decoder, since later frames build on
        // earlier ones. That holds for `last` too: everything is decoded and the newest picture
        // kept. Packets that give no sample or no picture are passed over, and the result is empty
        // if none gives one.
        media::VideoDepacketizer depacketizer;
        media::VideoDecoder decoder;
        std::optional<media::PixelBuffer> out;
        for (auto& s : channel.sent()) {
            auto sample = depacketizer.sampleBuffer(s.packet, true);
            if (!sample || !*sample) continue;
            auto pictures = decoder.decode(**sample);
            if (!pictures || pictures->empty()) continue;
            out = std::move(pictures->back());
            if (!last) break;
        }
        return out;
    }

    // Waits (at most `limit`) until two looks at the screen a moment apart show the same
    // picture: a terminal still printing would change it between the capture and the look.
    bool screenStill(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Empty at first, so the first look can't count as a match and at least two are needed.
        std::string before;
        while (std::chrono::steady_clock::now() < until) {
            // Raw RGB has no header or time stamp, so equal pixels give equal sums. The limit is
            // checked between looks, so one already under way may run past it.
            auto now = x({"sh", "-c", "import -window root rgb:- | md5sum"}).output;
            if (!now.empty() && now == before) return true;
            before = std::move(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // The screenshot is taken now, not when the frame was captured, so the screen must not have
    // changed in between. The callers ask for more than 30 dB: at 30 the mean squared error is 255
    // * 255 / 1000 = 65, or about 8 levels out of 255.
    double psnrAgainstScreen(const media::PixelBuffer& picture, const std::string& tag) {
        writePpm(picture, dir.file(tag + ".ppm"));
        EXPECT_EQ(x({"import", "-window", "root", dir.file(tag + "-screen.png")}).exit_status, 0);
        // compare exits with 1 when pictures differ, as they normally do after lossy coding, so
        // its output is judged and not its exit status.
        auto result = qm::test::run({"compare", "-metric", "PSNR", dir.file(tag + ".ppm"), dir.file(tag + "-screen.png"),
                                     dir.file(tag + "-diff.png")});
        std::smatch m;
        std::regex number(R"(^\s*([0-9.]+|inf))");
        // Identical pictures have no error and give "inf"; 1000 stands above any limit used here.
        if (result.output.rfind("inf", 0) == 0) return 1000;
        if (!std::regex_search(result.output, m, number)) {
            // FAIL() would need a function that returns void. This records the failure and goes
            // on, and the 0 returned then misses the caller's limit as well.
            ADD_FAILURE() << "compare said: " << result.output;
            return 0;
        }
        return std::stod(m[1]);
    }
};

TEST_F(X11VideoTest, ListsTheDisplayAndUsableWindows) {
    auto big = xterm("QmBig", 400, 300);
    auto tiny = xterm("QmTiny", 100, 60);
    ASSERT_NE(big, 0u);
    ASSERT_NE(tiny, 0u);
    auto displays = platform_display::openX11Displays(display);
    ASSERT_TRUE(displays);
    auto list = availableSources(displays.get(), true, {}, mainDisplay());
    ASSERT_EQ(list.displays.size(), 1u);
    EXPECT_EQ(list.displays[0].name, "Display 1");
    EXPECT_EQ(list.displays[0].pixelWidth, 1920);
    EXPECT_EQ(list.displays[0].pixelHeight, 1080);
    EXPECT_FALSE(list.displays[0].isVirtual);
    EXPECT_EQ(list.displays[0].id, mainDisplay());
    // Both windows are mapped, yet just the 400 x 300 one is expected: the 100 x 60 one is too
    // small to be offered.
    ASSERT_EQ(list.windows.size(), 1u);
    EXPECT_EQ(list.windows[0].id, big);
    EXPECT_EQ(list.windows[0].app, "QmBig");
    EXPECT_EQ(list.windows[0].title, "QmBig title");
    // xterm may settle a few pixels off the size asked for, so the list is held to what the server
    // reports and the request is checked within 20.
    auto [width, height] = sizeOf(big);
    EXPECT_NEAR(width, 400, 20);
    EXPECT_NEAR(height, 300, 20);
    EXPECT_EQ(list.windows[0].width, width);
    EXPECT_EQ(list.windows[0].height, height);
    // A window left out by number, and the refused permission.
    EXPECT_TRUE(availableSources(displays.get(), true, {big}, mainDisplay()).windows.empty());
    // The variable is set in this process because the backend is opened in it. It is removed
    // before the assertions below, since a failed ASSERT leaves the test at once and would pass
    // the refusal on to later tests.
    setenv("QUILLMERE_TEST_DENY_SCREEN_CAPTURE", "1", 1);
    auto denied = availableSources(displays.get(), platform_desktop::openX11Backend(display)->screenPermission().granted(),
                                   {}, mainDisplay());
    unsetenv("QUILLMERE_TEST_DENY_SCREEN_CAPTURE");
    ASSERT_EQ(denied.displays.size(), 1u);
    EXPECT_EQ(denied.displays[0], (wire::DisplayInfo{mainDisplay(), "Main display", 1440, 900, false}));
    EXPECT_TRUE(denied.windows.empty());
}

TEST_F(X11VideoTest, FirstFrameMatchesTheScreenAndTheCaptureStopsWithItsLastViewer) {
    // Each codec gets its own hub and channel. The thread checks cover the whole process, so the
    // first hub's capture must have ended before the second round begins.
    for (Codec codec : {Codec::hevc, Codec::h264}) {
        SCOPED_TRACE(codec == Codec::hevc ? "hevc" : "h264");
        auto hub = makeHub();
        auto phone = std::make_shared<RecordingChannel>();
        hub->addViewer(phone, true, codec);
        auto g = test::attachAndWait(*hub, phone, wire::StreamSource::display(mainDisplay()));
        EXPECT_EQ(g.width, 1920);
        EXPECT_EQ(g.height, 1080);
        EXPECT_EQ(g.mode, SourceMode::screen());
        ASSERT_TRUE(phone->waitForPackets(1));  // a still screen: the key frame, then nothing new
        EXPECT_TRUE(hasCaptureThread());
        auto picture = firstPicture(*phone);
        ASSERT_TRUE(picture);
        EXPECT_GT(psnrAgainstScreen(*picture, "root"), 30.0);

        writeAnnexB(phone->sent(), dir.file("stream.bin"));
        // ffprobe reads the stream independently of the project's decoder. H.264 codes blocks of
        // 16 rows, so 1080 rows are coded as 1088 and cropped by the parameter sets; a wrong crop
        // would show in the height here.
        auto probe = qm::test::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                    "csv=p=0", dir.file("stream.bin")});
        EXPECT_EQ(probe.output, std::string(codec == Codec::hevc ? "hevc" : "h264") + ",1920,1080\n");

        EXPECT_TRUE(logged("video encoder active for display(" + std::to_string(mainDisplay()) + ")"));
        hub->removeViewer(phone);
        // The log line and the thread's end are looked at once, without waiting, so the hub's
        // queued work has to be finished first.
        hub->drain();
        EXPECT_TRUE(logged("capture ", " stopped (nobody watching)"));
        EXPECT_FALSE(hasCaptureThread());
        hub->shutdown();
    }
}

TEST_F(X11VideoTest, AStillScreenIsNotReadAndAChangeOrAPointerMoveSendsOnePicture) {
    auto hub = makeHub();
    auto phone = std::make_shared<RecordingChannel>();
    hub->addViewer(phone, true, Codec::h264);
    test::attachAndWait(*hub, phone, wire::StreamSource::display(mainDisplay()));
    ASSERT_TRUE(phone->waitForPackets(1));
    std::this_thread::sleep_for(300ms);  // whatever follows the key frame has gone out
    const auto still = phone->sent().size();
    // The count is taken before the pause and subtracted after it, so wakes during start-up don't
    // matter. Up to 5 are let through for stray ones.
    const long wakes = qm::test::threadWakes(0, "quillmere.captu");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(phone->sent().size(), still);
    // A capture that asks the screen at 60 Hz would have woken some 30 times by now.
    EXPECT_LE(qm::test::threadWakes(0, "quillmere.captu") - wakes, 5) << "the capture thread woke on a still screen";

    ASSERT_EQ(x({"xsetroot", "-solid", "#cc6633"}).exit_status, 0);
    ASSERT_TRUE(phone->waitForPackets(still + 1));
    // waitForPackets() is content with more packets than asked for, so this pause gives a surplus
    // picture time to arrive before the exact count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(phone->sent().size(), still + 1) << "one change, one picture";
    // The last picture is wanted: the first still shows the old colour.
    auto picture = firstPicture(*phone, true);
    ASSERT_TRUE(picture);
    EXPECT_GT(psnrAgainstScreen(*picture, "changed"), 30.0);

    // The pointer draws nothing the X server reports as damage: its move (as a phone makes it)
    // wakes the capture itself.
    auto input = platform_input::XTestInjector::open(display);
    ASSERT_TRUE(input);
    input->movePointer(700, 400);
    // X clients buffer their requests, so the move is pushed out before the wait starts.
    input->flush();
    EXPECT_TRUE(phone->waitForPackets(still + 2)) << "the pointer moved on a still screen and nothing was sent";
    hub->shutdown();
}

TEST_F(X11VideoTest, TextOnScreenSurvivesTheEncoder) {
    // The listing stops at 3000 lines, and the sleep keeps the terminal open: xterm closes when
    // its command ends.
    ASSERT_NE(xterm("QmText", 1200, 900, "ls -lR /usr/include | head -3000; sleep 600"), 0u);
    // This has to come before the capture starts, because the frame is later compared with a
    // screenshot taken after it.
    ASSERT_TRUE(screenStill()) << "the terminal kept printing";
    auto hub = makeHub();
    auto phone = std::make_shared<RecordingChannel>();
    hub->addViewer(phone, true, Codec::hevc);
    test::attachAndWait(*hub, phone, wire::StreamSource::display(mainDisplay()));
    // The key frame alone is the picture: what may follow on a still screen (the key frame
    // request's replay of the last picture) need not come when the first grab is late.
    ASSERT_TRUE(phone->waitForPackets(1));
    auto picture = firstPicture(*phone);
    ASSERT_TRUE(picture);
    EXPECT_GT(psnrAgainstScreen(*picture, "text"), 30.0);
    hub->shutdown();
}

TEST_F(X11VideoTest, AWindowSourceShowsTheWindowsOwnPicture) {
    auto window = xterm("QmShot", 640, 400, "ls -l /usr/bin | head -60; sleep 600");
    ASSERT_NE(window, 0u);
    std::this_thread::sleep_for(500ms);
    auto hub = makeHub();
    auto phone = std::make_shared<RecordingChannel>();
    hub->addViewer(phone, true, Codec::h264);
    auto g = test::attachAndWait(*hub, phone, wire::StreamSource::window(window));
    ASSERT_EQ(g.mode, SourceMode::screen());
    ASSERT_TRUE(phone->waitForPackets(1));
    auto picture = firstPicture(*phone);
    ASSERT_TRUE(picture);
    writePpm(*picture, dir.file("window.ppm"));
    // The capture may be a pixel smaller than the window, since odd sizes are rounded down.
    // Cropping from the top left gives compare two pictures of one size, and +repage drops the
    // offset that the crop leaves behind.
    ASSERT_EQ(x({"import", "-window", std::to_string(window), "-crop",
                 std::to_string(g.width) + "x" + std::to_string(g.height) + "+0+0", "+repage", dir.file("window.png")})
                  .exit_status,
              0);
    auto result = qm::test::run({"compare", "-metric", "PSNR", dir.file("window.ppm"), dir.file("window.png"),
                                 dir.file("window-diff.png")});
    ASSERT_FALSE(result.output.empty());
    double psnr = result.output.rfind("inf", 0) == 0 ? 1000 : std::stod(result.output);
    EXPECT_GT(psnr, 30.0) << result.output;
    if (const char* keep = std::getenv("QM_VIDEO_TEST_PICTURES"))  // to look at what the phone got
        std::filesystem::copy_file(dir.file("window.ppm"), std::string(keep) + "/window.ppm",
                                   std::filesystem::copy_options::overwrite_existing);
    hub->shutdown();
}

TEST_F(X11VideoTest, WindowSourcesAndTheirEnd) {
    auto window = xterm("QmWin", 400, 300);
    ASSERT_NE(window, 0u);
    // Work posted to this executor waits until runReady(), so the test decides when the answers to
    // a switch are handled.
    runtime::ManualExecutor main;
    auto hub = makeHub();
    auto phone = std::make_shared<RecordingChannel>();
    hub->addViewer(phone, true, Codec::h264);
    std::vector<wire::DisplayInfo> welcomes;
    SourceRequestHooks hooks;
    hooks.isConnected = [](auto&) { return true; };
    hooks.maySeeScreen = [](auto&) { return true; };
    hooks.sendWelcome = [&](auto&, const wire::DisplayInfo& d) { welcomes.push_back(d); };
    hooks.sendSources = [](auto&, auto&) {};
    hooks.mainDisplay = [this] { return mainDisplay(); };
    auto requests = SourceRequests::make(hub, main, hooks);
    // The order matters: the hub finishes first and may post its results to the executor, which
    // then runs them.
    auto settle = [&] {
        hub->drain();
        main.runReady();
    };

    // Two quick switches: two "preparing", one welcome, one final status, for the second source.
    requests->switchSource(phone, wire::StreamSource::display(mainDisplay()), nullptr);
    // Asked for before anything has settled, so the first switch is already overtaken when its
    // result is handled.
    requests->switchSource(phone, wire::StreamSource::window(window), nullptr);
    settle();
    using S = wire::CaptureStatus;
    EXPECT_EQ(phone->statuses, (std::vector<S>{S::preparing, S::preparing, S::ready}));
    ASSERT_EQ(welcomes.size(), 1u);
    // The welcome for a window keeps the main display's number but has the window's size, rounded
    // down to even: a width of 403 is announced as 402.
    EXPECT_EQ(welcomes[0].id, mainDisplay());
    auto [width, height] = sizeOf(window);
    EXPECT_EQ(welcomes[0].pixelWidth, width & ~1);
    EXPECT_EQ(welcomes[0].pixelHeight, height & ~1);
    ASSERT_TRUE(phone->waitForPackets(1));
    EXPECT_EQ(phone->sent().front().packet.width, width & ~1);

    // Pausing and resuming starts again with a key frame.
    hub->setVideoPaused(true, phone);
    settle();
    // Counted once the pause has taken effect, so index `before` is the first packet after
    // resuming: with 3 packets sent, the wait is for a fourth, at [3].
    std::size_t before = phone->sent().size();
    hub->setVideoPaused(false, phone);
    ASSERT_TRUE(phone->waitForPackets(before + 1));
    EXPECT_TRUE(phone->sent()[before].packet.isKeyframe);

    // The watched window closes.
    x({"xdotool", "windowkill", std::to_string(window)});
    // The wait searches every status so far; the exact list checked above shows that this one had
    // not come earlier.
    EXPECT_TRUE(phone->waitForStatus(S::interrupted));

    // An unknown window number.
    phone->statuses.clear();
    requests->switchSource(phone, wire::StreamSource::window(0x7fffff0), nullptr);
    settle();
    EXPECT_EQ(phone->statuses, (std::vector<S>{S::preparing, S::sourceUnavailable}));
    hub->shutdown();
}

TEST_F(X11VideoTest, AServerThatGoesAwayInterruptsTheCaptureAndNotTheProcess) {
    auto hub = makeHub();
    auto phone = std::make_shared<RecordingChannel>();
    hub->addViewer(phone, true, Codec::h264);
    test::attachAndWait(*hub, phone, wire::StreamSource::display(mainDisplay()));
    ASSERT_TRUE(phone->waitForPackets(1));
    openbox.stop();
    xvfb.stop();
    // Xlib by default ends a process whose server connection breaks, which would take the whole
    // test program down. The capture must instead report the loss and stop streaming while the
    // viewer is still registered.
    EXPECT_TRUE(phone->waitForStatus(wire::CaptureStatus::interrupted));
    EXPECT_FALSE(hub->isStreaming(phone));
    hub->removeViewer(phone);
    hub->drain();
    EXPECT_FALSE(hasCaptureThread());
    hub->shutdown();
}

TEST_F(X11VideoTest, TheActiveWindowMovesOntoAnArea) {
    auto window = xterm("QmMove", 400, 300);
    ASSERT_NE(window, 0u);
    // The call under test moves whichever window is active, so this one is activated first.
    x({"xdotool", "windowactivate", "--sync", std::to_string(window)});
    auto pid = x({"xdotool", "getwindowpid", std::to_string(window)}).output;
    // With the window's own process number the move is refused; with this process's number, which
    // doesn't own the window, it goes through.
    EXPECT_FALSE(platform_display::moveActiveX11Window(display, {300, 200, 800, 600}, 25, std::stoll(pid)));
    ASSERT_TRUE(platform_display::moveActiveX11Window(display, {300, 200, 800, 600}, 25, getpid()));
    // The frame goes to (300, 225); the client sits inside the window manager's border and title.
    auto position = [&] {
        auto shell = x({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}).output;
        std::smatch mx, my;
        std::regex_search(shell, mx, std::regex("X=([0-9]+)"));
        std::regex_search(shell, my, std::regex("Y=([0-9]+)"));
        return std::pair<int, int>{mx.empty() ? -1 : std::stoi(mx[1]), my.empty() ? -1 : std::stoi(my[1])};
    };
    // The window manager moves the window in its own time, so up to 30 looks are taken, 100 ms
    // apart. A position that can't be read is -1 and keeps the loop going.
    for (int i = 0; i < 30 && position().first < 300; ++i) std::this_thread::sleep_for(100ms);
    auto [left, top] = position();
    EXPECT_GE(left, 300);
    EXPECT_LE(left, 310);
    // The area's top of 200 plus the 25 kept free gives 225, and 50 more pixels allow for the
    // title bar. The height below follows likewise: 600 - 25 = 575.
    EXPECT_GE(top, 225);
    EXPECT_LE(top, 275);
    auto size = sizeOf(window);
    EXPECT_NEAR(size.first, 800, 20);  // xterm keeps whole character cells
    EXPECT_NEAR(size.second, 575, 20);
}

TEST_F(X11VideoTest, AVirtualDisplayTheScreenCannotHoldIsReportedAndLeavesNothing) {
    runtime::ManualExecutor main;
    auto hub = makeHub();
    auto phone = std::make_shared<RecordingChannel>();
    hub->addViewer(phone, true, Codec::h264);
    std::vector<SourceList> answers;
    SourceRequestHooks hooks;
    hooks.isConnected = [](auto&) { return true; };
    hooks.maySeeScreen = [](auto&) { return true; };
    hooks.mayControl = [](auto&) { return true; };
    hooks.sendWelcome = [](auto&, auto&) {};
    hooks.sendSources = [&](auto&, const SourceList& l) { answers.push_back(l); };
    hooks.createVirtualDisplay = [this](int w, int h) {
        auto desktop = platform_desktop::openX11Backend(display);
        return VirtualDisplay::create(
            [desktop](const platform_display::MonitorRequest& request, std::string* problem) {
                return desktop->addVirtualMonitor(request, problem);
            },
            w, h, "Quillmere");
    };
    // These lines join the hub's own in `logs`, so logged() searches both.
    hooks.log = [this](std::string_view line) {
        std::lock_guard lock(logMutex);
        logs.emplace_back(line);
    };
    auto requests = SourceRequests::make(hub, main, hooks);
    requests->createVirtualDisplay(phone, 390, 844, false);
    // The answer needs runReady() to be handled, so it is called on every turn, for about 5
    // seconds at most.
    for (int i = 0; i < 100 && answers.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        main.runReady();
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].displays.empty());
    EXPECT_TRUE(answers[0].windows.empty());
    // The log names the size that was asked for, 390 x 844, not the widened 640 x 844 that
    // planning makes of it.
    EXPECT_TRUE(logged("virtual display: couldn't create 390x844"));
    // A failed attempt must leave no monitor of that name behind and the screen at its old size.
    EXPECT_FALSE(platform_display::hasX11Monitor(display, "Quillmere"));
    EXPECT_EQ(x({"xdpyinfo"}).output.find("1920x1080 pixels") != std::string::npos, true);
    hub->shutdown();
}

}  // namespace
}  // namespace qm::host::video
