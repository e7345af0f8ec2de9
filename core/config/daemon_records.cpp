/*
 * Turns the daemon's JSON texts into plain structs. The public readers hand a body to `run`, which
 * drives the parser and gives out the value only when no error came back. A body fills a fresh
 * local value from a table of field names and callbacks, and nested records such as a peer or an
 * answer repeat the pattern one level down. The callbacks store through references to those
 * locals, so a table must be used before its struct is returned. Calls share no state.
 */
#include "core/config/daemon_records.h"

#include <limits>

namespace quillmere_net::config {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// `value` exists before parsing starts, so T needs a default constructor. After an error the
// partly filled value is dropped and only `error` is set, which keeps half-read records from
// callers.
template <class T>
json::Read<T> run(std::string_view text, const std::function<T(json::Reader&)>& body) {
    json::Read<T> out;
    T value{};
    auto err = json::read_text(text, [&](json::Reader& r) { value = body(r); });
    if (err) {
        out.error = *err;
    } else {
        out.value = std::move(value);
    }
    return out;
}

std::vector<std::string> strings(json::Reader& r) {
    std::vector<std::string> out;
    r.list([&](json::Reader& e) { out.push_back(e.string()); });
    return out;
}

// The callback keeps a reference to `slot`, so it must run while the record is alive. A JSON null
// leaves the slot empty, which makes null and an absent key look the same to users.
std::function<void(json::Reader&)> opt_string(std::optional<std::string>& slot) {
    return [&slot](json::Reader& r) {
        if (!r.null()) slot = r.string();
    };
}

std::function<void(json::Reader&)> opt_u64(std::optional<std::uint64_t>& slot) {
    return [&slot](json::Reader& r) {
        if (!r.null()) slot = r.unsigned_int(u64_max, "u64");
    };
}

// Unlike the optional helpers there is no null test: whatever stands there goes straight to
// `boolean()`.
std::function<void(json::Reader&)> flag(bool& slot) {
    return [&slot](json::Reader& r) { slot = r.boolean(); };
}

Answer read_answer(json::Reader& r) {
    Answer a;
    const json::Field fields[] = {
        {"allowed", true, flag(a.allowed)},
        {"at", true, [&](json::Reader& e) { a.at = e.unsigned_int(u64_max, "u64"); }},
    };
    r.record("Answer", fields, json::Unknown::skip);
    return a;
}

// An absent or null `reach` stays nullopt while [] becomes a present but empty list, so users can
// tell the two apart. `allow` makes no such difference: absent and [] both end as an empty vector.
PeerEntry read_peer(json::Reader& r) {
    PeerEntry p;
    const json::Field fields[] = {
        {"name", true, [&](json::Reader& e) { p.name = e.string(); }},
        {"public_key", true, [&](json::Reader& e) { p.public_key = e.string(); }},
        {"lighthouse", false, flag(p.lighthouse)},
        {"endpoint", false, opt_string(p.endpoint)},
        {"offsite", false, flag(p.offsite)},
        {"allow", false, [&](json::Reader& e) { p.allow = strings(e); }},
        {"expires_at", false, opt_u64(p.expires_at)},
        {"helper", false, flag(p.helper)},
        {"reach", false, [&](json::Reader& e) { if (!e.null()) p.reach = strings(e); }},
        {"own", false, flag(p.own)},
    };
    r.record("PeerEntry", fields, json::Unknown::skip);
    return p;
}

Knocked read_knocked(json::Reader& r) {
    Knocked k;
    const json::Field fields[] = {
        {"candidates", true, [&](json::Reader& e) { k.candidates = strings(e); }},
        {"sent", true, [&](json::Reader& e) { k.sent = e.unsigned_int(u64_max, "u64"); }},
    };
    r.record("Knocked", fields, json::Unknown::skip);
    return k;
}

}  // namespace

// A field whose callback never runs keeps the struct's initial value, such as port 47200 or role
// "auto". The role is stored as any string; it is not compared with known words here.
json::Read<DaemonConfig> read_daemon_config(std::string_view text) {
    return run<DaemonConfig>(text, [](json::Reader& r) {
        DaemonConfig c;
        // The limits given to `unsigned_int` match the narrower field types, so the casts lose
        // nothing. Raising one without widening its field would wrap values: 65536 would become
        // port 0.
        const json::Field fields[] = {
            {"private_key", false, opt_string(c.private_key)},
            {"listen_port", false, [&](json::Reader& e) { c.listen_port = static_cast<std::uint16_t>(e.unsigned_int(65535, "u16")); }},
            {"lighthouse", false, flag(c.lighthouse)},
            {"score", false, [&](json::Reader& e) { c.score = static_cast<std::uint32_t>(e.unsigned_int(0xFFFFFFFFu, "u32")); }},
            {"capable", false, flag(c.capable)},
            {"role", false, [&](json::Reader& e) { c.role = e.string(); }},
            {"advertise", false, [&](json::Reader& e) { c.advertise = strings(e); }},
            {"relay_allowed", false, flag(c.relay_allowed)},
            {"service", false, [&](json::Reader& e) { if (!e.null()) c.service = read_answer(e); }},
            {"service_off_here", false, opt_u64(c.service_off_here)},
            {"home_only", false, flag(c.home_only)},
            {"stun", false, flag(c.stun)},
            {"relay_url", false, opt_string(c.relay_url)},
            {"map_port", false, flag(c.map_port)},
            {"router", false, opt_string(c.router)},
            {"peers", false, [&](json::Reader& e) { e.list([&](json::Reader& p) { c.peers.push_back(read_peer(p)); }); }},
        };
        r.record("DaemonConfig", fields, json::Unknown::skip);
        return c;
    });
}

json::Read<std::map<std::string, Remembered>> read_remembered_paths(std::string_view text) {
    return run<std::map<std::string, Remembered>>(text, [](json::Reader& r) {
        std::map<std::string, Remembered> out;
        r.map([&](json::Reader& e, std::string key) {
            // Built anew for each entry, so nothing carries over from the one before.
            Remembered m;
            const json::Field fields[] = {
                {"addr", true, [&](json::Reader& v) { m.addr = v.address(); }},
                {"seen", true, [&](json::Reader& v) { m.seen = v.unsigned_int(u64_max, "u64"); }},
            };
            e.record("Remembered", fields, json::Unknown::skip);
            // Should the same key be handed over twice, the later entry replaces the earlier one.
            out[std::move(key)] = std::move(m);
        });
        return out;
    });
}

// A null `learned` reads as no answer, just like an absent key.
json::Read<ServiceMemory> read_service_memory(std::string_view text) {
    return run<ServiceMemory>(text, [](json::Reader& r) {
        ServiceMemory s;
        const json::Field fields[] = {
            {"learned", false, [&](json::Reader& e) { if (!e.null()) s.learned = read_answer(e); }},
        };
        r.record("ServiceMemory", fields, json::Unknown::skip);
        return s;
    });
}

json::Read<KnockFile> read_knock_file(std::string_view text) {
    return run<KnockFile>(text, [](json::Reader& r) {
        KnockFile k;
        const json::Field fields[] = {
            {"peers", false, [&](json::Reader& e) {
                 // The knock is read before the map slot is made, as the right side of an
                 // assignment is evaluated first; the key is moved only after that.
                 e.map([&](json::Reader& v, std::string key) { k.peers[std::move(key)] = read_knocked(v); });
             }},
        };
        r.record("KnockFile", fields, json::Unknown::skip);
        return k;
    });
}

}  // namespace quillmere_net::config
