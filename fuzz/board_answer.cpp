// The relay's answer to a note board request as the host reads it (kit/rendezvous/board_zone.h):
// the first byte picks the shape of the request it answers (which ops, for one or two zones), the
// rest is the answer. What is read must have one result per op, with notes only the relay would
// hold, and tickets only for zones of the request, each a short printable text, with a time of at
// most an hour; a watch's message is read as the zone it names, a refusal's Retry-After as its
// seconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/rendezvous/board_zone.h"

using namespace qm::rendezvous;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::vector<BoardZoneOps>& shape(std::uint8_t which) {
    static const auto zoneA = BoardZone::of(*PresenceSecret::make(Bytes(32, 1)));
    static const auto zoneB = BoardZone::of(*PresenceSecret::make(Bytes(32, 2)));
    static const std::vector<std::vector<BoardZoneOps>> shapes{
        {{zoneA, {BoardOp::all()}}},
        {{zoneA, {BoardOp::read({"a"}), BoardOp::create("m", Bytes{1})}}},
        {{zoneA, {BoardOp::write({{"n", Bytes{2}}}), BoardOp::remove({"n"})}}, {zoneB, {BoardOp::read({"k"})}}},
    };
    return shapes[which % shapes.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& zones = shape(data[0]);
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    BoardTickets tickets;
    if (const auto answer = parseBoardAnswer(body, zones, &tickets)) {
        check(answer->size() == zones.size());
        check(tickets.seconds.count() >= 0 && tickets.seconds <= boardTicketTimeLimit);
        for (const auto& [zone, ticket] : tickets.tickets)
            check(zone < zones.size() && !ticket.empty() && ticket.size() <= boardTicketLimit);
        for (std::size_t z = 0; z < zones.size(); ++z) {
            check((*answer)[z].size() == zones[z].ops.size());
            for (std::size_t o = 0; o < zones[z].ops.size(); ++o) {
                const auto& result = (*answer)[z][o];
                check(result.created.has_value() == (zones[z].ops[o].kind == BoardOp::Kind::create));
                for (const auto& [name, note] : result.notes) check(validBoardNoteName(name) && note.size() <= boardNoteLimit);
            }
        }
    }
    if (const auto zone = changedZone(body)) check(body.starts_with("changed "));
    if (const auto wait = retryAfterSeconds(body)) check(*wait >= 0 && *wait <= 86'400);
    return 0;
}
