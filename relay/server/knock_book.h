// The relay's knock routes: a device that holds an invite posts the ports it listens on under
// the invite's knock capability; the relay turns them into "address:port" routes with the
// address the knock came from, and serves them to readers of the same capability. Routes live
// ten minutes; the book holds a bounded number of capabilities, each a bounded number of routes,
// and one client address (IPv6: one /64) starts at most a small share of the capabilities, and
// one IPv6 /48 at most `block_share` times that, so no single address or site can fill the book. Capabilities expire in the order of their last knock: no
// request ever scans the book. Thread-safe (one mutex); time comes from the caller.
// Capabilities are never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/server/address_limits.h"

namespace qm::relay {

// The body of a knock: the ports of the enrollment path and of desktop sessions.
struct KnockPorts {
    std::vector<std::uint16_t> enrollment;
    std::vector<std::uint16_t> desktop;
};

struct KnockRoutes {
    std::vector<std::string> enrollment;
    std::vector<std::string> desktop;
    friend bool operator==(const KnockRoutes&, const KnockRoutes&) = default;
};

// At most this many ports per list in a knock, each at least `min_knock_port`.
inline constexpr std::size_t max_knock_ports = 4;
inline constexpr std::uint16_t min_knock_port = 1024;
// At most this many routes per list are kept for one capability (the newest first).
inline constexpr std::size_t max_routes_per_list = 8;
// The largest knock body read.
inline constexpr std::size_t max_knock_body = 1024;
inline constexpr std::chrono::minutes knock_lifetime{10};
// What one IPv6 /48 may start, in shares of what one address may.
inline constexpr std::size_t block_share = 4;

// A knock capability: 43 characters of the URL-safe Base64 alphabet.
bool valid_knock_capability(std::string_view capability);

// The JSON object {"enrollment":[ports],"desktop":[ports]} (both keys required, other keys
// ignored); nothing when it is not that, a list is longer than `max_knock_ports`, or a port
// is below `min_knock_port`, above 65535 or not a whole number.
std::optional<KnockPorts> parse_knock_ports(std::string_view body);

// The routes as the relay serves them: {"enrollment":[...],"desktop":[...]}; "null" for none.
std::string routes_json(const std::optional<KnockRoutes>& routes);

// "a.b.c.d" or "v6" text of an address (IPv4-mapped IPv6 written as IPv4) joined with a port
// into "a.b.c.d:port" or "[v6]:port".
std::string route_text(std::string_view address, std::uint16_t port);

enum class KnockOutcome {
    stored,
    book_full,     // the book holds its most live capabilities and this one is new
    address_full,  // the knocking address (or its /48) started its most live capabilities and this one is new
};

class KnockBook {
public:
    using Clock = std::chrono::steady_clock;
    KnockBook(std::size_t max_capabilities, std::size_t per_address);

    // Adds the routes of a knock from `address` (an IP address text) whose client address is
    // `key`. A new capability counts against the address that knocked it first while it lives.
    KnockOutcome knock(std::string_view capability, std::string_view address, const AddressKey& key,
                       const KnockPorts& ports, Clock::time_point now);
    // The live routes of a capability, or nothing.
    std::optional<KnockRoutes> routes(std::string_view capability, Clock::time_point now) const;
    // Forgets capabilities whose last knock is older than the lifetime.
    void prune(Clock::time_point now);
    std::size_t size() const;
    // Live capabilities started by the address of `key`, and by its block.
    std::size_t started_by(const AddressKey& key) const;
    std::size_t started_in_block(const AddressKey& key) const;

private:
    struct Entry {
        std::string capability;
        KnockRoutes routes;
        Clock::time_point knocked;
        AddressKey owner;
    };
    // Oldest last knock first: a knock moves its entry to the back.
    using Order = std::list<Entry>;
    static bool live(const Entry& entry, Clock::time_point now) { return now - entry.knocked < knock_lifetime; }
    // Drops the expired entries at the front of the order.
    void expire(Clock::time_point now);
    using Counts = std::unordered_map<AddressKey, std::size_t, AddressKeyHash>;
    static std::size_t started_by_locked(const Counts& counts, const AddressKey& key) {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    }

    const std::size_t max_capabilities_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;  // views of the entries' own texts
    Counts started_;
    Counts started_blocks_;  // IPv6 /48s
};

}  // namespace qm::relay
