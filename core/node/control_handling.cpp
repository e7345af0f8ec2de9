// What a node does with each control message a peer sent through the tunnel.
#include <algorithm>

#include "core/keys/node_key.h"
#include "core/node/engine.h"

namespace quillmere_net::node {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void Engine::handle_control(const Key& key, const control::Control& message,
                            const std::optional<SocketAddr>& source, Instant now) {
    Peer* sender = find(key);
    if (sender == nullptr) return;
    auto endpoints_of = [&](const Registration& r) {
        std::vector<SocketAddr> list{r.addr};
        list.insert(list.end(), r.endpoints.begin(), r.endpoints.end());
        return list;
    };
    auto introduced = [&](const control::Key& named, const control::Endpoints& endpoints) {
        if (!sender->lighthouse) return;
        Key lh = key;
        Peer* target = find(named);
        if (target == nullptr) return;
        for (const auto& e : endpoints) target->add_candidate(e, CandidateKind::reflexive, now);
        target->via_hint = lh;
        if (!target->direct) {
            if (!target->looking_since) target->looking_since = now;
            note("punching towards " + std::to_string(target->paths.size()) + " candidates");
            start_handshake(named, now);
        }
    };
    std::visit(
        Overloaded{
            [&](const control::CandidacyMsg& m) {
                // Registrations need the address the candidacy came from, so only messages that
                // arrived straight from the peer count.
                if (!is_lighthouse_ || !source) return;
                Registration r;
                r.addr = *source;
                for (const auto& e : m.endpoints)
                    if (!candidates::in_overlay6(e)) r.endpoints.push_back(e);
                r.candidacy = m.candidacy;
                r.at = now;
                bool fresh = !registrations_.count(key);
                registrations_[key] = std::move(r);
                if (fresh) last_election_.reset();
            },
            [&](const control::IntroductionRequest& m) {
                if (!is_lighthouse_) return;
                auto a = registrations_.find(key);
                auto b = registrations_.find(m.peer);
                if (may_meet(key, m.peer) && a != registrations_.end() && b != registrations_.end()) {
                    auto to_sender = endpoints_of(b->second);
                    auto to_wanted = endpoints_of(a->second);
                    send_control(key, control::Introduction{m.peer, to_sender});
                    send_control(m.peer, control::IntroductionNotice{key, to_wanted});
                } else {
                    send_control(key, control::IntroductionRefused{m.peer});
                }
            },
            [&](const control::Introduction& m) { introduced(m.peer, m.endpoints); },
            [&](const control::IntroductionNotice& m) { introduced(m.peer, m.endpoints); },
            [&](const control::IntroductionRefused&) {},
            [&](const control::Lighthouses& m) {
                if (!sender->lighthouse) return;
                bool listed = std::any_of(m.entries.begin(), m.entries.end(),
                                          [&](const auto& e) { return e.key == public_key_; });
                if (listed && !is_lighthouse_) {
                    is_lighthouse_ = true;
                    lighthouse_since_ = now;
                    last_registration_.reset();
                    note("elected lighthouse");
                } else if (!listed && is_lighthouse_ && !lighthouse_) {
                    is_lighthouse_ = false;
                    registrations_.clear();
                    note("no longer a lighthouse");
                }
                std::set<Key> named;
                for (const auto& e : m.entries) {
                    named.insert(e.key);
                    Peer* p = find(e.key);
                    if (p == nullptr) continue;
                    p->lighthouse = true;
                    for (const auto& ep : e.endpoints)
                        if (p->path_for(candidates::unmap_v4(ep)) == nullptr)
                            p->add_candidate(ep, CandidateKind::configured, now);
                }
                for (auto& [k, p] : peers_)
                    if (p.lighthouse && !p.lighthouse_configured && !named.count(k)) p.lighthouse = false;
            },
            [&](const control::Candidates& m) {
                for (std::size_t i = 0; i < m.endpoints.size(); ++i) {
                    CandidateKind kind = m.kinds.empty() ? CandidateKind::reflexive
                                                         : candidates::kind_from_byte(m.kinds[i]);
                    sender->add_candidate(candidates::unmap_v4(m.endpoints[i]), kind, now);
                }
                sender->nat = m.nat > 3 ? 0 : m.nat;
            },
            [&](const control::ServiceAnswer& m) {
                if (!sender->own) return;
                ServiceAnswer got{m.allowed, m.at};
                sender->known_answer = got;
                const bool wins = service::wins(got, service_answer_);
                const bool same = service_answer_ && *service_answer_ == got;
                if (!same && !wins) {
                    // The sender holds an older answer: it is told ours instead of a reply.
                    sender->tell_service_at = now;
                    sender->service_told = 0;
                    return;
                }
                sender->tell_service_at.reset();
                if (!same) {
                    service_answer_ = got;
                    tell_service(key, now);
                    Event e;
                    e.kind = Event::Kind::service;
                    e.peer = key;
                    e.allowed = m.allowed;
                    e.at = m.at;
                    emit(e);
                }
                if (!m.reply) send_control(key, control::ServiceAnswer{m.allowed, m.at, true});
            },
        },
        message);
}

}  // namespace quillmere_net::node
