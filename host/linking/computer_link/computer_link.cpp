/*
 * Links two computers over a secure channel. The inviting side listens, and opens a relay room
 * when remote access allows it; a peer that redeems the invite's secret and sends its own record
 * waits in pending_ until allow sends this computer's identity back. The joining side parses a
 * pasted invite, tries the local address and then the relay, and waits for that identity. Channel
 * results come back to the executor through gate_. attempt_ rises with each cancel, so a callback
 * that carries an older number knows it is stale and leaves the current state alone.
 */
#include "host/linking/computer_link/computer_link.h"

#include <algorithm>
#include <arpa/inet.h>

#include "kit/channel/channel_event.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/pairing_records.h"
#include "kit/relay/desktop_relay_transport.h"
#include "kit/text/text_rules.h"
#include "kit/wire/mesh_messages.h"
#include "kit/wire/session_messages.h"
#include "platform/crypto/crypto.h"

namespace qm::host::link {

using channel::ChannelError;
using channel::ChannelEvent;
using channel::ChannelFailure;
using channel::DeviceIdentity;
using channel::EventResult;
using channel::SecureChannel;
using mesh::MeshPeer;
using pairing::ComputerInvite;

std::string_view errorText(LinkError error) {
    switch (error) {
        case LinkError::invalidInvite: return ComputerInvite::invalidText;
        case LinkError::unavailable:
            return "Couldn\u2019t reach the other Mac. Check its private network and Remote Access settings.";
        case LinkError::declined: return "The other Mac closed the request before linking finished.";
    }
    return {};
}

namespace {

// Takes four decimal parts only, so "10.1" and host names fail; no name is ever looked up for an
// address out of an invite or a peer's record.
bool isDottedIPv4(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Blanks inside the text stay, so a code broken over two lines is not joined up again.
std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A plain close is how the other side says no, so it reads as a refusal; other failures are
// described.
std::string failureText(const ChannelFailure& failure) {
    if (failure.is(ChannelError::Kind::closed)) return std::string(errorText(LinkError::declined));
    return "Couldn\u2019t link: " + failure.describe() + ".";
}

}  // namespace

// One channel in its exchange on the inviting side.
struct ComputerLink::Serving {
    std::shared_ptr<SecureChannel> channel;
    // The value of attempt_ when serving began; a join that completes under a later number is
    // refused.
    std::uint64_t attempt = 0;
    ComputerInvite invite;
    std::optional<channel::EventStream> stream;
    runtime::TimerHandle watchdog;
    // Runs once, when the exchange ends either way. The relay path uses it to decide whether to
    // open its room again.
    std::function<void()> done;
    // Keeps the count of unapproved channels right: a second end must neither lower it again nor
    // call done twice.
    bool ended = false;
};

// One join under way on the joining side.
struct ComputerLink::Joining {
    std::uint64_t attempt = 0;
    ComputerInvite invite;
    MeshPeer local;
    std::optional<DeviceIdentity> identity;
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<channel::OpenAttempt> localAttempt;
    std::optional<relay::DesktopRelayTransport::ConnectAttempt> relayAttempt;
    runtime::TimerHandle timer;
    // Tells callbacks that arrive after stop to do nothing but close what they bring.
    bool cancelled = false;
    std::optional<std::string> accountCode;  // the inviter's, once it came

    // Can be called at any stage, since the attempts and the channel are unset until the join gets
    // that far, and again after an earlier stop.
    void stop() {
        cancelled = true;
        timer.cancel();
        if (localAttempt) localAttempt->cancel();
        if (relayAttempt) relayAttempt->cancel();
        if (channel) channel->close();
    }
};

// The object has to live in a shared_ptr: the asynchronous steps hold weak_from_this, which would
// be empty otherwise, and their results would be dropped.
std::shared_ptr<ComputerLink> ComputerLink::create(ComputerLinkHost host, Timing timing) {
    return std::shared_ptr<ComputerLink>(new ComputerLink(std::move(host), timing));
}

// The gate is made from host_.executor, so the host must come with an executor; most of its other
// callbacks are tested before use and may be left out.
ComputerLink::ComputerLink(ComputerLinkHost host, Timing timing)
    : host_(std::move(host)), timing_(timing), gate_(runtime::ExecutorGate::make(*host_.executor)) {}

ComputerLink::~ComputerLink() {
    // Channels and attempts may still end on their own threads; what they report after this
    // reaches nothing, so the executor may go once the model has.
    gate_->close();
    if (listener_) listener_->stop();
    expiry_.cancel();
    approvalTimer_.cancel();
    for (auto& stop : relayCancels_) stop();
    if (joining_) joining_->stop();
    if (channel_) channel_->close();
}

// Numbers only rise, so an id kept after removeObserver does not come to mean a later observer.
int ComputerLink::addObserver(std::function<void()> observer) {
    const int id = nextObserver_++;
    observers_[id] = std::move(observer);
    return id;
}

void ComputerLink::removeObserver(int id) { observers_.erase(id); }

void ComputerLink::notify() {
    // Goes through a copy, so that an observer may add or remove observers, itself included, while
    // it is called. One removed during the round is still called in that round.
    const auto copy = observers_;
    for (const auto& [id, observer] : copy) observer();
}

void ComputerLink::log(std::string_view line) const {
    if (host_.log) host_.log(line);
}

coding::Date ComputerLink::now() const { return coding::Date::fromSystemClock(host_.executor->wallNow()); }

// A callback that is not set counts as no, so the relay is used only when the host says yes to
// both questions.
bool ComputerLink::relayCondition() const {
    return host_.remoteEnabled && host_.remoteEnabled() && host_.relayServiceUsed && host_.relayServiceUsed();
}

std::vector<reach::NetworkInfo::IPv4Network> ComputerLink::networks() const {
    return host_.ipv4Networks ? host_.ipv4Networks() : reach::NetworkInfo::ipv4Networks();
}

// Builds the record this computer hands to the other side. It is made afresh for each use, because
// the network, the pause and the address may change between making an invite and approving a
// request. A missing networkRunning counts as not running, while a missing sharingPaused counts as
// not paused.
Expected<MeshPeer, LinkError> ComputerLink::localPeer() const {
    if (!host_.networkRunning || !host_.networkRunning()) return unexpected(LinkError::unavailable);
    if (host_.sharingPaused && host_.sharingPaused()) return unexpected(LinkError::unavailable);
    auto peer = host_.meshIdentity ? host_.meshIdentity(host_.displayName ? host_.displayName() : std::string())
                                   : std::nullopt;
    if (!peer) return unexpected(LinkError::unavailable);
    const auto nets = networks();
    const std::uint16_t port = host_.daemonPort ? host_.daemonPort() : 47200;
    if (nets.empty()) peer->endpoint.reset();
    else peer->endpoint = nets.front().address + ":" + std::to_string(port ? port : 47200);
    peer->isLighthouse = false;
    return std::move(*peer);
}

// Both sides pass the record they receive through here before showing or storing it. A bad key or
// name refuses the whole record, but an unsuitable endpoint is just left out, since the link can
// exist without one.
Expected<MeshPeer, LinkError> ComputerLink::checkedPeer(const MeshPeer& peer) {
    if (peer.publicKey.size() != 32) return unexpected(LinkError::invalidInvite);
    // The limit is in bytes, not characters: a name of 100 three-byte characters is 300 bytes and
    // is refused.
    if (peer.name.empty() || peer.name.size() > 256) return unexpected(LinkError::invalidInvite);
    const auto points = text::codePoints(peer.name);
    if (!points) return unexpected(LinkError::invalidInvite);
    // Control and format characters could reorder or hide parts of the name in the approval
    // request and in the log.
    for (char32_t c : *points)
        if (text::isControlOrFormat(c)) return unexpected(LinkError::invalidInvite);
    // Built anew from the checked fields rather than copied, so a peer cannot make itself a
    // lighthouse or bring in values for the other optional fields.
    MeshPeer out{peer.name, peer.publicKey, false, std::nullopt, std::nullopt, std::nullopt};
    if (peer.endpoint) {
        if (auto split = pairing::PairingInvite::splitAddress(*peer.endpoint)) {
            const auto& [address, port] = *split;
            // Ports 47200 to 47219 and those from 49152 up pass; 47220 does not. The address must
            // also be a dotted IPv4 address, local and not loopback, as 127.x would point this
            // computer at itself.
            const bool daemonPort = (port >= 47200 && port < 47220) || port >= 49152;
            if (daemonPort && isDottedIPv4(address) && !address.starts_with("127.") &&
                reach::NetworkInfo::isLocal(address))
                out.endpoint = peer.endpoint;
        }
    }
    return out;
}

// ---- Inviting -------------------------------------------------------------------------------

void ComputerLink::generate() {
    // The number is read after cancel, which raises it. Read before, it would make every callback
    // below look stale.
    cancel();
    const auto attempt = attempt_;
    // An early test only: an invite is not offered when this computer could not answer it. The
    // record itself is read again in allow.
    if (auto peer = localPeer(); !peer) {
        show(std::string(errorText(peer.error())));
        return;
    }
    auto identity = DeviceIdentity::generate(host_.displayName ? host_.displayName() : std::string());
    std::vector<std::uint8_t> secret(32);
    crypto::random_bytes(secret);

    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    channel::HostListenerOptions options;
    // The callback is copied so that the listener can ask it without reaching into the model,
    // which may be gone by then.
    const auto allows = host_.allowsPairing;
    options.admitAddress = [allows](const std::string& address) {
        return allows ? allows(address) : reach::NetworkInfo::allowsPairing(address);
    };
    auto listener = std::make_shared<channel::HostListener>(
        identity, 0, false,
        [weak, gate, attempt](std::shared_ptr<SecureChannel> channel) {
            // A channel that reaches no model must be closed here, whether the gate is already
            // closed or the model ended while the job was waiting; nobody else would do it.
            const bool posted = gate->post([weak, channel, attempt] {
                if (auto self = weak.lock()) self->onListenerChannel(channel, attempt);
                else channel->close();
            });
            if (!posted) channel->close();
        },
        [](ChannelFailure) {}, std::move(options));
    // Stored before start, so that a cancel during the start can stop it. The comparisons with
    // attempt_ below catch that case, and a listener that started all the same is stopped.
    listener_ = listener;
    auto port = listener->start();
    if (!port) {
        if (attempt_ == attempt) {
            cancel();
            show("Couldn\u2019t make an invite: " + port.error().message() + ".");
        }
        return;
    }
    if (attempt_ != attempt) {
        listener->stop();
        return;
    }
    ComputerInvite invite;
    invite.host.assign(identity.publicKey().begin(), identity.publicKey().end());
    invite.secret = std::move(secret);
    invite.expires = coding::Date{now().secondsSinceReference + ComputerInvite::lifetime};
    // With no network the invite carries no address, and a joiner then has only the relay to try.
    if (const auto nets = networks(); !nets.empty()) invite.address = nets.front().address;
    invite.port = *port;
    invite.away = relayCondition();
    if (invite.away) invite.relay = true;
    if (host_.serviceAnswer) invite.service = host_.serviceAnswer();
    assign(invite_, std::optional<ComputerInvite>(invite));
    log("link: made a computer invite on port " + std::to_string(*port) + (invite.away ? " and a relay room" : ""));

    // The timer ends the invite on screen. The date inside the invite is still compared when a
    // request comes and when it is allowed, so a late timer does not lengthen the invite's life.
    expiry_ = host_.executor->postAfter(timing_.lifetime, [weak, attempt] {
        auto self = weak.lock();
        if (!self || self->attempt_ != attempt) return;
        self->cancel();
        self->show(std::string(expiredText));
    });
    // The relay channels must use the same identity as the listener, because the joiner compares
    // the key it meets with invite.host.
    if (invite.away) relayCycle(attempt, invite, std::make_shared<DeviceIdentity>(identity));
}

// The address is checked again in its canonical form, and a channel without one is refused. The
// listener goes on accepting by itself, so done has nothing to do here, unlike on the relay path.
void ComputerLink::onListenerChannel(std::shared_ptr<SecureChannel> channel, std::uint64_t attempt) {
    const auto remote = channel->remoteHost();
    const auto address = remote ? reach::NetworkInfo::canonical(*remote) : std::string();
    const bool allowed = remote && (host_.allowsPairing ? host_.allowsPairing(address)
                                                        : reach::NetworkInfo::allowsPairing(address));
    if (!allowed) {
        channel->close();
        return;
    }
    serve(std::move(channel), attempt, [] {});
}

void ComputerLink::serve(std::shared_ptr<SecureChannel> channel, std::uint64_t attempt, std::function<void()> done) {
    // Caps the channels that are in their exchange at the same time. A refused channel still gets
    // its done call; without it the relay room would not be opened again.
    if (!invite_ || attempt_ != attempt || unapproved_ >= maxUnapproved) {
        channel->close();
        done();
        return;
    }
    ++unapproved_;
    auto serving = std::make_shared<Serving>();
    serving->channel = channel;
    serving->attempt = attempt;
    // A copy, so the exchange goes on comparing with the invite it began under even after invite_
    // is reset.
    serving->invite = *invite_;
    serving->done = std::move(done);
    // Without a limit, a peer that connects and stays silent would hold one of the maxUnapproved
    // places.
    serving->watchdog = host_.executor->postAfter(timing_.watchdog, [channel] { channel->close(); });
    serving->stream.emplace(channel->events());
    servingStep(serving, 0);
}

// Reads one event per step: step 0 takes the invite's secret, step 1 the joiner's record. Anything
// else, a read error or a message out of order ends the exchange, so no record is looked at before
// the secret has matched.
void ComputerLink::servingStep(const std::shared_ptr<Serving>& serving, int step) {
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    // `keep` leaves the channel open for the approval that follows. The rest happens either way:
    // the watchdog stops, the place is given back and done runs.
    auto end = [weak, serving](bool keep) {
        if (serving->ended) return;
        serving->ended = true;
        serving->watchdog.cancel();
        if (!keep) serving->channel->close();
        if (auto self = weak.lock()) --self->unapproved_;
        serving->done();
    };
    serving->stream->asyncNext([weak, gate, serving, step, end](EventResult result) {
        gate->post([weak, serving, step, end, result = std::move(result)] {
            auto self = weak.lock();
            if (!self || !result || result->kind != ChannelEvent::Kind::control || !result->message) return end(false);
            const auto& message = *result->message;
            if (step == 0) {
                const auto* redeem = message.as<wire::msg::RedeemInvite>();
                // Compared in constant time, so that the time taken does not tell how much of a
                // guessed secret was right.
                if (!redeem || redeem->id != "computer" ||
                    !crypto::equal_constant_time(redeem->secret, serving->invite.secret))
                    return end(false);
                return self->servingStep(serving, 1);
            }
            const auto* join = message.as<wire::msg::MeshJoin>();
            if (!join) return end(false);
            auto peer = checkedPeer(join->peer);
            if (!peer) return end(false);
            // A remote address marks a channel from the listener. One without came through the
            // relay and needs remote access to be on still.
            const bool throughListener = serving->channel->remoteHost().has_value();
            // Asked again here because time has passed since serve: the invite may have run out or
            // been replaced, or sharing paused. With one request already waiting, a second is
            // refused rather than put in its place.
            const bool accepted = !self->pending_ && self->attempt_ == serving->attempt &&
                                  serving->invite.expires.secondsSinceReference > self->now().secondsSinceReference &&
                                  !(self->host_.sharingPaused && self->host_.sharingPaused()) &&
                                  (throughListener || (self->host_.remoteEnabled && self->host_.remoteEnabled()));
            if (!accepted) return end(false);
            self->log("link: \u201c" + peer->name + "\u201d asks to link");
            // Set before end(true), because the relay's done looks at pending_: while a request
            // waits, the room is not opened again.
            self->pending_ = std::move(*peer);
            self->channel_ = serving->channel;
            self->notify();
            if (self->host_.bringToFront) self->host_.bringToFront();
            end(true);
            self->watchPending(serving->channel, serving->attempt);
        });
    });
}

// Reads the pending channel on: the joiner sends nothing more, so its end means it went away
// before the decision, or (after approval) that it received this computer's identity.
void ComputerLink::watchPending(std::shared_ptr<SecureChannel> channel, std::uint64_t attempt) {
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    auto stream = std::make_shared<channel::EventStream>(channel->events());
    auto reader = std::make_shared<std::function<void()>>();
    *reader = [weak, gate, stream, channel, attempt, reader] {
        stream->asyncNext([weak, gate, channel, attempt, reader](EventResult result) {
            if (result) {
                (*reader)();  // anything the joiner still sends is not looked at
                return;
            }
            gate->post([weak, channel, attempt, failure = result.error()] {
                auto self = weak.lock();
                // After a cancel or a newer request this end belongs to a channel nobody waits
                // for, and must not disturb what is shown now.
                if (!self || self->attempt_ != attempt || self->channel_ != channel) return;
                if (self->approving_) {
                    // The joiner closes once it has the identity; an end while the identity
                    // has not even left this computer is no confirmation.
                    const bool confirmed = failure.is(ChannelError::Kind::closed) || channel->pendingSendBytes() == 0;
                    self->finishApproval(attempt, self->pending_ ? self->pending_->publicKey : std::vector<std::uint8_t>{},
                                         confirmed);
                    return;
                }
                self->log("link: the other computer closed its request");
                self->cancel();
                self->show(std::string(errorText(LinkError::declined)));
            });
        });
    };
    (*reader)();
}

void ComputerLink::relayCycle(std::uint64_t attempt, ComputerInvite invite, std::shared_ptr<void> identityHolder) {
    // Runs one round: open the room, accept a channel in it, serve it, then rest and start over
    // unless a request is waiting. The condition is asked in each round; once it fails, the rounds
    // stop for this invite and turning remote access on again does not restart them.
    if (attempt_ != attempt || !relayCondition()) return;
    // The pointer arrives without its type, so callers must pass a DeviceIdentity; the cast does
    // not check it.
    const auto identity = std::static_pointer_cast<DeviceIdentity>(identityHolder);
    const auto room = invite.room();
    auto options = host_.relayOptions ? host_.relayOptions() : relay::RendezvousOptions::fromSettings();
    auto opening = std::make_shared<relay::DesktopRelayTransport::OpenAttempt>(
        relay::DesktopRelayTransport::open(room, relay::DesktopRelayTransport::Role::host, std::move(options)));
    // Lets cancel and the destructor end an opening that is still under way.
    relayCancels_.push_back([opening] { opening->cancel(); });
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    opening->onDone([weak, gate, attempt, invite, identityHolder, identity, opening](auto result) {
        if (!result) {
            gate->post([weak, attempt, invite, identityHolder] {
                if (auto self = weak.lock()) self->restThenRelay(attempt, invite, identityHolder);
            });
            return;
        }
        auto accepting = SecureChannel::accept(*result, *identity);
        accepting->onDone([weak, gate, attempt, invite, identityHolder](channel::OpenResult opened) {
            gate->post([weak, attempt, invite, identityHolder, opened = std::move(opened)] {
                auto self = weak.lock();
                // With the model gone nobody will serve the channel, so it is closed here.
                if (!self) {
                    if (opened) (*opened)->close();
                    return;
                }
                if (!opened) return self->restThenRelay(attempt, invite, identityHolder);
                self->serve(*opened, attempt, [weak, attempt, invite, identityHolder] {
                    auto self = weak.lock();
                    // Tested when the exchange is over: a failed one frees the room for the next
                    // joiner, while a waiting request keeps using the channel.
                    if (!self || self->pending_) return;
                    self->restThenRelay(attempt, invite, identityHolder);
                });
            });
        });
    });
}

void ComputerLink::restThenRelay(std::uint64_t attempt, ComputerInvite invite, std::shared_ptr<void> identity) {
    if (attempt_ != attempt) return;
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    // The pause keeps a relay that fails at once from being asked again in a tight loop.
    auto timer = host_.executor->postAfter(timing_.relayRest, [weak, attempt, invite, identity] {
        if (auto self = weak.lock()) self->relayCycle(attempt, invite, identity);
    });
    relayCancels_.push_back([timer] { timer.cancel(); });
}

void ComputerLink::allow() {
    // A second press while the receipt is awaited would link and send everything twice.
    if (approving_) return;
    // The request may have waited on screen past the invite's end; then nothing is linked or sent.
    const bool fresh = invite_ && invite_->expires.secondsSinceReference > now().secondsSinceReference;
    if (!pending_ || !channel_ || !fresh ||
        !(channel_->remoteHost() || (host_.remoteEnabled && host_.remoteEnabled()))) {
        show(std::string(errorText(LinkError::invalidInvite)));
        return;
    }
    auto own = localPeer();
    if (!own) {
        show(std::string(errorText(own.error())));
        return;
    }
    // Linked on this side first: if that fails, the joiner has not been given the identity and
    // does not link either. finishApproval takes this step back when no receipt comes.
    if (host_.linkComputer) {
        if (auto failure = host_.linkComputer(*pending_)) {
            show(*failure);
            return;
        }
    }
    log("link: linked \u201c" + pending_->name + "\u201d; sending this computer's identity");
    // The joiner closes once it has the identity; until then the link is not sure on its side.
    // The account goes first: a joiner that knows no account (quillmered) passes over it.
    approving_ = true;
    if (host_.accountJoinCode) {
        if (auto code = host_.accountJoinCode()) channel_->send(wire::msg::AccountJoin{std::move(*code)});
    }
    channel_->send(wire::msg::MeshIdentity{*own});
    const auto attempt = attempt_;
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    // Waits for the receipt for a limited time and then undoes the link. The key is copied because
    // cancel resets pending_.
    approvalTimer_ = host_.executor->postAfter(timing_.identityReceipt, [weak, attempt, key = pending_->publicKey] {
        if (auto self = weak.lock()) self->finishApproval(attempt, key, false);
    });
    notify();
}

void ComputerLink::finishApproval(std::uint64_t attempt, std::vector<std::uint8_t> key, bool confirmed) {
    // The receipt and the timer can both arrive. The first to come goes through cancel, which
    // clears approving_ and raises attempt_, so the second stops here.
    if (attempt_ != attempt || !approving_) return;
    approvalTimer_.cancel();
    if (!confirmed) {
        log("link: the other computer did not confirm; the link is undone");
        if (host_.unlinkComputer) host_.unlinkComputer(key);
        cancel();
        show(std::string(errorText(LinkError::declined)));
        return;
    }
    // cancel clears linked_, so the success has to be set after it.
    cancel();
    assign(linked_, true);
}

void ComputerLink::cancel() {
    linked_ = false;
    // Raised before anything is stopped, so that whatever the stopping sets off already carries an
    // old number. The message is cleared as well, which is why callers show their text after
    // cancel and not before.
    ++attempt_;
    if (listener_) listener_->stop();
    expiry_.cancel();
    approvalTimer_.cancel();
    for (auto& stop : relayCancels_) stop();
    relayCancels_.clear();
    if (joining_) joining_->stop();
    if (channel_) channel_->close();
    listener_.reset();
    channel_.reset();
    invite_.reset();
    pending_.reset();
    approving_ = false;
    message_.clear();
    joinStage_.reset();
    notify();
}

// ---- Joining --------------------------------------------------------------------------------

void ComputerLink::paste(const std::optional<std::string>& text, const std::vector<std::string>& qrTexts) {
    // Copied text goes before QR codes, and among the codes the first with the prefix is taken.
    // When neither fits, the function returns before cancel, so a link already under way goes on.
    std::optional<std::string> found;
    if (text && text->starts_with(recognitionPrefix)) found = *text;
    for (const auto& code : qrTexts)
        if (!found && code.starts_with(recognitionPrefix)) found = code;
    if (!found) {
        show(std::string(pasteFirstText));
        return;
    }
    cancel();
    join(*found, attempt_);
}

void ComputerLink::join(const std::string& text, std::uint64_t attempt) {
    if (attempt_ != attempt) return;
    auto invite = ComputerInvite::parse(trimmed(text), now());
    if (!invite) {
        show(std::string(errorText(LinkError::invalidInvite)));
        return;
    }
    auto local = localPeer();
    if (!local) {
        show(std::string(errorText(local.error())));
        return;
    }
    auto joining = std::make_shared<Joining>();
    joining->attempt = attempt;
    joining->invite = std::move(*invite);
    joining->local = std::move(*local);
    // A fresh identity for this join alone; the lasting key travels in the mesh record.
    joining->identity.emplace(DeviceIdentity::generate(host_.displayName ? host_.displayName() : std::string()));
    joining_ = joining;
    assign(joinStage_, std::optional<Stage>(Stage::connecting));

    bool onNetwork = false;
    if (joining->invite.address && isDottedIPv4(*joining->invite.address)) {
        for (const auto& net : networks())
            if (reach::NetworkInfo::isOnNetwork(*joining->invite.address, net.address, net.prefix)) onNetwork = true;
    }
    if (onNetwork) joinLocal(joining);
    else joinRelay(joining, LinkError::unavailable);
}

void ComputerLink::joinLocal(const std::shared_ptr<Joining>& joining) {
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    joining->localAttempt = SecureChannel::connect(*joining->invite.address, joining->invite.port, *joining->identity);
    // Shared by the timer and the connection's result. Both run on the executor, so a plain bool
    // is enough.
    auto settled = std::make_shared<bool>(false);
    // The first of the connection and the 3 s limit decides; a channel that comes later is closed.
    joining->timer = host_.executor->postAfter(timing_.localAttempt, [weak, joining, settled] {
        if (*settled) return;
        *settled = true;
        joining->localAttempt->cancel();
        if (auto self = weak.lock()) self->joinRelay(joining, LinkError::unavailable);
    });
    joining->localAttempt->onDone([weak, gate, joining, settled](channel::OpenResult result) {
        gate->post([weak, joining, settled, result = std::move(result)] {
            if (*settled) {
                if (result) (*result)->close();
                return;
            }
            *settled = true;
            joining->timer.cancel();
            auto self = weak.lock();
            if (!self) {
                if (result) (*result)->close();
                return;
            }
            // Another computer may hold that address on this network. A key that differs from the
            // invite's therefore counts as not reached, and the relay is tried.
            if (result && (*result)->peerPublicKey() == joining->invite.host) return self->joinChannel(joining, *result);
            if (result) (*result)->close();
            self->joinRelay(joining, LinkError::unavailable);
        });
    });
}

// `otherwise` is the error shown when the relay may not be used. That takes the invite's relay
// mark, where a missing one means no, as well as this computer's own settings.
void ComputerLink::joinRelay(const std::shared_ptr<Joining>& joining, std::optional<LinkError> otherwise) {
    // The user may have cancelled while the local attempt ran; a stale join ends without a
    // message.
    if (joining->cancelled || attempt_ != joining->attempt) return;
    const bool allowed = joining->invite.relay.value_or(false) && relayCondition();
    if (!allowed) return joinFailed(joining, std::string(errorText(otherwise.value_or(LinkError::unavailable))));
    relay::DesktopRelayTransport::ConnectOptions options;
    if (host_.relayOptions) options.relay = host_.relayOptions();
    const auto room = joining->invite.room();
    joining->relayAttempt.emplace(
        relay::DesktopRelayTransport::connect(room, *joining->identity, joining->invite.host, std::move(options)));
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    joining->relayAttempt->onDone([weak, gate, joining](auto result) {
        gate->post([weak, joining, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) {
                if (result) (*result)->close();
                return;
            }
            if (!result) return self->joinFailed(joining, failureText(result.error()));
            self->joinChannel(joining, *result);
        });
    });
}

void ComputerLink::joinChannel(const std::shared_ptr<Joining>& joining, std::shared_ptr<SecureChannel> channel) {
    if (joining->cancelled || attempt_ != joining->attempt) {
        channel->close();
        return;
    }
    // Both paths meet here, so the key and the date are checked once more before the secret is
    // sent: it must go to no one but the inviter.
    if (channel->peerPublicKey() != joining->invite.host ||
        !(joining->invite.expires.secondsSinceReference > now().secondsSinceReference)) {
        channel->close();
        return joinFailed(joining, std::string(errorText(LinkError::invalidInvite)));
    }
    joining->channel = channel;
    // Also kept in the model, so that cancel closes it.
    channel_ = channel;
    // Never negative: an invite that ends 59.5 s from now gives a timer of 59.5 s, and one that
    // ends between the two clock readings gives 0. The timer bounds the wait for the other
    // person's decision.
    const double left = std::max(0.0, joining->invite.expires.secondsSinceReference - now().secondsSinceReference);
    joining->timer = host_.executor->postAfter(
        std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(left)), [channel] { channel->close(); });
    auto stream = std::make_shared<channel::EventStream>(channel->events());
    // The order is fixed: the inviting side takes the secret first and the record second, and
    // closes the channel on anything else.
    channel->send(wire::msg::RedeemInvite{"computer", joining->invite.secret});
    channel->send(wire::msg::MeshJoin{joining->local});
    assign(joinStage_, std::optional<Stage>(Stage::waiting));
    awaitIdentity(joining, std::move(stream));
}

void ComputerLink::awaitIdentity(const std::shared_ptr<Joining>& joining, std::shared_ptr<channel::EventStream> stream) {
    std::weak_ptr<ComputerLink> weak = weak_from_this();
    auto gate = gate_;
    // Takes one event. An account code is kept and the next event read; the identity, a failure or
    // any other message goes to joinAnswer. The callback holds the stream, which must outlive the
    // read.
    stream->asyncNext([weak, gate, joining, stream](EventResult result) {
        std::optional<MeshPeer> peer;
        std::optional<std::string> code;
        std::string failure;
        bool declined = false;
        if (!result) {
            declined = result.error().is(ChannelError::Kind::closed);
            failure = failureText(result.error());
        } else if (result->kind == ChannelEvent::Kind::control && result->message) {
            if (const auto* identity = result->message->as<wire::msg::MeshIdentity>()) peer = identity->peer;
            else if (const auto* account = result->message->as<wire::msg::AccountJoin>()) code = account->code;
            else declined = true;
        } else {
            declined = true;
        }
        gate->post([weak, joining, stream, peer = std::move(peer), code = std::move(code), failure = std::move(failure),
                    declined]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (code && !joining->accountCode) {
                joining->accountCode = std::move(code);
                return self->awaitIdentity(joining, std::move(stream));
            }
            // A second account code brings no identity with it and counts as a refusal, so a peer
            // cannot keep the reading going with codes.
            self->joinAnswer(joining, peer, failure, declined || code.has_value());
        });
    });
}

void ComputerLink::joinAnswer(const std::shared_ptr<Joining>& joining, std::optional<MeshPeer> peer, std::string failure,
                              bool declined) {
    // The timer set in joinChannel would otherwise close the channel while the answer is handled.
    joining->timer.cancel();
    if (joining->cancelled || attempt_ != joining->attempt) {
        joining->channel->close();
        return;
    }
    if (!peer) {
        return joinFailed(joining, declined ? std::string(errorText(LinkError::declined)) : failure);
    }
    // An identity that comes after the invite's end is not used, even though the inviter sent it.
    if (!(joining->invite.expires.secondsSinceReference > now().secondsSinceReference))
        return joinFailed(joining, std::string(errorText(LinkError::declined)));
    auto checked = checkedPeer(*peer);
    if (!checked) return joinFailed(joining, std::string(errorText(checked.error())));
    if (host_.linkComputer) {
        if (auto error = host_.linkComputer(*checked)) return joinFailed(joining, *error);
    }
    log("link: linked with \u201c" + checked->name + "\u201d");
    // The service choice and the account are taken over only once the link is stored, so a failed
    // join leaves both as they were.
    if (joining->invite.service && host_.adoptServiceChoice) host_.adoptServiceChoice(*joining->invite.service);
    // A problem with the account is logged but does not undo the link.
    if (joining->accountCode && host_.joinAccount) {
        const auto problem = host_.joinAccount(*joining->accountCode);
        log(problem.empty() ? std::string("link: joined the account of \u201c" + checked->name + "\u201d")
                            : "link: the account of \u201c" + checked->name + "\u201d was not joined: " + problem);
    }
    assign(linked_, true);
    // Last on purpose: the inviter takes this close as the receipt for its identity, so it must
    // not come before the link is stored here.
    joining->channel->close();
}

void ComputerLink::joinFailed(const std::shared_ptr<Joining>& joining, std::string text) {
    // Stopped even when stale, so that its channel and timers end; the text and the stage change
    // only if this is still the current attempt.
    joining->stop();
    if (attempt_ != joining->attempt) return;
    joinStage_.reset();
    message_ = std::move(text);
    notify();
}

}  // namespace qm::host::link
