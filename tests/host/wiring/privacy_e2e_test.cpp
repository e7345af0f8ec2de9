// Windows kept out of the phone's video, through the host driver on an Xvfb screen of its own:
// a window wrapped in PrivateFromCapture is on the screen but never in the decoded video, and the
// screen cover (coverScreen from a phone with control) blacks out the screen while the phone's
// video still shows what lies under it. A blue xterm stands for the desktop under both.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <cstdlib>
#include <regex>

namespace qm::test {
namespace {

struct Colour {
    int r = -1, g = -1, b = -1;
    bool near(const Colour& o, int tolerance = 28) const {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
};
std::ostream& operator<<(std::ostream& out, const Colour& c) { return out << c.r << "," << c.g << "," << c.b; }

const Colour desktopBlue{0x33, 0x66, 0xcc}, black{0, 0, 0}, magenta{0xff, 0, 0xff};

Colour pixelOf(const std::string& picture, int x, int y) {
    const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    auto result = run({"convert", picture, "-format",
                       "%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" + at + ".g+0.5)] %[fx:int(255*" + at + ".b+0.5)]",
                       "info:"});
    Colour c;
    std::istringstream(result.output) >> c.r >> c.g >> c.b;
    return c;
}

// The colour at (x, y) in every frame of a recorded stream, in order. ffmpeg turns each frame to
// RGB as it does for a picture file and keeps that one pixel (one process for the whole stream).
std::vector<Colour> frameColours(const std::string& stream, int x, int y, const std::string& raw) {
    run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-vf",
         "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo", raw});
    std::ifstream in(raw, std::ios::binary);
    std::vector<Colour> colours;
    unsigned char rgb[3];
    while (in.read(reinterpret_cast<char*>(rgb), 3)) colours.push_back({rgb[0], rgb[1], rgb[2]});
    return colours;
}

class PrivacyEndToEnd : public HostEndToEnd {
protected:
    bool start() {
        display = openScreen("1280x720x24", {"Xvfb", "openbox", "xterm", "xdotool", "import", "convert", "ffmpeg"},
                             skipReason);
        if (!display) return false;
        display->run("xsetroot -solid black");
        desktop = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "HOME=" + display->dir.path(), "DISPLAY=" + display->name, "xterm", "-class", "QmDesktop", "-bg", "#3366cc",
                                     "-geometry", "200x60+0+0"},
            display->dir.file("xterm.log"));
        display->run("xdotool search --sync --onlyvisible --class QmDesktop windowsize --sync %@ 1280 720");
        driver = startDriver();
        phone = std::make_unique<Phone>(net->lan);
        id = pair(*driver, *phone, makeSeed(seeds, "pocket", 7), "Pocket");
        return !id.empty() && driver->waitForText("video encoder active for display(", 20s).has_value();
    }

    void send(const json& message) { phone->command({{"op", "send"}, {"message", message}}); }

    // The screen as a person at it sees it.
    Colour screenAt(int x, int y) {
        const auto file = display->dir.file("screen.png");
        display->run("import -window root " + file);
        return pixelOf(file, x, y);
    }

    // Records about a second of the phone's video from a fresh key frame and returns its frames'
    // colours at (x, y), in order. The recording goes on until it holds the key frame asked for
    // (its first decodable picture, which a loaded machine may send seconds later), then a second
    // more.
    std::vector<Colour> videoAt(int x, int y, const std::string& name) {
        const auto stream = display->dir.file(name + ".hevc");
        const auto raw = display->dir.file(name + ".rgb");
        phone->command({{"op", "recordVideo"}, {"path", stream}});
        send({{"requestKeyframe", json::object()}});
        for (int i = 0; i < 40 && frameColours(stream, x, y, raw).empty(); ++i) std::this_thread::sleep_for(500ms);
        std::this_thread::sleep_for(1s);
        phone->command({{"op", "recordVideo"}, {"path", display->dir.file("rest.hevc")}});
        return frameColours(stream, x, y, raw);
    }

    std::string skipReason;
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<ChildProcess> desktop;
    std::unique_ptr<LineProcess> driver;
    std::unique_ptr<Phone> phone;
    std::string id;
};

TEST_F(PrivacyEndToEnd, APrivateWindowIsOnTheScreenButNeverInTheVideo) {
    if (!start()) GTEST_SKIP() << skipReason;
    const auto stream = display->dir.file("first.hevc");
    phone->command({{"op", "recordVideo"}, {"path", stream}});  // from before the window exists

    driver->writeLine("private-window 400 200 320 240");
    auto made = driver->waitForText("driver: private window ");
    ASSERT_TRUE(made) << driver->transcriptText();
    const std::string xid = made->substr(made->rfind(' ') + 1);
    bool confirmed = false;
    for (int i = 0; i < 50 && !confirmed; ++i) {
        driver->writeLine("private-status");
        confirmed = driver->waitForText("driver: private " + xid + " ").value_or("").ends_with("content");
        if (!confirmed) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(confirmed) << driver->transcriptText();
    EXPECT_TRUE(screenAt(560, 320).near(magenta)) << screenAt(560, 320);

    // Over its first second and after, no decoded frame has anything but the desktop there.
    std::this_thread::sleep_for(1s);
    phone->command({{"op", "recordVideo"}, {"path", display->dir.file("rest.hevc")}});
    std::size_t frames = 0;
    for (const auto& [x, y] : {std::pair{410, 210}, {560, 320}, {710, 430}}) {
        const auto colours = frameColours(stream, x, y, display->dir.file("first.rgb"));
        if (frames == 0) frames = colours.size();
        EXPECT_EQ(colours.size(), frames);
        for (std::size_t i = 0; i < colours.size(); ++i)
            EXPECT_TRUE(colours[i].near(desktopBlue)) << "frame " << i + 1 << " at " << x << "," << y << ": " << colours[i];
    }
    EXPECT_GT(frames, 0u);
    const auto later = videoAt(560, 320, "later");
    ASSERT_FALSE(later.empty());
    for (const auto& c : later) EXPECT_TRUE(c.near(desktopBlue)) << c;

    // The window is not offered as a source either, though it is large enough.
    send({{"listSources", json::object()}});
    auto sources = phone->await("received", "sources");
    ASSERT_TRUE(sources) << phone->transcript();
    for (const auto& window : (*sources)["message"]["sources"]["windows"])
        EXPECT_NE(std::to_string(window["id"].get<std::uint64_t>()), xid) << window.dump();
}

TEST_F(PrivacyEndToEnd, TheCoverBlacksOutTheScreenButNotTheVideo) {
    if (!start()) GTEST_SKIP() << skipReason;
    EXPECT_TRUE(screenAt(640, 100).near(desktopBlue)) << screenAt(640, 100);
    send({{"coverScreen", {{"_0", true}}}});
    ASSERT_TRUE(driver->waitForText("screen cover: up")) << driver->transcriptText();
    // The X server draws the cover a moment after the host reports it up.
    Colour covering = screenAt(640, 100);
    for (int i = 0; i < 30 && !covering.near(black); ++i) {
        std::this_thread::sleep_for(100ms);
        covering = screenAt(640, 100);
    }
    EXPECT_TRUE(covering.near(black)) << covering;
    const auto covered = videoAt(640, 100, "covered");
    ASSERT_FALSE(covered.empty());
    EXPECT_TRUE(covered.back().near(desktopBlue)) << covered.back();

    // A second request while it is up changes nothing; off brings the screen back.
    send({{"coverScreen", {{"_0", true}}}});
    send({{"coverScreen", {{"_0", false}}}});
    bool back = false;
    for (int i = 0; i < 30 && !back; ++i) {
        back = screenAt(640, 100).near(desktopBlue);
        if (!back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back) << screenAt(640, 100);
}

}  // namespace
}  // namespace qm::test
