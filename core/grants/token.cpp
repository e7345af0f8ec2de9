/*
 * Turns grants and removals into signed token texts and back. On the way out, sign checks the form
 * and the issuer, body writes the JSON, and the signature covers a context, a zero byte and that
 * body. On the way in, read asks a TokenCache for the Token: take_apart fills it or records a
 * refusal, signature_ok verifies the received body bytes against the issuer they name, and the
 * rules of form come last. The body readers report trouble by throwing Bad, which take_apart turns
 * into a refusal.
 */
#include "core/grants/token.h"

#include <cctype>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "platform/crypto/digests.h"

namespace quillmere_net::grants {

namespace {

// Fixed signing contexts: a signature made under one never verifies under the other.
constexpr std::string_view grant_context = "quillmere-grant-v1";      // 18 bytes
constexpr std::string_view removal_context = "quillmere-removal-v1";  // 20 bytes
// Pins both lengths at compile time. Changing either text changes every message signed under it,
// so tokens made before would stop verifying.
static_assert(grant_context.size() == 18 && removal_context.size() == 20);

// One count per thread, so it needs no lock. signature_ok raises it just before a real
// verification; remembered answers and refused tokens don't add to it.
thread_local std::uint64_t checks_made = 0;

// Neither context contains a zero byte, so the first zero marks where the body starts. A 100-byte
// grant body gives 18 + 1 + 100 = 119 bytes. Signing and verifying both build their message here
// and must keep doing so, or signatures won't match.
qm::crypto::Bytes signed_message(std::string_view context, std::string_view body) {
    qm::crypto::Bytes m;
    m.reserve(context.size() + 1 + body.size());
    m.insert(m.end(), context.begin(), context.end());
    m.push_back(0);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

qm::crypto::ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string token_text(std::string_view tag, const std::string& body, const qm::crypto::Signature64& sig) {
    return std::string(tag) + "." + qm::crypto::base64url_encode(view(body)) + "." +
           qm::crypto::base64url_encode(sig);
}

// ---- Reading a body from a general JSON value; every failure is `malformed`. ----

struct Bad {};

using json::Value;

// Only absence fails here. A key present with null is returned, and the typed readers then refuse
// it by its kind.
const Value& need(const Value& obj, std::string_view key) {
    const Value* v = obj.find(key);
    if (!v) throw Bad{};
    return *v;
}

// A key that may be absent or null.
const Value* maybe(const Value& obj, std::string_view key) {
    const Value* v = obj.find(key);
    if (!v || v->kind == Value::Kind::null) return nullptr;
    return v;
}

// Also the test that obj is an object at all, so callers run it before they read keys. One unknown
// key refuses the whole body, so no field is silently dropped.
void only_keys(const Value& obj, std::initializer_list<std::string_view> keys) {
    if (obj.kind != Value::Kind::object) throw Bad{};
    for (const auto& [k, v] : obj.members) {
        bool known = false;
        for (auto allowed : keys) known = known || k == allowed;
        if (!known) throw Bad{};
    }
}

template <std::size_t N>
Hex<N> hex_of(const Value& v) {
    if (v.kind != Value::Kind::string) throw Bad{};
    auto h = Hex<N>::parse(v.text);
    if (!h) throw Bad{};
    return *h;
}

std::uint64_t u64_of(const Value& v) {
    if (v.kind != Value::Kind::unsigned_int) throw Bad{};
    return v.u;
}

bool bool_of(const Value& v) {
    if (v.kind != Value::Kind::boolean) throw Bad{};
    return v.boolean;
}

std::string string_of(const Value& v) {
    if (v.kind != Value::Kind::string) throw Bad{};
    return v.text;
}

// Takes a role in two shapes: the plain word "owner", or an object with a single null member,
// {"owner": null}, whose key is the word. Other words, and other letter case, throw.
Role role_of(const Value& v) {
    std::string word;
    if (v.kind == Value::Kind::string) {
        word = v.text;
    } else if (v.kind == Value::Kind::object && v.members.size() == 1 &&
               v.members[0].second.kind == Value::Kind::null) {
        word = v.members[0].first;
    } else {
        throw Bad{};
    }
    if (word == "member") return Role::member;
    if (word == "owner") return Role::owner;
    throw Bad{};
}

// Reads the whole body or throws at the first problem, so no half-filled Grant gets out. It covers
// presence and types; well_formed checks how the fields relate to each other.
Grant grant_of(const Value& o) {
    only_keys(o, {"v", "network", "id", "subject", "targets", "permissions", "ports", "role", "issued", "expires", "issuer"});
    Grant g;
    // take_apart has already refused every version but 1 before it calls this.
    g.v = 1;
    g.network = hex_of<16>(need(o, "network"));
    g.id = hex_of<16>(need(o, "id"));
    const Value& s = need(o, "subject");
    only_keys(s, {"name", "deviceKey", "networkKey"});
    g.subject.name = string_of(need(s, "name"));
    g.subject.device_key = hex_of<32>(need(s, "deviceKey"));
    if (const Value* nk = maybe(s, "networkKey")) g.subject.network_key = hex_of<32>(*nk);
    const Value& t = need(o, "targets");
    if (t.kind == Value::Kind::string) {
        if (t.text != "all") throw Bad{};
        g.targets.all = true;
    } else if (t.kind == Value::Kind::array) {
        // Targets start out with all set, so a list has to clear it, or include would accept every
        // device and ignore the keys.
        g.targets.all = false;
        for (const auto& k : t.items) g.targets.keys.push_back(hex_of<32>(k));
    } else {
        throw Bad{};
    }
    const Value& p = need(o, "permissions");
    only_keys(p, {"screen", "audio", "control", "clipboard", "files", "privateNetwork", "console"});
    g.permissions.screen = bool_of(need(p, "screen"));
    g.permissions.audio = bool_of(need(p, "audio"));
    g.permissions.control = bool_of(need(p, "control"));
    g.permissions.clipboard = bool_of(need(p, "clipboard"));
    g.permissions.files = bool_of(need(p, "files"));
    g.permissions.private_network = bool_of(need(p, "privateNetwork"));
    g.permissions.console = bool_of(need(p, "console"));
    // Uses find rather than maybe, so ports is either absent or an array; a null, which networkKey
    // and expires accept as absent, is refused here.
    if (const Value* ports = o.find("ports")) {
        if (ports->kind != Value::Kind::array) throw Bad{};
        for (const auto& r : ports->items) g.ports.push_back(string_of(r));
    }
    g.role = role_of(need(o, "role"));
    g.issued = u64_of(need(o, "issued"));
    if (const Value* e = maybe(o, "expires")) g.expires = u64_of(*e);
    g.issuer = hex_of<32>(need(o, "issuer"));
    return g;
}

// Grant and subject are each optional at this stage. The rule that exactly one is present is
// applied by read, after the signature check.
Removal removal_of(const Value& o) {
    only_keys(o, {"v", "network", "grant", "subject", "issued", "until", "issuer"});
    Removal r;
    r.v = 1;
    r.network = hex_of<16>(need(o, "network"));
    if (const Value* g = maybe(o, "grant")) r.grant = hex_of<16>(*g);
    if (const Value* s = maybe(o, "subject")) r.subject = hex_of<32>(*s);
    r.issued = u64_of(need(o, "issued"));
    if (const Value* u = maybe(o, "until")) r.until = u64_of(*u);
    r.issuer = hex_of<32>(need(o, "issuer"));
    return r;
}

// Steps 1 to 4 of reading a token.
void take_apart(std::string_view text, Token& t) {
    // Set before any refusal, so a token that is too large or broken still tells which kind it
    // claims to be.
    t.removal_tag = text.size() > 4 && text.substr(0, 5) == "qmr1.";
    // Tested before splitting and decoding, so an oversized text costs no further work.
    if (text.size() > max_token) {
        t.refusal = Refusal::tooLarge;
        return;
    }
    // Splits at every dot and keeps empty pieces: "qmg1.a.b" gives 3 parts, "qmg1.a.b." gives 4
    // and is refused, and a text without a dot gives 1.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3 || parts[0] != (t.removal_tag ? "qmr1" : "qmg1")) {
        t.refusal = Refusal::malformed;
        return;
    }
    auto body = qm::crypto::base64url_decode(parts[1]);
    auto sig = qm::crypto::base64url_decode(parts[2]);
    if (!body || !sig || sig->size() != 64) {
        t.refusal = Refusal::malformed;
        return;
    }
    // Kept exactly as received, because the signature is verified over these bytes. A body written
    // again from the parsed record could differ in spacing or key order.
    t.body.assign(body->begin(), body->end());
    std::copy(sig->begin(), sig->end(), t.signature.begin());

    auto value = json::parse_value(t.body);
    if (!value.ok() || value.value->kind != Value::Kind::object) {
        t.refusal = Refusal::malformed;
        return;
    }
    const Value* v = value.value->find("v");
    if (!v || v->kind != Value::Kind::unsigned_int) {
        t.refusal = Refusal::malformed;
        return;
    }
    // Decided before the body readers run: a newer version may add keys, which only_keys would
    // refuse as malformed, hiding the more useful unknownVersion.
    if (v->u != 1) {
        t.refusal = Refusal::unknownVersion;
        return;
    }
    // When a reader throws, the assignment doesn't happen, so record stays monostate next to the
    // refusal.
    try {
        if (t.removal_tag) {
            t.record = removal_of(*value.value);
        } else {
            t.record = grant_of(*value.value);
        }
    } catch (const Bad&) {
        t.refusal = Refusal::malformed;
    }
}

// Needs a record of one kind or the other. With monostate std::get throws std::bad_variant_access,
// so signature_ok tests for that first.
const Key& issuer_of(const Token& t) {
    if (const auto* g = std::get_if<Grant>(&t.record)) return g->issuer;
    return std::get<Removal>(t.record).issuer;
}

// The length limit counts bytes, 1 to 256, not characters.
bool name_ok(const std::string& name) {
    if (name.empty() || name.size() > 256) return false;
    // Walk code points: C0 controls, DEL and the C1 controls are refused.
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < name.size()) {
            auto d = static_cast<unsigned char>(name[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
    }
    return true;
}

}  // namespace

template <std::size_t N>
std::string Hex<N>::text() const {
    return qm::crypto::hex_lower(bytes);
}

// Upper-case digits are refused, so each value has exactly one accepted text.
template <std::size_t N>
std::optional<Hex<N>> Hex<N>::parse(std::string_view text, std::string* error) {
    if (text.size() != 2 * N) {
        if (error) *error = "wrong length";
        return std::nullopt;
    }
    Hex out;
    for (std::size_t i = 0; i < 2 * N; ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            if (error) *error = "not lowercase hex";
            return std::nullopt;
        }
        // Each byte is visited twice, high digit first: "a3" makes it 10, then 10 * 16 + 3 = 163.
        // This relies on the bytes starting at zero.
        out.bytes[i / 2] = static_cast<std::uint8_t>(out.bytes[i / 2] * 16 + d);
    }
    return out;
}

// The member definitions live in this source file, so a size used elsewhere must be instantiated
// here, or linking fails.
template struct Hex<16>;
template struct Hex<32>;

// With all set the key list isn't looked at; with all clear and no keys, no device is included.
bool Targets::include(const Key& device) const {
    if (all) return true;
    for (const auto& k : keys) {
        if (k == device) return true;
    }
    return false;
}

Id Grant::random_id() {
    Id id;
    qm::crypto::random_bytes(id.bytes);
    return id;
}

std::string_view code(Refusal r) {
    switch (r) {
        case Refusal::tooLarge: return "tooLarge";
        case Refusal::malformed: return "malformed";
        case Refusal::unknownVersion: return "unknownVersion";
        case Refusal::notAnOwner: return "notAnOwner";
        case Refusal::badSignature: return "badSignature";
        case Refusal::otherNetwork: return "otherNetwork";
        case Refusal::notForThisDevice: return "notForThisDevice";
        case Refusal::expired: return "expired";
        case Refusal::removed: return "removed";
    }
    // Reached only by a value outside the enum. Leaving out a default lets compilers warn when a
    // new refusal has no case.
    return "malformed";
}

std::string_view message(Refusal r) {
    switch (r) {
        case Refusal::tooLarge: return "too large";
        case Refusal::malformed: return "malformed";
        case Refusal::unknownVersion: return "made by a newer version of Quillmere";
        case Refusal::notAnOwner: return "not signed by an owner of this network";
        case Refusal::badSignature: return "signature doesn't match";
        case Refusal::otherNetwork: return "made for a different network";
        case Refusal::notForThisDevice: return "doesn't include this device";
        case Refusal::expired: return "expired";
        case Refusal::removed: return "access was removed";
    }
    return "malformed";
}

// Derives the public key from the seed, so the two belong together; sign compares that key with
// the record's issuer.
Signer Signer::from_seed(const std::array<std::uint8_t, 32>& seed) {
    Signer s;
    s.seed = qm::crypto::SecretKey32(seed);
    s.public_key.bytes = qm::crypto::ed25519_public(seed);
    return s;
}

std::string_view role_text(Role r) { return r == Role::owner ? "owner" : "member"; }

std::string subject_json(const Subject& s) {
    json::Writer w;
    w.begin_object().key("name").string(s.name).key("deviceKey").string(s.device_key.text());
    if (s.network_key) w.key("networkKey").string(s.network_key->text());
    w.end_object();
    return w.take();
}

std::string permissions_json(const Permissions& p) {
    json::Writer w;
    w.begin_object()
        .key("screen").boolean(p.screen)
        .key("audio").boolean(p.audio)
        .key("control").boolean(p.control)
        .key("clipboard").boolean(p.clipboard)
        .key("files").boolean(p.files)
        .key("privateNetwork").boolean(p.private_network)
        .key("console").boolean(p.console)
        .end_object();
    return w.take();
}

std::string targets_json(const Targets& t) {
    if (t.all) return "\"all\"";
    json::Writer w;
    w.begin_array();
    for (const auto& k : t.keys) w.string(k.text());
    w.end_array();
    return w.take();
}

// The text written here is what gets signed. Optional fields that are unset are left out rather
// than written as null, and the nested parts go in through raw because they are already JSON.
std::string body(const Grant& g) {
    json::Writer w;
    w.begin_object()
        .key("v").number(g.v)
        .key("network").string(g.network.text())
        .key("id").string(g.id.text())
        .key("subject").raw(subject_json(g.subject))
        .key("targets").raw(targets_json(g.targets))
        .key("permissions").raw(permissions_json(g.permissions));
    if (!g.ports.empty()) {
        w.key("ports").begin_array();
        for (const auto& p : g.ports) w.string(p);
        w.end_array();
    }
    w.key("role").string(role_text(g.role)).key("issued").number(g.issued);
    if (g.expires) w.key("expires").number(*g.expires);
    w.key("issuer").string(g.issuer.text()).end_object();
    return w.take();
}

std::string body(const Removal& r) {
    json::Writer w;
    w.begin_object().key("v").number(r.v).key("network").string(r.network.text());
    if (r.grant) w.key("grant").string(r.grant->text());
    if (r.subject) w.key("subject").string(r.subject->text());
    w.key("issued").number(r.issued);
    if (r.until) w.key("until").number(*r.until);
    w.key("issuer").string(r.issuer.text()).end_object();
    return w.take();
}

// Trims, then splits at the first colon. "TCP:80-443" gives the word tcp, lo 80 and hi 443 and
// passes. "tcp:443-80" fails because the range runs down, and "tcp: 80" because the inner space
// isn't a digit.
bool is_port_rule(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string word(text.substr(0, colon));
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word != "tcp" && word != "udp" && word != "any") return false;
    auto port = [](std::string_view s) -> std::optional<std::uint32_t> {
        // Five digits at most keep v at 99999 or below, so the 32-bit sum can't overflow before
        // the 65535 test.
        if (s.empty() || s.size() > 5) return std::nullopt;
        std::uint32_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (v > 65535) return std::nullopt;
        return v;
    };
    std::string_view rest = text.substr(colon + 1);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return port(rest).has_value();
    auto lo = port(rest.substr(0, dash));
    auto hi = port(rest.substr(dash + 1));
    return lo && hi && *hi >= *lo;
}

std::optional<Refusal> well_formed(const Grant& g) {
    // Either all devices, or a list of 1 to 64 keys.
    if (!g.targets.all && (g.targets.keys.empty() || g.targets.keys.size() > 64)) return Refusal::malformed;
    if (g.v != 1) return Refusal::malformed;
    if (!name_ok(g.subject.name)) return Refusal::malformed;
    if (g.permissions.control && !g.permissions.screen) return Refusal::malformed;
    // The network key and the private network permission come together or not at all; either one
    // alone is refused.
    if (g.subject.network_key.has_value() != g.permissions.private_network) return Refusal::malformed;
    // Port rules need the private network permission and number at most 32. An empty list passes
    // with or without that permission.
    if (!g.ports.empty()) {
        if (!g.permissions.private_network || g.ports.size() > 32) return Refusal::malformed;
        for (const auto& p : g.ports) {
            if (!is_port_rule(p)) return Refusal::malformed;
        }
    }
    // Expiry must be strictly later than issue: issued 1000 with expires 1000 is refused, with
    // 1001 it passes.
    if (g.expires && *g.expires <= g.issued) return Refusal::malformed;
    return std::nullopt;
}

Outcome<std::string> sign(const Grant& g, const Signer& key) {
    // well_formed returns a refusal when a rule is broken, so a value here means failure.
    if (well_formed(g)) return Outcome<std::string>::refused(Refusal::malformed);
    // signature_ok verifies against the issuer named in the body, so a token signed with a
    // different key could never be read back.
    if (g.issuer != key.public_key) return Outcome<std::string>::refused(Refusal::notAnOwner);
    std::string b = body(g);
    auto sig = qm::crypto::ed25519_sign(key.seed.bytes(), signed_message(grant_context, b));
    std::string text = token_text("qmg1", b, sig);
    // The limit applies to the finished text, as in take_apart, so sign hands out nothing that
    // read would call too large.
    if (text.size() > max_token) return Outcome<std::string>::refused(Refusal::tooLarge);
    return Outcome<std::string>::of(std::move(text));
}

Outcome<std::string> sign(const Removal& r, const Signer& key) {
    // The two has_value results are equal when both or neither are set, so this demands exactly
    // one: a removal names a grant or a subject.
    if (r.v != 1 || r.grant.has_value() == r.subject.has_value()) return Outcome<std::string>::refused(Refusal::malformed);
    if (r.issuer != key.public_key) return Outcome<std::string>::refused(Refusal::notAnOwner);
    std::string b = body(r);
    auto sig = qm::crypto::ed25519_sign(key.seed.bytes(), signed_message(removal_context, b));
    std::string text = token_text("qmr1", b, sig);
    if (text.size() > max_token) return Outcome<std::string>::refused(Refusal::tooLarge);
    return Outcome<std::string>::of(std::move(text));
}

std::string_view signing_context(bool removal) { return removal ? removal_context : grant_context; }

// The issuer in the body isn't compared with key and the length isn't limited, so the result can
// be a token that read refuses.
std::string sign_body(bool removal, std::string_view b, const Signer& key) {
    auto sig = qm::crypto::ed25519_sign(key.seed.bytes(), signed_message(signing_context(removal), b));
    return token_text(removal ? "qmr1" : "qmg1", std::string(b), sig);
}

// The answer, false included, is kept in the mutable verified_, so even this const method writes.
// Use one Token from one thread at a time.
bool Token::signature_ok() const {
    if (verified_) return *verified_;
    bool ok = false;
    if (!refusal && !std::holds_alternative<std::monostate>(record)) {
        ++checks_made;
        ok = qm::crypto::ed25519_verify(issuer_of(*this).bytes,
                                        signed_message(removal_tag ? removal_context : grant_context, body),
                                        signature);
    }
    verified_ = ok;
    return ok;
}

// Refused texts are remembered too. The map owns each Token through a unique_ptr, so a returned
// reference stays valid while the cache lives, also when later calls add entries.
const Token& TokenCache::get(std::string_view text) {
    // The hash and the comparison are transparent, so a lookup builds no std::string; one is made
    // only to store a new text.
    auto it = tokens_.find(text);
    if (it != tokens_.end()) return *it->second;
    auto t = std::make_unique<Token>();
    take_apart(text, *t);
    // Taken before the move below, which hands over the pointer and leaves the Token where it is.
    const Token& ref = *t;
    tokens_.emplace(std::string(text), std::move(t));
    return ref;
}

std::uint64_t signature_checks() { return checks_made; }

// Refusals come in a fixed order: size, form and version from take_apart, then the signature, then
// the rules of form. A grant that is badly signed and also breaks a rule reports badSignature.
Outcome<Record> read(std::string_view text, TokenCache* cache) {
    // Used when no cache is given. It lives until the function returns, and the record is copied
    // into the Outcome, so the result doesn't refer to it.
    TokenCache local;
    const Token& t = (cache ? *cache : local).get(text);
    if (t.refusal) return Outcome<Record>::refused(*t.refusal);
    if (!t.signature_ok()) return Outcome<Record>::refused(Refusal::badSignature);
    if (const auto* g = std::get_if<Grant>(&t.record)) {
        if (well_formed(*g)) return Outcome<Record>::refused(Refusal::malformed);
        return Outcome<Record>::of(*g);
    }
    const auto& r = std::get<Removal>(t.record);
    if (r.v != 1 || r.grant.has_value() == r.subject.has_value()) return Outcome<Record>::refused(Refusal::malformed);
    return Outcome<Record>::of(r);
}

}  // namespace quillmere_net::grants
