/*
 * Builds a node's settings in two stages: the JSON text is first read into raw, mostly optional
 * values, which are then decoded, checked and clamped into a `Built`. A key or address that does
 * not parse refuses the whole text, while a time or size out of range is pulled to its nearest
 * bound. STUN entries that are not literal addresses are passed on as names still to be resolved.
 * The fixed path skips JSON and leaves what it does not set at the struct defaults.
 */
#include "core/config/node_config.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/keys/key_text.h"

namespace quillmere_net::config {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The limit is the 64-bit maximum whatever `type` says. `type` is kept as a view, so it must
// outlive the callback; string literals do.
template <class T>
std::function<void(json::Reader&)> optional_u64(std::optional<T>& slot, std::string_view type = "u64") {
    return [&slot, type](json::Reader& r) {
        // Null leaves the slot empty, so the default is chosen later, as for an absent key.
        if (r.null()) return;
        slot = r.unsigned_int(u64_max, type);
    };
}

std::function<void(json::Reader&)> optional_string(std::optional<std::string>& slot) {
    return [&slot](json::Reader& r) {
        if (r.null()) return;
        slot = r.string();
    };
}

std::vector<std::string> string_list(json::Reader& r) {
    std::vector<std::string> out;
    r.list([&](json::Reader& rr) { out.push_back(rr.string()); });
    return out;
}

}  // namespace

// Passes `Unknown::refuse`, where the daemon's records skip unknown keys. Values are only held to
// their JSON type and integer width here; their meaning is checked in `config_from_json`.
json::Read<JsonConfig> read_json_config(std::string_view text) {
    JsonConfig c;
    const json::Field fields[] = {
        {"private_key", true, [&](json::Reader& r) { c.private_key = r.string(); }},
        {"listen_port", false, [&](json::Reader& r) { c.listen_port = static_cast<std::uint16_t>(r.unsigned_int(65535, "u16")); }},
        {"listen_address", false, optional_string(c.listen_address)},
        {"lighthouse", false, [&](json::Reader& r) { c.lighthouse = r.boolean(); }},
        {"punch_timeout_ms", false, optional_u64(c.punch_timeout_ms)},
        {"keepalive_ms", false, optional_u64(c.keepalive_ms)},
        {"fast_keepalive_ms", false, optional_u64(c.fast_keepalive_ms)},
        {"probe_interval_ms", false, optional_u64(c.probe_interval_ms)},
        {"punch_give_up_ms", false, optional_u64(c.punch_give_up_ms)},
        {"stun_servers", false, [&](json::Reader& r) { if (!r.null()) c.stun_servers = string_list(r); }},
        {"stun_keepalive_ms", false, optional_u64(c.stun_keepalive_ms)},
        {"streams", false, [&](json::Reader& r) { c.streams = r.boolean(); }},
        {"stream_buffer", false, optional_u64(c.stream_buffer, "usize")},
        {"listen_backlog", false, optional_u64(c.listen_backlog, "usize")},
        {"nat64_prefix", false, optional_string(c.nat64_prefix)},
        {"advertise", false, [&](json::Reader& r) { c.advertise = string_list(r); }},
        {"stream_keep_alive_ms", false, optional_u64(c.stream_keep_alive_ms)},
        {"stream_timeout_ms", false, optional_u64(c.stream_timeout_ms)},
    };
    json::Read<JsonConfig> out;
    auto err = json::read_text(text, [&](json::Reader& r) { r.record("JsonConfig", fields, json::Unknown::refuse); });
    if (err) {
        out.error = *err;
    } else {
        // The field callbacks refer to `c`, so it may be moved only now that reading has ended.
        out.value = std::move(c);
    }
    return out;
}

Built fixed_config(const std::array<std::uint8_t, 32>& private_key, std::uint16_t port, bool lighthouse,
                   std::uint64_t punch_timeout_ms) {
    Built b;
    b.config.private_key = keys::NodeKey(private_key);
    b.config.listen.port = port;
    b.config.lighthouse = lighthouse;
    // Zero keeps the struct's 3 s. In the JSON path an explicit 0 is taken as 0 instead.
    if (punch_timeout_ms != 0) b.config.punch_timeout = Duration(punch_timeout_ms);
    return b;
}

std::optional<Built> config_from_json(std::string_view text) {
    auto read = read_json_config(text);
    if (!read.ok()) return std::nullopt;
    const JsonConfig& j = *read.value;
    Built b;
    NodeConfig& c = b.config;

    auto key = keys::unhex32(j.private_key);
    if (!key) return std::nullopt;
    c.private_key = keys::NodeKey(*key);
    qm::crypto::wipe(key->data(), key->size());

    if (j.listen_address) {
        auto addr = json::parse_ip_address(*j.listen_address);
        if (!addr) return std::nullopt;
        c.listen = *addr;
    }
    // Must follow the address, whose assignment replaces the whole `listen` value, port included.
    c.listen.port = j.listen_port;
    c.lighthouse = j.lighthouse;

    // The floor applies only to given values; an absent one takes the fallback as it is. With
    // fallback 25000 and floor 100, a keepalive of 20 becomes 100, 400 stays 400, and none gives
    // 25000.
    auto clamp_ms = [](std::optional<std::uint64_t> v, Duration fallback, std::uint64_t floor) {
        if (!v) return fallback;
        std::uint64_t ms = std::max(*v, floor);
        // Durations past what the clock can hold are kept at its end.
        ms = std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()));
        return Duration(static_cast<Duration::rep>(ms));
    };
    c.punch_timeout = clamp_ms(j.punch_timeout_ms, Duration(3'000), 0);
    c.keepalive = clamp_ms(j.keepalive_ms, Duration(25'000), 100);
    c.fast_keepalive = clamp_ms(j.fast_keepalive_ms, Duration(1'000), 50);
    c.probe_interval = clamp_ms(j.probe_interval_ms, Duration(100), 10);
    c.punch_give_up = clamp_ms(j.punch_give_up_ms, Duration(10'000), 0);
    c.stun_keepalive = clamp_ms(j.stun_keepalive_ms, Duration(25'000), 1'000);

    // With streams off, `c.streams` stays empty and the stream settings in the text have no
    // effect, though they must still read.
    if (j.streams) {
        StreamConfig s;
        // Buffer bytes are held to 16 KiB through 16 MiB, so 1000 becomes 16384; a backlog of 0
        // becomes 1 and 100 becomes 32.
        s.buffer = std::clamp<std::uint64_t>(j.stream_buffer.value_or(1'048'576), 16'384, 16'777'216);
        s.backlog = std::clamp<std::uint64_t>(j.listen_backlog.value_or(2), 1, 32);
        // A stream's keep-alive probe and the silence after which it is given up: a peer that
        // vanished without closing frees what its streams hold.
        s.keep_alive = clamp_ms(j.stream_keep_alive_ms, s.keep_alive, 10);
        // The fallback is the struct's own default, so changing it there changes it here too.
        s.timeout = clamp_ms(j.stream_timeout_ms, s.timeout, 100);
        c.streams = s;
    }


    if (j.nat64_prefix) {
        auto p = json::parse_ip_address(*j.nat64_prefix);
        // An IPv4 address is refused, as the prefix is kept as 16 bytes.
        if (!p || !p->v6) return std::nullopt;
        c.nat64_prefix = p->address;
    }

    // One entry that does not parse refuses the whole configuration, unlike the STUN list below.
    for (const auto& a : j.advertise) {
        auto addr = json::parse_socket_address(a);
        if (!addr) return std::nullopt;
        c.advertise.push_back(*addr);
    }

    // A list that is present but empty means no STUN servers at all; only an absent or null one
    // brings in the default names.
    if (j.stun_servers) {
        for (const auto& s : *j.stun_servers) {
            if (auto addr = json::parse_socket_address(s)) {
                c.stun_servers.push_back(*addr);
            } else {
                // Not an error: a mistyped literal address also lands here and is treated as a
                // name.
                b.stun_names.push_back(s);
            }
        }
    } else {
        for (auto name : default_stun_names) b.stun_names.emplace_back(name);
    }
    return b;
}

// The whole text must be a number: "8" gives 8, "8x" gives 0 and "300" is cut to 256. A number too
// big for `strtoul` comes back as its maximum and so ends at 256 too.
std::uint32_t crypto_workers_setting() {
    const char* text = std::getenv("QUILLMERE_CRYPTO_WORKERS");
    if (text == nullptr || *text == 0) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != 0) return 0;
    return static_cast<std::uint32_t>(std::min<unsigned long>(value, 256));
}

}  // namespace quillmere_net::config
