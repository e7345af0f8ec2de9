/*
 * Keeps a mesh node reachable for the enrollment keys of unexpired invites and takes each device
 * that connects from handshake to redeemed invite. Records and node may come in either order:
 * start adds the keys already held, and update adds or removes peers on a running node. Invites
 * that support knock also have a relay polling loop, whose candidates tell the node where to look
 * for the device. The listener's state is changed on the main executor; results from other threads
 * return through the gate and hold the listener weakly.
 */
#include "host/network/invite_mesh/invite_mesh_listener.h"

#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/pairing_records.h"
#include "kit/relay/invite_rendezvous.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "kit/wire/session_messages.h"

#include <algorithm>
#include <thread>

namespace qm::host {

// One invite's relay reader: the record as it was at its start and its two flags.
struct InviteMeshListener::Reader {
    Bytes key;
    Record record;
    bool reported = false;
    bool lastFailed = false;
    // Set once and not cleared: a request in flight or a pause under way cannot be called back, so
    // the loop looks at this flag when it resumes.
    bool cancelled = false;
};

namespace {

// Blocking read of one invite's rendezvous, run on a poll thread and therefore given nothing but
// the record. No error and no routes is a success with an empty enrollment, which leaves the known
// routes as they are.
InviteMeshListener::Poll readRelay(const InviteMeshListener::Record& record) {
    InviteMeshListener::Poll poll;
    // The span below has a fixed extent of 32, so building it from a hash of another size would be
    // undefined behavior.
    if (record.secretHash.size() != 32) {
        poll.failed = true;
        return poll;
    }
    const relay::InviteRendezvous rendezvous(record.id, std::span<const std::uint8_t, 32>(record.secretHash.data(), 32));
    const auto result = rendezvous.read();
    if (result.error) {
        poll.failed = true;
        return poll;
    }
    if (result.routes) {
        // Both lists must be valid before either is copied: one bad desktop list also discards the
        // enrollment list.
        if (!pairing::PairingInvite::validEnrollmentCandidates(result.routes->enrollment) ||
            !pairing::PairingInvite::validEnrollmentCandidates(result.routes->desktop)) {
            poll.failed = true;
            return poll;
        }
        poll.enrollment = result.routes->enrollment;
        poll.desktop = result.routes->desktop;
    }
    return poll;
}

}  // namespace

std::shared_ptr<InviteMeshListener> InviteMeshListener::make(runtime::Executor& main) {
    return std::shared_ptr<InviteMeshListener>(new InviteMeshListener(main));
}

InviteMeshListener::InviteMeshListener(runtime::Executor& main) : main_(main), gate_(runtime::ExecutorGate::make(main)) {
    relayRead = readRelay;
}

InviteMeshListener::~InviteMeshListener() {
    // Closed before the members go, because relay threads and channel callbacks can outlast the
    // listener and would otherwise still post to it.
    gate_->close();
    expiry_.cancel();
    for (auto& [key, reader] : readers_) reader->cancelled = true;
}

coding::Date InviteMeshListener::now() const { return coding::Date::fromSystemClock(main_.wallNow()); }

// Strict on purpose of the expiry timer: at the very instant of expiry the invite already counts
// as closed, so an update run then drops it.
bool InviteMeshListener::isOpen(const Record& record) const { return record.expires > now(); }

std::uint16_t InviteMeshListener::port() const { return node_ ? node_->port() : 0; }

void InviteMeshListener::start(const channel::DeviceIdentity& identity, std::uint16_t port,
                               std::optional<std::vector<std::string>> stunServers,
                               std::optional<std::string> listenAddress) {
    // node_ is set only after listening and starting have both succeeded, so a call after a failed
    // start tries again, while a call on a running node changes nothing.
    if (node_) return;
    mesh::SessionNode::Options options;
    options.port = port;
    options.listenAddress = std::move(listenAddress);
    options.stunServers = std::move(stunServers);
    options.streamBuffer = 524288;
    options.lighthouse = false;
    options.listenBacklog = 8;
    // Once the listener has gone its executor may have gone too: a short thread frees the node then.
    options.releaseElsewhere = [gate = gate_](std::function<void()> release) {
        // Shared so that the release outlives a refused post: the lambda handed to the gate is
        // lost then, and the thread's copy still reaches the function.
        auto held = std::make_shared<std::function<void()>>(std::move(release));
        if (!gate->post([held] { (*held)(); })) std::thread([held] { (*held)(); }).detach();
    };
    auto node = mesh::SessionNode::create(identity, options);
    if (!node) return;
    identity_ = identity;
    // The node keeps this handler and the listener keeps the node, so a strong pointer here would
    // be a cycle that never frees either.
    std::weak_ptr<InviteMeshListener> weak = weak_from_this();
    node->setEventHandler([weak, gate = gate_](const mesh::SessionNode::Event& event) {
        std::string kind;
        switch (event.kind) {
            case mesh::SessionNode::Event::Kind::path: kind = "path"; break;
            case mesh::SessionNode::Event::Kind::unreachable: kind = "unreachable"; break;
            case mesh::SessionNode::Event::Kind::incoming: kind = "incoming"; break;
            default: return;
        }
        gate->post([weak, kind, peer = event.peer, text = event.text] {
            if (auto self = weak.lock()) self->handleEvent(kind, peer, text);
        });
    });
    // Peers held so far are added before the node starts, so a device that connects at once is
    // already known.
    for (const auto& [key, record] : keys_) {
        if (isOpen(record)) node->addPeer(key, std::nullopt, false);
    }
    if (!node->listen(enrollmentPort) || !node->start()) return;
    node_ = std::move(node);
}

// Replaces the whole set of invites: a record left out is withdrawn. Peers, readers and the expiry
// timer are then brought in line with the new set.
void InviteMeshListener::update(std::vector<Record> records) {
    expiry_.cancel();
    std::map<Bytes, Record> fresh;
    for (auto& record : records) {
        // Of two open records with the same enrollment key, the later one in the list wins.
        if (!isOpen(record) || !record.enrollmentKey) continue;
        fresh.insert_or_assign(*record.enrollmentKey, std::move(record));
    }
    // The old and new sets are compared while keys_ still holds the old one. A key in both is
    // neither removed nor added again, so its peer stays untouched in the node.
    for (const auto& [key, record] : keys_) {
        if (!fresh.contains(key) && node_) node_->removePeer(key);
    }
    for (const auto& [key, record] : fresh) {
        if (!keys_.contains(key) && node_) node_->addPeer(key, std::nullopt, false);
    }
    keys_ = std::move(fresh);

    // The keys are copied first because the loop below erases from readers_.
    std::vector<Bytes> readerKeys;
    for (const auto& [key, reader] : readers_) readerKeys.push_back(key);
    for (const auto& key : readerKeys) {
        const auto found = keys_.find(key);
        if (found != keys_.end() && found->second.supportsKnock.value_or(false)) continue;
        readers_[key]->cancelled = true;
        readers_.erase(key);
        // What was learned for the key goes with its reader, so a key that returns later starts
        // with no routes and no admitted phone.
        routes_.erase(key);
        desktopRoutes_.erase(key);
        admittedPhones_.erase(key);
    }
    for (const auto& [key, record] : keys_) {
        if (record.supportsKnock.value_or(false) && !readers_.contains(key)) startReader(key, record);
    }

    // One timer serves all invites, set for the earliest expiry. With expiries 40 s and 90 s away
    // it fires after 40 s, drops the first invite and is set again for the remaining 50 s. An
    // expiry already past gives a delay of zero.
    std::optional<coding::Date> earliest;
    for (const auto& [key, record] : keys_) {
        if (!earliest || record.expires < *earliest) earliest = record.expires;
    }
    if (!earliest) return;
    const double seconds = std::max(0.0, earliest->secondsSinceReference - now().secondsSinceReference);
    std::weak_ptr<InviteMeshListener> weak = weak_from_this();
    expiry_ = main_.postAfter(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)),
                              [weak] {
                                  auto self = weak.lock();
                                  if (!self) return;
                                  // Passing the current records through update again is enough:
                                  // the expired ones fail isOpen there and lose their peer and
                                  // reader.
                                  std::vector<Record> kept;
                                  for (const auto& [key, record] : self->keys_) kept.push_back(record);
                                  self->update(std::move(kept));
                              });
}

// Lists the node's own addresses in its order, empty before start. Overlong or unparsable
// addresses are skipped without counting towards the limit.
std::vector<std::string> InviteMeshListener::candidates() const {
    std::vector<std::string> out;
    if (!node_) return out;
    for (auto& candidate : node_->localCandidates()) {
        if (candidate.size() > candidateBytes || !pairing::PairingInvite::splitAddress(candidate)) continue;
        out.push_back(std::move(candidate));
        if (out.size() == mostCandidates) break;
    }
    return out;
}

void InviteMeshListener::addMappedCandidate(const std::string& address) {
    if (node_) node_->addMappedCandidate(address);
}

void InviteMeshListener::networkChanged() {
    if (node_) node_->networkChanged(std::nullopt);
}

void InviteMeshListener::handleEvent(const std::string& kind, const Bytes& peer, const std::string& text) {
    if (kind == "path" && text == "direct") diagnostic(peer, "Direct UDP path established");
    else if (kind == "unreachable") diagnostic(peer, "UDP route checks did not establish a path");
    else if (kind == "incoming") acceptStreams();
}

void InviteMeshListener::acceptStreams() {
    if (!node_) return;
    // Runs until nothing is waiting, so one event can serve several streams.
    while (auto stream = node_->accept(enrollmentPort)) {
        auto& [transport, peer] = *stream;
        const Bytes key(peer.begin(), peer.end());
        const auto found = keys_.find(key);
        // Expiry is checked here as well as by the timer, which may not have run yet.
        if (handshakes_ >= mostHandshakes || found == keys_.end() || !isOpen(found->second)) {
            transport->cancel();
            continue;
        }
        // The place is given back by finish, not on redemption, so a stream held open after a
        // successful answer still counts against the limit.
        ++handshakes_;
        enroll(transport, key, found->second);
    }
}

// Goes through three waits: the secure channel, the device's first message, and then whatever ends
// the stream. A failed check in between calls finish. Key and record are taken by value because
// keys_ may be replaced during a wait.
void InviteMeshListener::enroll(std::shared_ptr<mesh::MeshStreamTransport> transport, Bytes key, Record admitted) {
    std::weak_ptr<InviteMeshListener> weak = weak_from_this();
    // Whatever happens, the stream lives at most 15 s from its acceptance.
    auto life = main_.postAfter(streamLife, [transport] { transport->cancel(); });
    // Shared by all copies of finish, so a second call cannot lower handshakes_ twice.
    auto finished = std::make_shared<bool>(false);
    auto finish = [weak, transport, life, finished] {
        if (std::exchange(*finished, true)) return;
        life.cancel();
        if (auto self = weak.lock()) --self->handshakes_;
        transport->cancel();
    };
    // Each step comes on the channel's thread and goes on through the gate; once the listener
    // has gone, the stream is just closed.
    auto gate = gate_;
    auto attempt = channel::SecureChannel::accept(transport, *identity_);
    attempt->onDone([weak, gate, transport, key, admitted, finish](channel::OpenResult result) {
        const bool posted = gate->post([weak, gate, key, admitted, finish, result = std::move(result)]() mutable {
            auto self = weak.lock();
            if (!self || !result || !(*result)->invitePairing()) return finish();
            auto channel = *result;
            self->diagnostic(key, "Enrollment stream authenticated");
            auto events = std::make_shared<channel::EventStream>(channel->events());
            events->asyncNext([weak, gate, key, admitted, finish, channel, events](channel::EventResult first) {
                auto shared = std::make_shared<channel::EventResult>(std::move(first));
                const bool posted = gate->post([weak, gate, key, admitted, finish, channel, events, shared] {
                    auto self = weak.lock();
                    if (!self || !*shared || !(*shared)->message) return finish();
                    const auto* redeem = (*shared)->message->as<wire::msg::RedeemInvite>();
                    if (!redeem) return finish();
                    // The set may have changed since acceptance, so the key is looked up again. If
                    // the key now belongs to invite B while the stream was admitted for A, a
                    // request for A fails against the current record and one for B fails against
                    // the admitted record.
                    const auto current = self->keys_.find(key);
                    if (current == self->keys_.end() || current->second.id != redeem->id || admitted.id != redeem->id ||
                        !self->isOpen(admitted) || !self->redeem)
                        return finish();
                    const Bytes secret(redeem->secret.begin(), redeem->secret.end());
                    const auto candidates = self->redeem(channel, redeem->id, secret);
                    if (!candidates) return finish();
                    const auto& phoneKey = channel->peerPublicKey();
                    const Bytes phone(phoneKey.begin(), phoneKey.end());
                    // Redemption and the relay's desktop routes can come in either order. The
                    // phone's key is kept for polled to probe with when routes arrive later;
                    // routes already here are probed at once.
                    if (admitted.supportsKnock.value_or(false)) self->admittedPhones_[key] = phone;
                    const auto desktop = self->desktopRoutes_.find(key);
                    if (desktop != self->desktopRoutes_.end() && self->probeDesktop) self->probeDesktop(phone, desktop->second);
                    self->diagnostic(key, "Invite redeemed and desktop routes provided");
                    channel->send(wire::msg::InviteMeshReady{redeem->id, *candidates});
                    // The stream stays until the device sends anything else, ends it, or its life ends.
                    events->asyncNext([gate, finish, channel](channel::EventResult) {
                        if (!gate->post(finish)) channel->transport()->cancel();
                    });
                });
                if (!posted) channel->transport()->cancel();
            });
        });
        if (!posted) transport->cancel();
    });
}

// Silent for invites without knock support and for keys no longer held, so callers need not check.
// The line names the invite by the rendezvous trace ID.
void InviteMeshListener::diagnostic(const Bytes& key, std::string_view text) const {
    const auto found = keys_.find(key);
    if (found == keys_.end() || !found->second.supportsKnock.value_or(false) || !logDiagnostic) return;
    if (found->second.secretHash.size() != 32) return;
    const relay::InviteRendezvous rendezvous(found->second.id,
                                             std::span<const std::uint8_t, 32>(found->second.secretHash.data(), 32));
    logDiagnostic("off-site invite " + rendezvous.traceID() + " \u00B7 " + std::string(text));
}

void InviteMeshListener::startReader(const Bytes& key, const Record& record) {
    auto reader = std::make_shared<Reader>();
    reader->key = key;
    reader->record = record;
    readers_[key] = reader;
    std::weak_ptr<InviteMeshListener> weak = weak_from_this();
    // Posted, so the first poll comes from the executor's queue and not from within update's loop
    // over keys_.
    main_.post([weak, reader] {
        if (auto self = weak.lock()) self->poll(reader);
    });
}

void InviteMeshListener::poll(std::shared_ptr<Reader> reader) {
    // Returning without arming anything ends this reader's loop, so polling stops at expiry even
    // if nobody cancels it.
    if (reader->cancelled || !isOpen(reader->record)) return;
    std::weak_ptr<InviteMeshListener> weak = weak_from_this();
    // The request blocks for up to its time limit: on a thread of its own, holding no listener.
    std::thread([weak, gate = gate_, reader, read = relayRead] {
        auto result = read ? read(reader->record) : Poll{true, std::nullopt, {}};
        gate->post([weak, reader, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->polled(reader, std::move(result));
        });
    }).detach();
}

void InviteMeshListener::polled(std::shared_ptr<Reader> reader, Poll result) {
    const auto& key = reader->key;
    if (reader->cancelled) return;
    if (result.failed) {
        // Only changes are logged: for fail, fail, success, success the first failure and the
        // first success each give a line. reported takes over lastFailed after the pause, so here
        // it still tells how the previous poll ended.
        if (!reader->reported) diagnostic(key, "Rendezvous polling failed");
        reader->lastFailed = true;
    } else {
        const auto found = keys_.find(key);
        if (found == keys_.end() || found->second.id != reader->record.id || !isOpen(reader->record)) return;
        if (reader->reported) diagnostic(key, "Rendezvous polling recovered");
        if (result.enrollment) {
            const auto known = routes_.find(key);
            // An unchanged list is not set again, which would repeat the route checks at each
            // poll.
            if (known == routes_.end() || known->second != *result.enrollment) {
                diagnostic(key, "Rendezvous candidates received");
                // Routes are stored only once the node has taken them. If it refuses, or is not
                // running yet, the same list still counts as new at the next poll and is tried
                // again.
                if (node_ && node_->setCandidates(*result.enrollment, key)) {
                    routes_[key] = *result.enrollment;
                    desktopRoutes_[key] = result.desktop;
                    diagnostic(key, "Enrollment UDP route checks started");
                    const auto phone = admittedPhones_.find(key);
                    if (phone != admittedPhones_.end() && probeDesktop) probeDesktop(phone->second, result.desktop);
                } else {
                    diagnostic(key, "Could not set enrollment UDP candidates");
                }
            }
        }
        reader->lastFailed = false;
    }
    std::weak_ptr<InviteMeshListener> weak = weak_from_this();
    // The pause starts when the result is handled, so a slow relay stretches the cycle and
    // requests do not pile up.
    main_.postAfter(pollPause, [weak, reader] {
        reader->reported = reader->lastFailed;
        if (auto self = weak.lock()) self->poll(reader);
    });
}

}  // namespace qm::host
