// The case index and the record types as one table of field kinds, and the readers and the
// writer that walk it: a case is one row.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "daemon/join/message.h"
#include "platform/crypto/crypto.h"

namespace quillmered::join {

namespace json = quillmere_net::json;

namespace {

enum class Kind { text, flag, u8, u16, u32, u64, i32, i64, f64, bytes, list, optional, record, source };

struct RecordDef;

struct Type {
    Kind kind = Kind::text;
    std::shared_ptr<const Type> inner;  // list, optional
    const RecordDef* record = nullptr;
};

struct FieldDef {
    std::string_view key;
    Type type;
    bool default_true = false;  // a flag that reads as true when absent
};

struct RecordDef {
    std::string_view name;
    std::vector<FieldDef> fields;
};

struct CaseDef {
    std::string_view tag;
    std::vector<FieldDef> fields;
};

Type t(Kind k) { return Type{k, nullptr, nullptr}; }
Type list(Type inner) { return Type{Kind::list, std::make_shared<Type>(std::move(inner)), nullptr}; }
Type opt(Type inner) { return Type{Kind::optional, std::make_shared<Type>(std::move(inner)), nullptr}; }
Type rec(const RecordDef& r) { return Type{Kind::record, nullptr, &r}; }

const Type text = t(Kind::text), flag = t(Kind::flag), u8 = t(Kind::u8), u16 = t(Kind::u16), u32 = t(Kind::u32),
           u64 = t(Kind::u64), i32 = t(Kind::i32), i64 = t(Kind::i64), f64 = t(Kind::f64), bytes = t(Kind::bytes),
           source = t(Kind::source);

struct Catalogue {
    RecordDef mesh_peer{"MeshPeer",
                        {{"name", text}, {"publicKey", bytes}, {"isLighthouse", flag}, {"endpoint", opt(text)},
                         {"candidates", opt(list(text))}}};
    RecordDef display_info{"DisplayInfo",
                           {{"id", u32}, {"name", text}, {"pixelWidth", i64}, {"pixelHeight", i64},
                            {"isVirtual", flag}}};
    RecordDef window_info{"WindowInfo",
                          {{"id", u32}, {"app", text}, {"title", text}, {"width", i64}, {"height", i64}}};
    RecordDef device_permissions{"DevicePermissions",
                                 {{"screen", flag, true},
                                  {"audio", flag, true},
                                  {"control", flag},
                                  {"clipboard", flag},
                                  {"files", flag},
                                  {"privateNetwork", flag},
                                  {"console", flag}}};
    RecordDef granted_mac{"GrantedMac",
                          {{"name", text}, {"hostKey", bytes}, {"addresses", list(text)},
                           {"meshCandidates", list(text)}, {"ready", opt(flag)}, {"grants", opt(list(text))}}};
    RecordDef prompt_field{"PromptField", {{"label", text}, {"secure", flag}}};
    RecordDef mac_prompt{"MacPrompt",
                         {{"id", text}, {"app", text}, {"title", text}, {"message", text}, {"buttons", list(text)},
                          {"defaultButton", opt(text)}, {"fields", list(rec(prompt_field))}}};
    RecordDef reachable_endpoint{"ReachableEndpoint", {{"host", text}, {"port", u16}, {"kind", text}}};
    RecordDef trackpad_gestures{"TrackpadGestures",
                                {{"threeFingerHorizontal", text},
                                 {"fourFingerHorizontal", text},
                                 {"threeFingerVertical", flag},
                                 {"fourFingerVertical", flag},
                                 {"appExposeOnDown", flag},
                                 {"pinchForLaunchpad", flag},
                                 {"spreadForShowDesktop", flag},
                                 {"rightEdgeNotificationCenter", flag},
                                 {"threeFingerDrag", flag}}};
    RecordDef relay_mac{"RelayMac", {{"identityKey", bytes}, {"endpoints", list(text)}}};
    RecordDef relay_introductions{"RelayIntroductions", {{"relays", list(rec(relay_mac))}, {"relayFor", list(bytes)}}};
    RecordDef console_info{"ConsoleInfo", {{"id", text}, {"title", text}, {"started", f64}}};
    RecordDef ssh_info{"SshInfo",
                       {{"username", text}, {"remoteLogin", flag}, {"hostKeys", list(text)}, {"keyInstalled", flag},
                        {"problem", opt(text)}, {"hostName", opt(text)}}};
    RecordDef source_thumbnail{"SourceThumbnail", {{"displayID", u32}, {"jpeg", bytes}}};
    RecordDef mac_app{"MacApp", {{"bundleID", text}, {"name", text}, {"iconHash", opt(text)}, {"running", flag}}};
    RecordDef app_icon{"AppIcon", {{"hash", text}, {"png", bytes}}};
    RecordDef menu_entry{"MenuEntry",
                         {{"path", list(text)}, {"indexPath", list(i64)}, {"shortcut", opt(text)}, {"enabled", flag}}};
    RecordDef service_answer{"ServiceAnswer", {{"allowed", flag}, {"at", u64}}};

    std::vector<CaseDef> cases{
        {"hello", {{"protocolVersion", u16}, {"deviceName", text}, {"deviceID", text}}},
        {"welcome",
         {{"protocolVersion", u16}, {"macName", text}, {"displays", list(rec(display_info))},
          {"accessExpires", opt(f64)}}},
        {"pointerMove", {{"x", f64}, {"y", f64}}},
        {"pointerDelta", {{"dx", f64}, {"dy", f64}}},
        {"mouseDown", {{"_0", u8}}},
        {"mouseUp", {{"_0", u8}}},
        {"scroll", {{"dx", f64}, {"dy", f64}, {"momentum", flag}}},
        {"scrollPhased", {{"dx", f64}, {"dy", f64}, {"phase", text}}},
        {"magnify", {{"scale", f64}}},
        {"keyDown", {{"keyCode", u16}, {"modifiers", u8}}},
        {"keyUp", {{"keyCode", u16}, {"modifiers", u8}}},
        {"typeText", {{"_0", text}}},
        {"action", {{"_0", text}}},
        {"desktopRequest", {{"control", flag}, {"h264", flag}}},
        {"desktopState", {{"mode", text}, {"detail", text}}},
        {"desktopOffer", {{"token", text}, {"display", text}}},
        {"desktopRedeem", {{"token", text}}},
        {"desktopReleaseInput", {}},
        {"selectDisplay", {{"id", u32}}},
        {"setQuality", {{"_0", text}}},
        {"clipboard", {{"_0", text}}},
        {"fileStart", {{"id", text}, {"name", text}, {"size", u64}}},
        {"fileOffer", {{"id", text}, {"name", text}, {"size", u64}}},
        {"fileOffset", {{"id", text}, {"offset", u64}}},
        {"fileEnd", {{"id", text}, {"sha256", bytes}}},
        {"fileResult", {{"id", text}, {"savedAs", opt(text)}, {"error", opt(text)}}},
        {"fileCancel", {{"id", text}}},
        {"phoneFeatures", {{"_0", list(text)}}},
        {"listSources", {}},
        {"sources", {{"displays", list(rec(display_info))}, {"windows", list(rec(window_info))}}},
        {"selectSource", {{"_0", source}}},
        {"captureStatus", {{"_0", text}}},
        {"devicePermissions", {{"_0", rec(device_permissions)}}},
        {"deviceAccessExpires", {{"_0", opt(f64)}}},
        {"deviceAccessExpired", {{"_0", f64}}},
        {"privateNetworkRevoked", {}},
        {"setAudio", {{"enabled", flag}}},
        {"audioFormat", {{"sampleRate", f64}, {"channels", i64}}},
        {"coverScreen", {{"_0", flag}}},
        {"macLocked", {{"_0", flag}}},
        {"unlock", {{"password", text}}},
        {"unlockResult", {{"ok", flag}, {"reason", opt(text)}}},
        {"restartMac", {{"password", opt(text)}}},
        {"restartResult", {{"ok", flag}, {"needsPassword", flag}, {"reason", opt(text)}}},
        {"prompts", {{"_0", list(rec(mac_prompt))}}},
        {"answerPrompt", {{"id", text}, {"button", text}, {"fields", list(text)}}},
        {"setSmartClick", {{"_0", flag}}},
        {"frontApp", {{"bundleID", text}, {"name", text}}},
        {"textFocus", {{"editable", flag}, {"x", f64}, {"y", f64}, {"width", f64}, {"height", f64}}},
        {"vpnLog", {{"_0", text}}},
        {"createVirtualDisplay", {{"width", i64}, {"height", i64}, {"moveFrontWindow", flag}}},
        {"pairingConfirmed", {}},
        {"redeemInvite", {{"id", text}, {"secret", bytes}}},
        {"inviteAccepted", {{"id", text}}},
        {"inviteMeshReady", {{"id", text}, {"candidates", list(text)}}},
        {"requestKeyframe", {}},
        {"reachability", {{"endpoints", list(rec(reachable_endpoint))}, {"wakeMAC", opt(text)}}},
        {"meshIdentity", {{"_0", rec(mesh_peer)}}},
        {"meshJoin", {{"_0", rec(mesh_peer)}}},
        {"meshPeers", {{"_0", list(rec(mesh_peer))}}},
        {"trackpadGestures", {{"_0", rec(trackpad_gestures)}}},
        {"hostFeatures", {{"_0", list(text)}}},
        {"presenceKey", {{"_0", bytes}}},
        {"desktopRelayKey", {{"_0", bytes}}},
        {"sessionMeshCandidates", {{"_0", list(text)}}},
        {"useVideoDatagrams", {{"_0", flag}}},
        {"relayOffer", {{"endpoints", list(text)}}},
        {"relayIntroductions", {{"_0", rec(relay_introductions)}}},
        {"awayFromHome", {{"_0", flag}}},
        {"setAwayFromHome", {{"_0", flag}}},
        {"hostedRelay", {{"on", flag}, {"needed", flag}, {"answer", opt(rec(service_answer))}, {"dated", opt(flag)}}},
        {"setHostedRelay", {{"_0", flag}, {"at", opt(u64)}}},
        {"setVideoPaused", {{"_0", flag}}},
        {"setCursorVisible", {{"_0", flag}}},
        {"consoleList", {}},
        {"consoles", {{"_0", list(rec(console_info))}}},
        {"consoleOpen", {{"id", text}, {"cols", i64}, {"rows", i64}, {"received", u64}}},
        {"consoleInput", {{"id", text}, {"_1", bytes}}},
        {"consoleResize", {{"id", text}, {"cols", i64}, {"rows", i64}}},
        {"consoleClose", {{"id", text}}},
        {"consoleOutput", {{"id", text}, {"offset", u64}, {"data", bytes}}},
        {"consoleEnded", {{"id", text}, {"status", opt(i32)}, {"reason", opt(text)}}},
        {"sshSetup", {{"authorizedKey", opt(text)}}},
        {"sshInfo", {{"_0", rec(ssh_info)}}},
        {"watchThumbnails", {{"_0", flag}}},
        {"thumbnails", {{"_0", list(rec(source_thumbnail))}}},
        {"listApps", {{"knownIcons", list(text)}}},
        {"apps", {{"_0", list(rec(mac_app))}}},
        {"appIcons", {{"_0", list(rec(app_icon))}}},
        {"launchApp", {{"bundleID", text}}},
        {"listMenu", {}},
        {"menu", {{"bundleID", text}, {"items", list(rec(menu_entry))}}},
        {"performMenu", {{"bundleID", text}, {"path", list(text)}, {"indexPath", list(i64)}}},
        {"menuResult", {{"ok", flag}, {"reason", opt(text)}}},
        {"runScript", {{"id", text}, {"kind", text}, {"source", text}, {"timeoutSeconds", f64}}},
        {"scriptResult",
         {{"id", text}, {"exitCode", opt(i32)}, {"output", bytes}, {"truncated", flag}, {"error", opt(text)}}},
        {"ping", {{"_0", u64}}},
        {"pong", {{"_0", u64}}},
        {"healthStatus", {{"local", flag}, {"captureAllowed", flag}}},
        {"sessionEndedByOwner", {}},
        {"grantedMacs", {{"_0", list(rec(granted_mac))}}},
        {"presentGrant", {{"_0", text}}},
        {"notPaired", {{"held", flag}}},
        {"goodbye", {}},
    };
};

const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

// A reading error travels as an exception inside this file only.
struct Refusal {
    std::string text;
};

[[noreturn]] void refuse(std::string text) { throw Refusal{std::move(text)}; }
[[noreturn]] void wrong_type(const Value& v, std::string_view expected) {
    refuse("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string_view int_name(Kind k) {
    switch (k) {
        case Kind::u8: return "u8";
        case Kind::u16: return "u16";
        case Kind::u32: return "u32";
        case Kind::u64: return "u64";
        case Kind::i32: return "i32";
        default: return "i64";
    }
}

Value convert(const Value& v, const Type& type);

Value read_integer(const Value& v, Kind k) {
    const auto name = int_name(k);
    if (v.kind != Value::Kind::unsigned_int && v.kind != Value::Kind::negative_int) wrong_type(v, name);
    bool fits = false;
    if (v.kind == Value::Kind::unsigned_int) {
        std::uint64_t max = k == Kind::u8    ? 0xFF
                            : k == Kind::u16 ? 0xFFFF
                            : k == Kind::u32 ? 0xFFFFFFFFu
                            : k == Kind::u64 ? std::numeric_limits<std::uint64_t>::max()
                            : k == Kind::i32 ? 0x7FFFFFFFu
                                             : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
        fits = v.u <= max;
    } else {
        fits = k == Kind::i64 || (k == Kind::i32 && v.i >= std::numeric_limits<std::int32_t>::min());
    }
    if (!fits) refuse("invalid value: " + describe(v) + ", expected " + std::string(name));
    return v;
}

Value read_record(const Value& v, const RecordDef& r);

Value read_source(const Value& v) {
    std::string tag;
    const Value* payload = nullptr;
    if (v.kind == Value::Kind::object) {
        if (v.members.size() != 1) refuse("invalid value: map, expected map with a single key");
        tag = v.members.front().first;
        payload = &v.members.front().second;
    } else if (v.kind == Value::Kind::string) {
        tag = v.text;
    } else {
        wrong_type(v, "string or map");
    }
    if (tag != "display" && tag != "window")
        refuse("unknown variant `" + tag + "`, expected `display` or `window`");
    if (!payload) refuse("invalid type: unit variant, expected struct variant");
    if (payload->kind != Value::Kind::object) wrong_type(*payload, "struct variant");
    const Value* number = payload->find("_0");
    if (!number) refuse("missing field `_0`");
    Value inner = object_value({{"_0", read_integer(*number, Kind::u32)}});
    return object_value({{tag, std::move(inner)}});
}

Value convert(const Value& v, const Type& type) {
    switch (type.kind) {
        case Kind::text:
            if (v.kind != Value::Kind::string) wrong_type(v, "a string");
            return v;
        case Kind::flag:
            if (v.kind != Value::Kind::boolean) wrong_type(v, "a boolean");
            return v;
        case Kind::f64: {
            Value out;
            out.kind = Value::Kind::floating;
            if (v.kind == Value::Kind::floating) out.f = v.f;
            else if (v.kind == Value::Kind::unsigned_int) out.f = static_cast<double>(v.u);
            else if (v.kind == Value::Kind::negative_int) out.f = static_cast<double>(v.i);
            else wrong_type(v, "f64");
            return out;
        }
        case Kind::bytes: {
            auto b = read_data(v);
            if (!b.ok()) refuse(b.error());
            return v;
        }
        case Kind::list: {
            if (v.kind != Value::Kind::array) wrong_type(v, "a sequence");
            Value out;
            out.kind = Value::Kind::array;
            // Kinds first, then Base64: a list of byte strings names a wrong kind before bad text.
            if (type.inner->kind == Kind::bytes)
                for (const auto& item : v.items)
                    if (item.kind != Value::Kind::string) wrong_type(item, "a string");
            for (const auto& item : v.items) out.items.push_back(convert(item, *type.inner));
            return out;
        }
        case Kind::optional:
            if (v.kind == Value::Kind::null) return v;
            return convert(v, *type.inner);
        case Kind::record: return read_record(v, *type.record);
        case Kind::source: return read_source(v);
        default: return read_integer(v, type.kind);
    }
}

bool optional_field(const FieldDef& f) { return f.type.kind == Kind::optional; }

// The object form of a record or a payload: members in byte order of their keys, other keys
// passed over, then the missing required fields in declaration order.
Value read_fields(const Value& object, const std::vector<FieldDef>& fields) {
    std::vector<const std::pair<std::string, Value>*> sorted;
    for (const auto& m : object.members) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<const Value*> seen(fields.size(), nullptr);
    std::vector<Value> converted(fields.size());
    for (const auto* m : sorted) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != m->first) continue;
            converted[i] = convert(m->second, fields[i].type);
            seen[i] = &m->second;
        }
    }
    Value out;
    out.kind = Value::Kind::object;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        if (!seen[i]) {
            if (f.default_true) {
                out.members.emplace_back(std::string(f.key), bool_value(true));
                continue;
            }
            if (optional_field(f)) continue;
            refuse("missing field `" + std::string(f.key) + "`");
        }
        if (converted[i].kind == Value::Kind::null && optional_field(f)) continue;
        out.members.emplace_back(std::string(f.key), std::move(converted[i]));
    }
    return out;
}

Value read_record(const Value& v, const RecordDef& r) {
    if (v.kind == Value::Kind::object) return read_fields(v, r.fields);
    if (v.kind != Value::Kind::array) wrong_type(v, "struct " + std::string(r.name));
    Value out;
    out.kind = Value::Kind::object;
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        const auto& f = r.fields[i];
        if (i >= v.items.size()) {
            if (f.default_true) {
                out.members.emplace_back(std::string(f.key), bool_value(true));
                continue;
            }
            if (optional_field(f)) continue;
            refuse("invalid length " + std::to_string(i) + ", expected struct " + std::string(r.name) + " with " +
                   std::to_string(r.fields.size()) + " elements");
        }
        Value c = convert(v.items[i], f.type);
        if (c.kind == Value::Kind::null && optional_field(f)) continue;
        out.members.emplace_back(std::string(f.key), std::move(c));
    }
    if (v.items.size() > r.fields.size())
        refuse("invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array");
    return out;
}

Value example(const Type& type, std::size_t salt);

Value example_record(const RecordDef& r, std::size_t salt) {
    Value out;
    out.kind = Value::Kind::object;
    for (std::size_t i = 0; i < r.fields.size(); ++i)
        out.members.emplace_back(std::string(r.fields[i].key), example(r.fields[i].type, salt + i));
    return out;
}

Value example(const Type& type, std::size_t salt) {
    Value v;
    switch (type.kind) {
        case Kind::text: return text_value("sample \"" + std::to_string(salt) + "\" \u00e9/");
        case Kind::flag: return bool_value(salt % 2 == 1);
        case Kind::f64:
            v.kind = Value::Kind::floating;
            v.f = salt % 2 ? 0.25 + static_cast<double>(salt) : -3.0;
            return v;
        case Kind::bytes: return data_value(Bytes(salt % 5, static_cast<std::uint8_t>(0xF0 + salt)));
        case Kind::list: {
            v.kind = Value::Kind::array;
            v.items.push_back(example(*type.inner, salt + 1));
            v.items.push_back(example(*type.inner, salt + 2));
            return v;
        }
        case Kind::optional: return example(*type.inner, salt);
        case Kind::record: return example_record(*type.record, salt);
        case Kind::source: return object_value({{"window", object_value({{"_0", example(u32, salt)}})}});
        case Kind::i32:
        case Kind::i64:
            v.kind = Value::Kind::negative_int;
            v.i = -static_cast<std::int64_t>(salt) - 1;
            return v;
        default:
            v.kind = Value::Kind::unsigned_int;
            v.u = salt + 200;
            return v;
    }
}

std::string expected_tags() {
    std::string out;
    for (const auto& c : catalogue().cases) {
        if (!out.empty()) out += ", ";
        out += "`" + std::string(c.tag) + "`";
    }
    return out;
}

}  // namespace

std::string_view case_tag(std::size_t index) {
    return index < named_cases ? catalogue().cases[index].tag : std::string_view{};
}

std::optional<std::size_t> case_index(std::string_view tag) {
    const auto& cases = catalogue().cases;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].tag == tag) return i;
    return std::nullopt;
}

Result<WireMessage> deserialize(std::string_view tag, const Value* payload) {
    auto index = case_index(tag);
    if (!index) {
        static const std::string tags = expected_tags();
        return Result<WireMessage>::failure("unknown variant `" + std::string(tag) + "`, expected one of " + tags);
    }
    try {
        if (!payload) refuse("invalid type: unit variant, expected struct variant");
        if (payload->kind != Value::Kind::object) wrong_type(*payload, "struct variant");
        WireMessage m;
        m.index = *index;
        m.tag = std::string(tag);
        m.payload = read_fields(*payload, catalogue().cases[*index].fields);
        return m;
    } catch (const Refusal& r) {
        return Result<WireMessage>::failure(r.text);
    }
}

Result<Value> serialize(const WireMessage& message) {
    if (message.index >= named_cases)
        return Result<Value>::failure("the enum variant WireMessage::Other cannot be serialized");
    return object_value({{message.tag, message.payload}});
}

Result<WireMessage> read_message(std::string_view text) {
    auto parsed = json::parse_value(text, json::Duplicates::keep_last);
    if (!parsed.ok()) return Result<WireMessage>::failure(parsed.error.text());
    Value& root = *parsed.value;
    if (root.kind != Value::Kind::object) return Result<WireMessage>::failure("a message must be an object");
    if (root.members.size() != 1) return Result<WireMessage>::failure("a message has exactly one case");
    auto& [tag, payload] = root.members.front();
    auto read = deserialize(tag, &payload);
    if (read.ok()) return read;
    if (read.error().size() >= 15 && read.error().starts_with("unknown variant")) {
        WireMessage other;
        other.tag = std::move(tag);
        other.payload = std::move(payload);
        return other;
    }
    return Result<WireMessage>::failure(tag + ": " + read.error());
}

std::string message_text(const WireMessage& message) {
    std::string out;
    out.reserve(128);
    out += '{';
    out += json::quote(message.tag);
    out += ':';
    // Named cases hold floats only in f64 fields, written by the number rule; the raw payload
    // of Other keeps every non-integer number a non-integer.
    out += canonical_json(message.payload,
                          message.index == other_case ? FloatForm::non_integer : FloatForm::number_rule);
    out += '}';
    return out;
}

Value example_payload(std::size_t index) {
    if (index >= named_cases) return Value();
    Value out;
    out.kind = Value::Kind::object;
    const auto& fields = catalogue().cases[index].fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
        out.members.emplace_back(std::string(fields[i].key), example(fields[i].type, index + i));
    return out;
}

WireMessage redeem_invite(std::string_view id, const Bytes& secret) {
    WireMessage m;
    m.index = *case_index("redeemInvite");
    m.tag = "redeemInvite";
    m.payload = object_value({{"id", text_value(id)}, {"secret", data_value(secret)}});
    return m;
}

WireMessage mesh_join(const MeshPeer& peer) {
    std::vector<std::pair<std::string, Value>> members{{"name", text_value(peer.name)},
                                                       {"publicKey", data_value(peer.public_key)},
                                                       {"isLighthouse", bool_value(peer.is_lighthouse)}};
    if (peer.endpoint) members.emplace_back("endpoint", text_value(*peer.endpoint));
    if (peer.candidates) {
        Value list;
        list.kind = Value::Kind::array;
        for (const auto& c : *peer.candidates) list.items.push_back(text_value(c));
        members.emplace_back("candidates", std::move(list));
    }
    WireMessage m;
    m.index = *case_index("meshJoin");
    m.tag = "meshJoin";
    m.payload = object_value({{"_0", object_value(std::move(members))}});
    return m;
}

MeshPeer mesh_peer_of(const WireMessage& message) {
    MeshPeer peer;
    const Value* record = message.payload.find("_0");
    if (!record) return peer;
    if (const Value* v = record->find("name")) peer.name = v->text;
    if (const Value* v = record->find("publicKey")) {
        if (auto b = qm::crypto::base64_decode(v->text)) peer.public_key = std::move(*b);
    }
    if (const Value* v = record->find("isLighthouse")) peer.is_lighthouse = v->boolean;
    if (const Value* v = record->find("endpoint")) peer.endpoint = v->text;
    if (const Value* v = record->find("candidates")) {
        peer.candidates.emplace();
        for (const auto& c : v->items) peer.candidates->push_back(c.text);
    }
    return peer;
}

}  // namespace quillmered::join
