// Thumbnails over fake screens: their size rule, the downscale and the JPEG, and the passes:
// every display once, nothing more while nothing changes, everything again for a new watcher,
// only the display that changed, nothing from a pass during which the left-out windows changed.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "host/sharing/video/source_thumbnails.h"
#include "host/sharing/video/thumbnail_picture.h"
#include "tests/host/sharing/video/video_test_support.h"

namespace qm::host::video {
namespace {

using namespace std::chrono_literals;
using test::FakeScreen;

TEST(ThumbnailPicture, SizesFollowTheDisplaysProportions) {
    const struct {
        int width, height;
        PictureSize size;
    } cases[] = {
        {1512, 982, {320, 207}},  // 207.8: the fraction is dropped
        {1920, 1080, {320, 180}},
        {1280, 720, {320, 180}},
        {1, 3, {320, 960}},      // narrower than 2 counts as 1
        {0, 3, {320, 960}},
        {100000, 10, {320, 1}},  // at least one row
    };
    for (const auto& c : cases) EXPECT_EQ(thumbnailSize(c.width, c.height), c.size) << c.width << "x" << c.height;
}

TEST(ThumbnailPicture, DownscaleAveragesAndTheJpegHasTheSize) {
    // 4x2: the left half black and white rows (average grey 128), the right half red.
    std::vector<std::uint8_t> bgra = {
        0, 0, 0, 255, 0, 0, 0, 255,         0, 0, 255, 255, 0, 0, 255, 255,
        255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255,
    };
    const auto small = downscale(bgra.data(), 16, {4, 2}, {2, 1});
    ASSERT_EQ(small.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(small.begin(), small.begin() + 3), (std::vector<std::uint8_t>{128, 128, 128}));
    EXPECT_EQ(std::vector<std::uint8_t>(small.begin() + 4, small.begin() + 7), (std::vector<std::uint8_t>{0, 0, 255}));
    EXPECT_TRUE(downscale(bgra.data(), 16, {4, 2}, {0, 1}).empty());

    const std::vector<std::uint8_t> picture(std::size_t(320) * 180 * 4, 90);
    auto jpeg = encodeJpeg(picture, {320, 180}, 60);
    ASSERT_TRUE(jpeg);
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, sampling = 0, colours = 0;
    ASSERT_EQ(tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &sampling, &colours), 0);
    tjDestroy(handle);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 180);
    EXPECT_FALSE(encodeJpeg({}, {320, 180}, 60));
}

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<wire::SourceThumbnail>> lists;

    SourceThumbnails::Send sink() {
        return [this](const std::vector<wire::SourceThumbnail>& list) {
            std::lock_guard lock(mutex);
            lists.push_back(list);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return lists.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return lists.size();
    }
    std::vector<wire::SourceThumbnail> last() {
        std::lock_guard lock(mutex);
        return lists.back();
    }
};

std::vector<std::uint32_t> displaysOf(const std::vector<wire::SourceThumbnail>& list) {
    std::vector<std::uint32_t> ids;
    for (const auto& t : list) ids.push_back(t.displayID);
    return ids;
}

struct ThumbnailsTest : ::testing::Test {
    // Two displays, each a screen of its own that stays still after its first picture.
    std::map<std::uint32_t, std::shared_ptr<FakeScreen>> screens{{11, std::make_shared<FakeScreen>()},
                                                                 {12, std::make_shared<FakeScreen>()}};
    std::shared_ptr<platform_capture::WindowExclusion> exclusion = std::make_shared<platform_capture::WindowExclusion>();
    std::function<void()> duringGrab;
    std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<SourceThumbnails> thumbnails;

    void SetUp() override {
        for (auto& [id, screen] : screens) screen->idle = true;
        ThumbnailEnvironment env;
        env.displays = [passes = passes] {
            ++*passes;
            std::vector<platform_display::Monitor> list(2);
            list[0].id = 11;
            list[0].bounds = {0, 0, 640, 480};
            list[1].id = 12;
            list[1].bounds = {640, 0, 1512, 982};
            return list;
        };
        env.openGrabber = [this](const platform_capture::CaptureTarget& target) {
            EXPECT_FALSE(target.showsCursor);
            EXPECT_EQ(target.exclusion, exclusion);
            if (duringGrab) duringGrab();
            return test::fakeOpener(screens.at(target.id), target.id == 11 ? 640 : 1512, target.id == 11 ? 480 : 982)(target);
        };
        env.exclusion = exclusion;
        env.pause = 20ms;
        thumbnails = std::make_unique<SourceThumbnails>(env);
    }
};

TEST_F(ThumbnailsTest, OnlyChangedPicturesAreSentAndANewWatcherGetsThemAll) {
    Received first, second;
    thumbnails->setWatching(true, &first, first.sink());
    ASSERT_TRUE(first.waitFor(1));
    auto list = first.last();
    EXPECT_EQ(displaysOf(list), (std::vector<std::uint32_t>{11, 12}));
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, sampling = 0, colours = 0;
    ASSERT_EQ(tjDecompressHeader3(handle, list[1].jpeg.data(), list[1].jpeg.size(), &width, &height, &sampling, &colours), 0);
    tjDestroy(handle);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 207);

    // Still screens: nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.count(), 1u);

    // A second watcher: the next pass sends every display's picture, to both.
    thumbnails->setWatching(true, &second, second.sink());
    ASSERT_TRUE(second.waitFor(1));
    ASSERT_TRUE(first.waitFor(2));
    EXPECT_EQ(displaysOf(second.last()), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(displaysOf(first.last()), (std::vector<std::uint32_t>{11, 12}));

    // Only the second display changes: one thumbnail, for it.
    screens.at(12)->idle = false;
    ASSERT_TRUE(second.waitFor(2));
    screens.at(12)->idle = true;
    EXPECT_EQ(displaysOf(second.last()), (std::vector<std::uint32_t>{12}));

    // The last watcher leaving ends the passes.
    thumbnails->setWatching(false, &first);
    thumbnails->setWatching(false, &second);
    EXPECT_FALSE(thumbnails->watching());
    std::this_thread::sleep_for(50ms);
    const int passed = passes->load();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(passes->load(), passed);

    // Watching again later starts anew and sends everything.
    Received third;
    thumbnails->setWatching(true, &third, third.sink());
    ASSERT_TRUE(third.waitFor(1));
    EXPECT_EQ(displaysOf(third.last()), (std::vector<std::uint32_t>{11, 12}));
}

TEST_F(ThumbnailsTest, APassDuringWhichAWindowBecomesPrivateSendsNothing) {
    std::atomic<int> opens{0};
    duringGrab = [&] {
        if (++opens == 2) exclusion->setPrivate({0x400001});  // while the first pass is under way
    };
    Received watcher;
    thumbnails->setWatching(true, &watcher, watcher.sink());
    ASSERT_TRUE(watcher.waitFor(1));
    // The first pass was thrown away after storing display 11's digest; the next one sends only
    // what was not sent yet.
    EXPECT_EQ(displaysOf(watcher.last()), (std::vector<std::uint32_t>{12}));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(watcher.count(), 1u);
}

TEST_F(ThumbnailsTest, WithoutPermissionOrPicturesNothingIsSent) {
    ThumbnailEnvironment env;
    env.displays = [] { return std::vector<platform_display::Monitor>(1); };
    env.openGrabber = [](const platform_capture::CaptureTarget&) { return platform_capture::OpenResult{}; };
    env.pause = 10ms;
    SourceThumbnails failing(env);
    env.openGrabber = test::fakeOpener(std::make_shared<FakeScreen>());
    env.screenCaptureAllowed = [] { return false; };
    SourceThumbnails refused(env);
    Received a, b;
    failing.setWatching(true, &a, a.sink());
    refused.setWatching(true, &b, b.sink());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(b.count(), 0u);
    EXPECT_TRUE(refused.watching());
}

}  // namespace
}  // namespace qm::host::video
