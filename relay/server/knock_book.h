// The relay's knock routes: a device that holds an invite posts the ports it listens on under
// the invite's knock capability; the relay turns them into "address:port" routes with the
// address the knock came from, and serves them to readers of the same capability. Routes live
// ten minutes; the book holds a bounded number of capabilities, and each a bounded number of
// routes. Thread-safe (one mutex); time comes from the caller. Capabilities are never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class KnockBook {
public:
    using Clock = std::chrono::steady_clock;
    explicit KnockBook(std::size_t max_capabilities);

    // Adds the routes of a knock from `address` (an IP address text). False when the book is
    // full of live capabilities and this one is new.
    bool knock(std::string_view capability, std::string_view address, const KnockPorts& ports, Clock::time_point now);
    // The live routes of a capability, or nothing.
    std::optional<KnockRoutes> routes(std::string_view capability, Clock::time_point now);
    // Forgets capabilities whose last knock is older than the lifetime.
    void prune(Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        KnockRoutes routes;
        Clock::time_point knocked;
    };
    static bool live(const Entry& entry, Clock::time_point now) { return now - entry.knocked < knock_lifetime; }

    const std::size_t max_capabilities_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qm::relay
