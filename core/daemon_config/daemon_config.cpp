/*
 * Turns the text of "peers.json" into a DaemonConfig and back, and works out from the relay fields
 * what the daemon acts on. Reading has two stages: the JSON record fills the values through one
 * callback per key, then keys, rules and addresses are checked, and the first bad one ends the
 * parse. Writing builds compact JSON and hands it to pretty. The relay rules build on one another:
 * person picks the deciding answer, uses_service judges it, and acting_on puts the outcome into a
 * copy. No state is kept between calls.
 */
#include "core/daemon_config/daemon_config.h"

#include <limits>

#include "core/daemon_config/pretty.h"
#include "core/grants/token.h"
#include "core/json/reader.h"
#include "core/json/socket_address.h"
#include "core/json/writer.h"
#include "core/keys/key_text.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmere_net::daemon {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string> read_strings(json::Reader& r) {
    std::vector<std::string> out;
    r.list([&](json::Reader& e) { out.push_back(e.string()); });
    return out;
}

// A JSON null gives the same result as leaving the key out, since the field starts without a
// value.
std::optional<std::string> read_optional_string(json::Reader& r) {
    if (r.null()) return std::nullopt;
    return r.string();
}

std::optional<std::uint64_t> read_optional_u64(json::Reader& r) {
    if (r.null()) return std::nullopt;
    return r.unsigned_int(u64_max, "u64");
}

// Only name and public_key are required; a key left out keeps the default from PeerEntry. Values
// are taken as plain text here, and parse checks them once the whole document has been read.
PeerEntry read_peer(json::Reader& r) {
    PeerEntry p;
    const json::Field fields[] = {
        {"name", true, [&](json::Reader& e) { p.name = e.string(); }},
        {"public_key", true, [&](json::Reader& e) { p.public_key = e.string(); }},
        {"lighthouse", false, [&](json::Reader& e) { p.lighthouse = e.boolean(); }},
        {"endpoint", false, [&](json::Reader& e) { p.endpoint = read_optional_string(e); }},
        {"offsite", false, [&](json::Reader& e) { p.offsite = e.boolean(); }},
        {"allow", false, [&](json::Reader& e) { p.allow = read_strings(e); }},
        {"expires_at", false, [&](json::Reader& e) { p.expires_at = read_optional_u64(e); }},
        {"helper", false, [&](json::Reader& e) { p.helper = e.boolean(); }},
        {"reach", false, [&](json::Reader& e) {
             // Null and an empty list stay distinct: null leaves reach without a value, while []
             // gives a list with no keys. write keeps the two apart in the same way.
             if (e.null()) p.reach.reset();
             else p.reach = read_strings(e);
         }},
        {"own", false, [&](json::Reader& e) { p.own = e.boolean(); }},
    };
    r.record("PeerEntry", fields, json::Unknown::skip);
    return p;
}

ConfigResult refuse(std::string text) { return {std::nullopt, std::move(text), {}}; }

}  // namespace

std::string default_role() { return "auto"; }

// The role and the advertised addresses pass as written. node_config later takes a role other than
// "never" and "overseer" as automatic and skips addresses that do not read.
ConfigResult parse(std::string_view text) {
    DaemonConfig c;
    // The limits given to unsigned_int are the largest values of the target types, so the
    // narrowing casts lose nothing: 65535 still fits listen_port.
    const json::Field fields[] = {
        {"private_key", false, [&](json::Reader& e) { c.private_key = read_optional_string(e); }},
        {"listen_port", false, [&](json::Reader& e) { c.listen_port = static_cast<std::uint16_t>(e.unsigned_int(65535, "u16")); }},
        {"lighthouse", false, [&](json::Reader& e) { c.lighthouse = e.boolean(); }},
        {"score", false, [&](json::Reader& e) { c.score = static_cast<std::uint32_t>(e.unsigned_int(0xFFFFFFFFu, "u32")); }},
        {"capable", false, [&](json::Reader& e) { c.capable = e.boolean(); }},
        {"role", false, [&](json::Reader& e) { c.role = e.string(); }},
        {"advertise", false, [&](json::Reader& e) { c.advertise = read_strings(e); }},
        {"relay_allowed", false, [&](json::Reader& e) { c.relay_allowed = e.boolean(); }},
        {"service", false, [&](json::Reader& e) { c.service = service::read_answer(e); }},
        {"service_off_here", false, [&](json::Reader& e) { c.service_off_here = read_optional_u64(e); }},
        {"home_only", false, [&](json::Reader& e) { c.home_only = e.boolean(); }},
        {"stun", false, [&](json::Reader& e) { c.stun = e.boolean(); }},
        {"relay_url", false, [&](json::Reader& e) { c.relay_url = read_optional_string(e); }},
        {"map_port", false, [&](json::Reader& e) { c.map_port = e.boolean(); }},
        {"router", false, [&](json::Reader& e) { c.router = read_optional_string(e); }},
        {"peers", false, [&](json::Reader& e) {
             c.peers.clear();
             e.list([&](json::Reader& p) { c.peers.push_back(read_peer(p)); });
         }},
    };
    // On failure c may be partly filled; it is dropped here, and only the error text goes back to
    // the caller.
    if (auto error = json::read_text(text, [&](json::Reader& r) { r.record("DaemonConfig", fields, json::Unknown::skip); }))
        return refuse(error->text());

    // A missing private key is accepted; only one that is present has to read.
    if (c.private_key && !keys::unhex32(*c.private_key)) return refuse("private_key must be 64 hex characters");
    // Peers are checked in file order, so with several bad entries the message names the first
    // one.
    for (const PeerEntry& p : c.peers) {
        if (!keys::unhex32(p.public_key)) return refuse("peer " + p.name + ": bad public_key");
        for (const std::string& rule : p.allow) {
            if (!grants::is_port_rule(rule)) return refuse("peer " + p.name + ": bad rule " + rule);
        }
        if (p.reach) {
            for (const std::string& key : *p.reach) {
                if (!keys::unhex32(key)) return refuse("peer " + p.name + ": bad reach key");
            }
        }
        if (p.endpoint && !json::parse_socket_address(*p.endpoint))
            return refuse("peer " + p.name + ": bad endpoint " + *p.endpoint);
    }
    return {std::move(c), {}, {}};
}

// A failure to read the file carries its code in io_error, while a refusal by parse leaves that
// code empty, which lets a caller tell the two apart.
ConfigResult read_config_file(const std::string& path) {
    auto text = qm::files::read_plain(path, qm::paths::foreign_file_limit);
    if (!text.ok()) return {std::nullopt, text.error.text, text.error.code};
    return parse(*text.value);
}

namespace {

void write_optional_string(json::Writer& w, const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

}  // namespace

// Empty values take two forms. private_key, relay_url and a peer's endpoint, expires_at and reach
// are written as null; service, service_off_here and router are left out when empty, as are
// home_only and own when false. Both forms read back to the same value, because a missing key
// keeps its default.
std::string write(const DaemonConfig& c) {
    json::Writer w;
    w.begin_object();
    w.key("private_key");
    write_optional_string(w, c.private_key);
    w.key("listen_port").number(c.listen_port);
    w.key("lighthouse").boolean(c.lighthouse);
    w.key("score").number(c.score);
    w.key("capable").boolean(c.capable);
    w.key("role").string(c.role);
    w.key("advertise");
    write_strings(w, c.advertise);
    w.key("relay_allowed").boolean(c.relay_allowed);
    if (c.service) {
        w.key("service");
        service::write_answer(w, *c.service);
    }
    if (c.service_off_here) w.key("service_off_here").number(*c.service_off_here);
    if (c.home_only) w.key("home_only").boolean(true);
    w.key("stun").boolean(c.stun);
    w.key("relay_url");
    write_optional_string(w, c.relay_url);
    w.key("map_port").boolean(c.map_port);
    if (c.router) w.key("router").string(*c.router);
    w.key("peers").begin_array();
    for (const PeerEntry& p : c.peers) {
        w.begin_object();
        w.key("name").string(p.name);
        w.key("public_key").string(p.public_key);
        w.key("lighthouse").boolean(p.lighthouse);
        w.key("endpoint");
        write_optional_string(w, p.endpoint);
        w.key("offsite").boolean(p.offsite);
        w.key("allow");
        write_strings(w, p.allow);
        w.key("expires_at");
        if (p.expires_at) w.number(*p.expires_at);
        else w.null();
        w.key("helper").boolean(p.helper);
        w.key("reach");
        if (p.reach) write_strings(w, *p.reach);
        else w.null();
        if (p.own) w.key("own").boolean(true);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return pretty(w.text());
}

std::optional<service::Answer> person(const DaemonConfig& config, const std::optional<service::Answer>& answer) {
    return service::newest(answer, config.service);
}

// The tests run from strongest to weakest: home_only turns the service off whatever was answered,
// then the newest answer decides, and relay_allowed counts only while there is no answer at all.
// In that last case a service_off_here of any time keeps the service off.
bool uses_service(const DaemonConfig& config, const std::optional<service::Answer>& answer) {
    if (config.home_only) return false;
    const auto deciding = person(config, answer);
    if (!deciding) return config.relay_allowed && !config.service_off_here;
    // After a yes the times are compared strictly: with the service switched off here at 100, an
    // answer given at 100 leaves it off, and one given at 101 turns it on again.
    if (!deciding->allowed) return false;
    // Switching the service off on this computer wins until a newer answer arrives.
    return !config.service_off_here || *config.service_off_here < deciding->at;
}

// Works on a copy, so the caller's configuration keeps the relay_allowed that was configured.
DaemonConfig acting_on(const DaemonConfig& config, const std::optional<service::Answer>& answer) {
    DaemonConfig out = config;
    out.relay_allowed = uses_service(config, answer);
    // A refusal counts as an answer here too. The mark is only ever set, so a peer configured as
    // offsite stays so in every case.
    if (answer || config.service) {
        for (PeerEntry& p : out.peers) {
            if (p.own && !p.helper) p.offsite = true;
        }
    }
    return out;
}

}  // namespace quillmere_net::daemon
