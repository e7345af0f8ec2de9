#include "kit/channel/trusted_peer.h"

#include "kit/channel/device_identity.h"

namespace qm::channel {

std::optional<AccessDuration> AccessDurations::fromRawValue(std::int64_t seconds) {
    for (auto d : allCases) {
        if (rawValue(d) == seconds) return d;
    }
    return std::nullopt;
}

std::optional<coding::Date> AccessDurations::deadline(AccessDuration d, coding::Date from) {
    if (d == AccessDuration::never) return std::nullopt;
    return coding::Date{from.secondsSinceReference + double(rawValue(d))};
}

std::string_view AccessDurations::displayText(AccessDuration d) {
    switch (d) {
        case AccessDuration::hour: return "1 hour";
        case AccessDuration::sixHours: return "6 hours";
        case AccessDuration::day: return "24 hours";
        case AccessDuration::week: return "7 days";
        case AccessDuration::never: return "Never";
    }
    return "Never";
}

std::string TrustedPeer::id() const { return DeviceIdentity::fingerprint(publicKey); }

}  // namespace qm::channel

namespace qm::coding {

void Coding<channel::InviteReach>::write(Writer& w, const channel::InviteReach& v) {
    if (v.kind == channel::InviteReach::Kind::all) {
        w.enumCase("all");
        return;
    }
    Writer payload = w.enumCase("devices");
    payload.put("_0", v.devices);
}

channel::InviteReach Coding<channel::InviteReach>::read(Reader& r) {
    static constexpr std::array<std::string_view, 2> names{"all", "devices"};
    auto found = r.enumCase(names);
    if (!found) return {};
    if (found->first == 0) return channel::InviteReach::all();
    return channel::InviteReach::only(found->second.get<std::vector<Bytes>>("_0"));
}

void Coding<channel::AccessDuration>::write(Writer& w, channel::AccessDuration v) {
    w.signedInteger(channel::AccessDurations::rawValue(v));
}

channel::AccessDuration Coding<channel::AccessDuration>::read(Reader& r) {
    const auto seconds = r.signedInteger(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (r.failed()) return channel::AccessDuration::never;
    if (auto d = channel::AccessDurations::fromRawValue(seconds)) return *d;
    r.fail(ErrorKind::dataCorrupted, "Cannot initialize AccessDuration from invalid Int value " + std::to_string(seconds));
    return channel::AccessDuration::never;
}

}  // namespace qm::coding
