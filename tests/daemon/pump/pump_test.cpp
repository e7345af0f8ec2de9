// The pump step: reads up to 256 packets, polls once, and lets only packets for this host's
// overlay addresses into the interface, stopping at the first error.
#include <gtest/gtest.h>

#include <deque>

#include "daemon/pump/pump.h"
#include "tests/daemon/node/fake_node.h"

namespace quillmere_net::daemon {
namespace {

struct FakeTun : tunnel::Device {
    std::deque<Bytes> waiting;
    std::error_code read_error;
    std::vector<Bytes> written;
    std::error_code write_error;
    int reads = 0;
    int descriptor = -1;

    tunnel::ReadResult read_packet(std::span<std::uint8_t> buffer) override {
        ++reads;
        if (read_error) return {0, read_error};
        if (waiting.empty()) return {};
        const Bytes p = waiting.front();
        waiting.pop_front();
        std::copy(p.begin(), p.end(), buffer.begin());
        return {p.size(), {}};
    }
    std::error_code write_packet(std::span<const std::uint8_t> packet) override {
        if (write_error) return write_error;
        written.emplace_back(packet.begin(), packet.end());
        return {};
    }
    int wait_fd() const override { return descriptor; }
};

Bytes ipv4_to(std::array<std::uint8_t, 4> dst, std::size_t size) {
    Bytes p(size, 0);
    p[0] = 0x45;
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
}

Bytes ipv6_to(std::array<std::uint8_t, 16> dst, std::size_t size) {
    Bytes p(size, 0);
    p[0] = 0x60;
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    return p;
}

TEST(DaemonPump, MovesPacketsBothWays) {
    test::FakeNode node;
    FakeTun tun;
    for (int i = 0; i < 300; ++i) tun.waiting.push_back(ipv4_to({10, 77, 9, 9}, 40));
    const auto own4 = node.ip4;
    auto other6 = node.ip6;
    other6[15] ^= 1;
    node.delivered = {ipv4_to(own4, 1500), ipv4_to({10, 77, 9, 9}, 1500), ipv4_to(own4, 19),
                      ipv6_to(node.ip6, 40), ipv6_to(other6, 60), ipv6_to(node.ip6, 39), Bytes{}, Bytes(40, 0x50)};
    EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(5)));
    EXPECT_EQ(node.sent.size(), 256u);  // the rest waits for the next turn
    EXPECT_EQ(node.flushes, 1);  // one send for everything read
    // A full batch means more is waiting: no wait this turn.
    EXPECT_EQ(node.polls, std::vector{std::chrono::milliseconds(0)});
    ASSERT_EQ(tun.written.size(), 2u);
    EXPECT_EQ(tun.written[0].size(), 1500u);
    EXPECT_EQ(tun.written[1].size(), 40u);
    EXPECT_TRUE(node.delivered.empty());
    EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(5)));
    EXPECT_EQ(node.sent.size(), 300u);
    EXPECT_EQ(node.polls, (std::vector{std::chrono::milliseconds(0), std::chrono::milliseconds(5)}));
}

// A packet written to the interface while the link is quiet must end the wait at once: the
// node is polled with the interface's descriptor, and a quiet turn queues nothing to send.
TEST(DaemonPump, WaitsOnTheInterfaceDescriptor) {
    test::FakeNode node;
    FakeTun tun;
    tun.descriptor = 42;
    EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(5)));
    EXPECT_EQ(node.polled_with, std::vector{42});
    EXPECT_EQ(node.flushes, 0);
    EXPECT_TRUE(node.sent.empty());

    tun.waiting.push_back(ipv4_to({10, 77, 9, 9}, 40));
    EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(5)));
    EXPECT_EQ(node.polled_with, (std::vector{42, 42}));
    EXPECT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(node.flushes, 1);
}

TEST(DaemonPump, ErrorsEndTheStep) {
    test::FakeNode node;
    FakeTun tun;
    tun.read_error = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(pump(node, tun, std::chrono::milliseconds(5)), std::errc::io_error);
    EXPECT_TRUE(node.polls.empty());
    EXPECT_EQ(node.flushes, 0);

    tun.read_error = {};
    node.poll_error = std::make_error_code(std::errc::interrupted);
    node.delivered = {ipv4_to(node.ip4, 20)};
    EXPECT_EQ(pump(node, tun, std::chrono::milliseconds(5)), std::errc::interrupted);
    EXPECT_TRUE(tun.written.empty());

    node.poll_error = {};
    tun.write_error = std::make_error_code(std::errc::no_buffer_space);
    node.delivered = {ipv4_to(node.ip4, 20), ipv4_to(node.ip4, 20)};
    EXPECT_EQ(pump(node, tun, std::chrono::milliseconds(5)), std::errc::no_buffer_space);
    EXPECT_TRUE(node.delivered.empty());  // the rest are dropped
}

// With a writer, the packets for this host reach the interface on the writer's thread, in
// order and whole across steps; the others and the written buffers go back to the node, and a
// write error comes out of that step or the one after.
TEST(DaemonPump, WriterTakesThePacketsForThisHostInOrder) {
    test::FakeNode node;
    FakeTun tun;
    const auto own4 = node.ip4;
    std::vector<Bytes> expected;
    {
        TunWriter writer(tun);
        for (int step = 0; step < 50; ++step) {
            for (int i = 0; i < 20; ++i) {
                Bytes mine = ipv4_to(own4, 20 + std::size_t(step * 20 + i));
                expected.push_back(mine);
                node.delivered.push_back(std::move(mine));
                node.delivered.push_back(ipv4_to({10, 77, 9, 9}, 30));
            }
            EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(0), &writer));
            EXPECT_TRUE(node.delivered.empty());
        }
        writer.drain();
        ASSERT_EQ(tun.written, expected);

        // A quiet step's few packets are written in place while the writer is idle.
        node.delivered = {ipv4_to(own4, 33)};
        EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(0), &writer));
        ASSERT_EQ(tun.written.size(), expected.size() + 1);
        EXPECT_EQ(tun.written.back().size(), 33u);

        tun.write_error = std::make_error_code(std::errc::no_buffer_space);
        node.delivered = std::vector<Bytes>(pump_write_here_below, ipv4_to(own4, 20));
        // The step that hands the packet over, or the next, tells the error (once).
        const std::error_code first = pump(node, tun, std::chrono::milliseconds(0), &writer);
        writer.drain();
        const std::error_code second = pump(node, tun, std::chrono::milliseconds(0), &writer);
        EXPECT_NE(bool(first), bool(second));
        EXPECT_EQ(first ? first : second, std::errc::no_buffer_space);
        EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(0), &writer));

        // What is still waiting when the writer goes is written first.
        tun.write_error = {};
        node.delivered = std::vector<Bytes>(pump_write_here_below, ipv4_to(own4, 77));
        EXPECT_FALSE(pump(node, tun, std::chrono::milliseconds(0), &writer));
    }
    ASSERT_EQ(tun.written.size(), expected.size() + 1 + pump_write_here_below);
    EXPECT_EQ(tun.written.back().size(), 77u);
}

}  // namespace
}  // namespace quillmere_net::daemon
