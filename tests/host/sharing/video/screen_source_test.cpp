// The capture thread's lifetime: a source may be let go from its own frame handler, and a
// grabber is never destroyed while the thread still reads from it. A grabber that tells of its
// changes is read only after one, and no sooner than a frame interval after the last picture.
#include "host/sharing/video/screen_source.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace qm::host::video {
namespace {

using namespace std::chrono_literals;

struct Watch {
    std::atomic<bool> grabbing{false};
    std::atomic<bool> destroyedWhileGrabbing{false};
    std::atomic<int> grabs{0};
    std::atomic<int> grabMillis{0};
    std::atomic<bool> idle{false};  // the screen stands still
};

class WatchedGrabber final : public platform_capture::FrameGrabber {
public:
    explicit WatchedGrabber(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~WatchedGrabber() override {
        if (watch_->grabbing) watch_->destroyedWhileGrabbing = true;
    }
    int width() const override { return 64; }
    int height() const override { return 48; }
    platform_capture::Area bounds() const override { return {0, 0, 64, 48}; }
    platform_capture::GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) override {
        if (watch_->idle) return platform_capture::GrabOutcome::idle;
        watch_->grabbing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_->grabMillis.load()));
        std::memset(bgra, ++watch_->grabs, bytesPerRow * 48);
        watch_->grabbing = false;
        return platform_capture::GrabOutcome::frame;
    }

private:
    std::shared_ptr<Watch> watch_;
};

GrabberOpener watchedOpener(std::shared_ptr<Watch> watch) {
    return [watch](const platform_capture::CaptureTarget&) {
        platform_capture::OpenResult opened;
        opened.grabber = std::make_unique<WatchedGrabber>(watch);
        return opened;
    };
}

TEST(ScreenSource, MayBeLetGoFromItsOwnFrameHandler) {
    auto watch = std::make_shared<Watch>();
    auto holder = std::make_shared<std::shared_ptr<ScreenSource>>();
    std::promise<void> released;
    std::atomic<bool> once{false};
    *holder = std::make_shared<ScreenSource>(watchedOpener(watch), [holder, &released, &once](auto, auto) {
        if (once.exchange(true)) return;
        // Locals only from here: the reset destroys this handler with its source.
        auto* done = &released;
        auto keep = holder;
        keep->reset();  // the last reference goes on the capture thread
        done->set_value();
    });
    auto source = *holder;
    ASSERT_TRUE(std::holds_alternative<ScreenSource::Size>(source->start(wire::StreamSource::display(1), true, false, 60, 64)));
    source->setDeliversVideo(true);
    source.reset();
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
    // The detached thread must end without touching the freed source (a sanitizer build sees it).
    std::this_thread::sleep_for(50ms);
    const int grabs = watch->grabs;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watch->grabs, grabs) << "the capture thread went on after its source was gone";
    holder.reset();
}

TEST(ScreenSource, TwoStopsAtOnceLeaveTheGrabberUntilTheThreadIsDone) {
    auto watch = std::make_shared<Watch>();
    ScreenSource source(watchedOpener(watch), [](auto, auto) {});
    ASSERT_TRUE(std::holds_alternative<ScreenSource::Size>(source.start(wire::StreamSource::display(1), true, false, 60, 64)));
    watch->grabMillis = 200;
    source.setDeliversVideo(true);
    while (!watch->grabbing) std::this_thread::sleep_for(1ms);
    std::thread first([&] { source.stopAndWait(); });
    std::this_thread::sleep_for(20ms);
    source.stopAndWait();  // finds the thread taken by the first and must wait all the same
    first.join();
    EXPECT_FALSE(watch->destroyedWhileGrabbing);
}

TEST(ScreenSource, AConsumerThatBecameReadyGetsAPictureAtOnceFreshOrTheLatestAgain) {
    auto watch = std::make_shared<Watch>();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> shades;  // the first byte of each delivered picture
    ScreenSource source(watchedOpener(watch), [&](std::shared_ptr<const media::PixelBuffer> frame, auto) {
        std::lock_guard lock(mutex);
        shades.push_back(frame->data()[0]);
        arrived.notify_all();
    });
    // One picture a second: anything sooner than that came from grabNow.
    ASSERT_TRUE(std::holds_alternative<ScreenSource::Size>(source.start(wire::StreamSource::display(1), true, false, 1, 64)));
    source.setDeliversVideo(true);
    auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 500ms, [&] { return shades.size() >= count; });
    };
    ASSERT_TRUE(waitFor(1));
    source.grabNow();
    ASSERT_TRUE(waitFor(2));  // a fresh picture
    watch->idle = true;
    source.grabNow();
    ASSERT_TRUE(waitFor(3));  // nothing changed: the latest again
    source.stopAndWait();
    EXPECT_EQ(shades, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(watch->grabs, 2);
}

// A screen that says when it changed: each write to its eventfd is a change.
class NotifyingGrabber final : public platform_capture::FrameGrabber {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> grabs;  // every call, pictures or not
        int pictures = 0;
    };
    NotifyingGrabber(int fd, std::shared_ptr<Log> log) : fd_(fd), log_(std::move(log)) {}
    int width() const override { return 64; }
    int height() const override { return 48; }
    platform_capture::Area bounds() const override { return {0, 0, 64, 48}; }
    int changeFd() const override { return fd_; }
    bool hasChange() override {
        std::uint64_t count = 0;
        if (read(fd_, &count, sizeof count) == sizeof count && count > 0) pending_ = true;
        return pending_;
    }
    platform_capture::GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) override {
        hasChange();
        std::lock_guard lock(log_->mutex);
        log_->grabs.push_back(std::chrono::steady_clock::now());
        if (!pending_) return platform_capture::GrabOutcome::idle;
        pending_ = false;
        std::memset(bgra, ++log_->pictures, bytesPerRow * 48);
        return platform_capture::GrabOutcome::frame;
    }

private:
    int fd_;
    std::shared_ptr<Log> log_;
    bool pending_ = true;  // the first picture
};

// A screen source on a NotifyingGrabber: changes are told through an eventfd, and the first byte
// of each delivered picture is kept.
struct NotifiedScreen {
    NotifiedScreen()
        : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), log(std::make_shared<NotifyingGrabber::Log>()),
          source(
              [this](const platform_capture::CaptureTarget&) {
                  platform_capture::OpenResult opened;
                  opened.grabber = std::make_unique<NotifyingGrabber>(fd, log);
                  return opened;
              },
              [this](std::shared_ptr<const media::PixelBuffer> frame, auto) {
                  std::lock_guard lock(mutex);
                  delivered.push_back(frame->data()[0]);
                  arrived.notify_all();
              }) {}
    ~NotifiedScreen() {
        source.stopAndWait();
        if (fd >= 0) close(fd);
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 2s, [&] { return delivered.size() >= count; });
    }
    // Starts the capture at `fps` pictures a second and waits for its first picture.
    bool startAt(int fps) {
        if (fd < 0) return false;
        if (!std::holds_alternative<ScreenSource::Size>(source.start(wire::StreamSource::display(1), true, false, fps, 64)))
            return false;
        source.setDeliversVideo(true);
        return waitFor(1);
    }
    void change() {
        const std::uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
    }

    const int fd;
    std::shared_ptr<NotifyingGrabber::Log> log;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> delivered;  // the first byte of each picture
    ScreenSource source;
};

TEST(ScreenSource, AScreenThatTellsOfChangesIsReadOncePerChangeUpToTheFrameRate) {
    NotifiedScreen screen;
    auto& [fd, log, mutex, arrived, delivered, source] = screen;
    auto grabCalls = [&] {
        std::lock_guard lock(log->mutex);
        return log->grabs.size();
    };
    const auto interval = 100ms;  // 10 pictures a second
    ASSERT_TRUE(screen.startAt(10));

    // Two changes right after the first picture: one more picture, once the interval is over.
    screen.change();
    screen.change();
    ASSERT_TRUE(screen.waitFor(2));
    // A still screen: nobody asks it for anything (a ticking capture would every 100 ms).
    std::this_thread::sleep_for(4 * interval);
    EXPECT_EQ(grabCalls(), 2u);

    // A change long after the last picture, then one at once after it.
    screen.change();
    ASSERT_TRUE(screen.waitFor(3));
    screen.change();
    ASSERT_TRUE(screen.waitFor(4));
    // The picture a consumer asks for: the latest again, the screen being still.
    source.grabNow();
    ASSERT_TRUE(screen.waitFor(5));
    std::this_thread::sleep_for(2 * interval);
    source.stopAndWait();

    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4, 4}));
    std::lock_guard grabbed(log->mutex);
    ASSERT_EQ(log->grabs.size(), 5u);  // four changes and the asked-for picture
    // Timed from inside the grab, a little after the thread chose to grab. A picture after a still
    // stretch may follow the one before it by half an interval; two in a row hold the rate.
    const auto slack = interval / 10;
    EXPECT_GE(log->grabs[1] - log->grabs[0], interval - slack);
    EXPECT_GE(log->grabs[3] - log->grabs[2], interval / 2 - slack);
}

// A screen that draws a little faster than the frame rate (a 60.02 Hz monitor at 60 a second):
// each change is read as it comes, not held back a little longer each time until the wait is a
// whole interval. Changes 4 % apart less than the interval, 16 of them: the waits would have
// grown by 4 ms each, to 60 ms.
TEST(ScreenSource, AScreenALittleFasterThanTheFrameRateIsReadAsItChanges) {
    const auto interval = 100ms;  // 10 pictures a second
    NotifiedScreen screen;
    ASSERT_TRUE(screen.startAt(10));
    std::this_thread::sleep_for(interval);
    std::vector<std::chrono::steady_clock::time_point> changes;
    auto at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < 16; ++i) {
        std::this_thread::sleep_until(at);
        changes.push_back(std::chrono::steady_clock::now());
        screen.change();
        ASSERT_TRUE(screen.waitFor(i + 2));
        at += interval - interval / 25;
    }
    screen.source.stopAndWait();

    std::lock_guard grabbed(screen.log->mutex);
    ASSERT_EQ(screen.log->grabs.size(), changes.size() + 1);
    std::vector<long> waits;
    for (std::size_t i = 0; i < changes.size(); ++i)
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(screen.log->grabs[i + 1] - changes[i]).count());
    // The middle wait: a change the test itself sent late (a busy machine) may wait once.
    auto sorted = waits;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 15) << ::testing::PrintToString(waits);
}

// What the video hub does with a busy encoder: it refuses a picture, and asks for it again
// (grabNow) once free. The picture asked for is the refused one again; the change that follows
// is read an interval after the refused picture, not an interval after it was asked for again.
TEST(ScreenSource, APictureAskedForAgainHoldsBackNoChangeAfterIt) {
    NotifiedScreen screen;
    auto& [fd, log, mutex, arrived, delivered, source] = screen;
    const auto interval = 200ms;  // 5 pictures a second
    ASSERT_TRUE(screen.startAt(5));
    std::this_thread::sleep_for(interval);
    screen.change();
    ASSERT_TRUE(screen.waitFor(2));  // the picture the consumer refuses
    std::this_thread::sleep_for(interval / 4);
    source.grabNow();
    ASSERT_TRUE(screen.waitFor(3));  // taken now
    std::this_thread::sleep_for(interval / 4);
    screen.change();  // the next change, before the interval of the refused picture is over
    ASSERT_TRUE(screen.waitFor(4));
    source.stopAndWait();

    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 2, 3}));
    std::lock_guard grabbed(log->mutex);
    ASSERT_EQ(log->grabs.size(), 4u);
    // The refused picture's interval began when it was due (an interval after the first
    // picture), not when the change behind it happened to be read; a change may be read up to a
    // sixteenth of an interval before its turn.
    EXPECT_GE(log->grabs[3] - log->grabs[0], 2 * interval - interval / 16 - 1ms);
    EXPECT_LT(log->grabs[3] - log->grabs[1], interval + interval / 2);
}

}  // namespace
}  // namespace qm::host::video
