#include "daemon/pump/pump.h"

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

std::error_code pump(RunningNode& node, tunnel::Device& tun, std::chrono::milliseconds timeout,
                     TunWriter* writer) {
    // One buffer for the loop's life: the step runs on the service loop's thread only.
    thread_local std::vector<std::uint8_t> buffer(65535, 0);
    const auto now = std::chrono::steady_clock::now();
    std::size_t read = 0;
    std::error_code read_error;
    for (; read < pump_read_limit; ++read) {
        const tunnel::ReadResult r = tun.read_packet(buffer);
        if (r.error) {
            read_error = r.error;
            break;
        }
        if (!r.packet()) break;
        node.send_packet(now, std::span(buffer.data(), r.size));
    }
    // What the engine queued for the packets read goes out in one go.
    if (read > 0) node.flush();
    if (read_error) return read_error;
    // The tunnel's descriptor is in the wait: a packet the system writes while the link is
    // quiet ends the wait at once instead of at the timeout. After a full batch more is
    // waiting (perhaps already read, so the descriptor would not say so): no wait then.
    const bool more = read == pump_read_limit;
    if (auto error = node.poll(more ? std::chrono::milliseconds(0) : timeout, tun.wait_fd())) return error;
    std::vector<Bytes> delivered = node.take_delivered();
    if (writer != nullptr && (delivered.size() >= pump_write_here_below || !writer->idle())) {
        // The packets for this host go to the writer's thread in one batch; the rest, and the
        // buffers it wrote since the last step, go back to the node.
        const auto others = std::stable_partition(delivered.begin(), delivered.end(),
                                                  [&](const Bytes& p) { return for_this_host(p, node); });
        std::vector<Bytes> back(std::make_move_iterator(others), std::make_move_iterator(delivered.end()));
        delivered.erase(others, delivered.end());
        writer->write(std::move(delivered));
        const std::error_code error = writer->collect(back);
        node.recycle(std::move(back));
        return error;
    }
    // Delivered packets go to the device in one batch, so it can merge runs of one flow. The
    // writer's buffers and error still come back.
    thread_local std::vector<std::span<const std::uint8_t>> writes;
    writes.clear();
    for (const Bytes& packet : delivered)
        if (for_this_host(packet, node)) writes.emplace_back(packet);
    std::error_code error = writes.empty() ? std::error_code{} : tun.write_packets(writes);
    if (writer != nullptr) {
        if (const std::error_code earlier = writer->collect(delivered)) error = earlier;
    }
    node.recycle(std::move(delivered));
    return error;
}

}  // namespace quillmere_net::daemon
