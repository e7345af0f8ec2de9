#include "host/sharing/video/screen_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "kit/media/test_pattern.h"
#include "kit/runtime/thread_name.h"

namespace qm::host::video {
namespace {

using Clock = std::chrono::steady_clock;

// Set on a capture thread whose source was stopped from one of the thread's own handlers: the
// source may be destroyed as soon as the handler returns, so the thread ends without touching it.
thread_local bool stoppedFromOwnHandler = false;

media::MediaTime hostClockNow() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    return media::MediaTime::micros(us);
}

const char* statusName(wire::CaptureStatus s) {
    switch (s) {
        case wire::CaptureStatus::preparing: return "preparing";
        case wire::CaptureStatus::ready: return "ready";
        case wire::CaptureStatus::sourceUnavailable: return "sourceUnavailable";
        case wire::CaptureStatus::permissionRequired: return "permissionRequired";
        case wire::CaptureStatus::interrupted: return "interrupted";
    }
    return "?";
}

}  // namespace

std::string describe(const SourceMode& mode) {
    switch (mode.kind) {
        case SourceMode::Kind::screen: return "screen";
        case SourceMode::Kind::testPattern: return "testPattern";
        case SourceMode::Kind::unavailable: return std::string("unavailable(") + statusName(mode.status) + ")";
    }
    return "?";
}

std::string describe(const wire::StreamSource& source) {
    return std::string(source.kind == wire::StreamSource::Kind::display ? "display(" : "window(") +
           std::to_string(source.id) + ")";
}

ScreenSource::ScreenSource(GrabberOpener opener, FrameHandler onFrame, Rect mainBounds)
    : opener_(std::move(opener)), onFrame_(std::move(onFrame)), inputBounds_(mainBounds) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ScreenSource::~ScreenSource() {
    stopAndWait();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void ScreenSource::wakeThread() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    }
    wake_.notify_all();
}

void ScreenSource::sleepUntil(Clock::time_point until, int changeFd) {
    if (wakeFd_ < 0) {  // no descriptor to wake on: a short nap, as the state is looked at again anyway
        std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(5)));
        return;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {changeFd, POLLIN, 0}};
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{time_t(seconds.count()),
                           long(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    if (ppoll(fds, changeFd >= 0 ? 2 : 1, &timeout, nullptr) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
    }
}

ScreenSource::Size ScreenSource::scaledSize(int width, int height, int maxWidth) {
    if (width > maxWidth && width > 0) {
        height = int(std::int64_t(maxWidth) * height / width);
        width = maxWidth;
    }
    return {width & ~1, height & ~1};
}

std::variant<ScreenSource::Size, ScreenSource::StartError> ScreenSource::start(const wire::StreamSource& source,
                                                                               bool video, bool showsCursor,
                                                                               int fps, int maxWidth) {
    platform_capture::CaptureTarget target;
    target.kind = source.kind == wire::StreamSource::Kind::display ? platform_capture::CaptureTarget::Kind::monitor
                                                                  : platform_capture::CaptureTarget::Kind::window;
    target.id = source.id;
    target.showsCursor = showsCursor;
    auto opened = opener_ ? opener_(target) : platform_capture::OpenResult{};
    if (!opened.grabber) {
        StartError error;
        error.missingSource = opened.error == platform_capture::OpenError::missingSource;
        error.description = opened.detail.empty() ? "no capture available" : opened.detail;
        return error;
    }
    Size size = scaledSize(opened.grabber->width(), opened.grabber->height(), maxWidth);
    auto area = opened.grabber->bounds();
    {
        std::lock_guard lock(mutex_);
        grabber_ = std::move(opened.grabber);
        streamAlive_ = true;
        fps_ = fps > 0 ? fps : 60;
        size_ = size;
        inputBounds_ = {area.x, area.y, area.width, area.height};
        mode_ = SourceMode::screen();
        (void)video;  // the owner records and switches delivery itself
    }
    ensureThread();
    return size;
}

void ScreenSource::ensureThread() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    threadRunning_ = true;
    thread_ = std::thread([this] { run(); });
}

bool ScreenSource::setDeliversVideo(bool on) {
    {
        std::lock_guard lock(mutex_);
        if (mode_.kind == SourceMode::Kind::screen && !streamAlive_) return false;
        if (on == deliversVideo_) return true;
        deliversVideo_ = on;
    }
    wakeThread();
    if (on) ensureThread();
    return true;
}

void ScreenSource::scheduleReplay(double delaySeconds) {
    {
        std::lock_guard lock(mutex_);
        if (delaySeconds <= 0) {
            replayNow_ = true;
        } else if (!replayAt_) {
            replayAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(delaySeconds));
        }
    }
    wakeThread();
}

void ScreenSource::grabNow() {
    {
        std::lock_guard lock(mutex_);
        grabNow_ = true;
    }
    wakeThread();
}

void ScreenSource::stopAndWait() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        streamAlive_ = false;
        thread = std::move(thread_);
    }
    wakeThread();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own handler: no grab is running, and none starts again.
            stoppedFromOwnHandler = true;
            thread.detach();
            std::lock_guard lock(mutex_);
            threadRunning_ = false;
        } else {
            thread.join();
        }
    }
    std::unique_lock lock(mutex_);
    // Another caller may be joining the thread right now: the grabber goes only once the thread
    // no longer uses it.
    wake_.wait(lock, [&] { return !threadRunning_; });
    grabber_.reset();
}

SourceMode ScreenSource::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}
void ScreenSource::setMode(SourceMode mode) {
    {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    wakeThread();
}
bool ScreenSource::deliversVideo() const {
    std::lock_guard lock(mutex_);
    return deliversVideo_;
}
ScreenSource::Size ScreenSource::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}
Rect ScreenSource::inputBounds() const {
    std::lock_guard lock(mutex_);
    return inputBounds_;
}

bool ScreenSource::excludesWindows() const {
    std::lock_guard lock(mutex_);
    return grabber_ && streamAlive_ && grabber_->excludesWindows();
}

std::string ScreenSource::exclusionProblem() const {
    std::lock_guard lock(mutex_);
    if (!grabber_ || !streamAlive_) return "the capture has stopped";
    return grabber_->exclusionProblem();
}

void ScreenSource::recheck() { wakeThread(); }

void ScreenSource::setPrivacyHold(bool held) {
    const bool was = privacyHold_.exchange(held);
    // A released capture sends a fresh picture at once rather than waiting for a change.
    if (was && !held) scheduleReplay(0);
}

std::shared_ptr<media::PixelBuffer> ScreenSource::freeBuffer(int width, int height) {
    for (auto& b : pool_)
        if (b.use_count() == 1 && b->width() == width && b->height() == height) return b;
    auto made = media::PixelBuffer::make(width, height);
    if (!made) return nullptr;
    auto buffer = std::make_shared<media::PixelBuffer>(std::move(*made));
    if (pool_.size() < 6) pool_.push_back(buffer);
    return buffer;
}

void ScreenSource::deliver(std::shared_ptr<const media::PixelBuffer> frame, media::MediaTime time) {
    if (privacyHold_.load()) {
        latestFrame_.reset();
        return;
    }
    if (lastTime_.isValid() && time.toMicros() <= lastTime_.toMicros())
        time = media::MediaTime::micros(lastTime_.toMicros() + 1);
    latestFrame_ = frame;
    lastTime_ = time;
    if (onFrame_) onFrame_(std::move(frame), time);
}

void ScreenSource::run() {
    runtime::setCurrentThreadName("quillmere.capture");
    // The earliest time of the next grab: the next tick for a grabber that cannot say when its
    // source changed, and for one that can, an interval after the last picture was due.
    auto next = Clock::now();
    bool changed = false;  // the grabber told of a change not grabbed yet
    bool changeDriven = false;
    auto lastNext = next;
    for (;;) {
        if (stoppedFromOwnHandler) return;
        bool replay = false, grab = false, pattern = false, wanted = false;
        platform_capture::FrameGrabber* grabber = nullptr;
        Clock::time_point until;
        int watchFd = -1;
        {
            std::unique_lock lock(mutex_);
            const auto interval = std::chrono::microseconds(
                mode_.kind == SourceMode::Kind::testPattern ? 33'000 : 1'000'000 / std::max(1, fps_));
            if (stopping_) {
                threadRunning_ = false;
                wake_.notify_all();
                return;
            }
            auto now = Clock::now();
            if (replayAt_ && *replayAt_ <= now) {
                replayAt_.reset();
                replayNow_ = true;
            }
            const bool producing = deliversVideo_ && (mode_.kind == SourceMode::Kind::testPattern ||
                                                      (mode_.kind == SourceMode::Kind::screen && streamAlive_));
            grabber = grabber_.get();
            // A screen whose grabber tells of changes is read once it changed, at most once an
            // interval. Asking takes in what arrived, also while nothing is delivered.
            const int changeFd =
                mode_.kind == SourceMode::Kind::screen && streamAlive_ && grabber ? grabber->changeFd() : -1;
            if (changeFd >= 0) changed = grabber->hasChange() || changed;
            changeDriven = changeFd >= 0;
            if (replayNow_) {
                replayNow_ = false;
                replay = true;
            } else {
                wanted = producing && grabNow_;
                grabNow_ = false;
                // A change may be read a little before its turn: a screen that draws a little
                // faster than the frame rate (a 60.02 Hz monitor, at 60 a second) would otherwise
                // meet each turn a little earlier than the one before, and wait longer each time,
                // up to a whole interval, before a picture is skipped and the wait begins again.
                const auto early = changeDriven ? interval / 16 : std::chrono::microseconds(0);
                const bool due = producing && next - early <= now && (changed || !changeDriven);
                if (wanted || due) {
                    lastNext = next;
                    if (changeDriven) {
                        // An interval after the time this picture was due, so that a grab that
                        // came late (the thread woke late) does not hold back the ones after it,
                        // and at least half an interval after this one. A picture asked for out
                        // of turn (the consumer refused the last one while busy, and is free
                        // now) is no new turn: the interval began with the picture refused, and
                        // the change after it is read when that interval ends, not a whole one
                        // after this (it would be lost to the change after that one).
                        // A change read before its turn starts the next interval from now.
                        if (!wanted || due) next = (now < next ? now : std::max(next, now - interval / 2)) + interval;
                    } else {
                        // A picture asked for moves the next tick a whole interval after it.
                        next = wanted ? now + interval : std::max(next + interval, now - interval);
                    }
                    grab = mode_.kind == SourceMode::Kind::screen;
                    pattern = mode_.kind == SourceMode::Kind::testPattern;
                    changed = false;
                } else {
                    until = producing && (!changeDriven || changed) ? next - early : now + std::chrono::seconds(1);
                    if (replayAt_ && *replayAt_ < until) until = *replayAt_;
                    if (producing && !changed) watchFd = changeFd;
                }
            }
        }
        if (!replay && !grab && !pattern) {
            sleepUntil(until, watchFd);
            continue;
        }
        if (replay) {
            if (latestFrame_) deliver(latestFrame_, hostClockNow());
            continue;
        }
        if (pattern) {
            auto s = size();
            if (auto f = media::TestPattern::frame(s.width, s.height, patternIndex_)) {
                ++patternIndex_;
                deliver(std::make_shared<const media::PixelBuffer>(std::move(*f)), hostClockNow());
            }
            continue;
        }
        if (!grab || !grabber) continue;
        auto buffer = freeBuffer(grabber->width(), grabber->height());
        if (!buffer) continue;
        // The compositor's own memory where it lends its picture (no copy); else ours.
        platform_capture::LentPicture lent;
        auto outcome = grabber->grabOrLend(buffer->data(), buffer->bytesPerRow(), lent);
        if (outcome == platform_capture::GrabOutcome::frame) {
            if (lent.data) {
                if (auto picture = media::PixelBuffer::lend(grabber->width(), grabber->height(), lent.bytesPerRow,
                                                            lent.data, std::move(lent.keep)))
                    deliver(std::move(picture), hostClockNow());
                continue;
            }
            deliver(buffer, hostClockNow());
        } else if (outcome == platform_capture::GrabOutcome::idle) {
            if (wanted && latestFrame_) deliver(latestFrame_, hostClockNow());
            // Nothing to show after all (the pointer moved off the area): a change right after
            // is not held back by this grab.
            else if (changeDriven && !wanted) next = lastNext;
        } else if (outcome == platform_capture::GrabOutcome::stopped) {
            std::function<void()> interrupted;
            {
                std::lock_guard lock(mutex_);
                if (!streamAlive_) continue;  // stopped by the owner meanwhile
                streamAlive_ = false;
                interrupted = onInterruption;
            }
            if (interrupted) interrupted();
        }
    }
}

}  // namespace qm::host::video
