// The note board's requests and answers as they travel between the relay and its clients: a
// zone is a set of named opaque notes, named by the Ed25519 public key derived from the zone's
// secret; a request proves the zone's key by signing a challenge that the relay issued. Values
// and pure functions only (no I/O, no clock); any thread.
//
// POST /v1/board/challenge answers a challenge (43 URL-safe Base64 characters, used once,
// within `challenge_lifetime`). POST /v1/board takes a JSON body
//   {"challenge":"…","zones":[{"zone":"…","proof":"…","ops":[op,…]},…]}
// with the ops {"op":"all"} (at most once per zone), {"op":"read","names":[…]},
// {"op":"write","notes":{name:Base64,…}}, {"op":"create","name":…,"note":Base64} and
// {"op":"delete","names":[…]}, and answers
//   {"zones":[[result,…],…]}
// with one result per op, in order: {"notes":{name:Base64,…}} for all and read, {"created":b}
// for create, {} otherwise. The WebSocket /v1/board/watch takes one message (text or binary)
//   {"challenge":"…","zones":[{"zone":"…","proof":"…"},…]}
// answers "ok", and then sends "changed <zone>" whenever a note of one of those zones changes.
// Zones and proofs are unpadded URL-safe Base64 (43 and 86 characters), notes standard Base64.
// Every answer to POST /v1/board carries a fresh challenge in the header `board_challenge_header`,
// for the client's next request, which then takes one round trip instead of two.
// A zone may carry, in place of its proof, the ticket ("ticket":"…", zone_ticket.h) that an
// answer gave for it: an answer to a request whose proofs held adds
//   "tickets":{zone:ticket,…},"ticket_seconds":n
// with a ticket for each zone it proved, good for n seconds. Clients that keep no tickets
// ignore them and prove every request.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::relay::board {

using Bytes = std::vector<std::uint8_t>;
using ZoneId = std::array<std::uint8_t, 32>;
using Proof = std::array<std::uint8_t, 64>;

inline constexpr std::string_view challenge_path = "/v1/board/challenge";
inline constexpr std::string_view board_path = "/v1/board";
inline constexpr std::string_view watch_path = "/v1/board/watch";
inline constexpr std::string_view board_challenge_header = "X-Quillmere-Challenge";

// Sizes: a note's name is 1 to 200 visible ASCII characters, a note at most 64 KiB.
inline constexpr std::size_t max_name_bytes = 200;
inline constexpr std::size_t max_note_bytes = 64 * 1024;
// The most zones one request or watch names, ops per zone, and names or notes per op.
inline constexpr std::size_t max_zones = 256;
inline constexpr std::size_t max_ops = 16;
inline constexpr std::size_t max_names = 256;
// The largest body of a request and of a watch's subscription.
inline constexpr std::size_t max_request_body = 1u << 20;
inline constexpr std::size_t max_watch_body = 64 * 1024;
inline constexpr std::chrono::seconds challenge_lifetime{60};

struct Operation {
    enum class Kind { all, read, write, create, remove };
    Kind kind = Kind::all;
    std::vector<std::string> names;      // read, remove; create: the one name
    std::map<std::string, Bytes> notes;  // write; create: the one note
    bool writes() const { return kind == Kind::write || kind == Kind::create; }
};

struct ZoneRequest {
    ZoneId zone{};
    Proof proof{};
    std::vector<Operation> ops;
    // The ticket the zone came with instead of a proof; empty when it came with a proof.
    std::string ticket{};
};

struct BoardRequest {
    std::string challenge;
    std::vector<ZoneRequest> zones;
};

struct OperationResult {
    std::optional<std::map<std::string, Bytes>> notes;  // all, read
    std::optional<bool> created;                        // create
};

// What a note adds to an answer's JSON text: its name, its Base64 and the punctuation.
constexpr std::size_t answer_cost(std::size_t name_bytes, std::size_t note_bytes) {
    return name_bytes + (note_bytes + 2) / 3 * 4 + 6;
}

// Why a request or a watch's subscription was refused, and the limit it passed where one did.
enum class RefusalKind {
    too_large,       // the body is over its limit
    not_json,        // the body is not JSON
    not_a_request,   // not an object with a challenge and zones, or a field of the wrong type
    bad_challenge,   // not a challenge's form
    zone_count,      // no zones, or more than `max_zones`
    bad_zone,        // a zone or its proof is not unpadded URL-safe Base64 of 32 or 64 bytes
    zone_twice,      // one zone named twice
    op_count,        // a zone with no ops, or more than `max_ops`
    unknown_op,      // an op none of all, read, write, create, delete
    bad_op,          // an op without its names, notes, name or note
    name_count,      // an op naming no notes, or more than `max_names`
    bad_name,        // a note's name outside its form
    note_too_large,  // a note over `max_note_bytes`
    bad_base64,      // a note that is not standard Base64
    whole_twice,     // a zone read whole twice in one request
    proof_or_ticket, // a zone with both a proof and a ticket, neither, or a ticket that is no short text
};
struct Refusal {
    RefusalKind kind = RefusalKind::not_a_request;
    std::size_t limit = 0;  // the limit passed (too_large, note_too_large), else 0
};
// The HTTP status of a refusal: 413 for what is over a size limit, else 400.
unsigned refusal_status(RefusalKind kind);
// The sentence the client is answered, naming the limit where there is one.
std::string refusal_text(const Refusal& refusal);

// A challenge text: 43 characters of the URL-safe Base64 alphabet.
bool valid_challenge(std::string_view text);
// A note's name: 1 to `max_name_bytes` characters from '!' to '~'.
bool valid_note_name(std::string_view name);

// The request body, or nothing with `refusal` set to why not.
std::optional<BoardRequest> parse_board_request(std::string_view body, Refusal& refusal);
// A watch's subscription: the challenge and the proven zones (no ops).
std::optional<BoardRequest> parse_watch_request(std::string_view body, Refusal& refusal);
// The same with the refusal's sentence.
std::optional<BoardRequest> parse_board_request(std::string_view body, std::string& error);
std::optional<BoardRequest> parse_watch_request(std::string_view body, std::string& error);
// The answer body for the results of every zone's ops, in the request's order, with the tickets
// (zone, ticket) for the zones the request proved, good for `ticket_seconds`.
std::string results_json(const std::vector<std::vector<OperationResult>>& results,
                         const std::vector<std::pair<ZoneId, std::string>>& tickets = {},
                         std::int64_t ticket_seconds = 0);

// What a zone's key signs to open it for the request that carries `challenge`.
std::string proof_message(const ZoneId& zone, std::string_view challenge);
// Whether the zone's proof is the zone key's signature of `challenge` (none for a zone that came
// with a ticket).
bool proof_holds(const ZoneRequest& zone, std::string_view challenge);
// Whether every zone's proof is the zone key's signature of the request's challenge.
bool proofs_hold(const BoardRequest& request);

std::string zone_text(const ZoneId& zone);
// The text a watch is sent when a note of `zone` changed.
std::string changed_message(const ZoneId& zone);

}  // namespace qm::relay::board
