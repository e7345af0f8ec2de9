/*
 * Owns one core node handle: builds its configuration text, creates and frees it, forwards calls
 * to it and brings its C callbacks back into the class. A callback gets the raw node pointer as
 * context, marks its thread through CallbackScope, copies its handler or transport out under lock_
 * and calls it once the lock is free. registerStream puts a transport into streams_, which holds
 * it strongly until unregisterStream or the destructor takes it out; the transport refers back
 * only weakly, so the two form no cycle. create's deleter reads the thread mark to choose where
 * the node is freed.
 */
#include "kit/session_node/session_node.h"

#include "core/include/quillmere_net.h"
#include "kit/channel/device_identity.h"
#include "kit/wire/mesh_types.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace qm::mesh {
namespace {

// The node whose callback runs on this thread: its last reference must not be released here.
thread_local const SessionNode* callbackNode = nullptr;

// Restores the earlier value instead of null, so nested scopes unwind correctly. In the callbacks
// the scope is declared before the copied handler or transport and so is destroyed after it: if
// that copy lets go of the last node reference, the deleter still sees the mark.
struct CallbackScope {
    explicit CallbackScope(const SessionNode* node) : previous(callbackNode) { callbackNode = node; }
    ~CallbackScope() { callbackNode = previous; }
    const SessionNode* previous;
};

// A JSON answer of the core, by the buffer rule: a first buffer of 4096 bytes, then one of
// exactly the size the core asked for, at most three calls in all.
template <class Call>
std::optional<nlohmann::json> readJSON(Call&& call) {
    std::vector<char> buffer(4096, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t result = call(buffer.data(), buffer.size());
        if (result >= 0) {
            // The length is capped at the buffer and strnlen stops at the first NUL, so it does
            // not matter whether the core's count includes the terminator.
            const auto length = std::min<std::size_t>(std::size_t(result), buffer.size());
            auto parsed = nlohmann::json::parse(std::string_view(buffer.data(), strnlen(buffer.data(), length)), nullptr,
                                                false);
            if (parsed.is_discarded()) return std::nullopt;
            return parsed;
        }
        // Has to be tested before the size rule below, which would read -3 as a request for two
        // bytes.
        if (result == -3) return std::nullopt;
        // Other negative results carry the wanted size as a bitwise complement: -5001 becomes
        // 5000. The answer may grow between two calls, which is why there is a third attempt.
        buffer.assign(std::size_t(~result), 0);
    }
    return std::nullopt;
}

// The core calls below get key.data() without a length, so a shorter key would be read past its
// end.
bool isKey(std::span<const std::uint8_t> key) { return key.size() == 32; }

}  // namespace

// Holds no reference to the node: the context pointer stays valid only because the destructor
// frees the core handle before any member goes.
struct SessionNodeCallbacks {
    static void event(void* context, const char* json) {
        if (!context || !json) return;
        auto* node = static_cast<SessionNode*>(context);
        CallbackScope scope(node);
        auto event = SessionNode::parseEvent(json);
        if (!event) return;
        SessionNode::EventHandler handler;
        {
            // Calling a copy outside the lock lets a handler replace itself or call the node
            // without blocking on lock_, and keeps the running function alive while it is
            // replaced.
            std::lock_guard g(node->lock_);
            handler = node->onEvent_;
        }
        if (handler) handler(*event);
    }
    static void datagram(void* context, const uint8_t* key, const uint8_t* data, size_t length) {
        if (!context || !key || !data) return;
        auto* node = static_cast<SessionNode*>(context);
        CallbackScope scope(node);
        SessionNode::DatagramHandler handler;
        {
            std::lock_guard g(node->lock_);
            handler = node->onDatagram_;
        }
        // The key arrives without a length and is read as 32 bytes. Both buffers are copied, so
        // the handler does not depend on the core's memory.
        if (handler) handler(SessionNode::Bytes(key, key + 32), SessionNode::Bytes(data, data + length));
    }
    static void stream(void* context, uint64_t id, uint32_t flags) {
        if (!context) return;
        auto* node = static_cast<SessionNode*>(context);
        CallbackScope scope(node);
        // The returned shared pointer keeps the transport alive through the call even if it is
        // unregistered meanwhile. Flags for an id no longer in the table are dropped.
        if (auto transport = node->stream(std::int64_t(id))) transport->handleStreamFlags(flags);
    }
};

SessionNode::Key SessionNode::privateKey(const channel::DeviceIdentity& identity) {
    Key key{};
    qm_key_from_ed25519_seed(identity.privateKey().data(), key.data());
    return key;
}

std::optional<SessionNode::Key> SessionNode::peerKey(std::span<const std::uint8_t> identityKey) {
    if (!isKey(identityKey)) return std::nullopt;
    Key key{};
    if (!qm_public_from_ed25519_public(identityKey.data(), key.data())) return std::nullopt;
    return key;
}

std::string SessionNode::configuration(const channel::DeviceIdentity& identity, const Options& options) {
    auto key = privateKey(identity);
    nlohmann::json config = {
        {"private_key", crypto::hex_lower(key)},
        {"listen_port", options.port},
        {"streams", true},
        {"stream_buffer", options.streamBuffer},
        {"lighthouse", options.lighthouse},
    };
    crypto::wipe(key.data(), key.size());
    // The optional settings are written only when set, so that an absent one leaves the core's own
    // default. An empty STUN list is still written, because it means none, not the default.
    if (options.listenAddress) config["listen_address"] = *options.listenAddress;
    if (options.listenBacklog) config["listen_backlog"] = *options.listenBacklog;
    if (options.streamKeepAliveMillis) config["stream_keep_alive_ms"] = *options.streamKeepAliveMillis;
    if (options.streamTimeoutMillis) config["stream_timeout_ms"] = *options.streamTimeoutMillis;
    if (options.stunServers) config["stun_servers"] = *options.stunServers;
    if (!options.advertise.empty()) config["advertise"] = options.advertise;
    auto text = config.dump();
    config["private_key"] = std::string(64, '0');
    // The text still holds the private key in hexadecimal, so the caller has to wipe it after use,
    // as create does.
    return text;
}

std::shared_ptr<SessionNode> SessionNode::create(const channel::DeviceIdentity& identity, const Options& options) {
    std::string config = configuration(identity, options);
    qm_node* handle = qm_node_new2(config.c_str());
    // Comes after the core has read the text and before the handle is tested, so a refused
    // configuration is wiped too.
    crypto::wipe(reinterpret_cast<std::uint8_t*>(config.data()), config.size());
    if (!handle) return nullptr;
    auto release = options.releaseElsewhere;
    // The last reference may go on the node's own engine thread (a stream flag held the node
    // while its owner let go): freeing there would join the thread from itself.
    std::shared_ptr<SessionNode> node(new SessionNode(Token{}, handle, release), [](SessionNode* n) {
        // Only this node's own engine thread needs the detour; a thread inside another node's
        // callback may delete this one directly. The poster must run the closure on a different
        // thread, since running it in place would bring back the self-join.
        if (callbackNode != n) return delete n;
        if (n->releaseElsewhere_) return n->releaseElsewhere_([n] { delete n; });
        std::thread([n] { delete n; }).detach();
    });
    // Set before the caller gets the node, so no event is missed once it is started. The raw
    // pointer adds no reference that would keep the node alive.
    qm_node_set_event_callback(handle, &SessionNodeCallbacks::event, node.get());
    qm_node_set_datagram_callback(handle, &SessionNodeCallbacks::datagram, node.get());
    return node;
}

// Takes over the handle, which the destructor frees. accept and connect call shared_from_this, so
// a node has to be owned by a shared_ptr, as create arranges.
SessionNode::SessionNode(Token, qm_node* handle, std::function<void(std::function<void()>)> releaseElsewhere)
    : handle_(handle), releaseElsewhere_(std::move(releaseElsewhere)) {}

SessionNode::~SessionNode() {
    qm_node_free(handle_);
    // The transports still registered lose their node. A pass ends them now: one waiting for
    // bytes would otherwise wait for ever, and what it carries (a relayed SSH connection, say)
    // would keep its place.
    std::map<std::int64_t, std::shared_ptr<MeshStreamTransport>> streams;
    {
        // The table is moved out so that the transports are ended and released without lock_ held.
        // The weak references to this node have already expired here, so a transport that looks
        // for its node finds none.
        std::lock_guard g(lock_);
        streams.swap(streams_);
    }
    for (const auto& [id, stream] : streams) stream->handleStreamFlags(8);
}

SessionNode::Key SessionNode::publicKey() const {
    Key key{};
    qm_node_public_key(handle_, key.data());
    return key;
}

std::uint16_t SessionNode::port() const { return qm_node_local_port(handle_); }
bool SessionNode::start() { return qm_node_start(handle_); }
void SessionNode::stop() { qm_node_stop(handle_); }
bool SessionNode::listen(std::uint16_t port) { return qm_node_listen(handle_, port); }

bool SessionNode::addPeer(std::span<const std::uint8_t> key, const std::optional<std::string>& endpoint,
                          bool lighthouse) {
    if (!isKey(key)) return false;
    return qm_node_add_peer(handle_, key.data(), lighthouse, endpoint ? endpoint->c_str() : nullptr);
}

void SessionNode::removePeer(std::span<const std::uint8_t> key) {
    if (isKey(key)) qm_node_remove_peer(handle_, key.data());
}

bool SessionNode::setCandidates(const std::vector<std::string>& candidates, std::span<const std::uint8_t> key) {
    if (!isKey(key)) return false;
    std::string text;
    try {
        text = nlohmann::json(candidates).dump();
    } catch (const nlohmann::json::exception&) {
        return false;  // a candidate that is not UTF-8
    }
    return qm_node_set_peer_candidates(handle_, key.data(), text.c_str());
}

void SessionNode::addMappedCandidate(const std::string& address) { qm_node_add_mapped_candidate(handle_, address.c_str()); }

// The first endpoint goes in with the peer, which has to exist before candidates are set for it; a
// single endpoint needs no candidate list. True means that the peer was added and says nothing
// about the candidates.
bool SessionNode::addRelay(const RelayMac& relay) {
    const auto key = peerKey(relay.identityKey);
    if (!key || relay.endpoints.empty()) return false;
    if (!addPeer(*key, relay.endpoints.front(), true)) return false;
    if (relay.endpoints.size() > 1) setCandidates(relay.endpoints, *key);
    return true;
}

std::vector<std::string> SessionNode::localCandidates() const {
    std::vector<std::string> out;
    const auto json = readJSON([&](char* buffer, std::size_t capacity) {
        return qm_node_local_candidates(handle_, buffer, capacity);
    });
    if (!json || !json->is_object()) return out;
    const auto candidates = json->find("candidates");
    if (candidates == json->end() || !candidates->is_array()) return out;
    for (const auto& candidate : *candidates) {
        // An entry that is not an object discards the whole list, while an object without a text
        // address is merely skipped.
        if (!candidate.is_object()) return {};
        const auto addr = candidate.find("addr");
        if (addr != candidate.end() && addr->is_string()) out.push_back(addr->get<std::string>());
    }
    return out;
}

void SessionNode::networkChanged(const std::optional<std::string>& nat64Prefix) {
    qm_node_network_changed(handle_, nat64Prefix ? nat64Prefix->c_str() : nullptr);
}

void SessionNode::setNAT64Prefix(const std::optional<std::string>& prefix) {
    qm_node_set_nat64_prefix(handle_, prefix ? prefix->c_str() : nullptr);
}

void SessionNode::refreshAddresses() { qm_node_refresh(handle_); }

std::optional<std::pair<std::shared_ptr<MeshStreamTransport>, SessionNode::Key>> SessionNode::accept(
    std::uint16_t port) {
    Key peer{};
    const std::int64_t id = qm_node_accept(handle_, port, peer.data());
    if (id < 1) return std::nullopt;
    return std::pair{MeshStreamTransport::make(shared_from_this(), id, peer, true), peer};
}

std::shared_ptr<MeshStreamTransport> SessionNode::connect(std::span<const std::uint8_t> key, std::uint16_t port) {
    if (!isKey(key)) return nullptr;
    const std::int64_t id = qm_stream_connect(handle_, key.data(), port);
    if (id <= 0) return nullptr;
    Key peer{};
    std::copy(key.begin(), key.end(), peer.begin());
    // Still unconnected: the transport learns of the connection later, through the stream flags
    // that registerStream subscribes to.
    return MeshStreamTransport::make(shared_from_this(), id, peer, false);
}

bool SessionNode::hasStream(std::span<const std::uint8_t> key) const {
    std::lock_guard g(lock_);
    for (const auto& [id, transport] : streams_) {
        // The four-iterator form compares lengths as well, so a key of the wrong size matches
        // nothing and needs no check beforehand.
        if (std::equal(key.begin(), key.end(), transport->peer().begin(), transport->peer().end())) return true;
    }
    return false;
}

bool SessionNode::sendDatagram(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> key) {
    if (!isKey(key)) return false;
    return qm_node_send_datagram(handle_, key.data(), payload.data(), payload.size()) == 0;
}

// An empty handler turns delivery off, as the callback tests it before calling. An event whose
// callback has already copied the old handler may still reach it after this returns.
void SessionNode::setEventHandler(EventHandler handler) {
    std::lock_guard g(lock_);
    onEvent_ = std::move(handler);
}

void SessionNode::setDatagramHandler(DatagramHandler handler) {
    std::lock_guard g(lock_);
    onDatagram_ = std::move(handler);
}

std::optional<std::string> SessionNode::statsJSON(std::span<const std::uint8_t> key) const {
    if (!isKey(key)) return std::nullopt;
    const auto json = readJSON([&](char* buffer, std::size_t capacity) {
        return qm_node_peer_stats(handle_, key.data(), buffer, capacity);
    });
    if (!json || !json->is_object()) return std::nullopt;
    return json->dump();
}

std::string SessionNode::path(std::span<const std::uint8_t> key) const {
    const auto text = statsJSON(key);
    if (!text) return "none";
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    // find needs no check for a failed parse, because statsJSON returns only the text of an object
    // it has parsed itself.
    const auto it = json.find("path");
    return it != json.end() && it->is_string() ? it->get<std::string>() : "none";
}

std::size_t SessionNode::streamCount() const {
    std::lock_guard g(lock_);
    return streams_.size();
}

void SessionNode::registerStream(std::int64_t id, const std::shared_ptr<MeshStreamTransport>& transport) {
    {
        std::lock_guard g(lock_);
        // The entry has to be there before the callback is set: flags that arrive at once would
        // otherwise find no transport and be lost.
        streams_[id] = transport;
    }
    qm_stream_set_callback(handle_, id, &SessionNodeCallbacks::stream, this);
}

void SessionNode::unregisterStream(std::int64_t id) {
    // Declared outside the locked block so that a last reference is released after lock_ is free;
    // the transport's teardown may then use the node. A second call for the same id finds nothing
    // and returns.
    std::shared_ptr<MeshStreamTransport> gone;
    {
        std::lock_guard g(lock_);
        const auto it = streams_.find(id);
        if (it == streams_.end()) return;
        gone = std::move(it->second);
        streams_.erase(it);
    }
}

std::shared_ptr<MeshStreamTransport> SessionNode::stream(std::int64_t id) const {
    std::lock_guard g(lock_);
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

}  // namespace qm::mesh
