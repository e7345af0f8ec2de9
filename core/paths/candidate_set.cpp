#include "core/paths/candidate_set.h"

#include <array>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace quillmere_net::candidates {

namespace {

void read_entry(json::Reader& r, CandidateEntry& e) {
    if (r.peek_ws() == '"') {
        e.addr = r.string();
        e.bare = true;
        return;
    }
    bool have_addr = false;
    std::array<json::Field, 2> fields = {
        json::field("addr", true,
                    [&](json::Reader& rr) {
                        e.addr = rr.string();
                        have_addr = true;
                    }),
        json::field("kind", false,
                    [&](json::Reader& rr) {
                        if (rr.null()) e.kind.reset();
                        else e.kind = rr.string();
                    }),
    };
    r.record("CandidateEntry", fields, json::Unknown::skip);
}

void read_list(json::Reader& r, std::vector<CandidateEntry>& out) {
    r.list([&](json::Reader& rr) {
        CandidateEntry e;
        read_entry(rr, e);
        out.push_back(std::move(e));
    });
}

}  // namespace

std::variant<CandidateSet, std::string> CandidateSet::parse(std::string_view text) {
    CandidateSet set;
    auto err = json::read_text(text, [&](json::Reader& r) {
        std::array<json::Field, 2> fields = {
            json::field("candidates", true, [&](json::Reader& rr) { read_list(rr, set.candidates); }),
            json::field("nat", false,
                        [&](json::Reader& rr) {
                            if (rr.null()) set.nat.reset();
                            else set.nat = rr.string();
                        }),
        };
        if (r.peek_ws() != '{') r.fail_peek("invalid type: expected struct CandidateSet");
        r.record("CandidateSet", fields, json::Unknown::skip);
    });
    if (!err) return set;
    CandidateSet bare;
    auto err2 = json::read_text(text, [&](json::Reader& r) { read_list(r, bare.candidates); });
    if (!err2) return bare;
    return err2->text();
}

CandidateSet CandidateSet::from_candidates(std::span<const Candidate> list, std::string_view nat) {
    CandidateSet set;
    for (const auto& c : list) set.candidates.push_back({c.addr.text(), std::string(word(c.kind)), false});
    set.nat = std::string(nat);
    return set;
}

std::vector<Candidate> CandidateSet::to_candidates() const {
    std::vector<Candidate> out;
    for (const auto& e : candidates) {
        auto a = parse_socket_addr(e.addr);
        if (!a) continue;
        SocketAddr addr = unmap_v4(*a);
        if (addr.port == 0) continue;
        if (!addr.v6) {
            if (addr.ip[0] == 0 && addr.ip[1] == 0 && addr.ip[2] == 0 && addr.ip[3] == 0) continue;
            if ((addr.ip[0] & 0xf0) == 224) continue;
        } else {
            bool zero = true;
            for (auto b : addr.ip) zero = zero && b == 0;
            if (zero || addr.ip[0] == 0xff) continue;
        }
        CandidateKind kind = CandidateKind::reflexive;
        if (e.kind)
            if (auto k = kind_from_word(*e.kind)) kind = *k;
        out.push_back({addr, kind});
    }
    return out;
}

std::string CandidateSet::to_json() const {
    json::Writer w;
    w.begin_object().key("candidates").begin_array();
    for (const auto& e : candidates) {
        if (e.bare) {
            w.string(e.addr);
            continue;
        }
        w.begin_object().key("addr").string(e.addr).key("kind");
        if (e.kind) w.string(*e.kind);
        else w.null();
        w.end_object();
    }
    w.end_array();
    if (nat) w.key("nat").string(*nat);
    w.end_object();
    return w.take();
}

}  // namespace quillmere_net::candidates
