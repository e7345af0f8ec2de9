// The wlroots client on a headless sway: the connection tells the output as sway has it, and the
// screen copy gives the picture grim takes of the same screen, a new one when the screen changes
// and none while it is still; a window to leave out withholds every picture until it is gone.
// One sway, in one test, for all of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <thread>

#include "platform/capture/screencopy_grabber.h"
#include "platform/capture/window_exclusion.h"
#include "platform/wayland/connection.h"
#include "tests/support/sway_session.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
};

std::optional<Picture> grabFrame(platform_capture::FrameGrabber& grabber, std::chrono::milliseconds limit) {
    Picture p{grabber.width(), grabber.height(), {}};
    p.bgra.resize(std::size_t(p.width) * std::size_t(p.height) * 4);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto outcome = grabber.grab(p.bgra.data(), std::size_t(p.width) * 4);
        if (outcome == platform_capture::GrabOutcome::stopped) return std::nullopt;
        if (outcome == platform_capture::GrabOutcome::frame) return p;
        pollfd fd{grabber.changeFd(), POLLIN, 0};
        ::poll(&fd, 1, 50);
        grabber.hasChange();
    }
    return std::nullopt;
}

// The mean difference per colour sample between a picture and a PNG of the same size.
double difference(const Picture& picture, const std::string& png, const std::string& raw) {
    if (run({"convert", png, "-depth", "8", "rgb:" + raw}).exit_status != 0) return 255;
    std::ifstream file(raw, std::ios::binary);
    const std::vector<unsigned char> rgb{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (rgb.size() != std::size_t(picture.width) * std::size_t(picture.height) * 3) return 255;
    double sum = 0;
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4)
        for (int k = 0; k < 3; ++k) sum += std::abs(int(rgb[i + std::size_t(k)]) - int(picture.bgra[j + 2 - std::size_t(k)]));
    return sum / double(rgb.size());
}

std::array<int, 3> rgbAt(const Picture& p, int x, int y) {
    const auto* px = &p.bgra[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * 4];
    return {px[2], px[1], px[0]};
}

TEST(Screencopy, GivesThePictureGrimTakesOnlyWhenTheScreenChangesAndNoneWhileAWindowIsLeftOut) {
    QM_REQUIRE_PROGRAM("convert");
    SwaySession sway;
    if (!sway.unavailable().empty()) GTEST_SKIP() << sway.unavailable();
    auto* session = &sway;
    auto window = session->startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    std::string problem;
    auto connection = platform_wayland::Connection::open(session->socket(), &problem);
    ASSERT_TRUE(connection) << problem;
    const auto outputs = connection->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "HEADLESS-1");
    EXPECT_EQ(outputs[0].logical, (platform_display::Rect{0, 0, 1280, 800}));
    EXPECT_EQ(outputs[0].pixelWidth, 1280);
    EXPECT_EQ(outputs[0].id, platform_wayland::outputId("HEADLESS-1"));
    EXPECT_TRUE(connection->version("zwlr_screencopy_manager_v1"));

    auto screencopy = platform_capture::Screencopy::make(connection);
    ASSERT_TRUE(screencopy);
    platform_capture::ScreencopyTarget target;
    target.output = outputs[0].id;
    target.showsCursor = false;
    auto opened = screencopy->open(target);
    ASSERT_TRUE(opened.grabber) << opened.detail;
    auto& grabber = *opened.grabber;
    EXPECT_EQ(grabber.width(), 1280);
    EXPECT_EQ(grabber.height(), 800);
    EXPECT_EQ(grabber.bounds(), (platform_display::Rect{0, 0, 1280, 800}));
    // The window full screen, as it is once it has come up.
    const std::array<int, 3> blue{0x20, 0x50, 0xc0}, green{0x20, 0xa0, 0x40};
    std::optional<Picture> first;
    for (int i = 0; i < 100 && !(first && rgbAt(*first, 320, 100) == blue && rgbAt(*first, 960, 100) == green); ++i)
        first = grabFrame(grabber, 5s);
    ASSERT_TRUE(first);
    ASSERT_EQ(rgbAt(*first, 320, 100), blue);
    // A still screen: nothing new. (The window may still draw itself once more after it came up;
    // once nothing came for 300 ms, nothing comes in the next second either.)
    std::vector<std::uint8_t> scratch(first->bgra.size());
    const auto stillFor = [&](std::chrono::milliseconds span) {
        std::this_thread::sleep_for(span);
        grabber.hasChange();
        return grabber.grab(scratch.data(), 1280 * 4) == platform_capture::GrabOutcome::idle;
    };
    bool settled = false;
    for (int i = 0; i < 20 && !settled; ++i) settled = stillFor(300ms);
    ASSERT_TRUE(settled) << "the screen never stood still";
    EXPECT_TRUE(stillFor(1s));
    // The still screen as the copier holds it (a new grabber starts from it) is what grim takes.
    {
        auto still = screencopy->open(target);
        ASSERT_TRUE(still.grabber) << still.detail;
        auto now = grabFrame(*still.grabber, 2s);
        ASSERT_TRUE(now);
        TempDir dir;
        ASSERT_TRUE(session->screenshot(dir.file("grim.png")));
        EXPECT_LT(difference(*now, dir.file("grim.png"), dir.file("grim.rgb")), 1.0) << dir.file("grim.png");
    }
    // A change wakes the grabber and comes as a new picture.
    ::kill(window->pid(), SIGUSR1);
    pollfd wake{grabber.changeFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 5000), 1);
    auto swapped = grabFrame(grabber, 5s);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(rgbAt(*swapped, 320, 100), green);
    EXPECT_EQ(rgbAt(*swapped, 960, 100), blue);

    // A second grabber of the same output starts from the picture as it is.
    auto beside = screencopy->open(target);
    ASSERT_TRUE(beside.grabber) << beside.detail;
    auto current = grabFrame(*beside.grabber, 2s);
    ASSERT_TRUE(current);
    EXPECT_EQ(rgbAt(*current, 320, 100), green);

    // No such output.
    {
        auto none = target;
        none.output = 12345;
        EXPECT_EQ(screencopy->open(none).error, platform_capture::OpenError::missingSource);
    }
    beside.grabber.reset();
    opened.grabber.reset();

    // A window to leave out (a cover's, a private one's) withholds every picture.
    auto exclusion = std::make_shared<platform_capture::WindowExclusion>();
    target.exclusion = exclusion;
    target.settle = 200ms;
    auto withheld = screencopy->open(target);
    ASSERT_TRUE(withheld.grabber) << withheld.detail;
    auto& held = *withheld.grabber;
    ASSERT_TRUE(grabFrame(held, 5s));
    exclusion->setPrivate({7});
    ::kill(window->pid(), SIGUSR1);
    EXPECT_FALSE(grabFrame(held, 1s));
    exclusion->setPrivate({});
    // Once the window is gone the picture comes back, the screen as it is then.
    const auto started = std::chrono::steady_clock::now();
    ::kill(window->pid(), SIGUSR1);
    std::optional<Picture> back;
    for (int i = 0; i < 20 && !back; ++i) {
        back = grabFrame(held, 500ms);
        if (!back) {
            ::kill(window->pid(), SIGUSR1);
            ::kill(window->pid(), SIGUSR1);
        }
    }
    ASSERT_TRUE(back);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

}  // namespace
}  // namespace qm::test
