/*
 * Runs the host's node in the session network: it registers phones and relays, offers the node
 * address candidates and turns incoming streams into secure channels or SSH streams. Node events
 * are posted through a gate to the main executor, where the handler updates the remembered
 * addresses and the NAT kind, logs, and calls the owner's callbacks. Work that may outlive the
 * mesh holds a weak pointer and the gate, so a late event or handshake ends quietly. The node
 * exists only after a successful start, and methods called without it do nothing with the network.
 */
#include "host/network/session_mesh/session_mesh.h"

#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/session_node/mesh_stream_transport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace qm::host {
namespace {

// Gives the form under which the node and the table of direct addresses know a phone. It is empty
// when no key can be made from the identity key, and callers then skip that phone.
std::optional<SessionMesh::Key> networkKey(std::span<const std::uint8_t> identityKey) {
    return mesh::SessionNode::peerKey(identityKey);
}

}  // namespace

// The object has to be owned by a shared pointer from the beginning: start and acceptIncoming take
// weak pointers to it, and without an owner these would be empty and every event would be dropped.
std::shared_ptr<SessionMesh> SessionMesh::make(runtime::Executor& main, std::function<void(std::string_view)> log,
                                               Settings settings) {
    return std::shared_ptr<SessionMesh>(new SessionMesh(main, std::move(log), std::move(settings)));
}

SessionMesh::SessionMesh(runtime::Executor& main, std::function<void(std::string_view)> log, Settings settings)
    : main_(main), gate_(runtime::ExecutorGate::make(main)), log_(std::move(log)), settings_(std::move(settings)) {}

// The gate closes first, so that nothing more is posted while the node is taken down. Only then is
// the handler removed and the node stopped.
SessionMesh::~SessionMesh() {
    gate_->close();
    if (!node_) return;
    node_->setEventHandler(nullptr);
    node_->stop();
}

// A second call does nothing while a node exists. When the node can't be created the member stays
// empty, so start can be called again. An identity set beforehand is kept for the handshakes,
// while the node itself is built with the one passed in.
void SessionMesh::start(const channel::DeviceIdentity& hostIdentity, std::uint16_t port,
                        const std::vector<channel::TrustedPeer>& peers, const std::vector<mesh::RelayMac>& relays,
                        const std::vector<std::vector<std::uint8_t>>& relayFor) {
    if (node_) return;
    if (!identity) identity = hostIdentity;
    mesh::SessionNode::Options options;
    options.port = port;
    options.listenAddress = settings_.listenAddress;
    options.stunServers = settings_.stunServers;
    options.streamBuffer = 524288;
    options.lighthouse = true;
    options.listenBacklog = 8;
    // Once the mesh has gone its executor may have gone too: a short thread frees the node then.
    options.releaseElsewhere = [gate = gate_](std::function<void()> release) {
        // The release function sits in a shared holder because two takers are possible: the posted
        // task, or the thread when the gate refuses the post. Only one of them runs it.
        auto held = std::make_shared<std::function<void()>>(std::move(release));
        if (!gate->post([held] { (*held)(); })) std::thread([held] { (*held)(); }).detach();
    };
    auto node = mesh::SessionNode::create(hostIdentity, options);
    if (!node) {
        log_("session network: couldn't start (port " + std::to_string(port) + " in use?)");
        return;
    }
    node_ = node;
    for (const auto& peer : peers) {
        if (auto key = networkKey(peer.publicKey)) node->addPeer(*key, std::nullopt, false);
    }
    // Those this host relays for are added just like its own phones, without a known address; a
    // key that can't be converted is left out.
    for (const auto& identityKey : relayFor) {
        if (auto key = networkKey(identityKey)) node->addPeer(*key, std::nullopt, false);
    }
    for (const auto& relay : relays) node->addRelay(relay);

    // The mesh owns the node and the node keeps this handler, so a strong pointer here would keep
    // both alive for good. The handler is set before the node listens and starts, so that early
    // events are not lost.
    std::weak_ptr<SessionMesh> weak = weak_from_this();
    node->setEventHandler([weak, gate = gate_](const mesh::SessionNode::Event& event) {
        // The event is copied into the task, since the task may run after the handler has returned
        // and the reference is no longer valid.
        gate->post([weak, event] {
            if (auto self = weak.lock()) self->handle(event);
        });
    });
    node->listen(mesh::SessionNode::sessionPort);
    node->listen(mesh::SessionNode::sshPort);
    node->start();
    lookUpNAT64();
    // The port is read back from the node, and handle compares later ports with it to log only
    // real changes.
    loggedPort_ = node->port();
    log_("session network: UDP " + std::to_string(node->port()));
}

void SessionMesh::lookUpNAT64() {
    if (!node_ || !settings_.discoverNAT64) return;
    // A blocking name lookup: on a thread of its own, holding the node and not the mesh.
    std::thread([node = node_, discover = settings_.discoverNAT64] { node->setNAT64Prefix(discover()); }).detach();
}

void SessionMesh::networkChanged() {
    if (!node_) return;
    node_->networkChanged(std::nullopt);
    // The NAT64 prefix belongs to the network the machine is on, so a change of network calls for
    // a new lookup.
    lookUpNAT64();
}

void SessionMesh::addPeer(std::span<const std::uint8_t> identityKey) {
    const auto key = networkKey(identityKey);
    if (key && node_) node_->addPeer(*key, std::nullopt, false);
}

void SessionMesh::removePeer(std::span<const std::uint8_t> identityKey) {
    const auto key = networkKey(identityKey);
    if (!key) return;
    // Forgotten even when no node is running; otherwise setCandidates could bring the address back
    // if the phone is added again.
    lastDirect_.erase(*key);
    if (node_) node_->removePeer(*key);
}

// Adds the last address that worked directly, unless the phone already named it, so that a proven
// path is probed along with the new ones. The log line lists the candidates whether or not the
// node accepted them.
void SessionMesh::setCandidates(std::span<const std::uint8_t> identityKey, std::vector<std::string> candidates) {
    const auto key = networkKey(identityKey);
    if (!key) return;
    if (const auto direct = lastDirect_.find(*key); direct != lastDirect_.end()) {
        if (std::find(candidates.begin(), candidates.end(), direct->second) == candidates.end())
            candidates.push_back(direct->second);
    }
    const bool probing = node_ && node_->setCandidates(candidates, *key);
    std::string line = std::string("session network: ") + (probing ? "probing" : "can't probe (unknown phone)");
    for (const auto& candidate : candidates) line += " " + candidate;
    log_(line);
}

std::vector<std::string> SessionMesh::localCandidates() const {
    return node_ ? node_->localCandidates() : std::vector<std::string>{};
}

// Takes the network key, unlike the neighbouring methods, which take an identity key and convert
// it. Any length other than 32 bytes gives nothing, which also keeps the copy within the array.
std::optional<std::string> SessionMesh::lastDirect(std::span<const std::uint8_t> networkKey) const {
    if (networkKey.size() != 32) return std::nullopt;
    Key key{};
    std::copy(networkKey.begin(), networkKey.end(), key.begin());
    const auto it = lastDirect_.find(key);
    if (it == lastDirect_.end()) return std::nullopt;
    return it->second;
}

void SessionMesh::handle(const mesh::SessionNode::Event& event) {
    using Kind = mesh::SessionNode::Event::Kind;
    switch (event.kind) {
    case Kind::needCandidates: return;
    case Kind::path: {
        // Only direct paths are remembered. When the connection later moves to another kind of
        // path, the old direct address stays and setCandidates can offer it again.
        if (event.text == "direct" && event.address && event.peer.size() == 32) {
            Key key{};
            std::copy(event.peer.begin(), event.peer.end(), key.begin());
            lastDirect_[key] = *event.address;
        }
        // The fraction is cut off, not rounded: 12.9 becomes "12 ms". Without a measurement the
        // text stays empty.
        const std::string rtt = event.rttMillis ? std::to_string(std::int64_t(*event.rttMillis)) + " ms" : "";
        log_("session network: path " + event.text + " " + event.address.value_or("") + " " + rtt);
        return;
    }
    case Kind::unreachable:
        log_("session network: a phone is unreachable (" + event.text + "); " + unreachableDetails(event.peer));
        return;
    case Kind::nat:
        natKind_ = event.text;
        log_("session network: NAT " + event.text);
        return;
    case Kind::incoming: acceptIncoming(); return;
    case Kind::localCandidatesChanged:
        // The port is logged only when it differs from the one logged last; the callback below
        // runs for each such event, also when the port is the same.
        if (node_) {
            const auto port = node_->port();
            if (port != loggedPort_) {
                loggedPort_ = port;
                log_("session network: now on UDP " + std::to_string(port));
            }
        }
        if (onCandidatesChanged) onCandidatesChanged();
        return;
    }
}

// Builds the explanation for the log from the node's statistics, for example "from UDP 47021,
// tried nothing; never heard from it". Without a node or usable statistics it says "no details".
std::string SessionMesh::unreachableDetails(std::span<const std::uint8_t> peer) const {
    if (!node_) return "no details";
    const auto text = node_->statsJSON(peer);
    if (!text) return "no details";
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the next test.
    const auto stats = nlohmann::json::parse(*text, nullptr, false);
    if (!stats.is_object()) return "no details";
    std::vector<std::string> tried;
    if (const auto candidates = stats.find("candidates"); candidates != stats.end() && candidates->is_array()) {
        // A single entry that is not an object makes the whole list count as unreadable, and the
        // text then says "nothing".
        const bool allObjects = std::all_of(candidates->begin(), candidates->end(), [](const auto& c) { return c.is_object(); });
        if (allObjects) {
            for (const auto& candidate : *candidates) {
                const auto field = [&](const char* name) {
                    const auto it = candidate.find(name);
                    return it != candidate.end() && it->is_string() ? it->template get<std::string>() : std::string("?");
                };
                tried.push_back(field("addr") + " " + field("kind") + " " + field("state"));
            }
        }
    }
    std::string list;
    for (std::size_t i = 0; i < tried.size(); ++i) list += (i ? ", " : "") + tried[i];
    if (tried.empty()) list = "nothing";
    std::string heard = "never heard from it";
    // Whole seconds, cut off: 12999 milliseconds read as "last heard 12 s ago".
    if (const auto last = stats.find("last_rx_ms"); last != stats.end() && last->is_number_integer())
        heard = "last heard " + std::to_string(last->get<std::int64_t>() / 1000) + " s ago";
    return "from UDP " + std::to_string(node_->port()) + ", tried " + list + "; " + heard;
}

// Both loops go on until the node has no more streams to give, so one event is enough for several
// arrivals. SSH streams go straight to their callback, or are cancelled when there is none;
// session streams must first pass the secure handshake.
void SessionMesh::acceptIncoming() {
    if (!node_) return;
    while (auto ssh = node_->accept(mesh::SessionNode::sshPort)) {
        if (onSSHStream) onSSHStream(ssh->first, ssh->second);
        else ssh->first->cancel();
    }
    std::weak_ptr<SessionMesh> weak = weak_from_this();
    while (auto session = node_->accept(mesh::SessionNode::sessionPort)) {
        auto stream = session->first;
        // Each handshake starts in a task of its own, after the waiting streams have been taken.
        // By then the mesh may be gone, hence the weak pointer.
        main_.post([weak, stream] {
            auto self = weak.lock();
            if (!self || !self->identity) return;
            auto attempt = channel::SecureChannel::accept(stream, *self->identity);
            // The handshake ends on the channel's thread; a channel opened once the mesh has gone
            // is closed there.
            attempt->onDone([weak, gate = self->gate_](channel::OpenResult result) {
                // Kept aside before the result is moved into the task, because the channel is
                // still needed when the gate refuses the post.
                const auto opened = result ? *result : nullptr;
                const bool posted = gate->post([weak, result = std::move(result)] {
                    auto self = weak.lock();
                    // The mesh can go between the post and this task, so the channel is closed
                    // here too. It is also closed below when nobody has set a session callback, so
                    // no opened channel is left without an owner.
                    if (!self) {
                        if (result) (*result)->close();
                        return;
                    }
                    if (!result) {
                        self->log_("session network: handshake failed: " + result.error().describe());
                        return;
                    }
                    if (self->onSession) self->onSession(*result);
                    else (*result)->close();
                });
                if (!posted && opened) opened->transport()->cancel();
            });
        });
    }
}

}  // namespace qm::host
