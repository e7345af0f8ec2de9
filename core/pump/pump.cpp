#include "core/pump/pump.h"

#include <algorithm>
#include <vector>

namespace quillmere_net::daemon {
namespace {

// Only packets addressed to this host's own overlay addresses may enter the interface.
bool for_this_host(const Bytes& p, const RunningNode& node) {
    if (p.empty()) return false;
    const int version = p[0] >> 4;
    if (version == 4) {
        const auto own = node.overlay_ipv4();
        return p.size() >= 20 && std::equal(own.begin(), own.end(), p.begin() + 16);
    }
    if (version == 6) {
        const auto own = node.overlay_ipv6();
        return p.size() >= 40 && std::equal(own.begin(), own.end(), p.begin() + 24);
    }
    return false;
}

}  // namespace

std::error_code pump(RunningNode& node, tunnel::Device& tun, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> buffer(65535, 0);
    for (std::size_t i = 0; i < pump_read_limit; ++i) {
        const tunnel::ReadResult r = tun.read_packet(buffer);
        if (r.error) return r.error;
        if (!r.packet()) break;
        node.send_packet(std::chrono::steady_clock::now(), std::span(buffer.data(), r.size));
        node.flush();
    }
    if (auto error = node.poll(timeout)) return error;
    for (const Bytes& packet : node.take_delivered()) {
        if (!for_this_host(packet, node)) continue;
        if (auto error = tun.write_packet(packet)) return error;
    }
    return {};
}

}  // namespace quillmere_net::daemon
