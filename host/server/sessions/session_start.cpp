// Starting a session: the device is recorded as connected, gets its capture (for a device that
// may see the screen) and the opening messages that describe this computer and what the device
// may do here, in a fixed order; the timers all sessions share start with the first one.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/wire/scroll_phase.h"
#include "kit/relay/desktop_relay_transport.h"
#include "kit/wire/features.h"

#include <algorithm>

namespace qm::host::server {

namespace {

constexpr auto repeatInterval = std::chrono::milliseconds(15);
constexpr auto qualityInterval = std::chrono::seconds(1);

}  // namespace

// Presence is left out while there is no rendezvous; sendOpeningMessages sends the presence key
// under the same condition, so a device is not given a key for a feature that was not announced.
std::vector<std::string> HostServer::hostFeatureNames() const {
    const bool rendezvous = hooks_.presenceHasRendezvous && hooks_.presenceHasRendezvous();
    std::vector<std::string> names;
    for (const auto& raw : wire::currentHostFeatures()) {
        if (!rendezvous && wire::hostFeatureFromRaw(raw) == wire::HostFeature::presence) continue;
        names.push_back(raw);
    }
    return names;
}

void HostServer::postSessionStart(Channel channel) {
    // Counted at once, so that a start still waiting in the executor already holds back an update.
    // The count drops just before startSession, which records the session itself, and the idle
    // check follows both.
    ++sessionsStarting_;
    std::weak_ptr<bool> alive = alive_;
    env_.executor->post([this, alive, channel = std::move(channel)] {
        if (!alive.lock()) return;
        --sessionsStarting_;
        startSession(channel);
        // A start that came to nothing (the channel closed or was refused meanwhile) may have
        // been all that held an update back.
        if (!sessionsActiveOrStarting() && hooks_.installUpdateIfIdle) hooks_.installUpdateIfIdle();
    });
}

// Everything is checked again here, since pausing, a removal or a closed channel may have come
// between the post and this turn. A trusted device that is not local is refused, for example, when
// awayFromHome() is false.
void HostServer::startSession(Channel channel) {
    if (channel->failure()) return;  // closed before its session could start
    const auto& key = channel->peerPublicKey();
    const bool allowed = trustReady_ && !sharingPaused_ && (awayFromHome() || isLocal(*channel)) &&
                         !isConnected(*channel) && !admittedChannels_.contains(channel.get()) &&
                         (hasAccess(key) || sessionOnlyTrust_.contains(key));
    if (!allowed) {
        // Also a second start for a channel already in session: its loop then ends that session.
        channel->transport()->cancel();
        return;
    }
    admittedChannels_[channel.get()] = channel;
    connected_.push_back({channel.get(), channel->peerFingerprint(), now(), nameOf(*channel)});
    // endLoop looks here to decide whether the ended channel marks this computer busy, so a
    // refused channel must not be entered.
    hadSession_.insert(channel.get());
    changed();
    // A screen viewer's capture first; the rest of the opening waits for it.
    if (!permissionFlags(channel->peerFingerprint()).screen()) {
        // No capture at all: the welcome then lists no display and no capture status is sent.
        sendOpeningMessages(channel, std::nullopt);
        return;
    }
    if (hooks_.declareUserActivity) hooks_.declareUserActivity();  // wakes the display
    channel->send(wire::msg::CaptureStatusMessage{wire::CaptureStatus::preparing});
    if (!hooks_.attachCapture) {
        // An empty capture rather than none, so the device still gets a status to follow the
        // "preparing" it was just sent.
        sendOpeningMessages(channel, HostHooks::CaptureStart{});
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The answer may come after the session or the host has gone, hence both checks. Until it
    // comes, the channel is admitted but not yet in activeChannels_.
    hooks_.attachCapture(channel, [this, alive, channel](HostHooks::CaptureStart capture) {
        if (!alive.lock() || !isConnected(*channel)) return;  // the session ended meanwhile
        sendOpeningMessages(channel, capture);
    });
}

// Permissions and access are read here and not passed in from startSession, because they may have
// changed while the capture was being attached.
void HostServer::sendOpeningMessages(const Channel& channel, std::optional<HostHooks::CaptureStart> capture) {
    const auto& key = channel->peerPublicKey();
    const std::string fingerprint = channel->peerFingerprint();
    const std::string name = nameOf(*channel);
    const auto flags = permissionFlags(fingerprint);
    const bool access = hasAccess(key);

    // With a picture the device has its input mapper now, and learns where text is focused.
    if (capture && capture->width > 0 && capture->height > 0 && hooks_.currentTextFocus) {
        if (auto focus = hooks_.currentTextFocus()) sendTextFocus(channel, *focus);
    }

    wire::msg::Welcome welcome;
    welcome.protocolVersion = 1;
    welcome.macName = displayName();
    // A capture without a size, such as 0 by 0, adds no display, but its status is still sent
    // below.
    if (capture && capture->width > 0 && capture->height > 0) {
        welcome.displays.push_back({capture->displayId, displayName(), capture->width, capture->height, false});
    }
    for (const auto& peer : pairing_.peers) {
        // Comparing both ranges with their ends makes keys of different lengths unequal. A device
        // without a stored entry, such as one trusted for this run, gets no expiry.
        if (std::equal(peer.publicKey.begin(), peer.publicKey.end(), key.begin(), key.end())) {
            welcome.accessExpires = peer.accessExpires;
            break;
        }
    }
    channel->send(welcome);
    if (capture) {
        channel->send(wire::msg::CaptureStatusMessage{capture->status});
    }

    // Joined after the welcome, so that showPermissionsAgain, which goes through activeChannels_,
    // can't reach a device before it.
    activeChannels_.push_back(channel);
    changed();
    recordActivity(name, isLocal(*channel) ? "Connected on local network" : "Connected remotely");

    // The device is told the effective permissions: a granted console shows as off while
    // allowConsole_ is false. The checks below use the granted flags.
    channel->send(wire::msg::DevicePermissionsMessage{shownPermissions(flags)});
    if (!flags.privateNetwork()) channel->send(wire::msg::PrivateNetworkRevoked{});

    sendNetworkFacts(channel);

    // The lock state and the front application tell what is on the screen, so they go to devices
    // that may see it.
    if (flags.screen() && hooks_.screenLocked) {
        if (auto locked = hooks_.screenLocked()) channel->send(wire::msg::MacLocked{*locked});
    }
    if (flags.screen() && hooks_.frontApplication) {
        if (auto front = hooks_.frontApplication()) channel->send(wire::msg::FrontApp{front->first, front->second});
    }
    channel->send(wire::msg::HostFeatures{hostFeatureNames()});
    if (hooks_.offerDeviceList) hooks_.offerDeviceList(channel);
    channel->send(wire::msg::SessionMeshCandidates{hooks_.sessionMeshCandidates ? hooks_.sessionMeshCandidates()
                                                                                 : std::vector<std::string>{}});
    if (hooks_.updateGrantedMacs) hooks_.updateGrantedMacs();
    // The key is made from this host's identity and the device's key, so it needs a loaded
    // identity, and it goes out while access from away is on.
    if (awayFromHome() && access && identity_) {
        const auto capability = relay::DesktopRelayTransport::pairedCapability(*identity_, key);
        const auto bytes = capability.view();
        channel->send(wire::msg::DesktopRelayKey{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    if (access && hooks_.presenceHasRendezvous && hooks_.presenceHasRendezvous() && hooks_.presenceKey) {
        if (auto presence = hooks_.presenceKey(fingerprint)) channel->send(wire::msg::PresenceKey{std::move(*presence)});
    }
    channel->send(wire::msg::TrackpadGesturesMessage{hooks_.trackpadGestures ? hooks_.trackpadGestures()
                                                                             : input::TrackpadGestures::macDefaults()});
    if (flags.control() && hooks_.sendCurrentPrompts) {
        std::weak_ptr<bool> alive = alive_;
        // Posted, so that the prompts follow the rest of the opening; the session may end before
        // that turn, so it is checked again.
        env_.executor->post([this, alive, channel] {
            if (alive.lock() && isConnected(*channel)) hooks_.sendCurrentPrompts(channel);
        });
    }

    if (hooks_.remoteSessionActive) hooks_.remoteSessionActive(true);
    startSessionTimers();
    log("session started with " + name);
    if (hooks_.sessionStarted) hooks_.sessionStarted(channel);
}

// Repeats tick until the returned pointer is dropped. The first tick comes after one interval, and
// each wait starts when the tick has finished: at 15 ms, a tick that takes 5 ms puts the next one
// 20 ms after its start.
std::shared_ptr<bool> HostServer::startRepeating(runtime::Duration interval, std::function<void()> tick) {
    auto running = std::make_shared<bool>(true);
    auto step = std::make_shared<std::function<void()>>();
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<bool> weakRunning = running;
    // The step refers to itself weakly; a strong reference inside its own function would keep it
    // alive for good.
    std::weak_ptr<std::function<void()>> weakStep = step;
    *step = [this, alive, weakRunning, weakStep, interval, tick = std::move(tick)] {
        auto flag = weakRunning.lock();
        if (!alive.lock() || !flag || !*flag) return;
        if (tick) tick();
        // The waiting callback owns the step, so the step may outlive the holder by one turn; that
        // turn finds the flag gone and returns without ticking or posting again.
        if (auto next = weakStep.lock()) env_.executor->postAfter(interval, [next] { (*next)(); });
    };
    // The flag owns the step: dropping the flag ends the repetition at its next turn.
    auto holder = std::shared_ptr<bool>(running.get(), [running, step](bool*) mutable {
        *running = false;
        step.reset();
    });
    // Held weakly, so dropping the holder during the first interval means no tick at all.
    env_.executor->postAfter(interval, [weakStep] {
        if (auto next = weakStep.lock()) (*next)();
    });
    return holder;
}

// Sessions share one pair of timers, and a later session leaves running ones as they are. The
// ticks capture this directly, which works because startRepeating checks alive_ before calling
// them.
void HostServer::startSessionTimers() {
    if (!repeatTimer_) {
        repeatTimer_ = startRepeating(std::chrono::duration_cast<runtime::Duration>(repeatInterval), [this] {
            if (hooks_.repeatTick) hooks_.repeatTick();
        });
    }
    if (!qualityTimer_) {
        qualityTimer_ = startRepeating(std::chrono::duration_cast<runtime::Duration>(qualityInterval), [this] {
            if (hooks_.qualityTick) hooks_.qualityTick();
        });
    }
}

// Timers started again after this get flags of their own, so a turn left over from the old ones
// can't revive them.
void HostServer::stopSessionTimers() {
    repeatTimer_.reset();
    qualityTimer_.reset();
}

}  // namespace qm::host::server
