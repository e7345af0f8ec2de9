#include "daemon/service/loading.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/daemon_config/settings.h"
#include "core/grants/membership.h"
#include "daemon/service/log.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::service {
namespace qd = quillmere_net::daemon;

Stamp stamp_of(const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
    return std::make_pair(static_cast<std::int64_t>(sb.st_mtim.tv_sec), static_cast<long>(sb.st_mtim.tv_nsec));
}

Loaded load(const std::string& peers_path, const std::string& grants_path, const Key32& own_key, std::uint64_t now) {
    Loaded out;
    out.peers_stamp = stamp_of(peers_path);
    out.grants_stamp = stamp_of(grants_path);
    auto text = qm::files::read_plain(peers_path, qm::paths::foreign_file_limit);
    auto parsed = qd::parse(text.ok() ? *text.value : std::string("{}"));
    if (!parsed.ok()) {
        note("ignoring bad peers.json (" + parsed.error + "); starting with no paired devices");
        parsed = qd::parse("{}");
    }
    out.config = std::move(*parsed.config);
    auto& peers = out.config.peers;
    std::erase_if(peers, [&](const qd::PeerEntry& p) { return p.expires_at && *p.expires_at <= now; });
    auto earliest = [&](std::uint64_t t) {
        if (!out.next_expiry || t < *out.next_expiry) out.next_expiry = t;
    };
    for (const auto& p : peers)
        if (p.expires_at) earliest(*p.expires_at);

    auto grants = qm::files::read_plain(grants_path, qm::paths::foreign_file_limit);
    if (grants.ok()) {
        auto file = quillmere_net::membership::GrantsFile::parse(*grants.value);
        if (!file.file) {
            note("ignoring grants.json (" + file.error + ")");
        } else {
            auto members = file.file->members(now);
            note("grants let " + std::to_string(members.size()) + " device(s) onto the private network");
            for (const auto& m : members)
                if (m.expires) earliest(*m.expires);
            auto refused = qd::add_members(out.config, members);
            std::sort(refused.begin(), refused.end());
            for (const auto& name : refused)
                note("not letting \u201c" + name +
                     "\u201d on: another device has the same private network address, and which of them is meant "
                     "can't be told");
        }
    }
    for (const auto& name : qd::drop_shared_addresses(out.config, own_key))
        note("not letting \u201c" + name +
             "\u201d on: its private network address is already in use by this computer or a device that was here "
             "first");
    return out;
}

std::unique_ptr<EngineNode> build(const DaemonConfig& config, const NodeKey& key, bool after_restart,
                                  std::uint16_t previous_port) {
    auto built = qd::build_node_with_fallback_after(config, key, qd::Ipv4{0, 0, 0, 0}, after_restart, previous_port,
                                                    qd::make_engine_node);
    if (!built.ok())
        fail("can't open UDP port " + std::to_string(config.listen_port) + " or any fallback: " + built.error.text);
    std::unique_ptr<EngineNode> node(static_cast<EngineNode*>(built.node.release()));
    const auto port = qd::listen_port(*node);
    if (port != 0 && config.listen_port != 0 && port != config.listen_port && !(after_restart && port == previous_port))
        note("UDP " + std::to_string(config.listen_port) + " is held by another program; using UDP " +
             std::to_string(port));
    return node;
}

std::unique_ptr<EngineNode> rebuild(std::unique_ptr<EngineNode> node, const DaemonConfig& config, const NodeKey& key) {
    auto address = node->socket_address(false);
    if (!address) address = node->socket_address(true);
    if (address && (config.listen_port == 0 || config.listen_port == address->port) &&
        qd::reload_node(config, *node, key))
        return node;
    const std::uint16_t previous = qd::listen_port(*node);
    node.reset();
    return build(config, key, previous != 0, previous);
}

}  // namespace quillmered::service
