#include "core/grants/records.h"

#include <limits>

namespace quillmere_net::grant_book {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
grants::Hex<N> read_hex(json::Reader& r) {
    std::string s = r.string();
    std::string error;
    auto h = grants::Hex<N>::parse(s, &error);
    if (!h) r.fail_here(error);
    return *h;
}

std::vector<std::string> read_strings(json::Reader& r) {
    std::vector<std::string> out;
    r.list([&](json::Reader& e) { out.push_back(e.string()); });
    return out;
}

grants::Role read_role(json::Reader& r) {
    int c = r.peek_ws();
    std::string word;
    auto pick = [&](json::Reader& rr, const std::string& w) {
        if (w == "member") return grants::Role::member;
        if (w == "owner") return grants::Role::owner;
        rr.fail_here("unknown variant `" + w + "`, expected `member` or `owner`");
    };
    if (c == '"') return pick(r, r.string());
    if (c == '{') {
        // The object form names the variant as its only key, with null.
        std::optional<grants::Role> role;
        r.map([&](json::Reader& rr, std::string key) {
            if (role) rr.fail_peek("expected value");
            role = pick(rr, key);
            if (!rr.null()) rr.fail_custom("invalid type: value, expected unit variant");
        });
        if (!role) r.fail_here("expected value");
        return *role;
    }
    if (c == -1) r.fail_peek("EOF while parsing a value");
    r.fail_peek("expected value");
}

grants::Targets read_targets(json::Reader& r) {
    const char* untagged = "data did not match any variant of untagged enum TargetsText";
    std::size_t start = r.mark();
    r.skip();  // the value must be well-formed JSON before its form is looked at
    std::size_t end = r.mark();
    r.rewind(start);
    int c = r.peek_ws();
    grants::Targets t;
    if (c == '"') {
        std::string s = r.string();
        if (s != "all") r.fail_here("unknown targets");
        t.all = true;
        return t;
    }
    if (c == '[') {
        t.all = false;
        try {
            r.list([&](json::Reader& e) { t.keys.push_back(read_hex<32>(e)); });
            return t;
        } catch (const json::Failure&) {
        }
    }
    r.rewind(end);
    r.fail_here(untagged);
}

grants::Subject read_subject(json::Reader& r) {
    grants::Subject s;
    const json::Field fields[] = {
        {"name", true, [&](json::Reader& e) { s.name = e.string(); }},
        {"deviceKey", true, [&](json::Reader& e) { s.device_key = read_hex<32>(e); }},
        {"networkKey", false, [&](json::Reader& e) { if (!e.null()) s.network_key = read_hex<32>(e); }},
    };
    r.record("Subject", fields, json::Unknown::refuse);
    return s;
}

grants::Permissions read_permissions(json::Reader& r) {
    grants::Permissions p;
    const json::Field fields[] = {
        {"screen", true, [&](json::Reader& e) { p.screen = e.boolean(); }},
        {"audio", true, [&](json::Reader& e) { p.audio = e.boolean(); }},
        {"control", true, [&](json::Reader& e) { p.control = e.boolean(); }},
        {"clipboard", true, [&](json::Reader& e) { p.clipboard = e.boolean(); }},
        {"files", true, [&](json::Reader& e) { p.files = e.boolean(); }},
        {"privateNetwork", true, [&](json::Reader& e) { p.private_network = e.boolean(); }},
        {"console", true, [&](json::Reader& e) { p.console = e.boolean(); }},
    };
    r.record("Permissions", fields, json::Unknown::refuse);
    return p;
}

Invitation read_invitation(json::Reader& r) {
    Invitation inv;
    const json::Field fields[] = {
        {"subject", true, [&](json::Reader& e) { inv.subject = read_subject(e); }},
        {"targets", true, [&](json::Reader& e) { inv.targets = read_targets(e); }},
        {"permissions", true, [&](json::Reader& e) { inv.permissions = read_permissions(e); }},
        {"ports", false, [&](json::Reader& e) { inv.ports = read_strings(e); }},
        {"role", true, [&](json::Reader& e) { inv.role = read_role(e); }},
        {"expires", false, [&](json::Reader& e) { if (!e.null()) inv.expires = e.unsigned_int(u64_max, "u64"); }},
    };
    r.record("Invitation", fields, json::Unknown::refuse);
    return inv;
}

}  // namespace

Key read_key(json::Reader& r) { return read_hex<32>(r); }

BookState read_book_state(json::Reader& r) {
    BookState s;
    const json::Field fields[] = {
        {"network", false, [&](json::Reader& e) { if (!e.null()) s.network = read_hex<16>(e); }},
        {"owners", false, [&](json::Reader& e) { e.list([&](json::Reader& k) { s.owners.push_back(read_hex<32>(k)); }); }},
        {"grants", false, [&](json::Reader& e) { s.grants = read_strings(e); }},
        {"removals", false, [&](json::Reader& e) { s.removals = read_strings(e); }},
        {"outbox", false, [&](json::Reader& e) { s.outbox = read_strings(e); }},
        {"carried", false, [&](json::Reader& e) { s.carried = read_strings(e); }},
    };
    r.record("BookState", fields, json::Unknown::skip);
    return s;
}

json::Read<Request> read_request(std::string_view text) {
    Request q;
    const json::Field fields[] = {
        {"op", true, [&](json::Reader& e) { q.op = e.string(); }},
        {"state", false, [&](json::Reader& e) { q.state = read_book_state(e); }},
        {"me", true, [&](json::Reader& e) { q.me = read_hex<32>(e); }},
        {"now", true, [&](json::Reader& e) { q.now = e.unsigned_int(u64_max, "u64"); }},
        {"network", false, [&](json::Reader& e) { if (!e.null()) q.network = read_hex<16>(e); }},
        {"owners", false, [&](json::Reader& e) {
             if (e.null()) return;
             std::vector<Key> keys;
             e.list([&](json::Reader& k) { keys.push_back(read_hex<32>(k)); });
             q.owners = std::move(keys);
         }},
        {"text", false, [&](json::Reader& e) { if (!e.null()) q.text = e.string(); }},
        {"invitation", false, [&](json::Reader& e) { if (!e.null()) q.invitation = read_invitation(e); }},
        {"grant", false, [&](json::Reader& e) { if (!e.null()) q.grant = read_hex<16>(e); }},
        {"device", false, [&](json::Reader& e) { if (!e.null()) q.device = read_hex<32>(e); }},
        {"until", false, [&](json::Reader& e) { if (!e.null()) q.until = e.unsigned_int(u64_max, "u64"); }},
    };
    json::Read<Request> out;
    auto err = json::read_text(text, [&](json::Reader& r) { r.record("Request", fields, json::Unknown::refuse); });
    if (err) {
        out.error = *err;
    } else {
        out.value = std::move(q);
    }
    return out;
}

}  // namespace quillmere_net::grant_book
