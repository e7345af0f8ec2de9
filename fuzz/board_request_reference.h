// The board request reader as it was first written, over a whole JSON document: the fuzz
// target checks that the relay's reader (which reads the text once into a flat list of its
// values instead) takes and refuses every input exactly as this one does, with the same refusal
// and the same request.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "relay/board/board_protocol.h"

namespace reference {

using namespace qm::relay::board;
namespace crypto = qm::crypto;
using json = nlohmann::json;

// Counted in bytes of the ticket's text; exactly 128 still passes, because parse refuses only
// larger sizes.
constexpr std::size_t max_ticket_text = 128;

inline bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads a base64url text that must decode to exactly N bytes: unpadded, 32 bytes take 43
// characters and 64 bytes take 86. The alphabet is tested before decoding, so "+", "/" and "=" are
// refused whatever the decoder itself would accept. It sets no refusal; the caller chooses one.
template <std::size_t N>
inline std::optional<std::array<std::uint8_t, N>> fixed_bytes(const json& value) {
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
inline std::nullopt_t refuse(Refusal& refusal, RefusalKind kind, std::size_t limit = 0) {
    // The nullopt converts to whichever optional the caller returns, so one return statement both
    // records the reason and stops the reading. The limit stays 0 except where a size in bytes was
    // exceeded.
    refusal = {kind, limit};
    return std::nullopt;
}

// The size limit applies to the decoded bytes, not to the longer base64 text, so it can be tested
// only after decoding. A value that is not a string gets the same refusal as undecodable text.
inline std::optional<Bytes> note_bytes(const json& value, Refusal& refusal) {
    if (!value.is_string()) return refuse(refusal, RefusalKind::bad_base64);
    auto bytes = crypto::base64_decode(value.get_ref<const std::string&>());
    if (!bytes) return refuse(refusal, RefusalKind::bad_base64);
    if (bytes->size() > max_note_bytes) return refuse(refusal, RefusalKind::note_too_large, max_note_bytes);
    return std::move(*bytes);
}

// The count is tested before any name is looked at, so an overlong list gets name_count even if it
// also holds bad names. Order and repeats are kept: a name given twice counts as two.
inline std::optional<std::vector<std::string>> name_list(const json& value, Refusal& refusal) {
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

// Reads only the members its kind of op needs and ignores others. Where a helper such as name_list
// or note_bytes fails, it has already set the refusal, so a plain nullopt is returned to keep that
// more exact reason.
inline std::optional<Operation> operation(const json& value, Refusal& refusal) {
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
        // The parsed object holds each key once, so emplace cannot meet a name that is already
        // there.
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
        // A missing note is refused here, but a note of the wrong type passes on to note_bytes and
        // is refused as bad_base64.
        if (name == value.end() || note == value.end() || !name->is_string()) return refuse(refusal, RefusalKind::bad_op);
        const auto& text = name->get_ref<const std::string&>();
        if (!valid_note_name(text)) return refuse(refusal, RefusalKind::bad_name);
        auto bytes = note_bytes(*note, refusal);
        if (!bytes) return std::nullopt;
        // The name is stored both as the only entry of names and as the key of its note.
        out.names = {text};
        out.notes.emplace(text, std::move(*bytes));
    } else {
        return refuse(refusal, RefusalKind::unknown_op);
    }
    return out;
}

// The challenge and the zones with their proofs (and, when `with_ops`, their ops).
inline std::optional<BoardRequest> parse(std::string_view body, bool with_ops, std::size_t limit, Refusal& refusal) {
    // The order of the checks is part of the result: an input with several faults gets the refusal
    // of the first one reached. An empty zones list together with a bad challenge, for example,
    // gives zone_count. The size comes first, so an oversized body is never parsed.
    if (body.size() > limit) return refuse(refusal, RefusalKind::too_large, limit);
    // The last argument turns exceptions off; malformed text then gives a discarded value, which
    // the next line tests.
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
    // Holds decoded ids, so zones are compared by their bytes rather than by their text.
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
        // Proof and ticket both start empty; the test above ensures that just one of them is
        // present to be filled in below.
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
        // Without with_ops, an "ops" member is not looked at, so even a malformed one causes no
        // refusal and request.ops receives nothing.
        if (with_ops) {
            const auto ops = item.find("ops");
            if (ops == item.end() || !ops->is_array()) return refuse(refusal, RefusalKind::not_a_request);
            if (ops->empty() || ops->size() > max_ops) return refuse(refusal, RefusalKind::op_count);
            // Declared inside the zone loop, so each zone may have its own "all". For the ops all,
            // read, all, the first exchange returns false and sets the flag, the read skips the
            // exchange, and the third op gets true and is refused.
            bool whole = false;
            for (const auto& op : *ops) {
                // The first refused op ends the whole request; the zones and ops read before it
                // are discarded.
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


}  // namespace reference
