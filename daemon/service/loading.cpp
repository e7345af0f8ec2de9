/*
 * Turns peers.json and grants.json into one configuration, and a configuration into a running
 * engine node. load() takes paired devices first, adds the members the grants allow, and then
 * drops those whose address clashes; it also works out when the next entry runs out. Bad or
 * missing files are survived with fewer devices, whereas build() ends the daemon when no port can
 * be opened. rebuild() applies a new configuration to a live node if it can and otherwise replaces
 * it through build().
 */
#include "daemon/service/loading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/daemon_config/settings.h"
#include "core/grants/membership.h"
#include "daemon/service/log.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::service {
namespace qd = quillmere_net::daemon;

// Two stamps are equal when time, inode and mode all match. The inode catches a file replaced
// within the same timestamp, and a missing file has the empty stamp, so its appearance or removal
// is a change too.
Stamp stamp_of(const std::string& path) {
    // The name's own entry: a link swapped for a file (or for another link) counts as a change.
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
    return std::make_tuple(static_cast<std::int64_t>(sb.st_mtim.tv_sec), static_cast<long>(sb.st_mtim.tv_nsec),
                           static_cast<std::uint64_t>(sb.st_ino), static_cast<unsigned>(sb.st_mode));
}

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// A configuration file of the service folder: only a regular file at that very name is read,
// never through a link and never a FIFO or device (which could block the service or hand it
// another file's contents). Nothing, silently, when there is no file; nothing with one line
// naming what was found instead, or why it couldn't be read.
std::optional<std::string> read_config_file(const std::string& path, const std::string& name) {
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps the open of a FIFO with no writer
    // from waiting forever.
    qm::files::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sb {};
    if (!file.valid()) {
        // Kept because the lstat below may overwrite errno before the message is put together.
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        if (::lstat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
            say("refusing " + name + ": it is " + kind_of(sb.st_mode) + ", not a regular file");
        else
            say("can't read " + name + " (" + std::strerror(error) + ")");
        return std::nullopt;
    }
    // Asks the open descriptor, not the path, so the type checked is that of the very file read
    // below.
    if (::fstat(file.get(), &sb) != 0) {
        say("can't read " + name + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    if (!S_ISREG(sb.st_mode)) {
        say("refusing " + name + ": it is " + kind_of(sb.st_mode) + ", not a regular file");
        return std::nullopt;
    }
    // One byte beyond the limit is asked for to tell the cases apart: a file of exactly the limit
    // is accepted, and a longer one shows up as limit + 1 bytes and is refused instead of being
    // cut short.
    auto text = qm::files::read_up_to(file, qm::paths::foreign_file_limit + 1);
    if (!text.ok()) {
        say("can't read " + name + " (" + text.error.text + ")");
        return std::nullopt;
    }
    if (text.value->size() > qm::paths::foreign_file_limit) {
        say("refusing " + name + ": larger than " + std::to_string(qm::paths::foreign_file_limit) + " bytes");
        return std::nullopt;
    }
    return std::move(*text.value);
}

}  // namespace

Loaded load(const std::string& peers_path, const std::string& grants_path, const Key32& own_key, std::uint64_t now) {
    Loaded out;
    // Stamps are taken before the files are read. A change in between leaves an older stamp beside
    // newer contents, which costs one needless reload; the other order could miss the change
    // altogether.
    out.peers_stamp = stamp_of(peers_path);
    out.grants_stamp = stamp_of(grants_path);
    auto text = read_config_file(peers_path, "peers.json");
    // A missing or refused file counts as an empty object, so the daemon starts without paired
    // devices.
    auto parsed = qd::parse(text ? *text : std::string("{}"));
    if (!parsed.ok()) {
        say("ignoring bad peers.json (" + parsed.error + "); starting with no paired devices");
        parsed = qd::parse("{}");
    }
    out.config = std::move(*parsed.config);
    auto& peers = out.config.peers;
    // An entry ends at its expiry second, not after it: with now at 100, one expiring at 100 is
    // dropped and one at 101 stays and can set next_expiry.
    std::erase_if(peers, [&](const qd::PeerEntry& p) { return p.expires_at && *p.expires_at <= now; });
    auto earliest = [&](std::uint64_t t) {
        if (!out.next_expiry || t < *out.next_expiry) out.next_expiry = t;
    };
    for (const auto& p : peers)
        if (p.expires_at) earliest(*p.expires_at);

    // Grants are merged after the peers are settled, and a bad grants file leaves the paired
    // devices untouched.
    if (auto grants = read_config_file(grants_path, "grants.json")) {
        auto file = quillmere_net::membership::GrantsFile::parse(*grants);
        if (!file.file) {
            say("ignoring grants.json (" + file.error + ")");
        } else {
            auto members = file.file->members(now);
            say("grants let " + std::to_string(members.size()) + " device(s) onto the private network");
            for (const auto& m : members)
                if (m.expires) earliest(*m.expires);
            auto refused = qd::add_members(out.config, members);
            // Sorted so that the log lines come in the same order whatever order the members had.
            std::sort(refused.begin(), refused.end());
            for (const auto& name : refused)
                say("not letting \u201c" + name +
                     "\u201d on: another device has the same private network address, and which of them is meant "
                     "can't be told");
        }
    }
    // Runs after the merge so that it covers paired and granted devices alike.
    for (const auto& name : qd::drop_shared_addresses(out.config, own_key))
        say("not letting \u201c" + name +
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
    // The downcast holds because make_engine_node was the factory passed to the call above.
    std::unique_ptr<EngineNode> node(static_cast<EngineNode*>(built.node.release()));
    const auto port = qd::listen_port(*node);
    // With 5000 configured and 5001 opened, the change is told, unless 5001 is the port used
    // before a restart, which was no surprise then. A configured port of 0 asks for no particular
    // one and is never reported.
    if (port != 0 && config.listen_port != 0 && port != config.listen_port && !(after_restart && port == previous_port))
        say("UDP " + std::to_string(config.listen_port) + " is held by another program; using UDP " +
             std::to_string(port));
    return node;
}

std::unique_ptr<EngineNode> rebuild(std::unique_ptr<EngineNode> node, const DaemonConfig& config, const NodeKey& key) {
    auto address = node->socket_address(false);
    if (!address) address = node->socket_address(true);
    // The live node is kept only if its port still suits the configuration; reload_node isn't even
    // tried when the port has to change. If it declines, the node is replaced below.
    if (address && (config.listen_port == 0 || config.listen_port == address->port) &&
        qd::reload_node(config, *node, key))
        return node;
    // Read while the node still exists. The old node is destroyed before the new one is built, so
    // that it no longer holds the port the new one may ask for.
    const std::uint16_t previous = qd::listen_port(*node);
    node.reset();
    return build(config, key, previous != 0, previous);
}

}  // namespace quillmered::service
