/*
 * Translates handshake messages to and from JSON, driven by one table that gives each kind its tag
 * and its fields in order. Writing walks the fields of the message's kind; reading finds the tag
 * first and then walks the same list, so both directions follow one layout. Members that a kind
 * doesn't use are left out on writing and keep their defaults on reading.
 */
#include "daemon/join/handshake_message.h"

#include <array>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "daemon/join/json_text.h"
#include "platform/crypto/crypto.h"

namespace quillmered::join {

namespace json = quillmere_net::json;
using Kind = HandshakeMessage::Kind;

namespace {

// A new value needs a name in key_of and its own cases in take and to_json, or a member in
// bytes_of: the default branches treat a field as binary and dereference what bytes_of gives.
enum class Field { version, name, signing_key, commitment, ephemeral_key, nonce, signature, reason };

struct Layout {
    Kind kind;
    std::string_view tag;
    // The order counts twice: it is the order of writing and the meaning of each position in the
    // array form.
    std::vector<Field> fields;
};

// The rows must stand in the order of Kind, because tag_of and to_json use the kind as an index:
// server_hello has the value 4 and is the fifth row. The table is built once, on first use.
const std::array<Layout, 8>& layouts() {
    static const std::array<Layout, 8> table{{
        {Kind::client_commit, "clientCommit", {Field::version, Field::name, Field::signing_key, Field::commitment}},
        {Kind::invite_commit, "inviteCommit", {Field::version, Field::name, Field::signing_key, Field::commitment}},
        {Kind::desktop_commit, "desktopCommit", {Field::version, Field::name, Field::signing_key, Field::commitment}},
        {Kind::probe_commit, "probeCommit", {Field::version, Field::name, Field::signing_key, Field::commitment}},
        {Kind::server_hello, "serverHello", {Field::name, Field::signing_key, Field::ephemeral_key, Field::nonce}},
        {Kind::client_reveal, "clientReveal", {Field::ephemeral_key, Field::nonce, Field::signature}},
        {Kind::server_finish, "serverFinish", {Field::signature}},
        {Kind::rejected, "rejected", {Field::reason}},
    }};
    return table;
}

std::string_view key_of(Field f) {
    switch (f) {
        case Field::version: return "version";
        case Field::name: return "name";
        case Field::signing_key: return "signingKey";
        case Field::commitment: return "commitment";
        case Field::ephemeral_key: return "ephemeralKey";
        case Field::nonce: return "nonce";
        case Field::signature: return "signature";
        case Field::reason: return "reason";
    }
    return {};
}

// Points into the message itself, so the result lives only as long as the message; null for the
// version, name and reason.
const HandshakeMessage::Bytes* bytes_of(const HandshakeMessage& m, Field f) {
    switch (f) {
        case Field::signing_key: return &m.signing_key;
        case Field::commitment: return &m.commitment;
        case Field::ephemeral_key: return &m.ephemeral_key;
        case Field::nonce: return &m.nonce;
        case Field::signature: return &m.signature;
        default: return nullptr;
    }
}

// Checks the JSON type before storing, so a refused value leaves the message unchanged.
bool take(HandshakeMessage& m, Field f, const Value& v) {
    switch (f) {
        case Field::version:
            // 65535 is the highest version taken; without the limit, 65536 would be cut down to 0.
            if (v.kind != Value::Kind::unsigned_int || v.u > 0xFFFF) return false;
            m.version = static_cast<std::uint16_t>(v.u);
            return true;
        case Field::name:
        case Field::reason:
            if (v.kind != Value::Kind::string) return false;
            (f == Field::name ? m.name : m.reason) = v.text;
            return true;
        default: {
            // Only the binary fields get here, so bytes_of below gives a member and not null. The
            // cast merely takes off the const that bytes_of adds, as the message itself is
            // modifiable.
            auto bytes = read_data(v);
            if (!bytes.ok()) return false;
            *const_cast<HandshakeMessage::Bytes*>(bytes_of(m, f)) = std::move(bytes.value());
            return true;
        }
    }
}

}  // namespace

std::string_view tag_of(Kind kind) { return layouts()[static_cast<std::size_t>(kind)].tag; }

std::string HandshakeMessage::to_json() const {
    const auto& layout = layouts()[static_cast<std::size_t>(kind)];
    std::string out = "{" + json::quote(layout.tag) + ":{";
    bool first = true;
    for (auto f : layout.fields) {
        if (!first) out += ',';
        first = false;
        out += json::quote(key_of(f));
        out += ':';
        switch (f) {
            case Field::version: out += std::to_string(version); break;
            case Field::name: out += json::quote(name); break;
            case Field::reason: out += json::quote(reason); break;
            default: out += json::quote(qm::crypto::base64_encode(*bytes_of(*this, f))); break;
        }
    }
    out += "}}";
    return out;
}

std::optional<HandshakeMessage> HandshakeMessage::read(std::string_view payload) {
    auto parsed = json::parse_value(payload);  // repeated keys refused
    if (!parsed.ok()) return std::nullopt;
    const Value& root = *parsed.value;
    if (root.kind != Value::Kind::object || root.members.size() != 1) return std::nullopt;
    const auto& [tag, body] = root.members.front();
    for (const auto& layout : layouts()) {
        if (layout.tag != tag) continue;
        HandshakeMessage m;
        m.kind = layout.kind;
        if (body.kind == Value::Kind::array) {
            // Positions are the only link to the fields here, so the count must match exactly: a
            // serverHello needs four items.
            if (body.items.size() != layout.fields.size()) return std::nullopt;
            for (std::size_t i = 0; i < layout.fields.size(); ++i)
                if (!take(m, layout.fields[i], body.items[i])) return std::nullopt;
            return m;
        }
        if (body.kind != Value::Kind::object) return std::nullopt;
        for (auto f : layout.fields) {
            const Value* v = body.find(key_of(f));
            // Members that the layout doesn't name are ignored; a missing one or one of the wrong
            // type refuses the whole message.
            if (!v || !take(m, f, *v)) return std::nullopt;
        }
        return m;
    }
    // The tag matches no row.
    return std::nullopt;
}

}  // namespace quillmered::join
