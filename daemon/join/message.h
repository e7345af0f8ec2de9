// The daemon's model of the session message catalogue: 104 named cases, each a tag and a
// payload object of typed fields, and `Other`, a message of a kind this daemon doesn't know,
// kept as its tag and raw payload so it can be written back unchanged. A read message holds
// its payload in canonical form (every field converted to its kind, other keys dropped), so
// writing is one sorted-key JSON writer. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/join/json_text.h"

namespace quillmered::join {

inline constexpr std::size_t named_cases = 104;
inline constexpr std::size_t other_case = named_cases;

struct WireMessage {
    std::size_t index = other_case;  // position in the catalogue; `other_case` for Other
    std::string tag;
    Value payload;  // canonical for a named case, as parsed for Other

    bool is(std::string_view t) const { return index != other_case && tag == t; }
};

// The tag at a position, and the position of a tag (nothing when the catalogue lacks it).
std::string_view case_tag(std::size_t index);
std::optional<std::size_t> case_index(std::string_view tag);

// The case dispatch: a tag and its payload (nothing for a bare tag) to a named case, or the
// reading error ("unknown variant `…`, expected one of …" for a tag the catalogue lacks).
Result<WireMessage> deserialize(std::string_view tag, const Value* payload);
// The message writer: the one-member object of a named case; refuses Other.
Result<Value> serialize(const WireMessage& message);

// One control record's body to a message: unknown kinds become Other, every other failure is
// one text ("fileEnd: missing field `sha256`").
Result<WireMessage> read_message(std::string_view text);
// The compact JSON text of a message, keys sorted at every depth; never fails.
std::string message_text(const WireMessage& message);

// A payload of the case with every field set, optional ones included, each to a sample of its
// kind: for checking the catalogue end to end and seeding fuzzers.
Value example_payload(std::size_t index);

// The record that `meshJoin` and `meshIdentity` carry.
struct MeshPeer {
    std::string name;
    Bytes public_key;
    bool is_lighthouse = false;
    std::optional<std::string> endpoint;
    std::optional<std::vector<std::string>> candidates;
};

WireMessage redeem_invite(std::string_view id, const Bytes& secret);
WireMessage mesh_join(const MeshPeer& peer);
// The peer of a read `meshJoin`, `meshIdentity` message.
MeshPeer mesh_peer_of(const WireMessage& message);

}  // namespace quillmered::join
