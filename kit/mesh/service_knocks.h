// Two rule sets applied before files are written for the network daemon: which knock addresses
// may be handed over and the new text of "knocks.json", and when each peer's access to the
// private network ends. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/date.h"
#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"

namespace qm::mesh {

struct ServiceKnocks {
    static constexpr double lifetime = 900;
    static constexpr std::size_t maxAddresses = 16;
    // How far a knock's own date may lie from now before now is recorded instead.
    static constexpr double dateTolerance = 86400;

    // Whether the daemon may call the address back (see CallableAddress).
    static bool isCallable(std::string_view address);

    // The new "knocks.json": the entries of `existing` at most `lifetime` old, kept as read, and
    // for `key` the first 16 callable addresses in canonical form with the knock's date (now,
    // when the date is more than a day away; never later than now). An unreadable `existing`
    // counts as empty. Fails only when the text cannot be written (the reason).
    static Expected<std::string, std::string> adding(const std::vector<std::string>& addresses,
                                                     coding::ByteView key, coding::Date sent,
                                                     const std::optional<std::string>& existing, coding::Date now);
};

struct MeshAccessDeadlines {
    // For each peer key: none for a computer; a key some source holds directly takes that
    // source's deadline (none without one); any other key the latest deadline of the sources
    // that introduce it, none when one of them has none or none introduces it. Only keys that
    // expire are in the result.
    static std::map<coding::Bytes, coding::Date> compute(
        const std::vector<coding::Bytes>& peers, const std::map<std::string, coding::Bytes>& direct,
        const std::map<std::string, std::set<coding::Bytes>>& introductions,
        const std::map<std::string, coding::Date>& deadlines, const std::set<coding::Bytes>& computers);
};

// A key as lower-case hexadecimal, two digits per byte.
std::string hexKey(coding::ByteView key);
// Hexadecimal text (either case) to bytes; nothing for an odd length or a pair that is no hex.
std::optional<coding::Bytes> bytesFromHex(std::string_view text);

}  // namespace qm::mesh
