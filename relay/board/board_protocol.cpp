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

std::optional<Bytes> note_bytes(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto bytes = crypto::base64_decode(value.get_ref<const std::string&>());
    if (!bytes || bytes->size() > max_note_bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::vector<std::string>> name_list(const json& value) {
    if (!value.is_array() || value.empty() || value.size() > max_names) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : value) {
        if (!item.is_string() || !valid_note_name(item.get_ref<const std::string&>())) return std::nullopt;
        names.push_back(item.get<std::string>());
    }
    return names;
}

std::optional<Operation> operation(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto op = value.find("op");
    if (op == value.end() || !op->is_string()) return std::nullopt;
    const auto& kind = op->get_ref<const std::string&>();
    Operation out;
    if (kind == "all") {
        out.kind = Operation::Kind::all;
    } else if (kind == "read" || kind == "delete") {
        out.kind = kind == "read" ? Operation::Kind::read : Operation::Kind::remove;
        const auto names = value.find("names");
        if (names == value.end()) return std::nullopt;
        auto list = name_list(*names);
        if (!list) return std::nullopt;
        out.names = std::move(*list);
    } else if (kind == "write") {
        out.kind = Operation::Kind::write;
        const auto notes = value.find("notes");
        if (notes == value.end() || !notes->is_object() || notes->empty() || notes->size() > max_names)
            return std::nullopt;
        for (const auto& [name, note] : notes->items()) {
            auto bytes = note_bytes(note);
            if (!valid_note_name(name) || !bytes) return std::nullopt;
            out.notes.emplace(name, std::move(*bytes));
        }
    } else if (kind == "create") {
        out.kind = Operation::Kind::create;
        const auto name = value.find("name");
        const auto note = value.find("note");
        if (name == value.end() || note == value.end() || !name->is_string()) return std::nullopt;
        auto bytes = note_bytes(*note);
        const auto& text = name->get_ref<const std::string&>();
        if (!valid_note_name(text) || !bytes) return std::nullopt;
        out.names = {text};
        out.notes.emplace(text, std::move(*bytes));
    } else {
        return std::nullopt;
    }
    return out;
}

// The challenge and the zones with their proofs (and, when `with_ops`, their ops).
std::optional<BoardRequest> parse(std::string_view body, bool with_ops, std::size_t limit, std::string& error) {
    error = "The request could not be read.";
    if (body.size() > limit) {
        error = "The request is too large.";
        return std::nullopt;
    }
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto challenge = value.find("challenge");
    const auto zones = value.find("zones");
    if (challenge == value.end() || zones == value.end() || !challenge->is_string() || !zones->is_array() ||
        zones->empty() || zones->size() > max_zones)
        return std::nullopt;
    BoardRequest out;
    out.challenge = challenge->get<std::string>();
    if (!valid_challenge(out.challenge)) return std::nullopt;
    std::set<ZoneId> seen;
    for (const auto& item : *zones) {
        if (!item.is_object()) return std::nullopt;
        const auto zone = item.find("zone");
        const auto proof = item.find("proof");
        const auto ticket = item.find("ticket");
        // A proof or a ticket, not both.
        if (zone == item.end() || (proof == item.end()) == (ticket == item.end())) return std::nullopt;
        auto id = fixed_bytes<32>(*zone);
        if (!id || !seen.insert(*id).second) return std::nullopt;
        ZoneRequest request{*id, {}, {}};
        if (proof != item.end()) {
            auto signature = fixed_bytes<64>(*proof);
            if (!signature) return std::nullopt;
            request.proof = *signature;
        } else {
            // What a ticket holds is the board's to judge; here only that it is a short text.
            if (!ticket->is_string() || ticket->get_ref<const std::string&>().empty() ||
                ticket->get_ref<const std::string&>().size() > max_ticket_text)
                return std::nullopt;
            request.ticket = ticket->get<std::string>();
        }
        if (with_ops) {
            const auto ops = item.find("ops");
            if (ops == item.end() || !ops->is_array() || ops->empty() || ops->size() > max_ops) return std::nullopt;
            bool whole = false;
            for (const auto& op : *ops) {
                auto parsed = operation(op);
                if (!parsed) return std::nullopt;
                // A zone is read whole at most once per request: its answer is bounded by the zone.
                if (parsed->kind == Operation::Kind::all && std::exchange(whole, true)) return std::nullopt;
                request.ops.push_back(std::move(*parsed));
            }
        }
        out.zones.push_back(std::move(request));
    }
    error.clear();
    return out;
}

}  // namespace

bool valid_challenge(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), url_safe);
}

bool valid_note_name(std::string_view name) {
    return !name.empty() && name.size() <= max_name_bytes &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::optional<BoardRequest> parse_board_request(std::string_view body, std::string& error) {
    return parse(body, true, max_request_body, error);
}

std::optional<BoardRequest> parse_watch_request(std::string_view body, std::string& error) {
    return parse(body, false, max_watch_body, error);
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
