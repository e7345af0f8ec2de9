/*
 * Keeps the routes that knocks have posted under each capability, after turning a knock's JSON
 * ports and its sender's address into route texts. order_ holds the entries from the oldest knock
 * to the newest and index_ finds them by capability, while started_ and started_blocks_ count them
 * by the address, and the IPv6 block, that began them. Lookups and changes take mutex_; expire
 * expects it to be held already. A knock expires old entries before it checks the caps, so dead
 * entries take up no room.
 */
#include "relay/server/knock_book.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace qm::relay {

namespace {

bool url_safe_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One bad item rejects the whole list, but an empty array is valid. Negative numbers, fractions
// and strings fail the unsigned test.
std::optional<std::vector<std::uint16_t>> port_list(const nlohmann::json& value) {
    if (!value.is_array() || value.size() > max_knock_ports) return std::nullopt;
    std::vector<std::uint16_t> out;
    for (const auto& item : value) {
        if (!item.is_number_unsigned()) return std::nullopt;
        // Read as 64 bits so the range is checked before narrowing: 65537 cast straight to 16 bits
        // would pass as port 1.
        const auto port = item.get<std::uint64_t>();
        if (port < min_knock_port || port > 65535) return std::nullopt;
        out.push_back(static_cast<std::uint16_t>(port));
    }
    return out;
}

// Puts the new routes in front, drops repeats and keeps the newest `max_routes_per_list`.
void merge(std::vector<std::string>& kept, std::vector<std::string> fresh) {
    // With kept [a, b] and fresh [b, c] the result is [b, c, a], so the cut below drops from the
    // oldest end.
    for (auto& old : kept) {
        if (std::find(fresh.begin(), fresh.end(), old) == fresh.end()) fresh.push_back(std::move(old));
    }
    if (fresh.size() > max_routes_per_list) fresh.resize(max_routes_per_list);
    kept = std::move(fresh);
}

std::vector<std::string> routes_of(std::string_view address, const std::vector<std::uint16_t>& ports) {
    std::vector<std::string> out;
    for (auto port : ports) {
        auto text = route_text(address, port);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

bool valid_knock_capability(std::string_view capability) {
    return capability.size() == 43 && std::all_of(capability.begin(), capability.end(), url_safe_base64);
}

std::optional<KnockPorts> parse_knock_ports(std::string_view body) {
    if (body.size() > max_knock_body) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which the next line turns into
    // nothing.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto enrollment = json.find("enrollment");
    const auto desktop = json.find("desktop");
    if (enrollment == json.end() || desktop == json.end()) return std::nullopt;
    auto e = port_list(*enrollment);
    auto d = port_list(*desktop);
    if (!e || !d) return std::nullopt;
    return KnockPorts{std::move(*e), std::move(*d)};
}

std::string routes_json(const std::optional<KnockRoutes>& routes) {
    if (!routes) return "null";
    nlohmann::json json = nlohmann::json::object();
    json["enrollment"] = routes->enrollment;
    json["desktop"] = routes->desktop;
    return json.dump();
}

std::string route_text(std::string_view address, std::uint16_t port) {
    const std::string text(address);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            char v4[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4);
            return std::string(v4) + ":" + std::to_string(port);
        }
        char canonical[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
        return "[" + std::string(canonical) + "]:" + std::to_string(port);
    }
    return text + ":" + std::to_string(port);
}

KnockBook::KnockBook(std::size_t max_capabilities, std::size_t per_address)
    : max_capabilities_(max_capabilities), per_address_(per_address) {}

// Stops at the first live entry, which is enough only because order_ is sorted by knock time.
// Counters that reach zero are erased, so the maps don't keep addresses that have no entries left.
void KnockBook::expire(Clock::time_point now) {
    while (!order_.empty() && !live(order_.front(), now)) {
        auto& entry = order_.front();
        if (auto owner = started_.find(entry.owner); owner != started_.end() && --owner->second == 0)
            started_.erase(owner);
        if (!is_v4_key(entry.owner)) {
            if (auto block = started_blocks_.find(block_key(entry.owner));
                block != started_blocks_.end() && --block->second == 0)
                started_blocks_.erase(block);
        }
        // The index entry must go first, while the capability still has its text; after the fill
        // below it could not be found.
        index_.erase(entry.capability);
        std::fill(entry.capability.begin(), entry.capability.end(), '\0');
        order_.pop_front();
    }
}

KnockOutcome KnockBook::knock(std::string_view capability, std::string_view address, const AddressKey& key,
                              const KnockPorts& ports, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The order stays sorted by time even if callers' clocks were read a moment apart.
    if (!order_.empty() && now < order_.back().knocked) now = order_.back().knocked;
    expire(now);
    auto found = index_.find(capability);
    Order::iterator it;
    if (found == index_.end()) {
        // All caps are checked before anything is counted or inserted, so a refused knock leaves
        // no partial entry. They apply to new capabilities only; a known one can be refreshed even
        // when the book is full.
        if (order_.size() >= max_capabilities_) return KnockOutcome::book_full;
        if (started_by_locked(started_, key) >= per_address_) return KnockOutcome::address_full;
        const bool v4 = is_v4_key(key);
        if (!v4 && started_by_locked(started_blocks_, block_key(key)) >= per_address_ * block_share)
            return KnockOutcome::address_full;
        ++started_[key];
        if (!v4) ++started_blocks_[block_key(key)];
        order_.push_back(Entry{std::string(capability), {}, now, key});
        it = std::prev(order_.end());
        index_.emplace(it->capability, it);
    } else {
        // The splice moves the entry to the newest end without invalidating the iterator in
        // index_. The entry stays charged to the address that began it, even when another one
        // knocks.
        it = found->second;
        order_.splice(order_.end(), order_, it);
    }
    merge(it->routes.enrollment, routes_of(address, ports.enrollment));
    merge(it->routes.desktop, routes_of(address, ports.desktop));
    it->knocked = now;
    return KnockOutcome::stored;
}

std::optional<KnockRoutes> KnockBook::routes(std::string_view capability, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(capability);
    // An expired entry can stay in the book until the next knock or prune, so its age is checked
    // here too.
    if (found == index_.end() || !live(*found->second, now)) return std::nullopt;
    return found->second->routes;
}

void KnockBook::prune(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    expire(now);
}

std::size_t KnockBook::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

std::size_t KnockBook::started_by(const AddressKey& key) const {
    std::lock_guard lock(mutex_);
    return started_by_locked(started_, key);
}

std::size_t KnockBook::started_in_block(const AddressKey& key) const {
    std::lock_guard lock(mutex_);
    return started_by_locked(started_blocks_, block_key(key));
}

}  // namespace qm::relay
