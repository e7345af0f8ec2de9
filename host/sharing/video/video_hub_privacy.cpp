// The video hub's capture privacy: a display capture that cannot leave the excluded windows out
// is held, and the running display captures are told the windows to leave out.
#include "host/sharing/video/video_hub.h"

#include <algorithm>

#include "host/sharing/video/video_hub_parts.h"

namespace qm::host::video {

// --- capture privacy ---------------------------------------------------------------------

void VideoHub::holdIfExposing(ScreenSource& capture, const wire::StreamSource& source) const {
    if (source.kind != wire::StreamSource::Kind::display || !env_.exclusion) return;
    if (!env_.exclusion->all().empty() && !capture.excludesWindows()) capture.setPrivacyHold(true);
}

void VideoHub::updateContentFilters(bool force, std::function<void(FilterResult)> done) {
    std::weak_ptr<VideoHub> weak = weak_from_this();
    bool queued = false;
    {
        std::lock_guard lock(lock_);
        queued = !closed_ && chain_;
    }
    if (!queued) {
        if (done) done(std::nullopt);
        return;
    }
    enqueue([weak, force, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->contentFiltersBody(force);
        if (done) done(std::move(result));
    });
}

VideoHub::FilterResult VideoHub::contentFiltersBody(bool force) {
    // The grabbers read the exclusion for every frame, and its writers wait for frames being read:
    // what is in it now is what every frame from here on leaves out, where a capture can.
    const auto cover = env_.exclusion ? env_.exclusion->cover() : std::set<std::uint32_t>{};
    const auto windows = env_.exclusion ? env_.exclusion->privateWindows() : std::set<std::uint32_t>{};
    std::vector<std::pair<std::uint32_t, std::shared_ptr<ScreenSource>>> displays;
    std::set<std::uint32_t> streamedWindows;
    {
        std::lock_guard lock(lock_);
        for (const auto& p : pipelines_) {
            if (p->key.source.kind == wire::StreamSource::Kind::display) {
                if (p->capture) displays.emplace_back(p->key.source.id, p->capture);
            } else {
                streamedWindows.insert(p->key.source.id);
            }
        }
    }
    if (!force && std::any_of(windows.begin(), windows.end(), [&](auto w) { return streamedWindows.count(w) != 0; })) {
        log("capture privacy: a phone is streaming a private window on its own; its secret stays hidden");
        return std::nullopt;
    }
    const bool leavesOut = !cover.empty() || !windows.empty();
    std::vector<std::shared_ptr<ScreenSource>> exposing;
    for (const auto& [id, capture] : displays) {
        if (capture->mode().kind != SourceMode::Kind::screen) continue;  // nothing is captured
        if (leavesOut && !capture->excludesWindows()) exposing.push_back(capture);
    }
    if (!exposing.empty()) {
        log("screen cover filter update failed: " + exposing.front()->exclusionProblem());
        for (const auto& capture : exposing) capture->setPrivacyHold(true);
        return std::nullopt;
    }
    for (const auto& [id, capture] : displays) {
        capture->setPrivacyHold(false);
        capture->recheck();  // a still screen shows the new set at once, not with its next change
    }
    if (windows.empty()) return std::set<std::uint32_t>{};
    if (displays.empty() && env_.screenCaptureAllowed && !env_.screenCaptureAllowed()) return windows;
    if (!env_.existingWindows) return windows;
    auto existing = env_.existingWindows(windows);
    if (!existing) {
        log("screen cover filter update failed: the X display cannot be reached");
        for (const auto& [id, capture] : displays) capture->setPrivacyHold(leavesOut);
        return std::nullopt;
    }
    return existing;
}

}  // namespace qm::host::video
