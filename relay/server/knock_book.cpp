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

std::optional<std::vector<std::uint16_t>> port_list(const nlohmann::json& value) {
    if (!value.is_array() || value.size() > max_knock_ports) return std::nullopt;
    std::vector<std::uint16_t> out;
    for (const auto& item : value) {
        if (!item.is_number_unsigned()) return std::nullopt;
        const auto port = item.get<std::uint64_t>();
        if (port < min_knock_port || port > 65535) return std::nullopt;
        out.push_back(static_cast<std::uint16_t>(port));
    }
    return out;
}

// Puts the new routes in front, drops repeats and keeps the newest `max_routes_per_list`.
void merge(std::vector<std::string>& kept, std::vector<std::string> fresh) {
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

KnockBook::KnockBook(std::size_t max_capabilities) : max_capabilities_(max_capabilities) {}

bool KnockBook::knock(std::string_view capability, std::string_view address, const KnockPorts& ports,
                      Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(capability);
    if (it == entries_.end() || !live(it->second, now)) {
        if (it != entries_.end()) entries_.erase(it);
        if (entries_.size() >= max_capabilities_) {
            std::erase_if(entries_, [&](const auto& item) { return !live(item.second, now); });
            if (entries_.size() >= max_capabilities_) return false;
        }
        it = entries_.emplace(std::string(capability), Entry{}).first;
    }
    merge(it->second.routes.enrollment, routes_of(address, ports.enrollment));
    merge(it->second.routes.desktop, routes_of(address, ports.desktop));
    it->second.knocked = now;
    return true;
}

std::optional<KnockRoutes> KnockBook::routes(std::string_view capability, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(capability);
    if (it == entries_.end() || !live(it->second, now)) return std::nullopt;
    return it->second.routes;
}

void KnockBook::prune(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) { return !live(item.second, now); });
}

std::size_t KnockBook::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace qm::relay
