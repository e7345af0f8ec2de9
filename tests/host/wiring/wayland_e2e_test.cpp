// The host serving the scripted phone from a Wayland desktop: a headless GNOME session (mutter,
// PipeWire, the desktop portal, started by the bus at the host's first call) of the test's own,
// the host driver in it. Before the person has
// allowed the screen cast a phone is told the permission is missing; the person allows it in the
// system's dialog (answered here as a person would); the drawn picture reaches the phone as HEVC
// of the monitor's size, and as its thumbnail; the phone's pointer and typed text reach a Wayland window that logs them,
// after the person allowed remote control; while a private window shows its secret no frame
// leaves; and a restarted host uses the remembered answer without a dialog. One session for all
// of it: mutter is the expensive part. What the portal cannot give is refused (a screen cover, a
// virtual display), and the program itself finds the desktop's tray as a StatusNotifierItem, or
// stands its window in for one.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/host/wiring/phone_screen.h"
#include "kit/coding/base64.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/wayland_session.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace qm::test {
namespace {

// The pattern the session shows: the event log's two halves.
constexpr std::array<int, 3> leftColour{0x20, 0x50, 0xc0}, rightColour{0x20, 0xa0, 0x40};

struct Frames {
    int count = 0;
    int magenta = 0;  // frames with a block of the private window's colour
    std::vector<std::array<int, 3>> firstFrameSamples;  // the first frame at 1/4 and 3/4 of its width
};

// The colour at (x, y) of a 320x180 raw RGB picture.
std::array<int, 3> pixelOf(const std::vector<unsigned char>& small, int x, int y) {
    const auto* p = &small[(std::size_t(y) * 320 + std::size_t(x)) * 3];
    return {p[0], p[1], p[2]};
}

// Every picture of an HEVC stream, decoded at 320x180.
Frames decode(const std::string& stream, const std::string& raw) {
    Frames frames;
    if (run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-vf", "scale=320:180", "-f", "rawvideo", "-pix_fmt", "rgb24",
             raw})
            .exit_status != 0)
        return frames;
    std::ifstream file(raw, std::ios::binary);
    std::vector<unsigned char> picture(320 * 180 * 3);
    while (file.read(reinterpret_cast<char*>(picture.data()), std::streamsize(picture.size()))) {
        const auto at = [&](int x, int y) { return pixelOf(picture, x, y); };
        if (frames.count == 0) frames.firstFrameSamples = {at(80, 60), at(240, 60)};
        int hits = 0;
        for (int y = 0; y < 180; ++y)
            for (int x = 0; x < 320; ++x) {
                const auto c = at(x, y);
                hits += c[0] > 200 && c[1] < 80 && c[2] > 200 ? 1 : 0;
            }
        frames.magenta += hits > 20 ? 1 : 0;
        ++frames.count;
    }
    return frames;
}

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
}

// A picture file read back with ImageMagick as 320x180 raw RGB (through the file `raw`); empty
// when it cannot be read.
std::vector<unsigned char> smallPicture(const std::string& image, const std::string& raw) {
    if (run({"convert", image, "-resize", "320x180!", "-depth", "8", "rgb:" + raw}).exit_status != 0) return {};
    std::ifstream file(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether a PNG has a block of magenta.
bool showsMagenta(const std::string& png, const std::string& raw) {
    const auto picture = smallPicture(png, raw);
    int hits = 0;
    for (std::size_t i = 0; i + 2 < picture.size(); i += 3)
        hits += picture[i] > 200 && picture[i + 1] < 80 && picture[i + 2] > 200 ? 1 : 0;
    return hits > 20;
}

class WaylandEndToEnd : public HostEndToEnd {
protected:
    std::string desktopPermissions(LineProcess& driver) { return desktopPermissionsOf(driver); }
    bool permissionsBecome(LineProcess& driver, const std::string& wanted, std::chrono::milliseconds limit = 10s) {
        return within(limit, [&] { return desktopPermissions(driver) == wanted; });
    }
    static std::string nextStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
        return nextCaptureStatus(phone, limit);
    }
    TempDir seeds;
};

TEST_F(WaylandEndToEnd, APhoneSeesAndControlsAWaylandDesktop) {
    for (const char* program : {"ffmpeg", "convert", "gst-launch-1.0"}) QM_REQUIRE_PROGRAM(program);
    // A fresh session: nothing has called the portal yet, the bus starts it when the host does.
    WaylandSession::Options options;
    options.portalActivatable = true;
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    EXPECT_FALSE(session.nameOwned("org.freedesktop.portal.Desktop"));
    net->extraEnvironment = session.environment();
    // The portal's path: mutter's own interfaces would be chosen here otherwise.
    net->extraEnvironment.push_back("QUILLMERE_WAYLAND_BACKEND=portal");
    auto driver = startDriver();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    EXPECT_NE(hostLog().find("desktop: Wayland (desktop portal and PipeWire)"), std::string::npos) << hostLog();

    // Nothing is shared before the person allowed it: the phone is told so.
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 7);
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket", "full").empty());
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "permissionRequired") << phone.transcript();
    EXPECT_EQ(desktopPermissions(*driver), "screen notAsked input notAsked");

    // The person allows it from the host's window; the system's dialog asks which screen.
    driver->writeLine("allow-screen");
    ASSERT_TRUE(permissionsBecome(*driver, "screen asking input notAsked")) << driver->transcriptText();
    ASSERT_TRUE(session.answerDialog(false));
    ASSERT_TRUE(permissionsBecome(*driver, "screen granted input notAsked", 20s)) << hostLog();

    // The phone comes again and sees the screen: HEVC at the monitor's size, whose first key
    // frame, the one the session starts with, shows the drawn halves.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    const auto stream = seeds.file("screen.hevc");
    phone.command({{"op", "recordVideo"}, {"path", stream}});
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    auto key = nextKeyframe(phone);
    ASSERT_TRUE(key) << phone.transcript() << hostLog();
    EXPECT_EQ((*key)["codec"], "hevc");
    EXPECT_EQ((*key)["width"], 1280);
    EXPECT_EQ((*key)["height"], 720);
    const auto first = decode(stream, seeds.file("screen.rgb"));
    ASSERT_GT(first.count, 0);
    ASSERT_EQ(first.firstFrameSamples.size(), 2u);
    EXPECT_TRUE(near(first.firstFrameSamples[0], leftColour));
    EXPECT_TRUE(near(first.firstFrameSamples[1], rightColour));
    // The displays' thumbnails come from the same screen cast, a second capture of the still
    // screen beside the phone's: the screen as it is, at once.
    phone.send({{"watchThumbnails", {{"_0", true}}}});
    auto thumbnails = phone.await("received", "thumbnails", 10s);
    ASSERT_TRUE(thumbnails) << phone.transcript();
    const auto& listed = (*thumbnails)["message"]["thumbnails"]["_0"];
    ASSERT_EQ(listed.size(), 1u);
    const auto jpeg = coding::base64Decode(listed[0]["jpeg"].get<std::string>());
    ASSERT_TRUE(jpeg);
    const auto thumbnail = seeds.file("thumbnail.jpg");
    std::ofstream(thumbnail, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    const auto small = smallPicture(thumbnail, seeds.file("thumbnail.rgb"));
    ASSERT_EQ(small.size(), 320u * 180u * 3u) << thumbnail;
    EXPECT_TRUE(near(pixelOf(small, 80, 60), leftColour)) << thumbnail;
    EXPECT_TRUE(near(pixelOf(small, 240, 60), rightColour)) << thumbnail;
    phone.send({{"watchThumbnails", {{"_0", false}}}});

    // The phone's first input asks the person for remote control; once allowed, the pointer and
    // typed text reach the window.
    phone.send({{"pointerMove", {{"x", 0.25}, {"y", 0.4}}}});
    ASSERT_TRUE(permissionsBecome(*driver, "screen granted input asking")) << hostLog();
    ASSERT_TRUE(session.answerDialog(true));
    ASSERT_TRUE(permissionsBecome(*driver, "screen granted input granted", 20s)) << hostLog();
    phone.send({{"pointerMove", {{"x", 0.25}, {"y", 0.4}}}});
    EXPECT_TRUE(within(10s, [&] { return window->log().find("MOTION 320 288") != std::string::npos; })) << window->log();
    phone.send({{"typeText", {{"_0", "Hi there!"}}}});
    EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window->log()) == "Hi there!"; })) << window->log();

    // What the portal cannot give is refused: a cover (the stream would show it) and an extra
    // display (the portal makes none).
    EXPECT_NE(hostLog().find("screen cover: this desktop's screen capture shows every window"), std::string::npos);
    phone.send({{"coverScreen", {{"_0", true}}}});
    phone.send({{"createVirtualDisplay", {{"width", 390}, {"height", 844}, {"moveFrontWindow", false}}}});
    ASSERT_TRUE(phone.roundTrip(3));
    EXPECT_TRUE(within(5s, [&] { return hostLog().find("virtual display: couldn't create 390x844") != std::string::npos; }))
        << hostLog();

    // A private window: while its secret shows on the screen, no frame leaves; once it is gone
    // the picture comes back.
    const auto held = seeds.file("held.hevc");
    phone.command({{"op", "recordVideo"}, {"path", held}});
    driver->writeLine("private-window 100 100 400 300");
    ASSERT_TRUE(driver->waitForText("driver: private window")) << driver->transcriptText();
    ASSERT_TRUE(within(10s, [&] {
        driver->writeLine("private-status");
        auto status = driver->waitForText("driver: private ");
        return status && status->find(" content") != std::string::npos;
    })) << hostLog();
    const auto shot = seeds.file("secret.png");
    // The compositor may show the window a moment after the host has seen its content.
    EXPECT_TRUE(within(5s, [&] { return session.screenshot(shot) && showsMagenta(shot, seeds.file("secret.rgb")); }))
        << "the secret is not on the screen: " << shot;
    for (const double x : {0.3, 0.5, 0.7}) {  // the screen changes meanwhile
        phone.send({{"pointerMove", {{"x", x}, {"y", 0.5}}}});
        std::this_thread::sleep_for(150ms);
    }
    phone.send({{"requestKeyframe", json::object()}});
    std::this_thread::sleep_for(500ms);
    driver->writeLine("close-private");
    ASSERT_TRUE(driver->waitForText("driver: private windows closed"));
    std::this_thread::sleep_for(600ms);  // the settling time after the window went
    phone.send({{"typeText", {{"_0", "ok"}}}});  // the screen changes
    phone.send({{"requestKeyframe", json::object()}});
    EXPECT_TRUE(nextKeyframe(phone, 10s)) << "the picture did not come back";
    phone.command({{"op", "recordVideo"}, {"path", seeds.file("after.hevc")}});
    ASSERT_TRUE(phone.roundTrip(5));
    const auto frames = decode(held, seeds.file("held.rgb"));
    EXPECT_GT(frames.count, 0);
    EXPECT_EQ(frames.magenta, 0) << "frames with the private window's content left the host";

    // A restarted host captures with the remembered answer: no dialog.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    driver = startDriver();
    EXPECT_EQ(desktopPermissions(*driver), "screen granted input notAsked");
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    phone.send({{"requestKeyframe", json::object()}});
    EXPECT_TRUE(nextKeyframe(phone)) << phone.transcript();
    EXPECT_EQ(desktopPermissions(*driver), "screen granted input notAsked");
    const auto log = hostLog();
    EXPECT_NE(log.find("screen cast: starting with the remembered answer"), std::string::npos) << log;
    // One dialog in all: the first one.
    std::size_t asked = 0;
    for (auto at = log.find("screen cast: asking the person"); at != std::string::npos;
         at = log.find("screen cast: asking the person", at + 1))
        ++asked;
    EXPECT_EQ(asked, 1u) << log;

    // The program itself on this desktop: it says which window system it serves; without a tray
    // its window stands in, and where the desktop offers a StatusNotifierWatcher (KDE's, GNOME's
    // AppIndicator extension) the icon is registered there as an item.
    phone.command({{"op", "close"}});
    driver->writeLine("quit");
    driver->finish(10s);
    auto argv = net->environment();
    // Qt 6.4 draws its own window decorations on a compositor without server-side ones, and that
    // code crashes at times while the program quits (QWaylandShmBackingStore::updateDecorations);
    // on GNOME Qt runs through XWayland unless told otherwise, and this session has none.
    argv.push_back("QT_WAYLAND_DISABLE_WINDOWDECORATION=1");
    argv.push_back(buildPath("host/shell/app/quillmere-host"));
    {
        LineProcess program(net->host.wrap(argv));
        EXPECT_TRUE(program.waitForText("desktop: Wayland (desktop portal and PipeWire)", 20s))
            << program.transcriptText();
        EXPECT_TRUE(program.waitForText("no system tray: the Quillmere Host window stands in", 20s))
            << program.transcriptText();
        program.finish(10s);
    }
    ChildProcess watcher(session.wrap({"/usr/bin/python3", sourcePath("tests/support/wayland/status_notifier_watcher.py")}),
                         session.logFile("watcher"));
    ASSERT_TRUE(within(5s, [&] { return watcher.log().find("WATCHING") != std::string::npos; })) << watcher.log();
    LineProcess program(net->host.wrap(argv));
    EXPECT_TRUE(program.waitForText("listening on port 47020", 20s)) << program.transcriptText();
    EXPECT_TRUE(within(5s, [&] { return watcher.log().find("REGISTERED") != std::string::npos; })) << watcher.log();
    EXPECT_EQ(program.transcriptText().find("no system tray"), std::string::npos) << program.transcriptText();
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A Wayland desktop whose portal offers remote control with no keyboard or pointer (its
// back-end for it does not answer, as on wlroots desktops): the phone is told it has no control
// here, the host says why, and the phone's input is not taken. The portal alone is enough for it:
// no compositor.
TEST_F(WaylandEndToEnd, APhoneOnADesktopWithoutRemoteControlIsToldItHasNone) {
    WaylandSession::Options options;
    options.compositor = false;
    options.portalActivatable = true;
    options.portalBackends = {{"none.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.none\n"
                                              "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=gnome\n"}};
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    ASSERT_TRUE(within(20s, [&] { return desktopPermissions(*driver).find("input unavailable") != std::string::npos; }))
        << hostLog();
    EXPECT_NE(hostLog().find("remote input: not on this desktop: the desktop portal offers no keyboard or pointer to control"),
              std::string::npos)
        << hostLog();

    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "full").empty());
    auto told = phone.await("received", "devicePermissions", 10s);
    ASSERT_TRUE(told) << phone.transcript();
    const auto& flags = (*told)["message"]["devicePermissions"]["_0"];
    EXPECT_FALSE(flags.value("control", true)) << flags.dump();
    EXPECT_TRUE(flags.value("files", false)) << flags.dump();

    phone.send({{"pointerMove", {{"x", 0.5}, {"y", 0.5}}}});
    phone.send({{"typeText", {{"_0", "hi"}}}});
    ASSERT_TRUE(phone.roundTrip(3));
    EXPECT_TRUE(within(5s, [&] {
        return hostLog().find("Pocket: its input is not taken: no remote control on this computer (the desktop "
                              "portal offers no keyboard or pointer to control)") != std::string::npos;
    })) << hostLog();
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// The program's tray icon on GNOME Shell's top bar (the AppIndicator extension shows it): drawn
// light on the dark bar, where the palette's dark text would leave only the status dot. Read from
// screenshots of the bar before and after the program starts; with QM_SCREENSHOT_DIR set, the one
// with the icon is kept there as gnome-shell-tray.png.
TEST_F(WaylandEndToEnd, TheTrayIconIsLightOnGnomeShellsTopBar) {
    QM_REQUIRE_PROGRAM("convert");
    QM_REQUIRE_PROGRAM("gst-launch-1.0");
    WaylandSession::Options options;
    options.shell = true;
    options.portal = false;
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    // The top bar's right part as raw RGB, at the screen's size.
    const int barHeight = 32, left = session.width * 6 / 10, width = session.width - left;
    const auto bar = [&](const std::string& png) { return picturePart(png, left, 0, width, barHeight, seeds.file("bar.rgb")); };
    const auto before = seeds.file("before.png"), after = seeds.file("after.png");
    ASSERT_TRUE(session.screenshot(before));
    const auto empty = bar(before);
    ASSERT_EQ(empty.size(), std::size_t(width) * barHeight * 3);

    net->extraEnvironment = session.environment();
    auto argv = net->environment();
    argv.push_back("QT_QPA_PLATFORM=wayland");
    argv.push_back("QT_WAYLAND_DISABLE_WINDOWDECORATION=1");  // see the test above
    argv.push_back(buildPath("host/shell/app/quillmere-host"));
    LineProcess program(net->host.wrap(argv));
    ASSERT_TRUE(program.waitForText("listening on port 47020", 30s)) << program.transcriptText();
    // What changed in the bar: the icon. Its pixels are light, like the bar's own symbols.
    ChangedPixels icon;
    const bool shown = within(20s, [&] {
        if (!session.screenshot(after)) return false;
        icon = changedPixels(empty, bar(after));
        return icon.light >= 30;
    });
    if (const char* keep = std::getenv("QM_SCREENSHOT_DIR"))
        std::filesystem::copy_file(after, std::string(keep) + "/gnome-shell-tray.png",
                                   std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(shown) << "light " << icon.light << ", dark " << icon.dark << " pixels of the icon on the bar: " << after << "\n"
                       << program.transcriptText();
    EXPECT_EQ(program.transcriptText().find("no system tray"), std::string::npos);
    program.finish(10s);
}

}  // namespace
}  // namespace qm::test
