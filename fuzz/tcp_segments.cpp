// Packets from the tunnel into our TCP stack. The input is a run of operations: raw packets for
// the segment parser, and segments described by fields that the target writes with correct
// checksums, so hostile flags, numbers, windows and options reach the connections themselves.
// Sequence and acknowledgement numbers, and selective-acknowledgement blocks, may be given
// relative to what the stack last sent, so the fuzzer can drive a connection through its states
// and its loss recovery. Time moves only when an operation says.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "core/tcp/segment.h"
#include "core/tcp/socket.h"
#include "core/tcp/stack.h"

using namespace quillmere_net::tcp;

namespace {

constexpr std::uint32_t local_address = 0x0a000001;   // 10.0.0.1
constexpr std::uint32_t remote_address = 0x0a000002;  // 10.0.0.2

struct Cursor {
    std::span<const std::uint8_t> in;
    bool empty() const { return in.empty(); }
    std::uint8_t u8() {
        if (in.empty()) return 0;
        auto v = in[0];
        in = in.subspan(1);
        return v;
    }
    std::uint16_t u16() { return std::uint16_t(u8() << 8 | u8()); }
    std::uint32_t u32() { return std::uint32_t(u16()) << 16 | u16(); }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, in.size());
        auto v = in.first(n);
        in = in.subspan(n);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Instant now{std::chrono::hours(1)};
    Stack stack(InterfaceConfig{local_address, 24, 1200, 42});
    SocketConfig small;
    small.rx_buffer = 4096;
    small.tx_buffer = 4096;
    small.timeout = std::chrono::seconds(30);
    small.keep_alive = std::chrono::seconds(5);
    // One connection paced by the path model (the default), the other by CUBIC.
    small.congestion = CongestionControl::cubic;
    std::array<SocketHandle, 2> handles{stack.add_socket(small), stack.add_socket(SocketConfig{})};
    stack.listen(handles[0], 80);
    stack.connect(handles[1], Endpoint{remote_address, 443}, 40000, now);

    Seq last_sent_seq(0), last_sent_ack(0);
    std::vector<std::uint8_t> packet, scratch(8192);
    auto drain = [&] {
        for (auto& out : stack.take_outbound()) {
            auto parsed = parse_segment(out);
            auto* seg = std::get_if<Segment>(&parsed);
            if (!seg) std::abort();  // the stack must write what it can parse itself
            last_sent_seq = seg->seq + seg->sequence_length();
            last_sent_ack = seg->ack;
        }
    };
    drain();

    Cursor c{{data, size}};
    while (!c.empty()) {
        const std::uint8_t op = c.u8();
        switch (op & 3) {
            case 0: {  // a segment by its fields
                Segment seg;
                const std::uint8_t ports = c.u8();
                seg.source = Endpoint{remote_address, std::uint16_t((ports & 1) ? 443 : 50000 + (ports >> 4))};
                seg.destination = Endpoint{local_address, std::uint16_t((ports & 2) ? 40000 : 80)};
                const bool relative = op & 4;
                const std::uint32_t seq = c.u32(), ack = c.u32();
                seg.seq = Seq(relative ? last_sent_ack.value() + seq : seq);
                seg.ack = Seq(relative ? last_sent_seq.value() + ack : ack);
                seg.flags = c.u8();
                seg.window = c.u16();
                const std::uint8_t options = c.u8();
                if (options & 1) seg.mss = c.u16();
                if (options & 2) seg.window_scale = c.u8();
                seg.sack_permitted = options & 4;
                seg.sack_count = (options >> 3) & 3;
                for (std::uint8_t b = 0; b < seg.sack_count; ++b) {
                    // Relative blocks count from the end of what the stack last sent, so that
                    // they can name what it has in flight and reach its scoreboard.
                    const std::uint32_t left = c.u32(), right = c.u32();
                    const std::uint32_t from = relative ? last_sent_seq.value() : 0;
                    seg.sack[b] = {Seq(from + left), Seq(from + right)};
                }
                seg.payload = c.take(c.u16() & 0x7ff);
                packet.clear();
                serialize_segment(seg, packet);
                stack.receive(packet, now);
                break;
            }
            case 1: {  // raw bytes, for the parser
                auto raw = c.take(c.u16() & 0x7ff);
                std::vector<std::uint8_t> copy(raw.begin(), raw.end());
                stack.receive(copy, now);
                break;
            }
            case 2:  // time passes
                now += std::chrono::milliseconds(std::uint32_t(c.u16()) * ((op & 4) ? 100 : 1));
                stack.poll(now);
                (void)stack.poll_delay(now);
                break;
            case 3: {  // the application acts on one socket
                Socket* s = stack.socket(handles[(op >> 2) & 1]);
                if (!s) break;
                switch ((op >> 3) & 3) {
                    case 0: (void)s->send(c.take(c.u16() & 0x1fff)); break;
                    case 1: (void)s->recv(scratch); break;
                    case 2: s->close(); break;
                    case 3:
                        if (op & 0x20) s->abort();
                        else stack.peer_heard(remote_address, now);  // its tunnel heard from again
                        break;
                }
                stack.poll(now);
                break;
            }
        }
        drain();
    }
    return 0;
}
