// The screen's video for the sessions: one video hub, made on first use on the services' window
// system, with a viewer per session that may see the screen (attached to the main display at
// session start), the source requests (switch, list, virtual display, cursor), the viewers'
// settings (quality, pause, key frames, datagrams, round-trip answers) and the displays'
// thumbnails for the devices that ask for them, and the once-a-second quality step with the
// trackpad gesture check.
#include "host/wiring/host_services.h"
#include "platform/crypto/crypto.h"

#include "host/server/sessions/host_server.h"
#include "host/server/sessions/text_focus.h"
#include "host/sharing/video/shareable_sources.h"
#include "host/sharing/video/source_requests.h"
#include "host/sharing/video/source_thumbnails.h"
#include "host/sharing/privacy/capture_privacy.h"
#include "host/sharing/video/video_hub.h"
#include "host/sharing/video/virtual_display.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/wire/scroll_phase.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"
#include "kit/wire/wire_message.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/display/displays.h"

#include <algorithm>
#include <map>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace qm::host::services {

namespace {

using video::CaptureGeometry;
using video::VideoHub;

// A session's channel as the hub sees it. The hub may hold it past the session's end (until its
// clean-up ran), so the channel is held weakly: sends to a gone channel go nowhere.
class ChannelVideo final : public video::VideoChannel {
public:
    // Takes the session's shared channel and keeps only a weak reference to it, so a viewer held
    // by the hub's threads does not prolong the session's life.
    explicit ChannelVideo(const Channel& channel) : channel_(channel) {}

    // Empty once the channel is gone, so callers test the result before they use it. While they
    // hold it, the channel cannot go away under them.
    Channel secure() const { return channel_.lock(); }

    // A negative count is raised to 0 before the cast, since std::size_t(-1) would read as an
    // enormous backlog. A gone channel also reports 0, the same answer as an empty queue.
    std::size_t pendingVideoBytes() const override {
        auto channel = channel_.lock();
        return channel ? std::size_t(std::max<std::int64_t>(0, channel->pendingVideoBytes())) : 0;
    }
    std::size_t undeliveredVideoBytes() const override {
        auto channel = channel_.lock();
        return channel ? std::size_t(std::max<std::int64_t>(0, channel->undeliveredVideoBytes())) : 0;
    }
    void sendVideo(std::span<const std::uint8_t> payload) override {
        if (auto channel = channel_.lock()) channel->sendVideo(payload);
    }
    // False means the payload was not taken: either the channel is gone or it declined the
    // datagram itself.
    bool sendVideoDatagram(std::span<const std::uint8_t> payload) override {
        auto channel = channel_.lock();
        return channel && channel->sendVideoDatagram(payload);
    }
    bool supportsDatagrams() const override {
        auto channel = channel_.lock();
        return channel && channel->supportsDatagrams();
    }
    void sendCaptureStatus(wire::CaptureStatus status) override {
        if (auto channel = channel_.lock()) channel->send(wire::msg::CaptureStatusMessage{status});
    }
    void sendPing(std::uint64_t value) override {
        if (auto channel = channel_.lock()) channel->send(wire::msg::Ping{value});
    }

private:
    std::weak_ptr<channel::SecureChannel> channel_;
};

// Turns a capture's whole-number rectangle into the floating-point one that the input side and the
// text focus messages use. Position and size are carried over unscaled.
input::Rect screenArea(const video::Rect& area) {
    return {double(area.x), double(area.y), double(area.width), double(area.height)};
}


// Holds the video state of all sessions: the hub, the source requests, the thumbnails and one
// ChannelVideo per known channel. Its maps have no lock, so callbacks from the hub that touch them
// first go through gate_ to the main executor. It has to be owned by a shared_ptr, because its
// callbacks take weak_from_this().
class VideoService : public std::enable_shared_from_this<VideoService> {
public:
    explicit VideoService(HostServices& services) : services_(services), desktop_(services.environment().desktop) {}

    ~VideoService() {
        // The gate closes first, so that reports from the hub's threads are cut off before the
        // objects they would reach are taken down. The thumbnails and the source requests, which
        // were given the hub, go next, and the hub is shut down last.
        gate_->close();
        thumbnails_.reset();
        requests_.reset();
        if (hub_) hub_->shutdown();  // no capture thread outlives the services
    }

    // The hub, made on first use together with the source requests.
    VideoHub& hub() {
        // makeHub fills requests_, mainDisplay_ and mainBounds_ along with hub_, so whatever reads
        // those members has to come through here first.
        if (!hub_) makeHub();
        return *hub_;
    }

    // The way back to the main executor for work finishing on the hub's threads.
    const std::shared_ptr<runtime::ExecutorGate>& gate() const { return gate_; }

    std::shared_ptr<VideoHub> sharedHub() {
        // Called for its effect: it makes the hub if there is none yet, so the pointer returned
        // below is not null.
        hub();
        return hub_;
    }

    // The session's channel as a video channel (one per session channel while it is known here).
    std::shared_ptr<ChannelVideo> viewerOf(const Channel& channel) {
        // The lookup inserts an empty pointer for a channel not seen before, and the next line
        // fills it. Later calls for the same channel get the same object, which matters because
        // the hub and the requests are handed this pointer as the viewer's identity.
        auto& found = channels_[channel.get()];
        if (!found) found = std::make_shared<ChannelVideo>(channel);
        return found;
    }
    // Looks a viewer up without making one. Clean-up, session start and round-trip answers use it,
    // so that none of them registers a channel that never asked for video.
    std::shared_ptr<ChannelVideo> knownViewer(const Channel& channel) const {
        auto found = channels_.find(channel.get());
        return found == channels_.end() ? nullptr : found->second;
    }

    // Session start: the main display's capture of a screen viewer.
    void attachCapture(const Channel& channel, std::function<void(server::HostHooks::CaptureStart)> done) {
        // Has to come before mainDisplay_ is read below: until makeHub has run, that member is
        // still 0.
        auto& videoHub = hub();
        auto viewer = viewerOf(channel);
        videoHub.addViewer(viewer, true, VideoHub::Codec::hevc);
        const std::uint32_t main = mainDisplay_;
        std::weak_ptr<VideoService> weak = weak_from_this();
        // The answer hops through the gate, because startInput and done belong on the main
        // executor. The channel is captured strongly, so it is still there to be compared and
        // mapped when the answer arrives, even if the session has ended meanwhile.
        videoHub.attach(viewer, wire::StreamSource::display(main), nullptr,
                        [weak, gate = gate_, channel, main, done = std::move(done)](CaptureGeometry geometry) {
                            gate->post([weak, channel, main, done, geometry] {
                                auto self = weak.lock();
                                if (!self) return;
                                // The session may have ended while its capture was starting.
                                // Mapping input then would leave an entry in streaming_ after
                                // detach had already cleaned up. The caller is told the result
                                // either way.
                                if (self->services_.server().isConnected(*channel)) self->startInput(channel, geometry);
                                server::HostHooks::CaptureStart start;
                                start.width = geometry.width;
                                start.height = geometry.height;
                                start.displayId = main;
                                // Only an unavailable source passes on its own status; any other
                                // mode is reported as ready.
                                start.status = geometry.mode.kind == video::SourceMode::Kind::unavailable
                                                   ? geometry.mode.status
                                                   : wire::CaptureStatus::ready;
                                done(start);
                            });
                        });
    }

    // After the opening messages: a running capture sends its key frame.
    void sessionStarted(const Channel& channel) {
        // The flags are looked up at the moment of the call by the peer's fingerprint, so a device
        // without the screen permission gets nothing here.
        if (!services_.server().permissionFlags(channel->peerFingerprint()).screen()) return;
        auto viewer = knownViewer(channel);
        // Tests hub_ directly instead of calling hub(), so that a session starting without video
        // does not create the hub.
        if (viewer && hub_ && hub_->isStreaming(viewer)) hub_->requestKeyframe(viewer);
    }

    // The channel's viewer leaves the hub; its input mapping goes with its capture.
    void detach(const Channel& channel) {
        // The viewer is fetched before anything is erased, and this local pointer keeps it alive
        // through the calls below. The streaming mark and the thumbnails are cleared even without
        // a viewer, since watching thumbnails does not create one. When withdrawn permissions have
        // already detached the channel, the session's end normally finds no viewer and stops at
        // the check.
        auto viewer = knownViewer(channel);
        streaming_.erase(channel.get());
        if (thumbnails_) thumbnails_->setWatching(false, channel.get());
        if (!viewer) return;
        if (requests_) requests_->channelClosed(viewer);
        if (hub_) hub_->removeViewer(viewer);
        channels_.erase(channel.get());
    }

    void permissionsWithdrawn(const channel::TrustedPeer& peer, const wire::DevicePermissions& before,
                              const wire::DevicePermissions& now) {
        // Acts only on the step from seeing the screen to not seeing it. If before allowed screen
        // and control and now allows screen alone, nothing happens here, and a device that never
        // had the screen has nothing to lose.
        if (!before.screen() || now.screen()) return;
        // The channels are collected first and detached afterwards, because detach erases from
        // channels_ and would invalidate the iterator of the loop above. One device may have
        // several sessions, so all with its key are gathered.
        std::vector<Channel> lost;
        for (const auto& [key, viewer] : channels_) {
            auto channel = viewer->secure();
            if (channel && crypto::same_bytes(channel->peerPublicKey(), peer.publicKey)) lost.push_back(channel);
        }
        for (const auto& channel : lost) {
            // detach only drops the streaming mark; letting go of the input the device holds is a
            // separate call, made while the channel is still known here.
            if (auto reset = services_.screenInput().reset) reset(channel);
            detach(channel);
        }
    }

    // The once-a-second step: the viewers' bitrates and probes, then the trackpad gestures.
    void qualityTick() {
        // Without a hub there are no viewers to adjust, and the tick must not be what creates one.
        // The gesture check below runs regardless.
        if (hub_) {
            hub_->qualityTick();
            logBitrateChanges();
        }
        const auto& desktop = services_.hookSet().trackpadGestures;
        const auto gestures = desktop ? desktop() : input::TrackpadGestures::macDefaults();
        // lastGestures_ is empty before the first tick, so that tick sends the gestures to the
        // active sessions. After that a message goes out only when the value differs from the one
        // last sent.
        if (lastGestures_ && *lastGestures_ == gestures) return;
        lastGestures_ = gestures;
        for (const auto& channel : services_.server().activeChannels())
            channel->send(wire::msg::TrackpadGesturesMessage{gestures});
    }

    // Each viewer's target bitrate in the log whenever the once-a-second step changed it: how the
    // picture's quality followed the road, read back from the log alone.
    void logBitrateChanges() {
        for (const auto& [key, viewer] : channels_) {
            const auto target = hub_->targetBitrate(viewer);
            // A viewer not logged before starts at 0, so its first nonzero target is written. With
            // 4000000 the line says 4000 kbit/s; the next tick with the same target is silent, and
            // 3500000 gives a new line. The division drops the remainder, though the comparison
            // uses the full value.
            auto& logged = loggedBitrates_[key];
            if (!target || logged == *target) continue;
            logged = *target;
            const auto channel = viewer->secure();
            services_.log("video: bitrate " + std::to_string(*target / 1000) + " kbit/s for " +
                          (channel ? channel->peerName() : std::string("a viewer")));
        }
        // detach leaves this map alone, so entries of departed channels are dropped here.
        // Otherwise the map would keep growing, and a later channel at the same address could
        // inherit an old figure.
        std::erase_if(loggedBitrates_, [&](const auto& entry) { return !channels_.contains(entry.first); });
    }

    // True from the moment an input area is mapped for the channel until a reset, an interruption
    // or detach removes it. It tells of input mapping, not of whether the hub is sending pictures.
    bool streaming(const Channel& channel) const { return streaming_.contains(channel.get()); }

    video::SourceRequests& requests() {
        // Called for its effect: requests_ is made by makeHub, so the dereference below would be
        // of a null pointer without it.
        hub();
        return *requests_;
    }

    void installHandlers();

    // A device that may see the screen watches the displays' thumbnails, or no more.
    void watchThumbnails(const Channel& channel, bool watch) {
        // Made at the first request and then shared by all watchers. It opens displays and
        // grabbers through the desktop itself, so watching thumbnails does not create the video
        // hub.
        if (!thumbnails_) {
            video::ThumbnailEnvironment env;
            env.displays = [desktop = desktop_] {
                // The displays are opened anew for each listing, so monitors that come or go are
                // noticed. If the window system cannot be reached, the list is empty.
                auto system = desktop->openDisplays();
                return system ? system->monitors() : std::vector<platform_display::Monitor>{};
            };
            env.openGrabber = [desktop = desktop_](const platform_capture::CaptureTarget& target) {
                return desktop->openGrabber(target);
            };
            env.screenCaptureAllowed = [desktop = desktop_] { return desktop->screenPermission().granted(); };
            // The pictures leave out what the video leaves out (the cover, private windows).
            env.exclusion = privacy::CapturePrivacy::shared().exclusion();
            thumbnails_ = std::make_unique<video::SourceThumbnails>(std::move(env));
        }
        // The callback holds the channel weakly, so watching does not keep a session alive. The
        // raw address passed beside it is only a key, the same one detach uses to end the
        // watching.
        std::weak_ptr<channel::SecureChannel> weak = channel;
        thumbnails_->setWatching(watch, channel.get(), [weak](const std::vector<wire::SourceThumbnail>& list) {
            if (auto session = weak.lock()) session->send(wire::msg::Thumbnails{list});
        });
    }

private:
    void makeHub() {
        // The main display's id and bounds are read once, here, and copied into the environments
        // and hooks below, so later changes to these members would not reach them. If the displays
        // cannot be opened, the id stays 0 and the bounds stay as default-made, but the hub is
        // still built.
        auto displays = desktop_->openDisplays();
        if (displays) {
            mainDisplay_ = displays->mainDisplay().value_or(0);
            for (const auto& monitor : displays->monitors())
                if (monitor.id == mainDisplay_) mainBounds_ = monitor.bounds;
        } else {
            services_.log("video: " + desktop_->description() + " cannot be reached; the screen cannot be captured");
        }
        HostServices* services = &services_;
        const std::uint32_t main = mainDisplay_;
        const video::Rect bounds = mainBounds_;
        video::VideoHubEnvironment env;
        // Every display capture leaves out what the exclusion names (the cover, private windows).
        auto exclusion = privacy::CapturePrivacy::shared().exclusion();
        // Where captures cannot leave windows out (a compositor's stream), a window's capture may
        // show the host's private windows too (the window in front may be one): it is held back
        // while one shows, as a monitor's is.
        const bool windowsMayShow = !desktop_->leavesWindowsOut();
        // The target is taken by value so that the exclusion can be written into it. A monitor
        // always gets one. A window gets one only where windowsMayShow is true: on a desktop that
        // can leave windows out, a window target passes through unchanged.
        env.openGrabber = [desktop = desktop_, exclusion, windowsMayShow](platform_capture::CaptureTarget target) {
            if (target.kind == platform_capture::CaptureTarget::Kind::monitor || windowsMayShow)
                target.exclusion = exclusion;
            return desktop->openGrabber(target);
        };
        env.exclusion = exclusion;
        env.existingWindows = [desktop = desktop_](const std::set<std::uint32_t>& windows) {
            return desktop->existingWindows(windows);
        };
        env.screenCaptureAllowed = [desktop = desktop_] { return desktop->screenPermission().granted(); };
        env.mainDisplay = [main] { return main; };
        env.mainBounds = [bounds] { return bounds; };
        env.log = [services](std::string_view line) { services->log(line); };
        hub_ = VideoHub::make(std::move(env));

        std::weak_ptr<VideoService> weak = weak_from_this();
        runtime::Executor* executor = services_.environment().executor;
        // The hub knows its viewers only by their base type, so the cast finds the session behind
        // one; a viewer of another type is ignored. The work is then posted, because streaming_
        // and the input hooks are not to be touched from the hub's threads.
        hub_->setOnCaptureInterrupted([weak, gate = gate_](const VideoHub::Channel& interrupted) {
            auto viewer = std::dynamic_pointer_cast<ChannelVideo>(interrupted);
            if (!viewer) return;
            gate->post([weak, viewer] {
                auto self = weak.lock();
                auto channel = viewer->secure();
                if (!self || !channel) return;
                // Listeners hear of the interruption while the channel still counts as streaming;
                // the mark and the held input go right after.
                if (const auto& lost = self->services_.sharedVideo().captureInterrupted) lost(channel);
                // Nothing to map the device's input onto any more: what it held is let go.
                self->streaming_.erase(channel.get());
                if (auto reset = self->services_.screenInput().reset) reset(channel);
            });
        });
        // Comes last because sourceHooks copies mainDisplay_ and mainBounds_ and the requests need
        // the finished hub.
        requests_ = video::SourceRequests::make(hub_, *executor, sourceHooks());
    }

    void startInput(const Channel& channel, const CaptureGeometry& geometry) {
        // A capture that did not start reports no size, and input must not be mapped onto it. With
        // a size of 1920 by 1080 but empty input bounds, the main display's bounds are used
        // instead.
        if (geometry.width <= 0 || geometry.height <= 0) return;
        startInputOn(channel, geometry.inputBounds.empty() ? mainBounds_ : geometry.inputBounds);
    }
    void startInputOn(const Channel& channel, const video::Rect& area) {
        // The mark is set even when no input service has provided a start hook, so streaming()
        // does not depend on one.
        streaming_.insert(channel.get());
        if (auto start = services_.screenInput().start)
            start(channel, screenArea(area));
    }

    // After a source switch: where text is focused, relative to the new source, for a device
    // that may control and see the screen.
    void sendTextFocus(const Channel& channel, const video::Rect& area) {
        // Needs both permissions and a service that knows the focus. If no text is focused at the
        // moment, nothing is sent.
        const auto flags = services_.server().permissionFlags(channel->peerFingerprint());
        const auto& current = services_.hookSet().currentTextFocus;
        if (!flags.control() || !flags.screen() || !current) return;
        if (auto focus = current())
            channel->send(server::textFocusOn(*focus, screenArea(area)));
    }

    // Builds the callbacks through which the source requests reach the sessions. They speak of the
    // hub's channel type, so each one concerning a session first turns it back into the secure
    // channel and handles its being gone. Callbacks that touch this service hold it weakly, since
    // the requests are themselves owned by it and a strong pointer would form a cycle.
    video::SourceRequestHooks sourceHooks() {
        using VChannel = video::SourceRequestHooks::Channel;
        HostServices* services = &services_;
        std::weak_ptr<VideoService> weak = weak_from_this();
        const auto secure = [](const VChannel& channel) {
            auto viewer = std::dynamic_pointer_cast<ChannelVideo>(channel);
            return viewer ? viewer->secure() : nullptr;
        };
        const auto flags = [services, secure](const VChannel& channel) {
            auto session = secure(channel);
            return session ? services->server().permissionFlags(session->peerFingerprint()) : wire::DevicePermissions{};
        };
        video::SourceRequestHooks hooks;
        hooks.isConnected = [services, secure](const VChannel& channel) {
            auto session = secure(channel);
            return session && services->server().isConnected(*session);
        };
        hooks.maySeeScreen = [flags](const VChannel& channel) { return flags(channel).screen(); };
        hooks.mayControl = [flags](const VChannel& channel) { return flags(channel).control(); };
        // Undoes what startInput below does: the streaming mark goes and the device's held input
        // is let go. If either the session or the service is gone, both steps are skipped.
        hooks.resetInput = [weak, services, secure](const VChannel& channel) {
            auto session = secure(channel);
            auto self = weak.lock();
            if (!session || !self) return;
            self->streaming_.erase(session.get());
            if (auto reset = services->screenInput().reset) reset(session);
        };
        // Unlike attachCapture, this maps the given area as it is, without falling back to the
        // main display, and then sends the text focus, whose position is relative to the new area.
        hooks.startInput = [weak, secure](const VChannel& channel, video::Rect area) {
            auto session = secure(channel);
            auto self = weak.lock();
            if (!self || !session) return;
            self->startInputOn(session, area);
            self->sendTextFocus(session, area);
        };
        // Sends a welcome that lists just the given display. The access expiry is copied from the
        // pairing entry whose key equals the session's; if none matches, the field stays as it was
        // made.
        hooks.sendWelcome = [services, secure](const VChannel& channel, const wire::DisplayInfo& display) {
            auto session = secure(channel);
            if (!session) return;
            auto& server = services->server();
            wire::msg::Welcome welcome;
            welcome.protocolVersion = 1;
            welcome.macName = server.displayName();
            welcome.displays.push_back(display);
            for (const auto& peer : server.pairing().peers) {
                if (crypto::same_bytes(peer.publicKey, session->peerPublicKey())) {
                    welcome.accessExpires = peer.accessExpires;
                    break;
                }
            }
            session->send(welcome);
        };
        hooks.sendSources = [secure](const VChannel& channel, const video::SourceList& list) {
            if (auto session = secure(channel)) session->send(wire::msg::Sources{list.displays, list.windows});
        };
        hooks.deviceName = [secure](const VChannel& channel) {
            auto session = secure(channel);
            return session ? server::HostServer::shownName(session->peerName()) : std::string("device");
        };
        hooks.displayName = [services] { return services->server().displayName(); };
        // Covers all active sessions, including those that never attached a capture: viewerOf
        // makes the missing video channels on the way. Once the service is gone the list is empty.
        hooks.activeChannels = [weak, services] {
            std::vector<VChannel> channels;
            auto self = weak.lock();
            if (!self) return channels;
            for (const auto& channel : services->server().activeChannels()) channels.push_back(self->viewerOf(channel));
            return channels;
        };
        const std::uint32_t main = mainDisplay_;
        const video::Rect bounds = mainBounds_;
        // Asks the shared registry at each call, so windows hidden or shown since the last listing
        // are taken into account.
        hooks.excludedWindows = [] { return privacy::CapturePrivacy::shared().exclusion()->all(); };
        hooks.listSources = [desktop = desktop_, main](const std::set<std::uint32_t>& leaveOut) {
            auto system = desktop->openDisplays();
            // The screen permission is read afresh for each listing. The main display is the id
            // copied when the hub was made.
            return video::availableSources(system.get(), desktop->screenPermission().granted(), leaveOut, main);
        };
        // The window system's own extra monitor, where it makes one (an X server, mutter).
        hooks.createVirtualDisplay = [desktop = desktop_,
                                      services](int width, int height) -> std::shared_ptr<video::VirtualDisplay> {
            std::string problem;
            // On failure the result is null and the reason lands in problem, which is logged only
            // if there is one. The caller therefore has to test the pointer.
            auto display = video::VirtualDisplay::create(
                [desktop](const platform_display::MonitorRequest& request, std::string* why) {
                    return desktop->addVirtualMonitor(request, why);
                },
                width, height, "Quillmere", &problem);
            if (!display && !problem.empty()) services->log("virtual display: " + problem);
            return display;
        };
        hooks.mainDisplay = [main] { return main; };
        hooks.mainBounds = [bounds] { return bounds; };
        hooks.log = [services](std::string_view line) { services->log(line); };
        return hooks;
    }

    // Must stay declared before gate_, whose initializer reads it: members are initialized in the
    // order of their declaration. The reference is valid because the services keep this object.
    HostServices& services_;
    // Capture and filter work reports from the hub's threads through it; closed when the service goes.
    std::shared_ptr<runtime::ExecutorGate> gate_ = runtime::ExecutorGate::make(*services_.environment().executor);
    std::shared_ptr<platform_desktop::DesktopBackend> desktop_;
    std::uint32_t mainDisplay_ = 0;
    video::Rect mainBounds_;
    std::shared_ptr<VideoHub> hub_;
    std::shared_ptr<video::SourceRequests> requests_;
    // Keyed by the channel's address, which may be reused once a channel is freed, so detach has
    // to erase the entry when the session ends.
    std::unordered_map<const channel::SecureChannel*, std::shared_ptr<ChannelVideo>> channels_;
    // Channels that currently have an input area mapped. The addresses are only compared, not
    // followed.
    std::set<const channel::SecureChannel*> streaming_;
    std::optional<input::TrackpadGestures> lastGestures_;
    std::map<const channel::SecureChannel*, int> loggedBitrates_;
    std::unique_ptr<video::SourceThumbnails> thumbnails_;
};

// Brings a size from a message into 0 to 65536 before narrowing it to int: -5 becomes 0, 1920
// stays, and 100000 becomes 65536. Without the clamp, a large 64-bit value would not fit the int.
int sizeFrom(std::int64_t value) { return int(std::clamp<std::int64_t>(value, 0, 1 << 16)); }

void VideoService::installHandlers() {
    auto& services = services_;
    std::weak_ptr<VideoService> weak = weak_from_this();
    services.refreshVideo() = [weak] {
        // A hub that was never made has no pictures to refresh, so it is not created for this.
        if (auto self = weak.lock(); self && self->hub_) self->hub_->requestKeyframes();
    };
    // Each handler runs only while the service lives; `message` is the kind it was registered for.
    const auto on = [&services, weak](std::string_view kind, auto body) {
        // The handler captures the service weakly and holds it strongly only while body runs, so
        // the registration does not keep the service alive, yet it cannot vanish in the middle of
        // a request.
        services.handle(kind, [weak, body](const wire::WireMessage& message, const Channel& channel) {
            if (auto self = weak.lock()) body(*self, message, channel);
        });
    };
    on("selectSource", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        if (auto* m = message.as<wire::msg::SelectSource>())
            self.requests().switchSource(self.viewerOf(channel), m->source, nullptr);
    });
    on("listSources", [](VideoService& self, const wire::WireMessage&, const Channel& channel) {
        self.requests().sendSources(self.viewerOf(channel));
    });
    on("createVirtualDisplay", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        if (auto* m = message.as<wire::msg::CreateVirtualDisplay>())
            self.requests().createVirtualDisplay(self.viewerOf(channel), sizeFrom(m->width), sizeFrom(m->height),
                                                 m->moveFrontWindow);
    });
    on("setCursorVisible", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        if (auto* m = message.as<wire::msg::SetCursorVisible>())
            self.requests().setCursorVisible(self.viewerOf(channel), m->visible);
    });
    on("useVideoDatagrams", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        // A message that does not hold the expected kind yields null and is dropped; the other
        // handlers that read fields do the same.
        auto* m = message.as<wire::msg::UseVideoDatagrams>();
        if (!m) return;
        auto viewer = self.viewerOf(channel);
        // Turning them on is refused by the hub where the transport does not encrypt underneath.
        self.hub().setDatagrams(m->on && channel->supportsDatagrams(), viewer);
        // Asked for whether datagrams go on or off, so that the viewer's picture starts from a
        // complete frame after the change of path.
        self.hub().requestKeyframe(viewer);
    });
    on("setQuality", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        auto* m = message.as<wire::msg::SetQuality>();
        if (!m) return;
        self.hub().setQuality(self.viewerOf(channel), m->quality);
        // The new quality is turned into bitrates at once instead of waiting for the once-a-second
        // step.
        self.hub().applyBitrates();
    });
    on("setVideoPaused", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        if (auto* m = message.as<wire::msg::SetVideoPaused>())
            self.hub().setVideoPaused(m->paused, self.viewerOf(channel));
    });
    on("requestKeyframe", [](VideoService& self, const wire::WireMessage&, const Channel& channel) {
        // A device's own request has a separate entry in the hub from the requestKeyframe calls
        // this service makes for itself.
        self.hub().keyframeAsked(self.viewerOf(channel));
    });
    on("watchThumbnails", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        if (auto* m = message.as<wire::msg::WatchThumbnails>()) self.watchThumbnails(channel, m->watch);
    });
    on("pong", [](VideoService& self, const wire::WireMessage& message, const Channel& channel) {
        auto* m = message.as<wire::msg::Pong>();
        // Looks up and does not create: an answer from a channel without a viewer, or before any
        // hub exists, is ignored.
        auto viewer = self.knownViewer(channel);
        if (m && viewer && self.hub_) self.hub_->recordPong(viewer, m->value);
    });
}

}  // namespace

void installVideo(HostServices& services) {
    auto service = std::make_shared<VideoService>(services);
    services.keep(service);
    // Has to wait until make_shared has returned, since weak_from_this() inside the constructor
    // would give an empty pointer and no handler would ever run.
    service->installHandlers();
    std::weak_ptr<VideoService> weak = service;
    auto& hooks = services.hookSet();
    hooks.attachCapture = [weak](const Channel& channel, std::function<void(server::HostHooks::CaptureStart)> done) {
        // With the service gone, the caller still gets an answer, a default-made CaptureStart,
        // instead of waiting for one that cannot come.
        if (auto self = weak.lock()) self->attachCapture(channel, std::move(done));
        else done({});
    };
    HostServices::chain(hooks.sessionStarted, [weak](const Channel& channel) {
        if (auto self = weak.lock()) self->sessionStarted(channel);
    });
    // Chained and not assigned, because other services hang their own clean-up on the same hook,
    // as the sound service does.
    HostServices::chain(hooks.sessionEnded, [weak](const Channel& channel, bool) {
        if (auto self = weak.lock()) self->detach(channel);
    });
    HostServices::chain(hooks.permissionsWithdrawn, [weak](const channel::TrustedPeer& peer,
                                                           const wire::DevicePermissions& before,
                                                           const wire::DevicePermissions& now) {
        if (auto self = weak.lock()) self->permissionsWithdrawn(peer, before, now);
    });
    HostServices::chain(hooks.qualityTick, [weak] {
        if (auto self = weak.lock()) self->qualityTick();
    });
    // The privacy registry's filter runs go through this with force false, and taking the cover
    // down uses true. An answer of nullopt says that no filter was applied because the service is
    // gone. Otherwise the hub is made if need be, and its result returns through the gate, so done
    // runs on the main executor.
    services.captureFilters().update = [weak, &services](bool force, auto done) {
        auto self = weak.lock();
        if (!self) {
            done(std::nullopt);
            return;
        }
        self->hub().updateContentFilters(force, [gate = self->gate(), done](VideoHub::FilterResult result) {
            gate->post([done, result] { done(result); });
        });
    };
    // Other services share this hub and these viewers. Asking for the hub creates it, and asking
    // for a viewer registers the channel here, so release, which is detach, is the counterpart
    // that takes it out again.
    auto& shared = services.sharedVideo();
    shared.hub = [weak]() -> std::shared_ptr<VideoHub> {
        auto self = weak.lock();
        return self ? self->sharedHub() : nullptr;
    };
    shared.viewer = [weak](const Channel& channel) -> std::shared_ptr<video::VideoChannel> {
        auto self = weak.lock();
        return self ? self->viewerOf(channel) : nullptr;
    };
    shared.release = [weak](const Channel& channel) {
        if (auto self = weak.lock()) self->detach(channel);
    };
    // Lets the input side ask whether a channel has a mapped area; once the service is gone the
    // answer is false.
    services.screenInput().streaming = [weak](const Channel& channel) {
        auto self = weak.lock();
        return self && self->streaming(channel);
    };
}

}  // namespace qm::host::services
