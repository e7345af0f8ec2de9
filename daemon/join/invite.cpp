/*
 * Decodes an invite in two layers: the outer one checks the prefix and length and undoes the
 * base64, the inner one parses the JSON and checks the type of each value. The outer one then
 * checks the sizes of the host and secret and the port. A failure in either gives nothing, without
 * a reason. The expiry is only read here; comparing it with the clock is left to the caller.
 */
#include "daemon/join/invite.h"

#include <array>

#include "core/json/value.h"
#include "daemon/join/json_text.h"
#include "platform/crypto/crypto.h"

namespace quillmered::join {

namespace json = quillmere_net::json;

namespace {

// Returns nothing in two cases that only ok tells apart: null means no answer was given and leaves
// ok alone, while a malformed value sets it to false. The caller must therefore start with ok as
// true.
std::optional<ServiceAnswer> read_answer(const Value& v, bool& ok) {
    const Value* allowed = nullptr;
    const Value* at = nullptr;
    if (v.kind == Value::Kind::null) return std::nullopt;
    if (v.kind == Value::Kind::object) {
        allowed = v.find("allowed");
        at = v.find("at");
    } else if (v.kind == Value::Kind::array && v.items.size() == 2) {
        allowed = &v.items[0];
        at = &v.items[1];
    }
    // Both pointers are still null for a wrong type, a missing member or an array that isn't two
    // long, so one test covers them all.
    if (!allowed || !at || allowed->kind != Value::Kind::boolean || at->kind != Value::Kind::unsigned_int) {
        ok = false;
        return std::nullopt;
    }
    return ServiceAnswer{allowed->boolean, at->u};
}

}  // namespace

std::optional<ComputerInvite> read_computer_invite(std::string_view text) {
    auto parsed = json::parse_value(text);  // a repeated key is refused
    if (!parsed.ok()) return std::nullopt;
    const Value& root = *parsed.value;
    // The order gives the positions of the array form and the indexes used below, so the two must
    // change together.
    static constexpr std::array<std::string_view, 8> keys{"host",    "secret", "expires", "address",
                                                          "port",    "away",   "relay",   "service"};
    std::array<const Value*, 8> values{};
    if (root.kind == Value::Kind::array) {
        if (root.items.size() != keys.size()) return std::nullopt;
        for (std::size_t i = 0; i < keys.size(); ++i) values[i] = &root.items[i];
    } else if (root.kind == Value::Kind::object) {
        for (std::size_t i = 0; i < keys.size(); ++i) values[i] = root.find(keys[i]);
    } else {
        return std::nullopt;
    }
    // Treats null like a missing value, for the optional address and relay. A null expiry, port or
    // away is refused by its own type check instead.
    auto present = [&](std::size_t i) { return values[i] && values[i]->kind != Value::Kind::null; };
    // Required: host, secret, expires, port, away.
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u})
        if (!values[i]) return std::nullopt;
    ComputerInvite invite;
    auto host = read_data(*values[0]);
    auto secret = read_data(*values[1]);
    if (!host.ok() || !secret.ok()) return std::nullopt;
    invite.host = std::move(host.value());
    invite.secret = std::move(secret.value());
    const Value& expires = *values[2];
    // Whole seconds may arrive as an integer, so 700 and 700.5 are both accepted, as is a negative
    // number.
    if (expires.kind == Value::Kind::floating) invite.expires = expires.f;
    else if (expires.kind == Value::Kind::unsigned_int) invite.expires = static_cast<double>(expires.u);
    else if (expires.kind == Value::Kind::negative_int) invite.expires = static_cast<double>(expires.i);
    else return std::nullopt;
    if (present(3)) {
        if (values[3]->kind != Value::Kind::string) return std::nullopt;
        invite.address = values[3]->text;
    }
    if (values[4]->kind != Value::Kind::unsigned_int || values[4]->u > 0xFFFF) return std::nullopt;
    invite.port = static_cast<std::uint16_t>(values[4]->u);
    if (values[5]->kind != Value::Kind::boolean) return std::nullopt;
    invite.away = values[5]->boolean;
    if (present(6)) {
        if (values[6]->kind != Value::Kind::boolean) return std::nullopt;
        invite.relay = values[6]->boolean;
    }
    // Null is passed on rather than filtered out, since read_answer handles it itself.
    if (values[7]) {
        bool ok = true;
        invite.service = read_answer(*values[7], ok);
        if (!ok) return std::nullopt;
    }
    return invite;
}

std::optional<ComputerInvite> read_invite_text(std::string_view text) {
    // The limit includes the prefix: 4095 characters in total pass, 4096 don't.
    if (text.size() < invite_prefix.size() || text.size() > 4095 || !text.starts_with(invite_prefix)) return std::nullopt;
    auto json_bytes = qm::crypto::base64_decode(text.substr(invite_prefix.size()));
    if (!json_bytes) return std::nullopt;
    auto invite = read_computer_invite({reinterpret_cast<const char*>(json_bytes->data()), json_bytes->size()});
    // Port 0 gets through the range check of the inner layer and is refused here.
    if (!invite || invite->host.size() != 32 || invite->secret.size() != 32 || invite->port == 0) return std::nullopt;
    return invite;
}

}  // namespace quillmered::join
