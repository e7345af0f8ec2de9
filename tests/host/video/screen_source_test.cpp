// The capture thread's lifetime: a source may be let go from its own frame handler, and a
// grabber is never destroyed while the thread still reads from it.
#include "host/video/screen_source.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::host::video
