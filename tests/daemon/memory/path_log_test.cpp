// The path log's sentences: one per change, each failure reason once, fresh ports and the NAT.
#include <gtest/gtest.h>

#include "core/keys/key_text.h"
#include "daemon/memory/path_log.h"
#include "tests/core/daemon_config/peer_fixtures.h"

namespace quillmere_net::daemon {
namespace {

using test::key_of;

// Sentences show the first eight hex digits of a key, so these appear as 11111111, 22222222 and
// 33333333. The last is left out of peers() on purpose and so has no name to print.
const Key32 mac = key_of(0x11), phone = key_of(0x22), stranger = key_of(0x33);

std::vector<PeerEntry> peers() {
    PeerEntry a, b;
    a.name = "Studio";
    a.public_key = keys::hex(mac);
    b.name = "Phone";
    b.public_key = keys::hex(phone);
    return {a, b};
}

// The four helpers fill Event by position: kind, key, path, reason, NAT kind, allowed. A change in
// the order of those fields has to be followed here.
Event path(const Key32& k, Path p) { return Event{Event::Kind::path, k, p, {}, {}, false}; }
Event unreachable(const Key32& k, std::string reason) { return Event{Event::Kind::unreachable, k, {}, std::move(reason), {}, false}; }
Event fresh(const Key32& k) { return Event{Event::Kind::fresh_port, k, {}, {}, {}, false}; }
Event nat(NatKind n) { return Event{Event::Kind::nat, {}, {}, {}, n, false}; }

using test::addr;

// The log remembers each device's last path, and a sentence depends on both the old path and the
// new one. The rows are therefore one running story and can't be reordered: going to the service
// from a direct path says that path stopped answering, while going there from no path says no
// direct path answered in time. A new round-trip time alone, 12 ms then 40 ms, says nothing.
TEST(DaemonPathLog, SentencesFollowPathChanges) {
    PathLog log;
    const auto p = peers();
    const std::string studio = "Studio (11111111)";
    const std::pair<Event, std::optional<std::string>> script[] = {
        {path(mac, Path::none()), std::nullopt},
        {path(mac, Path::direct(addr("1.2.3.4:5"), std::chrono::milliseconds(12))), studio + ": direct to 1.2.3.4:5 (12 ms)"},
        {path(mac, Path::direct(addr("1.2.3.4:5"), std::chrono::milliseconds(40))), std::nullopt},
        {path(mac, Path::through_service()), studio + ": the direct path stopped answering; through Quillmere's service"},
        {path(mac, Path::none()), studio + ": nothing more through Quillmere's service; no path"},
        {path(mac, Path::through_device(phone)), studio + ": no direct path answered in time; through Phone (22222222)"},
        {path(mac, Path::none()), studio + ": the relay stopped answering; no path"},
        {path(mac, Path::direct(addr("[::1]:7"))), studio + ": direct to [::1]:7"},
        {path(mac, Path::none()), studio + ": the direct path stopped answering; no path"},
        {path(stranger, Path::through_service()), "33333333: no direct path answered in time; through Quillmere's service"},
        {Event{Event::Kind::service, phone, {}, {}, {}, false},
         "Phone (22222222) passed on its owner's answer about Quillmere's service: not allowed"},
        {Event{Event::Kind::service, phone, {}, {}, {}, true},
         "Phone (22222222) passed on its owner's answer about Quillmere's service: allowed"},
        {Event{}, std::nullopt},
    };
    // One log serves every row, so a wrong sentence early on may also upset the rows after it.
    for (const auto& [event, expected] : script) EXPECT_EQ(log.line(event, p), expected);
}

// What has been said is remembered for each reason separately: "blocked" is silent the second
// time, yet "symmetric-nat" is still reported.
TEST(DaemonPathLog, ReasonsAndFreshPortsAreSaidOncePerPath) {
    PathLog log;
    const auto p = peers();
    EXPECT_EQ(log.line(unreachable(mac, "blocked"), p), "Studio (11111111): no direct address answers (blocked); trying again later");
    EXPECT_FALSE(log.line(unreachable(mac, "blocked"), p));
    EXPECT_TRUE(log.line(unreachable(mac, "symmetric-nat"), p));
    EXPECT_EQ(log.line(fresh(mac), p), "Studio (11111111): no direct address answers from this port; checking from a fresh one");
    EXPECT_FALSE(log.line(fresh(mac), p));
    // The earlier fresh-port event is remembered and adds the ending "from a fresh port" to the
    // next direct path.
    EXPECT_EQ(log.line(path(mac, Path::direct(addr("1.2.3.4:5"))), p), "Studio (11111111): direct to 1.2.3.4:5 from a fresh port");
    EXPECT_TRUE(log.line(unreachable(mac, "blocked"), p));  // a new path: said again
    // A rebuild clears the reasons already said, so "blocked" is reported again at once.
    log.rebuilt();
    EXPECT_TRUE(log.line(unreachable(mac, "blocked"), p));
    // The path itself outlives the rebuild: the log still knows it was direct, or it would have
    // had no change to report here.
    EXPECT_EQ(log.line(path(mac, Path::none()), p), "Studio (11111111): the direct path stopped answering; no path");
}

// The first kind seen counts as a change. No peers are passed, as this sentence names no device.
TEST(DaemonPathLog, NatKindIsSaidWhenItChanges) {
    PathLog log;
    EXPECT_EQ(log.line(nat(NatKind::endpoint_independent), {}), "this network's NAT: endpoint-independent");
    EXPECT_FALSE(log.line(nat(NatKind::endpoint_independent), {}));
    EXPECT_EQ(log.line(nat(NatKind::address_dependent), {}), "this network's NAT: address-dependent");
    // Unlike the failure reasons, the NAT kind is kept over a rebuild, so the same kind stays
    // silent.
    log.rebuilt();
    EXPECT_FALSE(log.line(nat(NatKind::address_dependent), {}));
}

}  // namespace
}  // namespace quillmere_net::daemon
