/*
 * Runs a remote desktop connection from finding the computer to showing its picture, and
 * reconnects when it is lost. connect makes a Session, startRace opens a channel against a time
 * limit, adopt checks the computer's key, and readNext then hands over one event at a time to the
 * control and video handlers. Results from channel callbacks are posted to the executor, where
 * they are dropped if the viewer is gone or the session is no longer current. disconnect raises
 * generation_, which makes older work stale, and lose decides whether a retry follows it.
 */
#include "host/viewer/engine/desktop_viewer.h"

#include "kit/runtime/channel_queue.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/base64.h"
#include "kit/media/video_packet.h"
#include "platform/settings/settings_store.h"

#include <algorithm>
#include <mutex>

namespace qm::host::viewer {

namespace {

// The largest picture the highest H.264 and HEVC levels allow; a packet claiming more is refused
// before it reaches the decoder, and the last picture stays.
constexpr std::int64_t maxPicturePixels = 8192LL * 4352LL;

// The form in which keys are kept in the pins; adopt, handleDesktopState and writePin must all use
// it for comparisons to match.
std::string keyText(const std::vector<std::uint8_t>& key) { return coding::base64Encode(key); }

}  // namespace

// ---- the engine ----

struct DesktopViewer::Session {
    Session(std::uint64_t generation, Target target, channel::DeviceIdentity identity, int attempt)
        : generation(generation), target(std::move(target)), identity(std::move(identity)), attempt(attempt) {}

    // The value generation_ had when the session was made; once disconnect raises that, current()
    // turns this session's late callbacks away.
    std::uint64_t generation = 0;
    Target target;
    channel::DeviceIdentity identity;
    // Place in the series of retries. At 0 no answer is final, while 1 and 2 are followed by
    // another try.
    int attempt = 0;
    // Set once the host reports view or control. A connection lost after that starts a new series
    // of retries.
    bool established = false;
    // Set by the user's "Codes Match", a pinned key the computer presented, or the expected key
    // it presented: until then the host may not start sharing.
    bool confirmed = false;
    // The opening has been settled by a result, the time limit or disconnect. Whichever comes
    // first sets this, and the others then leave the session alone.
    bool decided = false;
    std::shared_ptr<channel::OpenAttempt> opening;
    Channel channel;
    std::shared_ptr<channel::EventStream> stream;
    // The limit on opening the channel, cancelled when a result arrives in time.
    runtime::TimerHandle race;
    runtime::TimerHandle heartbeat;
};

struct DesktopViewer::PictureSink {
    // Guards the handler between setPictureHandler and the renderer's callback. The callback holds
    // this sink and not the viewer, so it does not reach into a viewer that has been destroyed.
    std::mutex lock;
    DecodingRenderer::FrameHandler handler;
};

DesktopViewer::DesktopViewer(Environment environment)
    : env_(std::move(environment)), pictureSink_(std::make_shared<PictureSink>()) {
    if (!env_.open) {
        env_.open = [](const std::string& host, std::uint16_t port, const channel::DeviceIdentity& identity) {
            return channel::SecureChannel::connect(host, port, identity);
        };
    }
    renderer_ = env_.renderer;
    // The sink is wired only to a renderer made here; for one given by the environment,
    // setPictureHandler has no effect.
    if (!renderer_) {
        renderer_ = std::make_shared<DecodingRenderer>([sink = pictureSink_](std::shared_ptr<const media::PixelBuffer> p) {
            DecodingRenderer::FrameHandler handler;
            {
                std::lock_guard guard(sink->lock);
                // Copied under the lock and called outside it, so a handler may itself call
                // setPictureHandler without a deadlock.
                handler = sink->handler;
            }
            if (handler) handler(std::move(p));
        });
    }
    poster_ = runtime::ExecutorGate::make(*env_.executor);
    lastHeard_ = env_.executor->now();
    if (env_.settings) pins_ = ViewerPins::load(*env_.settings);
}

DesktopViewer::~DesktopViewer() {
    // Closed first, as the channel callbacks come back to the executor through this gate.
    poster_->close();
    *alive_ = false;
    // Tasks hold a weak pointer to this flag and lock it before they touch the viewer, so dropping
    // it here makes those still waiting do nothing.
    alive_.reset();
    if (session_) {
        session_->race.cancel();
        session_->heartbeat.cancel();
        if (session_->opening && !session_->decided) session_->opening->cancel();
    }
    timer_.cancel();
    // Unlike disconnect, the destructor cuts the transport without sending a Goodbye.
    if (channel_) channel_->transport()->cancel();
    browser_.reset();
}

std::uint64_t DesktopViewer::observe(std::function<void()> observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void DesktopViewer::unobserve(std::uint64_t id) { observers_.erase(id); }

void DesktopViewer::setPictureHandler(DecodingRenderer::FrameHandler handler) {
    // A picture already on its way may still reach the old handler after this returns, because the
    // renderer's callback calls its own copy.
    std::lock_guard guard(pictureSink_->lock);
    pictureSink_->handler = std::move(handler);
}

void DesktopViewer::changed() {
    // Observers may observe or unobserve while being told.
    auto observers = observers_;
    // The round runs over the copy: an observer removed during it is still called this once, and
    // one added during it waits for the next change.
    for (auto& [id, observer] : observers) observer();
}

bool DesktopViewer::current(const Session& session) const {
    // The pointer tells this session from another, and the generation tells whether disconnect has
    // begun, since it raises the number before it drops the session.
    return session_ && session_.get() == &session && session.generation == generation_;
}

void DesktopViewer::setActualSize(bool on) { assign(actualSize_, on); }
void DesktopViewer::setPhysicalKeys(bool on) { assign(physicalKeys_, on); }

void DesktopViewer::startBrowsing() {
    if (browser_ || !env_.discovery) return;
    std::weak_ptr<bool> alive = alive_;
    browser_ = std::make_unique<channel::HostBrowser>(
        env_.discovery, desktopServiceType, [](channel::HostBrowser::Status) {},
        [this, alive, poster = poster_](std::vector<channel::DiscoveredHost> hosts) {
            // The browser reports on its own queue, so the list is carried to the executor before
            // nearby_ changes.
            poster->post([this, alive, hosts = std::move(hosts)]() mutable {
                if (alive.lock()) assign(nearby_, std::move(hosts));
            });
        });
    browser_->start(channel::ChannelQueue::create("quillmere.viewer.browse"));
    changed();
}

void DesktopViewer::stopBrowsing() {
    if (!browser_) return;
    browser_->stop();
    browser_.reset();
    changed();
}

void DesktopViewer::connect(Target target, std::optional<channel::DeviceIdentity> identity, int attempt) {
    // Ends the previous connection and any waiting retry, and raises generation_ before the new
    // session takes its number below.
    disconnect(std::string(texts::disconnected));
    // The name stays when the same target is tried again, so a reconnect does not blank it.
    if (!target_ || target_->id() != target.id()) assign(peerName_, std::optional<std::string>());
    assign(target_, std::optional<Target>(target));
    // Without an identity no channel can be opened; the target is still remembered.
    if (!identity) {
        assign(status_, std::string(texts::notStarted));
        return;
    }
    channel::DeviceIdentity copy = *identity;
    copy.desktopSession = true;
    auto session = std::make_shared<Session>(generation_, std::move(target), std::move(copy), attempt);
    session_ = session;
    assign(status_, "Connecting to " + session->target.name + "…");
    assign(mode_, std::string("connecting"));
    startRace(std::move(session));
}

void DesktopViewer::startRace(std::shared_ptr<Session> session) {
    // The address comes from the endpoint itself, else from one resolved earlier, else from the
    // browsed computers by service name. A browsed entry without an address is passed over.
    std::optional<files::Endpoint::HostPort> where;
    if (const auto* hp = std::get_if<files::Endpoint::HostPort>(&session->target.endpoint.value)) where = *hp;
    else if (session->target.resolved) where = session->target.resolved;
    else {
        const auto& service = std::get<files::Endpoint::Service>(session->target.endpoint.value);
        for (const auto& host : nearby_) {
            if (host.name == service.name && !host.endpoint.address.empty()) {
                where = files::Endpoint::HostPort{host.endpoint.address, host.endpoint.port};
                break;
            }
        }
    }
    std::weak_ptr<bool> alive = alive_;
    auto* executor = env_.executor;
    if (!where) {
        // Posted, not called, so that connect has returned before lose disconnects and perhaps
        // plans a retry.
        executor->post([this, alive, session] {
            if (alive.lock() && current(*session)) lose(session, Loss::noAnswer);
        });
        return;
    }
    auto attempt = env_.open(where->host, where->port, session->identity);
    session->opening = attempt;
    // Should the limit pass first, `decided` makes the open's later result count as late, and its
    // channel is closed on arrival.
    session->race = executor->postAfter(env_.connectLimit, [this, alive, session] {
        if (!alive.lock() || session->decided) return;
        session->decided = true;
        session->opening->cancel();
        if (current(*session)) lose(session, Loss::noAnswer);
    });
    attempt->onDone([this, alive, poster = poster_, session](channel::OpenResult result) {
        // Held by a shared pointer so that the posted task can be copied without copying the
        // result.
        auto shared = std::make_shared<channel::OpenResult>(std::move(result));
        poster->post([this, alive, session, shared] {
            const bool opened = shared->has_value();
            if (!alive.lock() || session->decided || !current(*session)) {
                if (opened) shared->value()->transport()->cancel();  // a late channel is closed
                return;
            }
            session->decided = true;
            session->race.cancel();
            if (!opened) lose(session, Loss::noAnswer);
            else adopt(session, shared->value());
        });
    });
}

void DesktopViewer::adopt(std::shared_ptr<Session> session, Channel channel) {
    const auto& key = channel->peerPublicKey();
    const std::string text = keyText(key);
    // An expected key takes precedence over a pin. With neither, `confirmed` stays false and the
    // codes must be compared before sharing is accepted.
    if (session->target.expectedKey) {
        if (*session->target.expectedKey != key) {
            // channel_ is not set yet, so the disconnect that follows has no channel to send its
            // farewell on, and the wrong computer gets none.
            channel->transport()->cancel();
            disconnect(std::string(texts::wrongComputer));
            return;
        }
        session->confirmed = true;
    } else if (const auto pin = pins_.byEndpoint.find(session->target.id()); pin != pins_.byEndpoint.end()) {
        if (pin->second != text) {
            channel->transport()->cancel();
            disconnect(std::string(texts::identityChanged));
            return;
        }
        session->confirmed = true;
    }
    session->channel = channel;
    channel_ = channel;
    assign(peerName_, std::optional<std::string>(channel->peerName()));
    // Set before the first heartbeat is planned, because a time left from an earlier connection
    // could already exceed the silence limit.
    lastHeard_ = env_.executor->now();
    scheduleHeartbeat(session);
    assign(status_, std::string(texts::waitingForHost));
    session->stream = std::make_shared<channel::EventStream>(channel->events());
    readNext(std::move(session));
}

// Asks for one event and asks again only after that one is handled, so events are worked through
// in order and no two are handled at once.
void DesktopViewer::readNext(std::shared_ptr<Session> session) {
    std::weak_ptr<bool> alive = alive_;
    auto stream = session->stream;
    stream->asyncNext([this, alive, poster = poster_, session](channel::EventResult result) {
        auto shared = std::make_shared<channel::EventResult>(std::move(result));
        poster->post([this, alive, session, shared] {
            if (!alive.lock() || !current(*session)) return;
            if (!shared->has_value()) {
                lose(session, Loss::connectionLost);
                return;
            }
            // Anything the host sends counts as a sign of life, not just an answer to a ping.
            lastHeard_ = env_.executor->now();
            bool goOn = true;
            handleEvent(session, std::move(shared->value()), goOn);
            // Both tests are needed: a handler can end the reading through goOn, and an event can
            // also lead to a disconnect that makes the session stale.
            if (goOn && current(*session)) readNext(session);
        });
    });
}

void DesktopViewer::handleEvent(const std::shared_ptr<Session>& session, channel::ChannelEvent event, bool& goOn) {
    using Kind = channel::ChannelEvent::Kind;
    if (event.kind == Kind::video) {
        // Video that comes before the host reports capture ready, or after resetVideo, is dropped.
        if (captureReady_) receiveVideo(event.bytes);
        return;
    }
    if (event.kind == Kind::control && event.message) handleControl(session, *event.message, goOn);
}

void DesktopViewer::handleControl(const std::shared_ptr<Session>& session, const wire::WireMessage& message,
                                  bool& goOn) {
    namespace msg = wire::msg;
    if (const auto* welcome = message.as<msg::Welcome>()) {
        // The first display listed is taken as the selected one, and an empty list leaves none.
        assign(selected_, welcome->displays.empty() ? std::optional<std::uint32_t>()
                                                    : std::optional<std::uint32_t>(welcome->displays.front().id));
    } else if (const auto* sources = message.as<msg::Sources>()) {
        assign(displays_, sources->displays);
    } else if (const auto* capture = message.as<msg::CaptureStatusMessage>()) {
        handleCaptureStatus(capture->status);
    } else if (const auto* features = message.as<msg::HostFeatures>()) {
        assign(hostPlatform_, input::host_platform::fromAnnounced(features->features));
    } else if (const auto* state = message.as<msg::DesktopState>()) {
        handleDesktopState(session, *state, goOn);
    } else if (message.is<msg::Goodbye>()) {
        // A Goodbye is the host's own ending, so it goes to disconnect and not to lose: no retry
        // follows.
        disconnect(std::string(texts::hostEnded));
        goOn = false;
    } else if (const auto* ping = message.as<msg::Ping>()) {
        // Answered at once: the host measures the round trip and lowers the bit rate without it.
        if (session->channel) session->channel->sendReply(msg::Pong{ping->value});
    }
}

void DesktopViewer::handleDesktopState(const std::shared_ptr<Session>& session, const wire::msg::DesktopState& state,
                                       bool& goOn) {
    const auto& key = session->channel->peerPublicKey();
    if (state.mode == "pairing") {
        const auto pin = pins_.byEndpoint.find(session->target.id());
        const bool known = (pin != pins_.byEndpoint.end() && pin->second == keyText(key)) ||
                           (session->target.expectedKey && *session->target.expectedKey == key);
        // A key already pinned or expected needs no comparison by the person, so the confirmation
        // is sent at once.
        if (known) {
            confirmCode();
            return;
        }
        const auto& comparison = session->channel->comparisonCode();
        assign(code_, comparison ? std::optional<std::string>(comparison->description()) : std::nullopt);
        assign(status_, std::string(texts::compareCode));
        // Tells the host that the code is being compared. The session then waits for confirmCode.
        session->channel->send(wire::msg::DesktopState{"compare", ""});
    } else if (state.mode == "view" || state.mode == "control") {
        if (!session->confirmed) {
            // Sharing before the codes were compared would pin whatever computer answered.
            session->channel->transport()->cancel();
            disconnect(std::string(texts::notCompared));
            goOn = false;
            return;
        }
        // Pinned only now, after confirmation and once the host shares, so a pairing that was
        // broken off leaves no pin.
        writePin(*session);
        assign(mode_, state.mode);
        assign(code_, std::optional<std::string>());
        assign(status_, !state.detail.empty() ? state.detail
                        : (state.mode == "view" ? "Viewing " : "Controlling ") + session->channel->peerName());
        session->established = true;
    } else if (state.mode == "waiting") {
        assign(status_, state.detail);
    } else if (state.mode == "ended") {
        // This one ending goes through lose and is tried again; with another detail the ending is
        // final and its text becomes the status.
        if (state.detail == texts::alreadyConnected) lose(session, Loss::alreadyConnected);
        else disconnect(state.detail);
        goOn = false;
    }
}

void DesktopViewer::confirmCode() {
    // Does nothing once the connection has gone, for instance when the confirmation comes after a
    // disconnect.
    if (!channel_ || !session_) return;
    session_->confirmed = true;
    assign(code_, std::optional<std::string>());
    // The confirmation goes first, then the invitation if the target has one, and last the request
    // that the host is asked to approve.
    channel_->send(wire::msg::PairingConfirmed{});
    if (session_->target.invitation) channel_->send(wire::msg::DesktopRedeem{*session_->target.invitation});
    channel_->send(wire::msg::DesktopRequest{false, false});
    assign(status_, std::string(texts::waitingForApproval));
}

void DesktopViewer::writePin(const Session& session) {
    const std::string id = session.target.id();
    // A session that came with an expected key leaves an existing pin as it is. In the other cases
    // a pin that was there has matched already in adopt, so writing it again changes nothing.
    if (session.target.expectedKey && pins_.byEndpoint.contains(id)) return;
    pins_.byEndpoint[id] = keyText(session.channel->peerPublicKey());
    storePins();
}

void DesktopViewer::storePins() {
    if (env_.settings) pins_.save(*env_.settings);
}

// Each beat plans the next, and the chain ends by itself when the session is no longer current.
// Silence is measured from lastHeard_, which readNext renews with each event.
void DesktopViewer::scheduleHeartbeat(std::shared_ptr<Session> session) {
    std::weak_ptr<bool> alive = alive_;
    session->heartbeat = env_.executor->postAfter(env_.heartbeatInterval, [this, alive, session] {
        if (!alive.lock() || !current(*session) || !session->channel) return;
        if (env_.executor->now() - lastHeard_ > env_.silenceLimit) {
            // disconnect is not called here: the broken transport ends the event stream, and
            // readNext then reports the loss through lose, which may retry.
            session->channel->transport()->cancel();  // the event stream ends: connection lost
            return;
        }
        session->channel->send(wire::msg::Ping{0});
        scheduleHeartbeat(session);
    });
}

void DesktopViewer::lose(const std::shared_ptr<Session>& session, Loss loss) {
    // Copied before disconnect drops the session, since the retry needs them afterwards.
    const Target target = session->target;
    const channel::DeviceIdentity identity = session->identity;
    const int attempt = session->attempt;
    // Say an established connection is lost: next becomes 1 and the wait is 1 second. If that try
    // gets no answer, the second follows after 3 seconds and the third after 8; when the third
    // gets none, the series ends.
    int next = attempt + 1;
    bool again = false;
    switch (loss) {
    case Loss::noAnswer:
        disconnect(std::string(texts::noAnswer));
        again = attempt == 1 || attempt == 2;
        break;
    case Loss::connectionLost:
        disconnect(std::string(texts::connectionLost));
        if (session->established) next = 1;
        // A connection lost before sharing began is retried only inside a running series, after
        // attempts 1 and 2.
        again = session->established || (attempt >= 1 && next <= 3);
        break;
    case Loss::alreadyConnected:
        disconnect(std::string(texts::connectionLost));
        // Unlike no answer, this is retried from attempt 0 too, up to the third try.
        again = next <= 3;
        break;
    }
    if (!again) return;
    // Retries carry no invitation, so confirmCode does not redeem the same one again.
    Target copy = target.withoutInvitation();
    // Set after disconnect, which clears the mode and puts in its own status.
    assign(mode_, std::string("reconnecting"));
    assign(status_, "Reconnecting to " + copy.name + "…");
    const runtime::Duration wait = next == 1 ? std::chrono::seconds(1)
                                   : next == 2 ? std::chrono::seconds(3)
                                               : std::chrono::seconds(8);
    std::weak_ptr<bool> alive = alive_;
    // disconnect cancels this timer, so a call to connect or disconnect during the wait stops the
    // retry.
    timer_ = env_.executor->postAfter(wait, [this, alive, copy, identity, next] {
        if (alive.lock()) connect(copy, identity, next);
    });
}

void DesktopViewer::disconnect(std::string status) {
    // Raised before anything else, so callbacks that arrive for the old session from here on no
    // longer count as current.
    ++generation_;
    if (channel_) {
        // Sent before the Goodbye, while the channel still carries messages, so keys and buttons
        // held down are let go on the host.
        channel_->send(wire::msg::DesktopReleaseInput{});
        channel_->sendThenClose(wire::msg::Goodbye{});
    }
    channel_.reset();
    if (session_) {
        session_->race.cancel();
        session_->heartbeat.cancel();
        if (session_->opening && !session_->decided) {
            // Marked before the cancel, so a result that the cancel brings about is treated as
            // late.
            session_->decided = true;
            session_->opening->cancel();
        }
        session_.reset();
    }
    timer_.cancel();
    // target_ is kept on purpose through all of this: connect compares with it, and forgetIdentity
    // needs its id.
    resetVideo();
    assign(hostPlatform_, input::HostPlatform::mac);
    assign(code_, std::optional<std::string>());
    assign(mode_, std::string());
    assign(displays_, std::vector<wire::DisplayInfo>());
    assign(selected_, std::optional<std::uint32_t>());
    assign(status_, std::move(status));
}

void DesktopViewer::send(const wire::WireMessage& message) {
    if (!channel_) return;
    // Releases pass even without control; otherwise a key or button pressed before control ended
    // would stay down on the host. Other messages are dropped unless canControl holds.
    if (message.is<wire::msg::KeyUp>() || message.is<wire::msg::MouseUp>() || canControl()) channel_->send(message);
}

void DesktopViewer::sendDirect(const wire::WireMessage& message) {
    // No check of control here, for messages such as DesktopReleaseInput that must go out in any
    // mode.
    if (channel_) channel_->send(message);
}

void DesktopViewer::forget(const std::string& host) {
    // Must give the same text as a target's id(), because that is the key in the pins. The pin is
    // removed whether or not this computer is the present target.
    const std::string id = files::Endpoint::hostPort(host, desktopPort).text();
    if (target_ && target_->id() == id) {
        disconnect(std::string(texts::unlinked));
        assign(target_, std::optional<Target>());
    }
    pins_.byEndpoint.erase(id);
    storePins();
}

void DesktopViewer::forgetIdentity() {
    if (!target_) return;
    disconnect(std::string(texts::disconnected));
    // The target stays, so the next connect to it has no pin to match and asks for the codes
    // again, unless the target carries an expected key.
    pins_.byEndpoint.erase(target_->id());
    storePins();
}

// ---- video ----

void DesktopViewer::handleCaptureStatus(wire::CaptureStatus status) {
    using S = wire::CaptureStatus;
    if (status == S::ready) {
        assign(captureReady_, true);
        if (channel_) channel_->send(wire::msg::RequestKeyframe{});
        // Noted here so that packets arriving before the keyframe do not cause another request at
        // once through requestKeyframe.
        keyframeAt_ = env_.executor->wallNow();
        return;
    }
    resetVideo();
    const char* name = status == S::sourceUnavailable    ? "sourceUnavailable"
                       : status == S::permissionRequired ? "permissionRequired"
                       : status == S::interrupted        ? "interrupted"
                                                         : nullptr;
    // A status without a name in the list above still clears the picture but leaves the text as it
    // was.
    if (name) assign(status_, std::string(texts::displayUnavailable) + name);
}

void DesktopViewer::requestKeyframe() {
    const auto now = env_.executor->wallNow();
    // Broken packets can come in quick succession, so within the interval only the first leads to
    // a request. With no earlier time noted, the request goes out at once.
    if (keyframeAt_ && !(now - *keyframeAt_ > env_.keyframeInterval)) return;
    keyframeAt_ = now;
    if (channel_) channel_->send(wire::msg::RequestKeyframe{});
}

void DesktopViewer::receiveVideo(std::span<const std::uint8_t> record) {
    auto packet = media::VideoPacket::parse(record);
    // A record that does not parse is skipped and asks for no keyframe.
    if (!packet) return;
    auto& renderer = *renderer_;
    // A renderer that is stuck or full is emptied. The decoder must then wait for a keyframe,
    // because later packets build on pictures that were thrown away.
    if (renderer.requiresFlushToResumeDecoding() || renderer.hasFailed() || !renderer.isReadyForMoreMediaData()) {
        renderer.flush(false);
        decoder_.resetUntilKeyframe();
        assign(hasFrame_, false);
    }
    if (renderer.isReadyForMoreMediaData()) {
        // Multiplied in 64 bits, so a huge claimed size cannot wrap round to a small one.
        // 8192x4352, or 35651584 pixels, still passes; one more row is refused.
        if (std::int64_t(packet->width) * packet->height > maxPicturePixels) {
            decoder_.resetUntilKeyframe();
        } else if (auto sample = decoder_.sampleBuffer(*packet, true); sample && *sample) {
            assign(imageSize_, std::pair<double, double>(packet->width, packet->height));
            renderer.enqueue(std::move(**sample));
            assign(hasFrame_, true);
            return;
        }
    }
    // Reached when the packet gave no picture: the renderer is still not ready, the size was
    // refused, or the decoder made no sample.
    requestKeyframe();
}

void DesktopViewer::resetVideo() {
    // Cleared so that receiveVideo is not called again until the host next reports ready.
    assign(captureReady_, false);
    assign(hasFrame_, false);
    assign(imageSize_, std::pair<double, double>(0, 0));
    renderer_->flush(true);
    decoder_.resetUntilKeyframe();
}

void DesktopViewer::selectDisplay(std::uint32_t id) {
    if (selected_ == id) return;
    // Goes out before the switch, so that keys and buttons held on the old display are released
    // there.
    if (channel_) channel_->send(wire::msg::DesktopReleaseInput{});
    // Packets of the old display may still arrive after this; with captureReady_ off they are
    // dropped and not shown as the new one.
    resetVideo();
    if (channel_) channel_->send(wire::msg::SelectDisplay{id});
    assign(selected_, std::optional<std::uint32_t>(id));
}

}  // namespace qm::host::viewer
