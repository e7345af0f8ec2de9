/*
 * Turns zones and their ops into the relay's JSON and reads its answers back. A request names its
 * zones in order, each opened by a ticket or by a signature over the challenge, and the answer is
 * matched to that request purely by position, so parseBoardAnswer() must be given the same zones
 * and ops that boardRequestBody() got. Answers are checked strictly, and one wrong part rejects
 * the whole; tickets are the exception, as unusable ones are just left out. No function here does
 * any input or output.
 */
#include "kit/rendezvous/board_zone.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"

namespace qm::rendezvous {

namespace {

using json = nlohmann::json;

// Borrows the text's memory without copying, so the text must outlive the view.
crypto::ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Notes travel in the standard Base64 alphabet, unlike zone ids and proofs, which use the URL-safe
// one.
std::string base64(const Bytes& bytes) { return crypto::base64_encode(bytes); }

json opJSON(const BoardOp& op) {
    switch (op.kind) {
        case BoardOp::Kind::all:
            return {{"op", "all"}};
        case BoardOp::Kind::read:
            return {{"op", "read"}, {"names", op.names}};
        case BoardOp::Kind::remove:
            return {{"op", "delete"}, {"names", op.names}};
        case BoardOp::Kind::write: {
            json notes = json::object();
            for (const auto& [name, note] : op.notes) notes[name] = base64(note);
            return {{"op", "write"}, {"notes", std::move(notes)}};
        }
        case BoardOp::Kind::create: {
            // Relies on there being a note: with an empty map this would dereference end().
            // BoardOp::create puts in exactly one.
            const auto& [name, note] = *op.notes.begin();
            return {{"op", "create"}, {"name", name}, {"note", base64(note)}};
        }
    }
    return {};
}

// All or nothing: one bad name, non-text value or oversized note fails the whole set, so a caller
// never takes a partial board for a complete one.
std::optional<std::map<std::string, Bytes>> notesOf(const json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, Bytes> notes;
    for (const auto& [name, text] : value.items()) {
        if (!validBoardNoteName(name) || !text.is_string()) return std::nullopt;
        auto bytes = crypto::base64_decode(text.get_ref<const std::string&>());
        // The limit is on decoded bytes: 65,536 pass, 65,537 do not, though the Base64 text is
        // about a third longer.
        if (!bytes || bytes->size() > boardNoteLimit) return std::nullopt;
        notes.emplace(name, std::move(*bytes));
    }
    return notes;
}

// "tickets":{zone:ticket,…} and "ticket_seconds":n, for zones of the request only.
BoardTickets ticketsOf(const json& value, const std::vector<BoardZoneOps>& zones) {
    // Each early return gives an empty result rather than an error, since the next request can
    // open its zones with proofs instead.
    BoardTickets out;
    const auto list = value.find("tickets");
    const auto seconds = value.find("ticket_seconds");
    if (list == value.end() || !list->is_object() || seconds == value.end() || !seconds->is_number_integer())
        return out;
    const auto time = seconds->get<std::int64_t>();
    if (time <= 0) return out;
    // An answer of 86,400 s is cut to 3,600; one of 600 s stays as it is.
    out.seconds = std::chrono::seconds(std::min<std::int64_t>(time, boardTicketTimeLimit.count()));
    // Walks the request's zones, not the relay's list, so a ticket for a zone that was not asked
    // about is never looked at. The index kept is the zone's position in the request.
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const auto found = list->find(zones[z].zone.idText());
        if (found == list->end() || !found->is_string()) continue;
        const auto& text = found->get_ref<const std::string&>();
        // Sent back as it came, inside a JSON text: printable ASCII only.
        if (text.empty() || text.size() > boardTicketLimit ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c <= '~' && c != '"' && c != '\\'; }))
            continue;
        out.tickets.emplace_back(z, text);
    }
    return out;
}

}  // namespace

BoardZone BoardZone::of(const PresenceSecret& secret) {
    BoardZone zone;
    // The same secret gives the same seed and so the same zone, which lets computers sharing a
    // secret meet without exchanging an id.
    zone.seed_ = crypto::hmac_sha256(secret.raw(), view(constants::board_zone_key_label));
    zone.id_ = crypto::ed25519_public(zone.seed_);
    return zone;
}

// Each copy of a zone holds the seed and wipes its own when it goes.
BoardZone::~BoardZone() { crypto::wipe(seed_.data(), seed_.size()); }

std::string BoardZone::idText() const { return crypto::base64url_encode(id_); }

std::string BoardZone::proof(std::string_view challenge) const {
    // Label, the 32 raw id bytes, then the challenge, with no separators. The signature covers
    // these exact bytes, so a change of order or encoding makes every proof fail at the relay.
    std::string message(constants::board_proof_label);
    message.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    message.append(challenge);
    return crypto::base64url_encode(crypto::ed25519_sign(seed_, view(message)));
}

bool validBoardNoteName(std::string_view name) {
    // The range leaves out the space, control characters and all bytes beyond ASCII, whether char
    // is signed or not.
    return !name.empty() && name.size() <= boardNameLimit &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::string boardRequestBody(std::string_view challenge, const std::vector<BoardZoneOps>& zones,
                             const std::vector<std::string>& tickets) {
    json list = json::array();
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const auto& zone = zones[z];
        json ops = json::array();
        for (const auto& op : zone.ops) ops.push_back(opJSON(op));
        // `tickets` may be shorter than `zones`: with three zones and the tickets {"", "abc"}, the
        // second zone sends its ticket while the first and third sign the challenge.
        if (z < tickets.size() && !tickets[z].empty())
            list.push_back({{"zone", zone.zone.idText()}, {"ticket", tickets[z]}, {"ops", std::move(ops)}});
        else
            list.push_back({{"zone", zone.zone.idText()}, {"proof", zone.zone.proof(challenge)}, {"ops", std::move(ops)}});
    }
    // dump() throws on text that is not UTF-8, so the challenge and the names must be valid UTF-8.
    return json{{"challenge", challenge}, {"zones", std::move(list)}}.dump();
}

std::string boardWatchBody(std::string_view challenge, const std::vector<BoardZone>& zones) {
    json list = json::array();
    for (const auto& zone : zones) list.push_back({{"zone", zone.idText()}, {"proof", zone.proof(challenge)}});
    return json{{"challenge", challenge}, {"zones", std::move(list)}}.dump();
}

std::optional<std::vector<std::vector<BoardOpResult>>> parseBoardAnswer(std::string_view body,
                                                                       const std::vector<BoardZoneOps>& zones,
                                                                       BoardTickets* tickets) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line turns into none.
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto list = value.find("zones");
    if (list == value.end() || !list->is_array() || list->size() != zones.size()) return std::nullopt;
    std::vector<std::vector<BoardOpResult>> out;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const auto& results = (*list)[z];
        const auto& ops = zones[z].ops;
        // Results carry no op name, so an equal count is what allows result o to be read as the
        // answer to op o.
        if (!results.is_array() || results.size() != ops.size()) return std::nullopt;
        auto& zoneResults = out.emplace_back();
        for (std::size_t o = 0; o < ops.size(); ++o) {
            const auto& result = results[o];
            if (!result.is_object()) return std::nullopt;
            // For write and remove any object will do as the answer, and the result stays empty.
            BoardOpResult read;
            const auto kind = ops[o].kind;
            if (kind == BoardOp::Kind::all || kind == BoardOp::Kind::read) {
                const auto notes = result.find("notes");
                if (notes == result.end()) return std::nullopt;
                auto parsed = notesOf(*notes);
                if (!parsed) return std::nullopt;
                read.notes = std::move(*parsed);
            } else if (kind == BoardOp::Kind::create) {
                const auto created = result.find("created");
                if (created == result.end() || !created->is_boolean()) return std::nullopt;
                read.created = created->get<bool>();
            }
            zoneResults.push_back(std::move(read));
        }
    }
    // Set only once the whole answer has been accepted; after a failure the caller's tickets are
    // unchanged.
    if (tickets) *tickets = ticketsOf(value, zones);
    return out;
}

std::optional<std::array<std::uint8_t, 32>> changedZone(std::string_view message) {
    constexpr std::string_view prefix = "changed ";
    if (!message.starts_with(prefix)) return std::nullopt;
    const auto bytes = crypto::base64url_decode(message.substr(prefix.size()));
    // The length is checked before the copy below, which would overrun the 32-byte array with a
    // longer id.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace qm::rendezvous

namespace qm::rendezvous {

std::optional<double> retryAfterSeconds(std::string_view header) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    // Nine digits reach at most 999,999,999, which fits in 32 bits, so the sum below cannot
    // overflow.
    if (header.empty() || header.size() > 9) return std::nullopt;
    std::uint32_t seconds = 0;
    for (const char c : header) {
        if (c < '0' || c > '9') return std::nullopt;
        // "120" goes 1, 12, 120. A sign, a decimal point or a date's letters have already ended
        // the reading with none.
        seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // More than a day is refused, not cut down: "86400" gives 86,400 and "86401" gives none.
    if (seconds > 86'400) return std::nullopt;
    return static_cast<double>(seconds);
}

}  // namespace qm::rendezvous
