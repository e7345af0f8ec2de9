/*
 * Keeps the last direct address of each configured peer across runs of the daemon. load and parse
 * bring the entries in, apply offers them to a node, update refreshes them from the node's current
 * paths, and text and save write them out. known_paths and remember_paths do the same in memory
 * only, carrying direct addresses from one node to another.
 */
#include "daemon/memory/path_memory.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/keys/key_text.h"
#include "platform/files/files.h"

namespace quillmere_net::daemon {
namespace {

constexpr std::size_t path_memory_limit = 1024 * 1024;

std::uint64_t wall_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

// The entries are written in the map's own order, so equal memories give equal text.
std::string PathMemory::text() const {
    json::Writer w;
    w.begin_object();
    for (const auto& [key, r] : entries) {
        w.key(keys::hex(key)).begin_object();
        w.key("addr").string(r.addr.text()).key("seen").number(r.seen);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

std::optional<PathMemory> PathMemory::parse(std::string_view text) {
    PathMemory memory;
    auto read_remembered = [](json::Reader& r) {
        Remembered m;
        const json::Field fields[] = {
            {"addr", true, [&](json::Reader& e) {
                 auto a = json::parse_socket_address(e.address());
                 if (!a) e.fail_here("invalid socket address syntax");
                 m.addr = *a;
             }},
            {"seen", true, [&](json::Reader& e) { m.seen = e.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }},
        };
        r.record("Remembered", fields, json::Unknown::skip);
        return m;
    };
    auto error = json::read_text(text, [&](json::Reader& r) {
        r.map([&](json::Reader& v, std::string name) {
            // The value is read before the name is checked, so the reader moves past it even when
            // the name isn't a key and the entry is dropped. A bad address is stricter: it fails
            // the read, and parse returns nothing.
            Remembered m = read_remembered(v);
            if (auto key = keys::unhex32(name)) memory.entries[*key] = m;
        });
    });
    if (error) return std::nullopt;
    return memory;
}

// A file that can't be opened, read or parsed gives an empty memory, so the caller has no error to
// handle.
PathMemory PathMemory::load(const std::string& path) {
    auto file = qm::files::open_private(path);
    if (!file.ok()) return {};
    auto bytes = qm::files::read_up_to(*file.value, path_memory_limit);
    if (!bytes.ok()) return {};
    return parse(*bytes.value).value_or(PathMemory{});
}

bool PathMemory::save(const std::string& path) const {
    // replace_file yields an error when it fails, so the negation makes true mean saved.
    return !qm::files::replace_file(path, qm::files::with_extension(path, "new"), text(), 0600, true);
}

// The node gets the current steady time, not the stored wall-clock time. Age isn't checked here;
// old entries go only in update_at.
void PathMemory::apply(RunningNode& node) const {
    const Instant now = std::chrono::steady_clock::now();
    for (const auto& [key, r] : entries) node.remember_endpoint(key, r.addr, now);
}

bool PathMemory::update(const RunningNode& node, const std::vector<PeerEntry>& peers) {
    return update_at(node, peers, wall_seconds());
}

bool PathMemory::update_at(const RunningNode& node, const std::vector<PeerEntry>& peers, std::uint64_t now) {
    // A full copy, seen times included, so the result tells whether anything at all changed.
    const auto before = entries;
    std::vector<Key32> configured;
    for (const PeerEntry& p : peers) {
        if (auto k = keys::unhex32(p.public_key)) configured.push_back(*k);
    }
    // A seen time ahead of the clock counts as age 0, which also keeps the unsigned subtraction
    // from wrapping.
    auto age = [now](const Remembered& r) { return now > r.seen ? now - r.seen : 0; };
    // Dropping comes before refreshing, so an expired entry whose peer has a direct path now is
    // put back below with a new time.
    std::erase_if(entries, [&](const auto& e) {
        return std::find(configured.begin(), configured.end(), e.first) == configured.end() ||
               age(e.second) >= forget_after;
    });
    for (const Key32& key : configured) {
        auto path = node.path(key);
        if (!path || path->kind != Path::Kind::direct) continue;
        auto it = entries.find(key);
        // An unchanged address keeps its old time until refresh_after has passed. Otherwise each
        // call with a later clock would report a change for a path that stayed the same.
        if (it != entries.end() && it->second.addr == path->address && age(it->second) < refresh_after) continue;
        entries[key] = Remembered{path->address, now};
    }
    return entries != before;
}

// Peers whose key doesn't decode or whose path isn't direct are left out, so the list may be
// shorter than the configuration.
std::vector<std::pair<Key32, json::SocketAddress>> known_paths(const RunningNode& node, const DaemonConfig& config) {
    std::vector<std::pair<Key32, json::SocketAddress>> out;
    for (const PeerEntry& p : config.peers) {
        auto k = keys::unhex32(p.public_key);
        if (!k) continue;
        auto path = node.path(*k);
        if (path && path->kind == Path::Kind::direct) out.emplace_back(*k, path->address);
    }
    return out;
}

void remember_paths(RunningNode& node, const std::vector<std::pair<Key32, json::SocketAddress>>& list) {
    // One instant is taken for the whole list, so all its addresses count as equally recent.
    const Instant now = std::chrono::steady_clock::now();
    for (const auto& [key, address] : list) node.remember_endpoint(key, address, now);
}

}  // namespace quillmere_net::daemon
