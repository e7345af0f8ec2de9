/*
 * Turns the C calls of the network core into C++ values: JSON answers become maps and lists, and
 * status numbers become booleans or empty results. create chooses between two core constructors,
 * and the node it returns owns the handle until its destructor frees it. Key arguments of free
 * length are checked for 32 bytes first, because the core receives a bare pointer without a
 * length. JSON answers of unknown size pass through readCoreText and are then parsed without
 * exceptions.
 */
#include "kit/mesh/mesh_node.h"

#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/include/quillmere_net.h"
#include "kit/wire/mesh_types.h"
#include "kit/mesh/service_knocks.h"

namespace qm::mesh {

namespace {

// Reads one JSON text of the core by its buffer rule: a first buffer of `first` bytes, then
// buffers of the reported size, at most three calls. Nothing on -3 or a third short answer.
std::optional<std::string> readCoreText(std::size_t first, const std::function<std::int64_t(char*, std::size_t)>& call) {
    // Example with a first size of 8192: an answer of -20000 makes the second buffer 20000 bytes.
    // If the text has grown to 21000 bytes by then, the third call gets that size, and a further
    // short answer ends in nothing.
    std::size_t capacity = first;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<char> buffer(capacity, 0);
        const std::int64_t result = call(buffer.data(), buffer.size());
        // Must come before the size handling below, which would otherwise take -3 for a request
        // for three bytes.
        if (result == -3) return std::nullopt;
        if (result >= 0) {
            // The length is capped at the buffer and the text then ends at its first NUL, so it
            // makes no difference whether the reported length counts a terminator.
            const std::size_t length = std::min<std::size_t>(std::size_t(result), buffer.size());
            return std::string(buffer.data(), strnlen(buffer.data(), length));
        }
        capacity = static_cast<std::size_t>(-result);
    }
    return std::nullopt;
}

}  // namespace

std::optional<MeshNode::Path> MeshNode::pathFromRaw(std::int32_t raw) {
    // The range check has to precede the cast, which would accept any number and give a Path
    // without a name.
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<Path>(raw);
}

std::map<std::string, DeviceHealth> MeshNode::parseHealth(std::string_view json) {
    std::map<std::string, DeviceHealth> result;
    // With exceptions off, malformed text gives a discarded value. That is not an array, so the
    // next check covers it too.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_array()) return {};
    // False means only that a value is present with the wrong type. A missing or null value leaves
    // the field empty and passes.
    const auto optionalText = [](const nlohmann::json& entry, const char* name, std::optional<std::string>& out) {
        const auto it = entry.find(name);
        if (it == entry.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    for (const auto& entry : parsed) {
        // One bad element drops the entries already collected as well, so a caller gets a full
        // report or an empty map, not a part of one.
        if (!entry.is_object()) return {};
        const auto key = entry.find("public_key");
        const auto route = entry.find("route");
        if (key == entry.end() || !key->is_string() || route == entry.end() || !route->is_string()) return {};
        DeviceHealth health{route->get<std::string>(), {}, {}};
        if (!optionalText(entry, "through", health.through) || !optionalText(entry, "hint", health.hint)) return {};
        result.emplace(key->get<std::string>(), std::move(health));  // the first entry of a key stays
    }
    return result;
}

MeshNode::Key MeshNode::generatePrivateKey() {
    Key key{};
    qm_key_generate(key.data());
    return key;
}

MeshNode::Key MeshNode::publicKey(std::span<const std::uint8_t, 32> privateKey) {
    Key out{};
    qm_key_public(privateKey.data(), out.data());
    return out;
}

std::string MeshNode::configuration(std::span<const std::uint8_t, 32> privateKey, const Options& options) {
    // Zero timings and an absent server list are left out rather than written as values, which
    // leaves the choice to the core.
    nlohmann::json config = nlohmann::json::object();
    config["private_key"] = hexKey(privateKey);
    config["listen_port"] = options.port;
    config["lighthouse"] = options.isLighthouse;
    config["streams"] = false;
    if (options.punchTimeoutMillis != 0) config["punch_timeout_ms"] = options.punchTimeoutMillis;
    if (options.stunServers) config["stun_servers"] = *options.stunServers;
    if (options.stunKeepaliveMillis != 0) config["stun_keepalive_ms"] = options.stunKeepaliveMillis;
    // The replace handler swaps invalid UTF-8 in a server name for the replacement character; the
    // default handler would throw.
    return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<MeshNode> MeshNode::create(std::span<const std::uint8_t> privateKey, const Options& options) {
    // Must precede the fixed-size span below, whose constructor requires exactly 32 bytes and does
    // not report a mismatch.
    if (privateKey.size() != 32) return nullptr;
    const std::span<const std::uint8_t, 32> key(privateKey.data(), 32);
    qm_node* handle = nullptr;
    // An absent list and an empty one take different paths. The plain constructor has no parameter
    // for the STUN keepalive, so that option has no effect here.
    if (options.stunServers && options.stunServers->empty()) {
        handle = qm_node_new(key.data(), options.port, options.isLighthouse, options.punchTimeoutMillis);
    } else {
        std::string text = configuration(key, options);
        handle = qm_node_new2(text.c_str());
        std::fill(text.begin(), text.end(), '\0');
    }
    if (!handle) return nullptr;
    // The enable call answers 0 on failure. No MeshNode owns the handle yet, so it has to be freed
    // by hand before returning.
    if (options.relayOnDemand && qm_node_enable_vpn_relay(handle, key.data()) == 0) {
        qm_node_free(handle);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here on the destructor frees
    // the handle.
    return std::unique_ptr<MeshNode>(new MeshNode(handle));
}

// Takes no lock, so the owner must have ended its poll loop and all other calls before destroying
// the node.
MeshNode::~MeshNode() { qm_node_free(handle_); }

bool MeshNode::setRelayOnDemand(bool on, std::optional<std::span<const std::uint8_t>> privateKey) {
    std::lock_guard guard(lock_);
    if (!on) {
        qm_node_disable_vpn_relay(handle_);
        return false;
    }
    // A client that is already on stays as it is and the key argument is not looked at. To start
    // it with another key, switch it off first.
    if (qm_node_vpn_relay_enabled(handle_)) return true;
    if (!privateKey || privateKey->size() != 32) return false;
    return qm_node_enable_vpn_relay(handle_, privateKey->data()) != 0;
}

bool MeshNode::relayOnDemand() const {
    std::lock_guard guard(lock_);
    return qm_node_vpn_relay_enabled(handle_);
}

MeshNode::Key MeshNode::publicKey() const {
    Key out{};
    std::lock_guard guard(lock_);
    qm_node_public_key(handle_, out.data());
    return out;
}

std::string MeshNode::overlayAddress() const {
    std::uint32_t ip = 0;
    {
        std::lock_guard guard(lock_);
        ip = qm_node_overlay_ip(handle_);
    }
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
           "." + std::to_string(ip & 255);
}

std::string MeshNode::overlayAddress6() const {
    std::array<std::uint8_t, 16> bytes{};
    bool ok = false;
    {
        std::lock_guard guard(lock_);
        ok = qm_node_overlay_ip6(handle_, bytes.data());
    }
    return ok ? MeshConfig::ipv6String(bytes) : std::string();
}

std::uint16_t MeshNode::port() const {
    std::lock_guard guard(lock_);
    return qm_node_local_port(handle_);
}

bool MeshNode::addPeer(std::span<const std::uint8_t> publicKey, bool isLighthouse,
                       const std::optional<std::string>& endpoint) {
    if (publicKey.size() != 32) return false;
    std::lock_guard guard(lock_);
    // An absent endpoint reaches the core as a null pointer, not as an empty string.
    return qm_node_add_peer(handle_, publicKey.data(), isLighthouse, endpoint ? endpoint->c_str() : nullptr);
}

bool MeshNode::setCandidates(const std::vector<std::string>& candidates, std::span<const std::uint8_t> publicKey) {
    if (publicKey.size() != 32 || candidates.empty()) return false;
    // The JSON text is built before the lock is taken, so other threads wait only for the core
    // call.
    const std::string text = nlohmann::json(candidates).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard guard(lock_);
    return qm_node_set_peer_candidates(handle_, publicKey.data(), text.c_str());
}

bool MeshNode::removePeer(std::span<const std::uint8_t> publicKey) {
    if (publicKey.size() != 32) return false;
    std::lock_guard guard(lock_);
    return qm_node_remove_peer(handle_, publicKey.data());
}

std::map<std::string, DeviceHealth> MeshNode::health() const {
    // Held over all of readCoreText's calls, so no other operation on this node can run between
    // learning the size and fetching the text.
    std::lock_guard guard(lock_);
    const auto text = readCoreText(8192, [&](char* buffer, std::size_t capacity) {
        return qm_node_health(handle_, buffer, capacity);
    });
    return text ? parseHealth(*text) : std::map<std::string, DeviceHealth>{};
}

std::vector<std::string> MeshNode::localCandidates() const {
    std::optional<std::string> text;
    {
        std::lock_guard guard(lock_);
        text = readCoreText(4096, [&](char* buffer, std::size_t capacity) {
            return qm_node_local_candidates(handle_, buffer, capacity);
        });
    }
    if (!text) return {};
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return {};
    const auto list = parsed.find("candidates");
    if (list == parsed.end() || !list->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& candidate : *list) {
        // An element that is not an object voids the whole list, while an object without a text
        // "addr" is only skipped: [{"addr":"a"},{}] gives one address, [{"addr":"a"},5] gives
        // none.
        if (!candidate.is_object()) return {};
        const auto addr = candidate.find("addr");
        if (addr != candidate.end() && addr->is_string()) out.push_back(addr->get<std::string>());
    }
    return out;
}

void MeshNode::networkChanged() {
    std::lock_guard guard(lock_);
    qm_node_network_changed(handle_, nullptr);
}

void MeshNode::send(std::span<const std::uint8_t> packet) {
    std::lock_guard guard(lock_);
    qm_node_send_packet(handle_, packet.data(), packet.size());
}

bool MeshNode::poll(std::uint32_t timeoutMillis) {
    // The lock stays held while the core polls, so a send from another thread can wait for as long
    // as the poll takes. The timeout therefore also bears on how quickly other calls get through.
    std::lock_guard guard(lock_);
    return qm_node_poll(handle_, timeoutMillis) == 0;
}

std::optional<std::vector<std::uint8_t>> MeshNode::nextPacket() {
    // 65535 bytes is the largest total length an IPv4 header can state. The buffer is allocated
    // outside the lock and cut to the real length afterwards.
    std::vector<std::uint8_t> buffer(65535);
    std::int64_t length = 0;
    {
        std::lock_guard guard(lock_);
        length = qm_node_next_packet(handle_, buffer.data(), buffer.size());
    }
    // Zero and negative results both come back as no packet, so the caller cannot tell an empty
    // queue from an error here.
    if (length < 1) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

MeshNode::Path MeshNode::path(std::span<const std::uint8_t, 32> to) const {
    std::lock_guard guard(lock_);
    const std::uint8_t raw = qm_node_path(handle_, to.data());
    // A number other than 1 or 2 counts as no path, whereas pathFromRaw gives nothing for an
    // unknown number.
    return raw == 2 ? Path::relay : raw == 1 ? Path::direct : Path::none;
}

}  // namespace qm::mesh
