#include "core/grants/membership.h"

#include <algorithm>

#include "core/grants/records.h"

namespace quillmere_net::membership {

ParsedGrantsFile GrantsFile::parse(std::string_view text) {
    GrantsFile f;
    const json::Field fields[] = {
        {"me", true, [&](json::Reader& r) { f.me = grant_book::read_key(r); }},
        {"state", false, [&](json::Reader& r) { f.state = grant_book::read_book_state(r); }},
    };
    auto err = json::read_text(text, [&](json::Reader& r) { r.record("GrantsFile", fields, json::Unknown::refuse); });
    ParsedGrantsFile out;
    if (err) {
        out.error = "bad grants file: " + err->text();
    } else {
        out.file = std::move(f);
    }
    return out;
}

std::vector<Member> GrantsFile::members(std::uint64_t now) const {
    grants::TokenCache cache;
    auto book = grant_book::Book::open(state, me, now, cache);
    return membership::members(book);
}

std::vector<Member> members(const grant_book::Book& book) {
    std::vector<Member> out;
    for (const auto& a : book.access()) {
        if (!a.permissions.private_network || !a.subject.network_key) continue;
        Member m;
        m.expires = a.expires;
        m.name = a.subject.name;
        m.key = a.subject.network_key->text();
        m.ports = a.ports;
        m.owner = a.role == grants::Role::owner;
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const Member& x, const Member& y) {
        if (x.key != y.key) return x.key < y.key;
        return x.owner && !y.owner;
    });
    out.erase(std::unique(out.begin(), out.end(), [](const Member& x, const Member& y) { return x.key == y.key; }),
              out.end());
    return out;
}

}  // namespace quillmere_net::membership
