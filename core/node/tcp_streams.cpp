/*
 * Adapts the `stream::Streams` TCP stack to the interface the engine calls, translating addresses,
 * results, deadlines and wake-ups between the two sets of types. Segments enter through `ingest`,
 * and `poll` brings out the packets to send, the ports with connections waiting and whether more
 * data is held back. The factory at the end bounds the configuration, reserves space around each
 * packet for the tunnel, and hands back the adapter behind the interface pointer. The adapter owns
 * its stack by value and takes no lock itself, so calls must come under the node's lock.
 */
#include "core/node/tcp_streams.h"

#include "core/tcp/streams.h"
#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::node {

namespace {

std::uint32_t to_u32(const std::array<std::uint8_t, 4>& a) {
    return qm::bytes::be32(a.data());
}

// Each cast keeps the low eight bits of its shift: 0x0A000001 gives 10, 0, 0, 1 whatever the
// host's byte order.
std::array<std::uint8_t, 4> to_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// A byte count passes through unchanged, zero included. NotFound breaks out to the last return,
// which also answers for an error value that no case names.
StreamIo convert(const stream::IoResult& r) {
    if (const auto* n = std::get_if<std::size_t>(&r)) return *n;
    switch (std::get<stream::StreamError>(r)) {
        case stream::StreamError::WouldBlock: return StreamFailure::would_block;
        case stream::StreamError::Closed: return StreamFailure::closed;
        case stream::StreamError::NotFound: break;
    }
    return StreamFailure::not_found;
}

class TcpStreams final : public StreamStack {
public:
    TcpStreams(std::uint32_t address, const stream::StreamConfig& config, stream::Instant now, std::uint64_t seed)
        : streams_(address, config, now, seed) {}

    // Every segment comes out of a peer's tunnel, opened and authenticated (see Engine::intake).
    void ingest(std::span<const std::uint8_t> packet, std::chrono::steady_clock::time_point now) override {
        streams_.ingest(packet, now, tcp::Checksums::trusted);
    }

    bool poll(std::chrono::steady_clock::time_point now, std::vector<std::vector<std::uint8_t>>& packets,
              std::vector<std::uint16_t>& incoming, std::size_t limit) override {
        auto out = streams_.poll(now, limit);
        // The caller may hand in packets it already holds, and these must stay in front. An empty
        // list takes over the whole vector by a swap; otherwise the buffers are moved in one by
        // one, without copying their bytes.
        if (packets.empty()) {
            packets.swap(out);
        } else {
            packets.insert(packets.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
        }
        // The ready ports and the cut-short flag are read after the stack's poll, so they describe
        // the state that poll left. Ports are appended too, keeping what `incoming` already held.
        auto ports = streams_.take_ready_ports();
        incoming.insert(incoming.end(), ports.begin(), ports.end());
        return streams_.cut_short();
    }

    std::optional<std::chrono::nanoseconds> poll_delay(std::chrono::steady_clock::time_point now) override {
        auto at = streams_.poll_at(now);
        if (!at) return std::nullopt;
        // A deadline 5 ms in the past would give -5 ms; the clamp turns it into 0, meaning poll at
        // once. The type is spelled out because `std::max` needs both arguments alike, and the
        // clock's own duration need not be nanoseconds.
        return std::max<std::chrono::nanoseconds>(*at - now, std::chrono::nanoseconds(0));
    }

    void recycle(std::vector<std::vector<std::uint8_t>>& sent) override { streams_.recycle(sent); }
    std::size_t headroom() const override { return streams_.headroom(); }

    void abort_remote(const std::array<std::uint8_t, 4>& remote) override { streams_.abort_remote(to_u32(remote)); }
    void peer_heard(const std::array<std::uint8_t, 4>& remote, std::chrono::steady_clock::time_point now) override {
        streams_.peer_heard(to_u32(remote), now);
    }
    bool in_use() const override { return streams_.open_streams() > 0; }
    bool any_open() const override { return streams_.open_streams() > 0; }

    bool listen(std::uint16_t port) override { return streams_.listen(port); }
    void unlisten(std::uint16_t port) override { streams_.unlisten(port); }

    std::optional<std::pair<std::uint64_t, std::array<std::uint8_t, 4>>> accept(std::uint16_t port) override {
        auto got = streams_.accept(port);
        if (!got) return std::nullopt;
        return std::pair{got->first, to_bytes(got->second)};
    }

    std::optional<std::uint64_t> connect(const std::array<std::uint8_t, 4>& remote, std::uint16_t port) override {
        return streams_.connect(to_u32(remote), port);
    }

    StreamIo read(std::uint64_t id, std::span<std::uint8_t> buffer) override {
        return convert(streams_.read(id, buffer));
    }
    StreamIo write(std::uint64_t id, std::span<const std::uint8_t> bytes) override {
        return convert(streams_.write(id, bytes));
    }
    bool close(std::uint64_t id) override { return streams_.close(id); }
    bool abort(std::uint64_t id) override { return streams_.abort(id); }
    std::optional<std::array<std::uint8_t, 4>> remote(std::uint64_t id) const override {
        auto r = streams_.remote(id);
        if (!r) return std::nullopt;
        return to_bytes(*r);
    }
    std::optional<std::uint64_t> recv_queue(std::uint64_t id) const override { return streams_.recv_queue(id); }
    std::optional<std::uint64_t> send_queue(std::uint64_t id) const override { return streams_.send_queue(id); }
    std::optional<std::uint64_t> unsent(std::uint64_t id) const override { return streams_.unsent(id); }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_wakeups() override {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
        // Each record is unpacked into a plain pair, so the stack's own wake-up type stays out of
        // the interface.
        for (const auto& w : streams_.take_wakeups()) out.emplace_back(w.id, w.mask);
        return out;
    }

private:
    stream::Streams streams_;
};

}  // namespace

std::unique_ptr<StreamStack> make_tcp_streams(const std::array<std::uint8_t, 4>& address,
                                              const config::StreamConfig& config,
                                              std::chrono::steady_clock::time_point now, std::uint64_t seed) {
    // `clamped` takes just the buffer and backlog sizes, so the other settings are filled in on
    // its result afterwards.
    auto c = stream::StreamConfig::clamped(static_cast<std::size_t>(config.buffer),
                                           static_cast<std::size_t>(config.backlog));
    c.keep_alive = config.keep_alive;
    c.timeout = config.timeout;
    // Each segment is written where the tunnel seals it: after the transport header, with room
    // for the padding and the tag.
    c.headroom = wg::transport_field::payload;
    // The overhead without the header leaves the tag, and 15 is the most padding that rounding up
    // to 16 bytes can add. With WireGuard's 16-byte header and 16-byte tag this is 32 - 16 + 15 =
    // 31. A 49-byte packet is the worst case: it is padded to 64.
    c.tailroom = wg::transport_overhead - wg::transport_field::payload + 15;
    return std::make_unique<TcpStreams>(to_u32(address), c, now, seed);
}

}  // namespace quillmere_net::node
