// A copier keeps two buffers: the newest picture, which grabbers copy from under the copier's
// mutex, and the one the compositor fills next. Its Wayland objects are the connection thread's.
#include "platform/capture/screencopy_grabber.h"

#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/capture/screencopy_picture.h"
#include "platform/capture/shared_source_grabber.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/shm_buffer.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace qm::platform_capture {

namespace screencopy_detail {

using Clock = std::chrono::steady_clock;
using platform_wayland::ShmBuffer;

// Looked at in request(), before the next copy is asked for. A copy already asked for is not taken
// back, so over a still screen it stays pending however long nobody reads.
constexpr auto restAfter = std::chrono::seconds(2);
// After a failed copy (the output went dark, say) the next one is asked for this much later.
constexpr auto retryAfter = std::chrono::milliseconds(250);
// Failures in a row, since onReady() sets the count back to zero. With a retry after 250 ms, the
// copier gives up at the 20th, after 19 pauses, or at least 4.75 seconds.
constexpr int failuresEnough = 20;

// screencopy_picture.h spells these values out so that it needs no Wayland header; here they are
// held against the real ones.
static_assert(shm_format::argb8888 == WL_SHM_FORMAT_ARGB8888 && shm_format::xrgb8888 == WL_SHM_FORMAT_XRGB8888 &&
              shm_format::abgr8888 == WL_SHM_FORMAT_ABGR8888 && shm_format::xbgr8888 == WL_SHM_FORMAT_XBGR8888);

// One output copied again and again for every grabber of it.
class Copier : public std::enable_shared_from_this<Copier> {
public:
    // Runs on the opener's thread, so it just stores its arguments; everything that touches
    // Wayland waits for start().
    Copier(std::shared_ptr<platform_wayland::Connection> connection, std::uint32_t output, bool cursor)
        : connection_(std::move(connection)), outputId_(output), cursor_(cursor) {}

    // On the connection's thread.
    bool start() {
        output_ = connection_->output(outputId_);
        manager_ = static_cast<zwlr_screencopy_manager_v1*>(connection_->bind(&zwlr_screencopy_manager_v1_interface, 3));
        if (!output_ || !manager_) {
            fail(output_ ? "the compositor offers no screen copy" : "the output is gone");
            return false;
        }
        // Must come before request(): with interest_ still at its zero default the copier would
        // count as unread for longer than restAfter and rest at once. No lock is taken because the
        // copier enters the map, where others find it, after start() has succeeded.
        interest_ = Clock::now();
        request();
        return true;
    }

    // On the connection's thread.
    void stop() {
        // The frame's listener holds a bare pointer to this copier, so the frame has to be gone
        // before the copier is deleted. Buffers go last, when no copy of ours refers to them any
        // more.
        if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
        frame_ = nullptr;
        if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
        manager_ = nullptr;
        std::lock_guard lock(mutex_);
        for (auto& b : buffers_) b.reset();
    }

    // From a grabber's thread: someone reads. A resting copier asks for a copy again.
    void interested() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            interest_ = Clock::now();
            // Clearing resting_ under the same lock lets one caller post the request, however many
            // grabbers ask at once. interest_ is already renewed by then, so the posted request()
            // does not find the old time and rest again.
            wake = resting_ && !failed_;
            resting_ = false;
        }
        if (wake)
            connection_->post([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->request();
            });
    }

    std::shared_ptr<platform_wayland::Connection> connection_;
    const std::uint32_t outputId_;
    const bool cursor_;

    // What grabbers read, under mutex_.
    mutable std::mutex mutex_;
    // Waited on in ScreencopyGrabber::open() for the first picture or a failure; open grabbers are
    // woken through watchers_ instead.
    std::condition_variable ready_;
    std::array<std::unique_ptr<ShmBuffer>, 2> buffers_;
    // Index into buffers_, or -1 until the first copy is ready. It becomes valid in the same
    // locked step that raises sequence_ above 0.
    int newest_ = -1;
    bool yInvert_ = false;
    // When the newest picture was presented, or when it arrived if the compositor told no usable
    // time. Withholding compares it with the end of the settling time.
    Clock::time_point composed_{};
    // Counts finished copies. Zero means no picture yet, which open() waits on and onFailed()
    // takes as a reason to give up at once.
    std::uint64_t sequence_ = 0;
    // Never cleared: a failed copier stays failed, and its grabbers report that they stopped.
    bool failed_ = false;
    std::string failure_;
    WakeList watchers_;
    Clock::time_point interest_{};
    bool resting_ = false;

    void tellWatchers() const { watchers_.tell(); }

private:
    // On the connection's thread: asks for the next copy, unless one is asked for already.
    void request() {
        // At most one frame is under way, so callers may ask freely: start(), a finished copy, a
        // retry and a waking grabber all come through here.
        if (frame_ || !manager_) return;
        {
            std::lock_guard lock(mutex_);
            if (failed_) return;
            // Deciding to rest and setting resting_ happen under one lock, so a grabber calling
            // interested() either renews the time before this check or sees resting_ and posts a
            // new request.
            if (Clock::now() - interest_ > restAfter) {
                resting_ = true;
                return;
            }
        }
        // considerBuffer() keeps the first offer that fits, so last frame's choice has to be
        // cleared for this frame's offers to count.
        offer_.reset();
        frame_ = zwlr_screencopy_manager_v1_capture_output(manager_, cursor_ ? 1 : 0, output_);
        // Static because libwayland keeps the pointer rather than a copy of the table. The entries
        // must stand in the protocol's event order.
        static const zwlr_screencopy_frame_v1_listener listener = {
            &Copier::onBuffer, &Copier::onFlags, &Copier::onReady,     &Copier::onFailed,
            &Copier::onDamage, &Copier::onDmabuf, &Copier::onBufferDone};
        zwlr_screencopy_frame_v1_add_listener(frame_, &listener, this);
        // From version 3 on the compositor ends its list of buffers with buffer_done.
        awaitDone_ = zwlr_screencopy_manager_v1_get_version(manager_) >= 3;
        copied_ = false;
        frameInverted_ = false;
    }

    static void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                         uint32_t stride) {
        auto* self = static_cast<Copier*>(data);
        considerBuffer(self->offer_, ScreencopyBuffer{format, width, height, stride});
        if (!self->awaitDone_) self->copy();
    }

    static void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}

    static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<Copier*>(data)->copy(); }

    // Kept apart from yInvert_ until the copy is ready, because grabbers may still be reading the
    // previous picture, which can be the other way up.
    static void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
        static_cast<Copier*>(data)->frameInverted_ = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    }

    static void onDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}

    static void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t secondsHigh, uint32_t secondsLow,
                        uint32_t nanoseconds) {
        auto* self = static_cast<Copier*>(data);
        const auto presented = presentedAt(secondsHigh, secondsLow, nanoseconds);
        // The frame must be destroyed and frame_ cleared before request() below, which does
        // nothing while a frame is set.
        zwlr_screencopy_frame_v1_destroy(self->frame_);
        self->frame_ = nullptr;
        self->failures_ = 0;
        {
            // Index, orientation, time and sequence change together, so a grabber never pairs one
            // picture's pixels with another's orientation or time. The watchers are told under the
            // lock too, as WakeList requires.
            std::lock_guard lock(self->mutex_);
            self->newest_ = self->filling_;
            self->yInvert_ = self->frameInverted_;
            self->composed_ = presented.value_or(Clock::now());
            ++self->sequence_;
            self->tellWatchers();
        }
        self->ready_.notify_all();
        self->request();
    }

    static void onFailed(void* data, zwlr_screencopy_frame_v1*) {
        auto* self = static_cast<Copier*>(data);
        zwlr_screencopy_frame_v1_destroy(self->frame_);
        self->frame_ = nullptr;
        bool first = false;
        {
            std::lock_guard lock(self->mutex_);
            first = self->sequence_ == 0;
        }
        // A failure before any picture ends the copier at once, so open() gets its answer without
        // waiting out its time limit. Later failures are counted, and retried until
        // failuresEnough.
        if (first || ++self->failures_ >= failuresEnough) {
            self->fail("the compositor could not copy the screen");
            return;
        }
        // The timer holds a weak pointer, so a pending retry does not keep a copier going that its
        // grabbers have let go.
        self->connection_->postAfter(retryAfter, [weak = self->weak_from_this()] {
            if (auto copier = weak.lock()) copier->request();
        });
    }

    // The compositor told which buffers it fills: the copy goes into the one not holding the
    // newest picture.
    void copy() {
        // Before version 3 each buffer event calls copy(), so copied_ lets just the first through.
        // frame_ is null once a failure has ended the frame.
        if (!frame_ || copied_) return;
        if (!offer_) {
            fail("the compositor copies the screen in no format we read");
            return;
        }
        const ScreencopyBuffer o = *offer_;
        int target = 0;
        {
            std::lock_guard lock(mutex_);
            const auto& known = buffers_[0] ? buffers_[0] : buffers_[1];
            // Grabbers fixed their width and height when they opened, so a new size ends this
            // copier instead of changing under them. Either buffer will do for comparison, since
            // both are made in the same size.
            if (known && (known->width != int(o.width) || known->height != int(o.height))) {
                failLocked("the screen changed its size");
                return;
            }
            // The first copy goes into buffer 0 (newest_ is -1), the next into 1, then 0 again.
            target = newest_ == 0 ? 1 : 0;
            auto& buffer = buffers_[std::size_t(target)];
            // Stride and format may change between copies: just the spare buffer is remade, and
            // copyPicture() takes the shape from whichever buffer it reads.
            if (!buffer || buffer->stride != int(o.stride) || buffer->format != o.format) {
                buffer = ShmBuffer::make(connection_->shm(), int(o.width), int(o.height), int(o.stride), o.format);
                if (!buffer) {
                    failLocked("no shared memory for the screen's pictures");
                    return;
                }
            }
            filling_ = target;
        }
        wl_buffer* buffer = buffers_[std::size_t(target)]->buffer();
        // Each once the output changed; the first at once (to a new binding the whole output
        // counts as changed).
        zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer);
        copied_ = true;
    }

    // Takes mutex_ itself, so a caller already holding it must use failLocked() or it would
    // deadlock. Both touch frame_ and so belong on the connection's thread.
    void fail(const std::string& why) {
        if (frame_) {
            zwlr_screencopy_frame_v1_destroy(frame_);
            frame_ = nullptr;
        }
        std::lock_guard lock(mutex_);
        failLocked(why);
    }

    void failLocked(const std::string& why) {
        if (frame_) {
            zwlr_screencopy_frame_v1_destroy(frame_);
            frame_ = nullptr;
        }
        // The first reason is kept, and grabbers are woken for it once.
        if (failed_) return;
        failed_ = true;
        failure_ = why;
        tellWatchers();
        ready_.notify_all();
    }

    // The connection thread's.
    wl_output* output_ = nullptr;
    zwlr_screencopy_manager_v1* manager_ = nullptr;
    zwlr_screencopy_frame_v1* frame_ = nullptr;
    std::optional<ScreencopyBuffer> offer_;
    bool awaitDone_ = true;
    bool copied_ = false;
    bool frameInverted_ = false;
    int filling_ = 0;
    int failures_ = 0;
};

}  // namespace screencopy_detail

using screencopy_detail::Copier;

// The mutex guards the map. Its pointers are weak, so grabbers alone decide how long a copier
// lives; the key is the output's id and whether the pointer is drawn in.
struct Screencopy::Impl {
    std::shared_ptr<platform_wayland::Connection> connection;
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, bool>, std::weak_ptr<Copier>> copiers;
};

namespace screencopy_detail {

class ScreencopyGrabber final : public SharedSourceGrabber<Copier> {
public:
    ScreencopyGrabber(std::shared_ptr<Copier> copier, ScreencopyTarget target, Area area)
        : SharedSourceGrabber(std::move(copier), area), target_(std::move(target)) {}

    OpenResult open() {
        auto& c = *source_;
        std::unique_lock lock(c.mutex_);
        // Waiting releases the mutex, which onReady() and fail() need to publish their result. A
        // copier that already holds a picture passes without waiting.
        c.ready_.wait_until(lock, Clock::now() + target_.startLimit, [&] { return c.failed_ || c.sequence_ > 0; });
        if (c.failed_) return fail(OpenError::missingSource, c.failure_);
        if (c.sequence_ == 0) return fail(OpenError::unsupported, "the compositor copied no picture of the screen");
        const auto& newest = c.buffers_[std::size_t(c.newest_)];
        // Rounded down to even: a picture 1367 pixels wide gives 1366, and its last column is left
        // out. The bounds below fall back to the unrounded size.
        width_ = newest->width & ~1;
        height_ = newest->height & ~1;
        if (width_ < 2 || height_ < 2) return fail(OpenError::missingSource, "the screen's picture is too small");
        if (area_.empty()) area_ = {0, 0, newest->width, newest->height};
        return {};
    }

    bool hasChange() override {
        // Called before the lock below, since it takes the same mutex.
        source_->interested();
        // Wakes are drained before the sequence is read, so a picture finished in between leaves
        // the descriptor readable instead of being missed.
        if (const auto news = wakeNews(target_.exclusion.get())) return *news;
        auto& c = *source_;
        std::lock_guard lock(c.mutex_);
        // Reported as a change so that the caller goes on to grab() and learns there that the
        // source has stopped.
        if (c.failed_ || !c.connection_->alive()) return true;
        return c.newest_ >= 0 && (first_ || c.sequence_ != sequenceLooked_);
    }

    GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) override {
        // Held until the function returns, so a writer changing the excluded windows waits for
        // this copy to end. It is taken before the source's mutex; keep that order.
        std::optional<WindowExclusion::Reading> exclusion;
        if (target_.exclusion) exclusion.emplace(*target_.exclusion);
        source_->interested();
        auto& c = *source_;
        std::lock_guard lock(c.mutex_);
        if (c.failed_ || !c.connection_->alive()) return GrabOutcome::stopped;
        if (withholding_.withhold(exclusion, target_.settle)) return GrabOutcome::idle;
        // Noted even when the picture is then refused as too early, so hasChange() does not report
        // the same one again. sequenceGrabbed_ moves only when pixels were copied.
        sequenceLooked_ = c.sequence_;
        // With a settle of 300 ms and withholding found over at 1000 ms, a picture composed at
        // 1250 ms is refused and one at 1300 ms is taken. Taking it sets first_, which gets it
        // past the unchanged check below.
        if (!withholding_.mayTake(c.newest_ >= 0 ? std::optional(c.composed_) : std::nullopt, first_))
            return GrabOutcome::idle;
        if (!first_ && c.sequence_ == sequenceGrabbed_) return GrabOutcome::idle;
        if (c.newest_ < 0) return GrabOutcome::idle;
        // Copied under the mutex: newest_ cannot move on meanwhile, so copy() cannot pick this
        // buffer as its next target.
        copyPicture(*c.buffers_[std::size_t(c.newest_)], c.yInvert_, bgra, bytesPerRow);
        first_ = false;
        sequenceGrabbed_ = c.sequence_;
        return GrabOutcome::frame;
    }

private:
    static OpenResult fail(OpenError error, std::string detail) {
        OpenResult r;
        r.error = error;
        r.detail = std::move(detail);
        return r;
    }

    void copyPicture(const ShmBuffer& from, bool inverted, std::uint8_t* bgra, std::size_t bytesPerRow) const {
        const ScreencopyBuffer shape{from.format, std::uint32_t(from.width), std::uint32_t(from.height),
                                     std::uint32_t(from.stride)};
        copyScreencopyRows(from.data(), shape, inverted, width_, height_, bgra, bytesPerRow);
    }

    ScreencopyTarget target_;
    std::uint64_t sequenceGrabbed_ = 0;
    std::uint64_t sequenceLooked_ = 0;
};

}  // namespace screencopy_detail

using screencopy_detail::ScreencopyGrabber;

Screencopy::Screencopy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as unique_ptr needs. Grabbers still open hold their
// copiers themselves and outlive this object.
Screencopy::~Screencopy() = default;

std::shared_ptr<Screencopy> Screencopy::make(std::shared_ptr<platform_wayland::Connection> connection) {
    if (!connection || !connection->version(zwlr_screencopy_manager_v1_interface.name)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->connection = std::move(connection);
    return std::shared_ptr<Screencopy>(new Screencopy(std::move(impl)));
}

OpenResult Screencopy::open(const ScreencopyTarget& target) {
    auto& connection = impl_->connection;
    const auto fail = [](OpenError error, std::string detail) {
        OpenResult r;
        r.error = error;
        r.detail = std::move(detail);
        return r;
    };
    if (!connection->alive()) return fail(OpenError::noDisplay, "the Wayland compositor went away");
    std::optional<platform_wayland::Output> output;
    // A target of 0 takes the first output listed; any other value must match an output's id.
    for (const auto& o : connection->outputs())
        if (o.id == target.output || (target.output == 0 && !output)) output = o;
    if (!output) return fail(OpenError::missingSource, "no such output");
    std::shared_ptr<Copier> copier;
    {
        // Held through start() as well, so two threads opening the same output cannot each make a
        // copier. start() runs on the connection's thread and does not take this mutex.
        std::lock_guard lock(impl_->mutex);
        std::erase_if(impl_->copiers, [](const auto& entry) { return entry.second.expired(); });
        const auto key = std::make_pair(output->id, target.showsCursor);
        if (auto it = impl_->copiers.find(key); it != impl_->copiers.end()) {
            copier = it->second.lock();
            if (copier) {
                std::lock_guard copierLock(copier->mutex_);
                if (copier->failed_) copier.reset();
            }
        }
        if (!copier) {
            // Stopped on the connection's thread when its last grabber lets go.
            auto made = new Copier(connection, output->id, target.showsCursor);
            // By the time this deleter runs no owner is left, so it passes the bare pointer on,
            // and tasks still queued with weak pointers find nothing to lock.
            copier = std::shared_ptr<Copier>(made, [weakConnection = std::weak_ptr(connection)](Copier* c) {
                auto kept = weakConnection.lock();
                if (!kept) {
                    delete c;
                    return;
                }
                kept->post([c] {
                    c->stop();
                    delete c;
                });
            });
            if (!connection->call([&copier] { return copier->start(); })) {
                std::lock_guard copierLock(copier->mutex_);
                return fail(OpenError::missingSource, copier->failure_);
            }
            impl_->copiers[key] = copier;
        }
    }
    auto grabber = std::make_unique<ScreencopyGrabber>(std::move(copier), target, output->logical);
    // May wait up to startLimit, so it runs after the map's mutex is released and other outputs
    // can be opened meanwhile.
    OpenResult result = grabber->open();
    // An empty detail marks success, which is why each failure in ScreencopyGrabber::open()
    // carries a text. On failure the grabber is dropped here, and its hold on the copier with it.
    if (result.detail.empty()) result.grabber = std::move(grabber);
    return result;
}

}  // namespace qm::platform_capture
