// A note board body as the relay reads it: the first byte says whether the rest is a request
// (POST /v1/board) or a watch's subscription. What is read must keep the format's bounds; its
// proofs are checked as sent, then with every zone replaced by one whose key signs the
// challenge (so that the rest of the request is reached past the signature), which must hold;
// the answer written for it reads back as JSON with one result per op. What is read, or the
// refusal, is what a reader over a whole JSON document (board_request_reference.h) makes of it.
// The challenge (and the whole input, as a client may send anything as one) is checked as a
// board's signed token: only a token of the key within its lifetime passes; each zone's ticket,
// and the whole input, are checked as zone tickets: only what the key issued for that zone
// opens it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"
#include "relay/board/board_protocol.h"
#include "relay/board/challenge_token.h"
#include "relay/board/zone_ticket.h"
#include "fuzz/board_request_reference.h"

using namespace qm::relay::board;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same_ops(const std::vector<Operation>& a, const std::vector<Operation>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].names != b[i].names || a[i].notes != b[i].notes) return false;
    return true;
}

// What the reader made of the input is what the document reader made of it.
void check_same(const std::optional<BoardRequest>& request, const Refusal& refusal,
                const std::optional<BoardRequest>& expected, const Refusal& expected_refusal) {
    check(request.has_value() == expected.has_value());
    if (!request) return check(refusal.kind == expected_refusal.kind && refusal.limit == expected_refusal.limit);
    check(request->challenge == expected->challenge && request->zones.size() == expected->zones.size());
    for (std::size_t z = 0; z < request->zones.size(); ++z) {
        const auto &a = request->zones[z], &b = expected->zones[z];
        check(a.zone == b.zone && a.proof == b.proof && a.ticket == b.ticket && same_ops(a.ops, b.ops));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool watch = data[0] & 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ChallengeKey key{7};
    const std::int64_t now = 1'800'000'000;
    check(!check_challenge(key, body, now, 60) || body.size() == 43);
    const auto issued = issue_challenge(key, now + 60);
    check(check_challenge(key, issued, now, 60) == now + 60 && !check_challenge(key, issued, now + 61, 60));
    const auto tickets = ticket_key(key);
    const ZoneId some{3}, another{4};
    const auto ticket = issue_ticket(tickets, some, now + 300);
    check(check_ticket(tickets, some, ticket, now) == TicketCheck::valid &&
          check_ticket(tickets, some, ticket, now + 301) == TicketCheck::expired &&
          check_ticket(tickets, another, ticket, now) == TicketCheck::forged &&
          check_ticket(ticket_key(ChallengeKey{8}), some, ticket, now) == TicketCheck::other_ring);
    check(check_ticket(tickets, some, body, now) != TicketCheck::valid || body.size() == ticket_text_size);
    // Zones, proofs and tickets are read by the decoder of a known size: it takes what the general
    // decoder takes at that size.
    for (const std::size_t known : {std::size_t{28}, std::size_t{32}, std::size_t{64}}) {
        std::vector<std::uint8_t> out(known);
        const auto general = qm::crypto::base64url_decode(body);
        const bool fits = general && general->size() == known;
        check(qm::crypto::base64url_decode_to(body, out) == fits && (!fits || out == *general));
    }
    Refusal refusal;
    auto request = watch ? parse_watch_request(body, refusal) : parse_board_request(body, refusal);
    Refusal expected_refusal;
    const auto expected = reference::parse(body, !watch, watch ? max_watch_body : max_request_body, expected_refusal);
    check_same(request, refusal, expected, expected_refusal);
    if (!request) {
        // A refusal has a status of its kind and a sentence a watch's close reason can carry.
        const auto status = refusal_status(refusal.kind);
        check(status == 400 || status == 413);
        const auto text = refusal_text(refusal);
        check(!text.empty() && text.size() <= 123);
        check((status == 413) == (refusal.limit > 0));
        return 0;
    }
    check(valid_challenge(request->challenge));
    if (const auto expires = check_challenge(key, request->challenge, now, 60)) check(*expires >= now);
    check(!request->zones.empty() && request->zones.size() <= max_zones);
    proofs_hold(*request);
    std::vector<std::pair<ZoneId, std::string>> given;
    for (const auto& zone : request->zones) {
        if (zone.ticket.empty()) {
            given.emplace_back(zone.zone, issue_ticket(tickets, zone.zone, now + 300));
            continue;
        }
        // A zone with a ticket has no proof to hold.
        check(!proof_holds(zone, request->challenge));
        check(check_ticket(tickets, zone.zone, zone.ticket, now) != TicketCheck::valid ||
              zone.ticket.size() == ticket_text_size);
    }

    std::vector<std::vector<OperationResult>> results;
    for (std::size_t z = 0; z < request->zones.size(); ++z) {
        auto& zone = request->zones[z];
        check(watch ? zone.ops.empty() : !zone.ops.empty() && zone.ops.size() <= max_ops);
        auto& answers = results.emplace_back();
        for (const auto& op : zone.ops) {
            for (const auto& name : op.names) check(valid_note_name(name));
            for (const auto& [name, note] : op.notes) check(valid_note_name(name) && note.size() <= max_note_bytes);
            OperationResult result;
            if (op.kind == Operation::Kind::create) result.created = true;
            if (op.kind == Operation::Kind::write) result.notes = op.notes;
            answers.push_back(std::move(result));
        }
        // A zone of a key the target holds, with that key's proof.
        qm::crypto::Key32 seed{};
        seed[0] = static_cast<std::uint8_t>(z);
        seed[1] = static_cast<std::uint8_t>(z >> 8);
        zone.zone = qm::crypto::ed25519_public(seed);
        const auto message = proof_message(zone.zone, request->challenge);
        zone.proof = qm::crypto::ed25519_sign(
            seed, qm::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    }
    for (auto& zone : request->zones) zone.ticket.clear();
    check(proofs_hold(*request));
    const auto answer = nlohmann::json::parse(results_json(results, given, 300), nullptr, false);
    check(!answer.is_discarded() && answer["zones"].size() == request->zones.size());
    if (!given.empty()) check(answer["tickets"].size() <= given.size() && answer["ticket_seconds"] == 300);
    return 0;
}
