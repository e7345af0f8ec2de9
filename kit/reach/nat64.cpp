/*
 * Asks for IPv6 addresses of a name that has only IPv4 ones, so an answer comes from a resolver
 * that synthesizes them behind its NAT64 prefix. discoverPrefix copies the raw addresses, frees
 * the resolver's list and hands them to prefix, which touches no network.
 */
#include "kit/reach/nat64.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::reach::NAT64 {

std::optional<std::string> prefix(const std::vector<std::vector<std::uint8_t>>& answers) {
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (const auto& answer : answers) {
        if (answer.size() != 16) continue;
        if (!(answer[12] == 192 && answer[13] == 0 && answer[14] == 0 && (answer[15] == 170 || answer[15] == 171)))
            continue;
        // The last four bytes stay zero, so 64:ff9b::c000:aa gives "64:ff9b::".
        std::array<std::uint8_t, 16> bytes{};
        std::copy(answer.begin(), answer.begin() + 12, bytes.begin());
        if (std::equal(mapped.begin(), mapped.end(), bytes.begin())) continue;
        if (std::all_of(bytes.begin(), bytes.begin() + 12, [](std::uint8_t b) { return b == 0; })) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) continue;
        return std::string(text);
    }
    return std::nullopt;
}

std::optional<std::string> discoverPrefix() {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Naming one socket type keeps getaddrinfo from repeating each address per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo("ipv4only.arpa", nullptr, &hints, &results) != 0 || !results) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> answers;
    for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
        // The length is checked before the cast, so sin6_addr is read only from a full
        // sockaddr_in6.
        if (entry->ai_family != AF_INET6 || !entry->ai_addr || entry->ai_addrlen < sizeof(sockaddr_in6)) continue;
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&address->sin6_addr);
        answers.emplace_back(raw, raw + 16);
    }
    ::freeaddrinfo(results);
    return prefix(answers);
}

}  // namespace qm::reach::NAT64
