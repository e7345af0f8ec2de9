/*
 * Carries a device's requests through work that must not block the main executor, and brings each
 * result back to it before touching state or hooks that send. A switch goes through the hub's
 * attach and ends in switchDone; source lists and virtual displays go through one serial worker.
 * Pending work holds only a weak reference, so it does nothing further once the object is gone.
 * Because the channel may close or lose a permission during the wait, the continuations check
 * again what was true at the start.
 */
#include "host/sharing/video/source_requests.h"

#include <chrono>

#include "kit/runtime/executor.h"
#include "kit/runtime/serial_queue.h"

namespace qm::host::video {

std::shared_ptr<SourceRequests> SourceRequests::make(std::shared_ptr<VideoHub> hub, runtime::Executor& main,
                                                     SourceRequestHooks hooks) {
    return std::shared_ptr<SourceRequests>(new SourceRequests(std::move(hub), main, std::move(hooks)));
}

SourceRequests::SourceRequests(std::shared_ptr<VideoHub> hub, runtime::Executor& main, SourceRequestHooks hooks)
    : hub_(std::move(hub)), main_(main), hooks_(std::move(hooks)),
      worker_(std::make_unique<runtime::SerialQueue>("quillmere.sources")) {}

// Defined here because the header only forward-declares SerialQueue, and destroying the unique_ptr
// needs the complete type.
SourceRequests::~SourceRequests() = default;

template <class Work>
void SourceRequests::offMain(Work work) {
    worker_->post(std::move(work));
}

void SourceRequests::switchSource(const Channel& channel, const wire::StreamSource& source,
                                  VideoHub::KeepAlive keepAlive) {
    if (!hooks_.isConnected(channel)) return;
    // Tokens are not reused, and storing one replaces the channel's earlier entry, so only the
    // newest switch can finish.
    const std::uint64_t token = nextToken_++;
    sourceChanges_[channel.get()] = token;
    // Input stops before the attach begins, since the old area no longer matches what the viewer
    // will see. switchDone starts it again for the new area.
    if (hooks_.resetInput) hooks_.resetInput(channel);
    channel->sendCaptureStatus(wire::CaptureStatus::preparing);
    std::weak_ptr<SourceRequests> weak = weak_from_this();
    // The callback posts through this pointer without needing a live SourceRequests, so the
    // executor has to outlive the pending callbacks.
    runtime::Executor* main = &main_;
    hub_->attach(channel, source, std::move(keepAlive), [weak, main, channel, source, token](CaptureGeometry g) {
        main->post([weak, channel, source, token, g] {
            if (auto self = weak.lock()) self->switchDone(channel, source, token, g);
        });
    });
}

void SourceRequests::switchDone(const Channel& channel, const wire::StreamSource& source, std::uint64_t token,
                                const CaptureGeometry& g) {
    if (!hooks_.isConnected(channel)) return;
    // With switches 5 and 6 started in quick succession, the completion of 5 finds 6 stored and
    // leaves the entry alone; 6 then matches, clears it and goes on. No entry at all means the
    // channel was closed.
    auto it = sourceChanges_.find(channel.get());
    if (it == sourceChanges_.end() || it->second != token) return;  // a newer switch runs
    sourceChanges_.erase(it);
    if (g.width > 0 && g.height > 0 && hooks_.startInput) {
        // A capture without input bounds of its own falls back to the main display's bounds when
        // that hook is present. With a zero width or height no input is started at all.
        Rect area = g.inputBounds.empty() && hooks_.mainBounds ? hooks_.mainBounds() : g.inputBounds;
        hooks_.startInput(channel, area);
    }
    // A source that is not a display has no display id to announce, so the welcome carries the
    // main display's, or 0 without the hook.
    const std::uint32_t displayID = source.kind == wire::StreamSource::Kind::display
                                        ? source.id
                                        : (hooks_.mainDisplay ? hooks_.mainDisplay() : 0);
    hooks_.sendWelcome(channel, {displayID, hooks_.displayName ? hooks_.displayName() : std::string(), g.width,
                                 g.height, false});
    if (g.mode.kind == SourceMode::Kind::unavailable) {
        channel->sendCaptureStatus(g.mode.status);
    } else {
        channel->sendCaptureStatus(wire::CaptureStatus::ready);
        // The stream needs a key frame to begin decoding, so one is requested after the device has
        // been told that the capture is ready.
        hub_->requestKeyframe(channel);
    }
    if (hooks_.log)
        hooks_.log((hooks_.deviceName ? hooks_.deviceName(channel) : std::string("device")) + " now watching " +
                   describe(source) + " at " + std::to_string(g.width) + "x" + std::to_string(g.height));
}

void SourceRequests::setCursorVisible(const Channel& channel, bool visible) {
    // The hub returns the current source and its keep-alive only when the setting changed. Passing
    // the same keep-alive on keeps a virtual display alive across the new attach.
    if (auto again = hub_->setCursorVisible(channel, visible)) switchSource(channel, again->first, again->second);
}

void SourceRequests::sendSources(const Channel& channel) {
    if (!hooks_.isConnected(channel) || !hooks_.maySeeScreen(channel)) return;
    // Read here on the main executor and copied into the job, because the listing itself runs on
    // the worker.
    auto leaveOut = hooks_.excludedWindows ? hooks_.excludedWindows() : std::set<std::uint32_t>{};
    std::weak_ptr<SourceRequests> weak = weak_from_this();
    runtime::Executor* main = &main_;
    auto list = hooks_.listSources;
    offMain([weak, main, channel, leaveOut, list] {
        SourceList found = list ? list(leaveOut) : SourceList{};
        main->post([weak, channel, found = std::move(found)]() mutable {
            if (auto self = weak.lock()) self->listDone(channel, std::move(found));
        });
    });
}

void SourceRequests::listDone(const Channel& channel, SourceList list) {
    // Permission is checked a second time, as it may have been withdrawn while the worker was
    // listing.
    if (!hooks_.isConnected(channel) || !hooks_.maySeeScreen(channel)) return;
    std::set<std::uint32_t> virtualIDs;
    // Displays that have ended fail to lock and add no id, so they cannot rename an entry.
    for (auto& weak : virtualDisplays_)
        if (auto display = weak.lock()) virtualIDs.insert(display->displayID());
    for (auto& d : list.displays)
        if (virtualIDs.count(d.id)) {
            d.name = "Phone-sized screen";
            d.isVirtual = true;
        }
    hooks_.sendSources(channel, list);
}

void SourceRequests::createVirtualDisplay(const Channel& channel, int width, int height, bool moveFrontWindow) {
    std::weak_ptr<SourceRequests> weak = weak_from_this();
    runtime::Executor* main = &main_;
    auto create = hooks_.createVirtualDisplay;
    offMain([weak, main, channel, width, height, moveFrontWindow, create] {
        std::shared_ptr<VirtualDisplay> display = create ? create(width, height) : nullptr;
        // This can hold the worker for up to three seconds, and source lists queued behind it wait
        // as long.
        bool online = display && display->waitUntilOnline(std::chrono::seconds(3));
        main->post([weak, channel, width, height, moveFrontWindow, display, online] {
            auto self = weak.lock();
            if (!self) return;
            auto& hooks = self->hooks_;
            if (!display || !online) {
                if (hooks.log)
                    hooks.log("virtual display: couldn't create " + std::to_string(width) + "x" +
                              std::to_string(height));
                // The failure is answered with an empty list.
                hooks.sendSources(channel, SourceList{});
                return;
            }
            if (!hooks.isConnected(channel) || (hooks.mayControl && !hooks.mayControl(channel))) return;
            std::erase_if(self->virtualDisplays_, [](auto& w) { return w.expired(); });
            // Only a weak reference is kept here, for naming the display in listDone. The strong
            // one goes to the hub below as the keep-alive.
            self->virtualDisplays_.push_back(display);
            if (moveFrontWindow) display->moveFocusedWindow();
            self->switchSource(channel, wire::StreamSource::display(display->displayID()), display);
            if (hooks.log)
                hooks.log("virtual display " + std::to_string(display->displayID()) + ": " +
                          std::to_string(display->pixelWidth()) + "x" + std::to_string(display->pixelHeight()));
            // Every active channel gets a fresh list, so the others learn of the new display as
            // well.
            if (hooks.activeChannels)
                for (auto& other : hooks.activeChannels()) self->sendSources(other);
        });
    });
}

// A completion that arrives later finds no token and stops. The map is keyed by the channel's
// address, so the entry must not outlive the channel.
void SourceRequests::channelClosed(const Channel& channel) { sourceChanges_.erase(channel.get()); }

}  // namespace qm::host::video
