/*
 * Builds the daemon's state record from the running node and its configuration, writes it as JSON
 * and reads it back. `status` takes the snapshot, `Status::text` puts it into words, and
 * `write_status` sends that to disk. `previous_listen_port` goes the other way, through
 * `Status::parse`, for a single value. Writer and reader must agree on member names and on which
 * may be missing, since what `text` leaves out is what `parse` fills with defaults.
 */
#include "daemon/status/status.h"

#include <algorithm>

#include "core/daemon_config/pretty.h"
#include "core/ip/packet.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/keys/key_text.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

#ifndef QM_HOST_BUILD
#define QM_HOST_BUILD "1"
#endif

namespace quillmere_net::daemon {

std::string_view host_build() { return QM_HOST_BUILD; }

namespace {

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Borrows the socket address text and cuts off the brackets and port: in "[::1]:0" the closing
// bracket is at index 4, so 3 characters from index 1 give "::1".
std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
    json::SocketAddress s{true, a, 0};
    std::string t = s.text();  // "[...]:0"
    return t.substr(1, t.rfind(']') - 1);
}

// The relay answer code the health words are made from.
int relay_code(const DaemonConfig& c, const PeerEntry& p, bool answer_allows) {
    // The order decides: an offsite peer with relaying allowed gets 0 even under home_only, and
    // after that home_only gives 2 whatever else holds.
    if (c.relay_allowed && p.offsite) return 0;
    if (c.home_only) return 2;
    // Any one of four grounds gives 3: relaying allowed in the configuration, an answer that
    // allows it, an own helper that isn't offsite, or a peer neither own nor offsite.
    if (c.relay_allowed || answer_allows || (p.own && p.helper && !p.offsite) || (!p.own && !p.offsite)) return 3;
    // What remains is an offsite peer, or an own peer that isn't offsite and is no helper, with
    // relaying allowed by neither side.
    return 1;
}

}  // namespace

// Node-wide values come first, then one entry per configured peer in configuration order. A peer
// missing from the configuration isn't listed, even if the node knows it.
Status status(const RunningNode& node, const DaemonConfig& config, const std::string& interface) {
    Status s;
    s.host_build = std::string(host_build());
    s.public_key = keys::hex(node.public_key());
    s.listen_port = listen_port(node);
    s.overlay_ip = ipv4_text(node.overlay_ipv4());
    s.overlay_ip6 = ipv6_text(node.overlay_ipv6());
    s.interface = interface;
    s.lighthouse = node.lighthouse();
    for (const auto& c : node.local_candidates()) s.candidates.push_back(c.text());
    s.service = node.service_answer();
    // The node's own answer is preferred, and the configured one stands in while the node has
    // none. It is used only for the peers' health: `s.service` stays absent then, so the
    // configured answer isn't written out.
    const auto counting = s.service ? s.service : config.service;
    s.service_used = config.relay_allowed;
    // The setting is reported only while relaying isn't allowed, so this and `service_used` are
    // never both true.
    s.service_off_here = config.service_off_here.has_value() && !config.relay_allowed;
    const auto lighthouses = node.lighthouses();
    const int away = config.home_only ? 2 : 0;
    for (const PeerEntry& p : config.peers) {
        PeerStatus ps;
        ps.public_key = p.public_key;
        ps.name = p.name;
        // A key that doesn't decode can't be looked up in the node. The peer is still listed, with
        // path "none" and no health, so the entries match the configuration one for one.
        auto key = keys::unhex32(p.public_key);
        if (key) {
            ps.overlay_ip6 = ipv6_text(ip::overlay_ip6(*key));
            const auto path = node.path(*key).value_or(Path::none());
            switch (path.kind) {
            case Path::Kind::none: ps.path = "none"; break;
            case Path::Kind::direct: ps.path = "direct"; break;
            case Path::Kind::service:
                ps.path = "relay";
                ps.via = "service";
                break;
            case Path::Kind::device:
                ps.path = "relay";
                ps.via = "device";
                ps.via_device = keys::hex(path.device);
                break;
            }
            // An empty reason still means the peer is marked unreachable. It gets a word of its
            // own because `text` drops an empty `why`, which would lose the mark.
            if (auto why = node.unreachable(*key)) ps.why = why->empty() ? "no-address" : *why;
            ps.health = node.health(*key, relay_code(config, p, counting && counting->allowed), away);
            ps.lighthouse = std::find(lighthouses.begin(), lighthouses.end(), *key) != lighthouses.end();
        } else {
            ps.path = "none";
        }
        s.peers.push_back(std::move(ps));
    }
    return s;
}

namespace {

void write_health(json::Writer& w, const Health& h) {
    w.begin_object().key("route").string(h.route);
    if (!h.through.empty()) w.key("through").string(h.through);
    if (h.hint) w.key("hint").string(*h.hint);
    w.end_object();
}

}  // namespace

std::string Status::text() const {
    json::Writer w;
    w.begin_object();
    w.key("host_build").string(host_build);
    w.key("public_key").string(public_key);
    w.key("listen_port").number(listen_port);
    w.key("overlay_ip").string(overlay_ip);
    w.key("overlay_ip6").string(overlay_ip6);
    w.key("interface").string(interface);
    w.key("lighthouse").boolean(lighthouse);
    w.key("candidates").begin_array();
    for (const auto& c : candidates) w.string(c);
    w.end_array();
    if (service) {
        w.key("service");
        service::write_answer(w, *service);
    }
    w.key("service_used").boolean(service_used);
    // Written only when true; a missing member reads back as false.
    if (service_off_here) w.key("service_off_here").boolean(true);
    // A router record with nothing set is written as an empty object and reads back as present,
    // which differs from no record at all.
    if (router) {
        w.key("router").begin_object();
        if (router->method) w.key("method").string(portmap::json_name(*router->method));
        if (router->external) w.key("external").string(*router->external);
        if (router->failed) w.key("failed").string(portmap::json_name(*router->failed));
        w.end_object();
    }
    w.key("peers").begin_array();
    for (const PeerStatus& p : peers) {
        w.begin_object();
        w.key("public_key").string(p.public_key);
        w.key("name").string(p.name);
        w.key("overlay_ip6").string(p.overlay_ip6);
        w.key("path").string(p.path);
        // An empty string stands for an absent member here. The members written without a test
        // include the four that `read_peer` requires, so don't make those conditional.
        if (!p.via.empty()) w.key("via").string(p.via);
        if (!p.via_device.empty()) w.key("via_device").string(p.via_device);
        if (!p.why.empty()) w.key("why").string(p.why);
        if (p.health) {
            w.key("health");
            write_health(w, *p.health);
        }
        w.key("lighthouse").boolean(p.lighthouse);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return pretty(w.text());
}

namespace {

std::vector<std::string> read_strings(json::Reader& r) {
    std::vector<std::string> out;
    r.list([&](json::Reader& e) { out.push_back(e.string()); });
    return out;
}

Health read_health(json::Reader& r) {
    Health h;
    const json::Field fields[] = {
        {"route", true, [&](json::Reader& e) { h.route = e.string(); }},
        {"through", false, [&](json::Reader& e) { h.through = e.string(); }},
        {"hint", false, [&](json::Reader& e) { if (!e.null()) h.hint = e.string(); }},
    };
    // Unknown members are skipped, here and in the other records, so a file with additional
    // members still reads.
    r.record("Health", fields, json::Unknown::skip);
    return h;
}

// Null counts as absent for each member, but a method or failure name outside the known set is
// reported as an error, so a misspelt value can't pass for "no lease".
RouterStatus read_router(json::Reader& r) {
    RouterStatus s;
    const json::Field fields[] = {
        {"method", false, [&](json::Reader& e) {
             if (e.null()) return;
             const std::string t = e.string();
             s.method = portmap::method_from_json_name(t);
             if (!s.method) e.fail_here("unknown variant `" + t + "`, expected one of `nat-pmp`, `pcp`, `upnp`");
         }},
        {"external", false, [&](json::Reader& e) { if (!e.null()) s.external = e.string(); }},
        {"failed", false, [&](json::Reader& e) {
             if (e.null()) return;
             const std::string t = e.string();
             s.failed = portmap::failure_from_json_name(t);
             if (!s.failed)
                 e.fail_here("unknown variant `" + t + "`, expected one of `no-router`, `no-answer`, `refused`, `behind-another`");
         }},
    };
    r.record("RouterStatus", fields, json::Unknown::skip);
    return s;
}

PeerStatus read_peer(json::Reader& r) {
    PeerStatus p;
    const json::Field fields[] = {
        {"public_key", true, [&](json::Reader& e) { p.public_key = e.string(); }},
        {"name", true, [&](json::Reader& e) { p.name = e.string(); }},
        {"overlay_ip6", false, [&](json::Reader& e) { p.overlay_ip6 = e.string(); }},
        {"path", true, [&](json::Reader& e) { p.path = e.string(); }},
        {"via", false, [&](json::Reader& e) { p.via = e.string(); }},
        {"via_device", false, [&](json::Reader& e) { p.via_device = e.string(); }},
        {"why", false, [&](json::Reader& e) { p.why = e.string(); }},
        {"health", false, [&](json::Reader& e) { if (!e.null()) p.health = read_health(e); }},
        {"lighthouse", true, [&](json::Reader& e) { p.lighthouse = e.boolean(); }},
    };
    r.record("PeerStatus", fields, json::Unknown::skip);
    return p;
}

}  // namespace

Status::Parsed Status::parse(std::string_view text) {
    Status s;
    // The setters fill `s` by reference, so it is complete only once the whole text is read. The
    // limit given for the port is the largest value the 16-bit cast keeps: 65536 would become 0.
    const json::Field fields[] = {
        {"host_build", false, [&](json::Reader& e) { s.host_build = e.string(); }},
        {"public_key", false, [&](json::Reader& e) { s.public_key = e.string(); }},
        {"listen_port", false, [&](json::Reader& e) { s.listen_port = static_cast<std::uint16_t>(e.unsigned_int(65535, "u16")); }},
        {"overlay_ip", false, [&](json::Reader& e) { s.overlay_ip = e.string(); }},
        {"overlay_ip6", false, [&](json::Reader& e) { s.overlay_ip6 = e.string(); }},
        {"interface", false, [&](json::Reader& e) { s.interface = e.string(); }},
        {"lighthouse", false, [&](json::Reader& e) { s.lighthouse = e.boolean(); }},
        {"candidates", false, [&](json::Reader& e) { s.candidates = read_strings(e); }},
        {"service", false, [&](json::Reader& e) { s.service = service::read_answer(e); }},
        {"service_used", false, [&](json::Reader& e) { s.service_used = e.boolean(); }},
        {"service_off_here", false, [&](json::Reader& e) { s.service_off_here = e.boolean(); }},
        {"router", false, [&](json::Reader& e) { if (!e.null()) s.router = read_router(e); }},
        {"peers", true, [&](json::Reader& e) { e.list([&](json::Reader& p) { s.peers.push_back(read_peer(p)); }); }},
    };
    // On an error the partly filled record is dropped and only the text is returned. Callers tell
    // the two outcomes apart by whether `status` holds a value.
    if (auto error = json::read_text(text, [&](json::Reader& r) { r.record("Status", fields, json::Unknown::skip); }))
        return {std::nullopt, error->text()};
    return {std::move(s), {}};
}

// An unreadable file and a malformed one both end as nothing, so a first start needs no special
// case. A file that parses but has no "listen_port" gives 0, not nothing.
std::optional<std::uint16_t> previous_listen_port(const std::string& folder) {
    auto text = qm::files::read_plain(folder + "/" + std::string(qm::paths::status_file), qm::paths::foreign_file_limit);
    if (!text.ok()) return std::nullopt;
    auto parsed = Status::parse(*text.value);
    if (!parsed.status) return std::nullopt;
    return parsed.status->listen_port;
}

std::optional<std::string> write_status(const std::string& folder, const Status& status) {
    // Both names lie in the same folder because a rename can't cross file systems.
    const std::string path = folder + "/" + std::string(qm::paths::status_file);
    const std::string temp = folder + "/" + std::string(qm::paths::status_temp_file);
    // It names the devices, their keys and last addresses: readable by the service group, whose
    // members (the host application) read it, and by nobody else. The folder gives it its group.
    if (auto failed = qm::files::replace_file(path, temp, status.text(), 0640, false)) return failed->text;
    return std::nullopt;
}

}  // namespace quillmere_net::daemon
