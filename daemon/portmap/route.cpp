/*
 * Picks the IPv4 default gateway out of the kernel's route table text. default_gateway reads the
 * whole file and hands it to parse_proc_route, which keeps the usable default route with the
 * lowest metric. An unreadable file and a table without such a route both end as nothing.
 */
#include "daemon/portmap/route.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere_net::portmap {
namespace {

std::optional<std::uint32_t> read_number(const std::string& t, unsigned base) {
    std::string_view v = t;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        n = n * base + d;
        // Checked after each digit, so n is below 2^32 before the next step and the 64-bit product
        // can't overflow.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<Ipv4> parse_proc_route(std::string_view text) {
    std::optional<Ipv4> best;
    std::uint32_t best_metric = 0;
    std::istringstream in{std::string(text)};
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        if (f.size() < 8) continue;
        // Fields 1 and 7 are the destination and the mask; both zero make the route a default one.
        if (f[1] != "00000000" || f[7] != "00000000") continue;
        auto flags = read_number(f[3], 16);
        auto metric = read_number(f[6], 10);
        auto gateway = read_number(f[2], 16);
        // The two lowest flag bits mean that the route is up and goes through a gateway: 0003
        // passes, 0001 doesn't.
        if (!flags || (*flags & 3u) != 3u || !metric || !gateway) continue;
        // On equal metrics the earlier line stays.
        if (best && *metric >= best_metric) continue;
        // The kernel writes the address as a host-order number: lowest byte first.
        best = Ipv4{static_cast<std::uint8_t>(*gateway), static_cast<std::uint8_t>(*gateway >> 8),
                    static_cast<std::uint8_t>(*gateway >> 16), static_cast<std::uint8_t>(*gateway >> 24)};
        best_metric = *metric;
    }
    return best;
}

std::optional<Ipv4> default_gateway() {
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return parse_proc_route(text.str());
}

}  // namespace quillmere_net::portmap
