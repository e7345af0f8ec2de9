/*
 * Runs a capture loop on its own thread for as long as there are watchers, and hands them the
 * thumbnails that differ from the last ones. setWatching starts the thread and wakes it; run
 * decides under the mutex whether to go on, and refresh makes one pass. The mutex guards the
 * watchers, the hashes and the thread's state, while capturing, encoding and sending happen
 * without it. The open grabbers belong to the thread alone and go when its loop ends.
 */
#include "host/sharing/video/source_thumbnails.h"

#include <algorithm>

#include "host/sharing/video/thumbnail_picture.h"
#include "kit/runtime/thread_name.h"
#include "platform/crypto/crypto.h"

namespace qm::host::video {

// One display's capture, kept from pass to pass so that an unchanged screen costs no encoding.
struct SourceThumbnails::Source {
    std::unique_ptr<platform_capture::FrameGrabber> grabber;
    // The monitor's bounds when the grabber was opened; a difference from the present ones makes
    // refresh open a new grabber.
    Rect bounds;
    std::vector<std::uint8_t> pixels;  // the latest picture, BGRA
};

SourceThumbnails::SourceThumbnails(ThumbnailEnvironment environment) : env_(std::move(environment)) {}

// The thread is moved out under the mutex but joined outside it, because run needs the mutex to
// notice stopping_ and return.
SourceThumbnails::~SourceThumbnails() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

void SourceThumbnails::setWatching(bool on, const void* watcher, Send send) {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (on) {
            watchers_[watcher] = std::move(send);
            // Forgetting the hashes makes the next pass treat every picture as changed, so a new
            // watcher also gets displays that stand still.
            lastHash_.clear();
        } else {
            watchers_.erase(watcher);
        }
        if (watchers_.empty() || threadRunning_ || stopping_) {
            wake_.notify_all();  // an idle thread ends at once
            return;
        }
        finished = std::move(thread_);  // a thread that has ended (or is ending) its loop
    }
    // The old loop has already cleared threadRunning_, so this wait is short. A joinable
    // std::thread must be joined before it is destroyed, or the program terminates.
    if (finished.joinable()) finished.join();
    std::lock_guard lock(mutex_);
    // The mutex was free during the join, so another call may have started a thread, removed the
    // last watcher or begun the shutdown.
    if (threadRunning_ || watchers_.empty() || stopping_) return;
    threadRunning_ = true;
    thread_ = std::thread([this] { run(); });
}

bool SourceThumbnails::watching() const {
    std::lock_guard lock(mutex_);
    return !watchers_.empty();
}

void SourceThumbnails::run() {
    runtime::setCurrentThreadName("quillmere.thumbnails");
    std::map<std::uint32_t, Source> sources;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || watchers_.empty()) {
                // Cleared under the same lock as the check above: setWatching sees either a
                // running thread that will find the new watcher, or an ended one it must replace.
                threadRunning_ = false;
                return;
            }
        }
        refresh(sources);
        std::unique_lock lock(mutex_);
        // The wait ends early only for shutdown or when the last watcher leaves; a new watcher
        // waits for the pause to run out.
        wake_.wait_for(lock, env_.pause, [&] { return stopping_ || watchers_.empty(); });
    }
}

void SourceThumbnails::refresh(std::map<std::uint32_t, Source>& sources) {
    const auto leftOut = [&] { return env_.exclusion ? env_.exclusion->all() : platform_capture::WindowExclusion::Windows{}; };
    // Compared again before a picture is accepted and before the list is sent, so pictures taken
    // under an outdated exclusion are not sent.
    const auto before = leftOut();
    if (env_.screenCaptureAllowed && !env_.screenCaptureAllowed()) return;
    const auto monitors = env_.displays ? env_.displays() : std::vector<platform_display::Monitor>{};
    // Closes the grabbers of monitors that are no longer connected.
    std::erase_if(sources, [&](const auto& entry) {
        return std::none_of(monitors.begin(), monitors.end(), [&](auto& m) { return m.id == entry.first; });
    });

    std::vector<wire::SourceThumbnail> list;
    for (const auto& monitor : monitors) {
        auto& source = sources[monitor.id];
        if (!source.grabber || !(source.bounds == monitor.bounds)) {
            platform_capture::CaptureTarget target;
            target.kind = platform_capture::CaptureTarget::Kind::monitor;
            target.id = monitor.id;
            target.showsCursor = false;
            target.exclusion = env_.exclusion;
            auto opened = env_.openGrabber ? env_.openGrabber(target) : platform_capture::OpenResult{};
            if (!opened.grabber) {
                sources.erase(monitor.id);
                continue;
            }
            source.grabber = std::move(opened.grabber);
            source.bounds = monitor.bounds;
            // The buffer follows the grabber's size, not the monitor's bounds, at four bytes a
            // pixel: 100 x 50 takes 20000 bytes.
            source.pixels.assign(std::size_t(source.grabber->width()) * std::size_t(source.grabber->height()) * 4, 0);
        }
        const PictureSize captured{source.grabber->width(), source.grabber->height()};
        const auto outcome = source.grabber->grab(source.pixels.data(), std::size_t(captured.width) * 4);
        if (outcome == platform_capture::GrabOutcome::stopped) {
            // Dropping the entry makes the next pass open a new grabber for this display.
            sources.erase(monitor.id);
            continue;
        }
        if (outcome == platform_capture::GrabOutcome::idle) {
            // The same picture gives the same JPEG: only a display nobody has yet needs one.
            std::lock_guard lock(mutex_);
            if (lastHash_.contains(monitor.id)) continue;
        }
        // The proportions come from the monitor's bounds, while the downscale reads the captured
        // size; the two may differ.
        const auto size = thumbnailSize(monitor.bounds.width, monitor.bounds.height, env_.width);
        auto jpeg = encodeJpeg(downscale(source.pixels.data(), std::size_t(captured.width) * 4, captured, size), size,
                               env_.quality);
        if (!jpeg) continue;
        if (leftOut() != before) return;  // the pass may show windows that are private now
        const Digest digest = crypto::sha256(*jpeg);
        {
            std::lock_guard lock(mutex_);
            auto last = lastHash_.find(monitor.id);
            // A changed capture can still give the same JPEG after scaling, and is then not sent
            // again.
            if (last != lastHash_.end() && last->second == digest) continue;
            lastHash_[monitor.id] = digest;
        }
        list.push_back({monitor.id, std::move(*jpeg)});
    }
    if (list.empty() || leftOut() != before) return;
    // The callbacks are copied so that they run without the mutex; one that calls setWatching or
    // watching does not deadlock.
    std::vector<Send> sends;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [watcher, send] : watchers_)
            if (send) sends.push_back(send);
    }
    for (const auto& send : sends) send(list);
}

}  // namespace qm::host::video
