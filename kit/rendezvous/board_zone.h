// The client's side of the relay's note board format: a zone made from a 32-byte secret (its
// Ed25519 key derived from the secret, its id the public key), the proof that opens it for one
// challenge, the bodies of requests and watches, and the reading of the relay's answers. The
// relay learns a zone's id, never the secret. Values and pure functions; any thread.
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

#include "kit/rendezvous/rendezvous.h"

namespace qm::rendezvous {

class BoardZone {
public:
    static BoardZone of(const PresenceSecret& secret);
    BoardZone(const BoardZone& other) = default;
    BoardZone& operator=(const BoardZone& other) = default;
    ~BoardZone();

    const std::array<std::uint8_t, 32>& id() const { return id_; }
    // Unpadded URL-safe Base64 (43 characters), as the relay names the zone.
    std::string idText() const;
    // The zone key's signature of the proof message for `challenge` (86 characters).
    std::string proof(std::string_view challenge) const;

    friend bool operator==(const BoardZone& a, const BoardZone& b) { return a.id_ == b.id_; }

private:
    BoardZone() = default;
    std::array<std::uint8_t, 32> seed_{};
    std::array<std::uint8_t, 32> id_{};
};

struct BoardOp {
    enum class Kind { all, read, write, create, remove };
    Kind kind = Kind::all;
    std::vector<std::string> names;       // read, remove
    std::map<std::string, Bytes> notes;   // write; create: exactly one

    static BoardOp all() { return {Kind::all, {}, {}}; }
    static BoardOp read(std::vector<std::string> names) { return {Kind::read, std::move(names), {}}; }
    static BoardOp write(std::map<std::string, Bytes> notes) { return {Kind::write, {}, std::move(notes)}; }
    static BoardOp create(std::string name, Bytes note) { return {Kind::create, {}, {{std::move(name), std::move(note)}}}; }
    static BoardOp remove(std::vector<std::string> names) { return {Kind::remove, std::move(names), {}}; }
};

struct BoardZoneOps {
    BoardZone zone;
    std::vector<BoardOp> ops;
};

// What the relay answered for one op.
struct BoardOpResult {
    std::map<std::string, Bytes> notes;  // all, read
    std::optional<bool> created;         // create
};

// What the relay takes: a note's name is 1 to 200 characters from '!' to '~', a note at most
// 64 KiB, one request names at most 256 zones.
inline constexpr std::size_t boardNameLimit = 200;
inline constexpr std::size_t boardNoteLimit = 64 * 1024;
inline constexpr std::size_t boardZonesPerRequest = 256;
// And the most zones one watch subscribes.
inline constexpr std::size_t boardZonesPerWatch = 256;
bool validBoardNoteName(std::string_view name);

// {"challenge":…,"zones":[{"zone":…,"proof":…,"ops":[…]},…]}; a zone with a ticket in
// `tickets` (by position; empty: none) carries "ticket":… instead of its proof.
std::string boardRequestBody(std::string_view challenge, const std::vector<BoardZoneOps>& zones,
                             const std::vector<std::string>& tickets = {});
// {"challenge":…,"zones":[{"zone":…,"proof":…},…]}
std::string boardWatchBody(std::string_view challenge, const std::vector<BoardZone>& zones);

// The tickets an answer gave: the zones it names among those of the request (by position), each
// with its ticket, good for `seconds` from when the answer came.
struct BoardTickets {
    std::vector<std::pair<std::size_t, std::string>> tickets;
    std::chrono::seconds seconds{0};
};
// The longest ticket kept, and the most time one is trusted for whatever the relay says.
inline constexpr std::size_t boardTicketLimit = 128;
inline constexpr std::chrono::seconds boardTicketTimeLimit{3600};

// The answer to a request of `zones`: one result per op, in order; none when the answer does not
// have exactly that shape (a zone or op missing or extra, notes that are not Base64, a create
// without its outcome, a note or name the relay would not hold). With `tickets`, the tickets it
// gave for zones of the request (entries that are not one, or name another zone, are left out;
// a relay that gives none leaves it empty).
std::optional<std::vector<std::vector<BoardOpResult>>> parseBoardAnswer(std::string_view body,
                                                                       const std::vector<BoardZoneOps>& zones,
                                                                       BoardTickets* tickets = nullptr);
// The zone id that a watch's "changed <zone>" message names, none for anything else.
std::optional<std::array<std::uint8_t, 32>> changedZone(std::string_view message);

// What a refusal's Retry-After header asks, in seconds: a whole number of them (blanks around it
// allowed), at most a day; none for an absent header, a date or anything else.
std::optional<double> retryAfterSeconds(std::string_view header);

}  // namespace qm::rendezvous
