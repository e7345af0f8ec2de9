#include "relay/board/board_protocol.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"

namespace qm::relay::board {

namespace {

using json = nlohmann::json;

// The longest text read as a zone's ticket (the board's are 38 characters).
constexpr std::size_t max_ticket_text = 128;
constexpr std::size_t ticket_text_bytes = 38;

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (!std::all_of(text.begin(), text.end(), url_safe)) return std::nullopt;
    const auto bytes = crypto::base64url_decode(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Sets the refusal and answers nothing.
std::nullopt_t refuse(Refusal& refusal, RefusalKind kind, std::size_t limit = 0) {
    refusal = {kind, limit};
    return std::nullopt;
}

std::optional<Bytes> note_bytes(const json& value, Refusal& refusal) {
    if (!value.is_string()) return refuse(refusal, RefusalKind::bad_base64);
    auto bytes = crypto::base64_decode(value.get_ref<const std::string&>());
    if (!bytes) return refuse(refusal, RefusalKind::bad_base64);
    if (bytes->size() > max_note_bytes) return refuse(refusal, RefusalKind::note_too_large, max_note_bytes);
    return std::move(*bytes);
}

std::optional<std::vector<std::string>> name_list(const json& value, Refusal& refusal) {
    if (!value.is_array()) return refuse(refusal, RefusalKind::bad_op);
    if (value.empty() || value.size() > max_names) return refuse(refusal, RefusalKind::name_count);
    std::vector<std::string> names;
    for (const auto& item : value) {
        if (!item.is_string() || !valid_note_name(item.get_ref<const std::string&>()))
            return refuse(refusal, RefusalKind::bad_name);
        names.push_back(item.get<std::string>());
    }
    return names;
}

std::optional<Operation> operation(const json& value, Refusal& refusal) {
    if (!value.is_object()) return refuse(refusal, RefusalKind::not_a_request);
    const auto op = value.find("op");
    if (op == value.end() || !op->is_string()) return refuse(refusal, RefusalKind::unknown_op);
    const auto& kind = op->get_ref<const std::string&>();
    Operation out;
    if (kind == "all") {
        out.kind = Operation::Kind::all;
    } else if (kind == "read" || kind == "delete") {
        out.kind = kind == "read" ? Operation::Kind::read : Operation::Kind::remove;
        const auto names = value.find("names");
        if (names == value.end()) return refuse(refusal, RefusalKind::bad_op);
        auto list = name_list(*names, refusal);
        if (!list) return std::nullopt;
        out.names = std::move(*list);
    } else if (kind == "write") {
        out.kind = Operation::Kind::write;
        const auto notes = value.find("notes");
        if (notes == value.end() || !notes->is_object()) return refuse(refusal, RefusalKind::bad_op);
        if (notes->empty() || notes->size() > max_names) return refuse(refusal, RefusalKind::name_count);
        for (const auto& [name, note] : notes->items()) {
            if (!valid_note_name(name)) return refuse(refusal, RefusalKind::bad_name);
            auto bytes = note_bytes(note, refusal);
            if (!bytes) return std::nullopt;
            out.notes.emplace(name, std::move(*bytes));
        }
    } else if (kind == "create") {
        out.kind = Operation::Kind::create;
        const auto name = value.find("name");
        const auto note = value.find("note");
        if (name == value.end() || note == value.end() || !name->is_string()) return refuse(refusal, RefusalKind::bad_op);
        const auto& text = name->get_ref<const std::string&>();
        if (!valid_note_name(text)) return refuse(refusal, RefusalKind::bad_name);
        auto bytes = note_bytes(*note, refusal);
        if (!bytes) return std::nullopt;
        out.names = {text};
        out.notes.emplace(text, std::move(*bytes));
    } else {
        return refuse(refusal, RefusalKind::unknown_op);
    }
    return out;
}

// The challenge and the zones with their proofs (and, when `with_ops`, their ops).
std::optional<BoardRequest> parse(std::string_view body, bool with_ops, std::size_t limit, Refusal& refusal) {
    if (body.size() > limit) return refuse(refusal, RefusalKind::too_large, limit);
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return refuse(refusal, RefusalKind::not_json);
    if (!value.is_object()) return refuse(refusal, RefusalKind::not_a_request);
    const auto challenge = value.find("challenge");
    const auto zones = value.find("zones");
    if (challenge == value.end() || zones == value.end() || !challenge->is_string() || !zones->is_array())
        return refuse(refusal, RefusalKind::not_a_request);
    if (zones->empty() || zones->size() > max_zones) return refuse(refusal, RefusalKind::zone_count);
    BoardRequest out;
    out.challenge = challenge->get<std::string>();
    if (!valid_challenge(out.challenge)) return refuse(refusal, RefusalKind::bad_challenge);
    std::set<ZoneId> seen;
    for (const auto& item : *zones) {
        if (!item.is_object()) return refuse(refusal, RefusalKind::not_a_request);
        const auto zone = item.find("zone");
        const auto proof = item.find("proof");
        const auto ticket = item.find("ticket");
        if (zone == item.end()) return refuse(refusal, RefusalKind::not_a_request);
        // A proof or a ticket, not both.
        if ((proof == item.end()) == (ticket == item.end())) return refuse(refusal, RefusalKind::proof_or_ticket);
        auto id = fixed_bytes<32>(*zone);
        if (!id) return refuse(refusal, RefusalKind::bad_zone);
        if (!seen.insert(*id).second) return refuse(refusal, RefusalKind::zone_twice);
        ZoneRequest request{*id, {}, {}};
        if (proof != item.end()) {
            auto signature = fixed_bytes<64>(*proof);
            if (!signature) return refuse(refusal, RefusalKind::bad_zone);
            request.proof = *signature;
        } else {
            // What a ticket holds is the board's to judge; here only that it is a short text.
            if (!ticket->is_string() || ticket->get_ref<const std::string&>().empty() ||
                ticket->get_ref<const std::string&>().size() > max_ticket_text)
                return refuse(refusal, RefusalKind::proof_or_ticket);
            request.ticket = ticket->get<std::string>();
        }
        if (with_ops) {
            const auto ops = item.find("ops");
            if (ops == item.end() || !ops->is_array()) return refuse(refusal, RefusalKind::not_a_request);
            if (ops->empty() || ops->size() > max_ops) return refuse(refusal, RefusalKind::op_count);
            bool whole = false;
            for (const auto& op : *ops) {
                auto parsed = operation(op, refusal);
                if (!parsed) return std::nullopt;
                // A zone is read whole at most once per request: its answer is bounded by the zone.
                if (parsed->kind == Operation::Kind::all && std::exchange(whole, true))
                    return refuse(refusal, RefusalKind::whole_twice);
                request.ops.push_back(std::move(*parsed));
            }
        }
        out.zones.push_back(std::move(request));
    }
    return out;
}

// A size as a person reads it: whole KiB or MiB where it is one.
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

bool valid_challenge(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), url_safe);
}

bool valid_note_name(std::string_view name) {
    return !name.empty() && name.size() <= max_name_bytes &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '!' && c <= '~'; });
}

unsigned refusal_status(RefusalKind kind) {
    return kind == RefusalKind::too_large || kind == RefusalKind::note_too_large ? 413 : 400;
}

std::string refusal_text(const Refusal& refusal) {
    switch (refusal.kind) {
        case RefusalKind::too_large:
            return "The request is too large: at most " + size_text(refusal.limit) + ".";
        case RefusalKind::not_json:
            return "The request is not JSON.";
        case RefusalKind::not_a_request:
            return "The request could not be read.";
        case RefusalKind::bad_challenge:
            return "The challenge is not 43 URL-safe Base64 characters.";
        case RefusalKind::zone_count:
            return "A request names 1 to " + std::to_string(max_zones) + " zones.";
        case RefusalKind::bad_zone:
            return "A zone or its proof is not unpadded URL-safe Base64 of 32 or 64 bytes.";
        case RefusalKind::zone_twice:
            return "A zone is named twice.";
        case RefusalKind::op_count:
            return "A zone takes 1 to " + std::to_string(max_ops) + " ops.";
        case RefusalKind::unknown_op:
            return "An op is none of all, read, write, create and delete.";
        case RefusalKind::bad_op:
            return "An op lacks its names, notes, name or note.";
        case RefusalKind::name_count:
            return "An op names 1 to " + std::to_string(max_names) + " notes.";
        case RefusalKind::bad_name:
            return "A note's name is 1 to " + std::to_string(max_name_bytes) + " characters from ! to ~.";
        case RefusalKind::note_too_large:
            return "A note is over its limit of " + size_text(refusal.limit) + " (" + std::to_string(refusal.limit) +
                   " bytes).";
        case RefusalKind::bad_base64:
            return "A note is not standard Base64.";
        case RefusalKind::whole_twice:
            return "A zone is read whole at most once a request.";
        case RefusalKind::proof_or_ticket:
            return "A zone carries its proof or its ticket (a text of at most " + std::to_string(max_ticket_text) +
                   " characters), not both.";
    }
    return "The request could not be read.";
}

std::optional<BoardRequest> parse_board_request(std::string_view body, Refusal& refusal) {
    return parse(body, true, max_request_body, refusal);
}

std::optional<BoardRequest> parse_watch_request(std::string_view body, Refusal& refusal) {
    return parse(body, false, max_watch_body, refusal);
}

std::optional<BoardRequest> parse_board_request(std::string_view body, std::string& error) {
    Refusal refusal;
    auto out = parse_board_request(body, refusal);
    error = out ? std::string() : refusal_text(refusal);
    return out;
}

std::optional<BoardRequest> parse_watch_request(std::string_view body, std::string& error) {
    Refusal refusal;
    auto out = parse_watch_request(body, refusal);
    error = out ? std::string() : refusal_text(refusal);
    return out;
}

std::string results_json(const std::vector<std::vector<OperationResult>>& results,
                         const std::vector<std::pair<ZoneId, std::string>>& tickets, std::int64_t ticket_seconds) {
    // Written straight into one string of its final size: the answer to a zone at its quota is
    // megabytes, and a document tree of it would hold it several times over.
    std::size_t size = 16;
    for (const auto& zone : results)
        for (const auto& result : zone) {
            size += 24;
            if (result.notes)
                for (const auto& [name, bytes] : *result.notes) size += 2 * name.size() + answer_cost(0, bytes.size());
        }
    size += tickets.size() * (6 + 43 + ticket_text_bytes) + 32;
    std::string out;
    out.reserve(size);
    out += R"({"zones":[)";
    for (std::size_t z = 0; z < results.size(); ++z) {
        out += z ? ",[" : "[";
        for (std::size_t r = 0; r < results[z].size(); ++r) {
            const auto& result = results[z][r];
            out += r ? ",{" : "{";
            if (result.notes) {
                out += R"("notes":{)";
                bool first = true;
                for (const auto& [name, bytes] : *result.notes) {
                    out += first ? "\"" : ",\"";
                    first = false;
                    // Names are visible ASCII: only these two need escaping.
                    for (const char c : name) {
                        if (c == '"' || c == '\\') out += '\\';
                        out += c;
                    }
                    out += "\":\"";
                    out += crypto::base64_encode(crypto::ByteView(bytes.data(), bytes.size()));
                    out += '"';
                }
                out += '}';
            }
            if (result.created) {
                if (result.notes) out += ',';
                out += *result.created ? R"("created":true)" : R"("created":false)";
            }
            out += '}';
        }
        out += ']';
    }
    out += ']';
    if (!tickets.empty()) {
        // Zones and tickets are URL-safe Base64: nothing to escape.
        out += R"(,"tickets":{)";
        for (std::size_t t = 0; t < tickets.size(); ++t) {
            out += t ? ",\"" : "\"";
            out += zone_text(tickets[t].first);
            out += "\":\"";
            out += tickets[t].second;
            out += '"';
        }
        out += R"(},"ticket_seconds":)";
        out += std::to_string(ticket_seconds);
    }
    out += '}';
    return out;
}

std::string proof_message(const ZoneId& zone, std::string_view challenge) {
    std::string message(constants::board_proof_label);
    message.append(reinterpret_cast<const char*>(zone.data()), zone.size());
    message.append(challenge);
    return message;
}

bool proof_holds(const ZoneRequest& zone, std::string_view challenge) {
    if (!zone.ticket.empty()) return false;
    const auto message = proof_message(zone.zone, challenge);
    crypto::Key32 key{};
    std::copy(zone.zone.begin(), zone.zone.end(), key.begin());
    crypto::Signature64 signature{};
    std::copy(zone.proof.begin(), zone.proof.end(), signature.begin());
    return crypto::ed25519_verify(
        key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature);
}

bool proofs_hold(const BoardRequest& request) {
    return std::all_of(request.zones.begin(), request.zones.end(),
                       [&](const ZoneRequest& zone) { return proof_holds(zone, request.challenge); });
}

std::string zone_text(const ZoneId& zone) { return crypto::base64url_encode(crypto::ByteView(zone.data(), zone.size())); }

std::string changed_message(const ZoneId& zone) { return "changed " + zone_text(zone); }

}  // namespace qm::relay::board
