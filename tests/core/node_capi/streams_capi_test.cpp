// Streams and datagrams between two nodes on loopback through the C interface alone, with the
// turns run on the test's thread so the callbacks arrive there.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/include/quillmere_net.h"

namespace {

struct NodeDeleter {
    void operator()(qm_node* n) const { qm_node_free(n); }
};
using NodePtr = std::unique_ptr<qm_node, NodeDeleter>;
using Key = std::array<uint8_t, 32>;

// What the host saw of one node.
struct Seen {
    std::vector<std::string> events;
    std::vector<std::pair<uint64_t, uint32_t>> wakes;
    std::vector<std::pair<Key, std::vector<uint8_t>>> datagrams;

    std::vector<uint32_t> masks(int64_t id) const {
        std::vector<uint32_t> out;
        for (const auto& [i, m] : wakes)
            if (i == static_cast<uint64_t>(id)) out.push_back(m);
        return out;
    }
    int with_bit(int64_t id, uint32_t bit) const {
        int n = 0;
        for (auto m : masks(id)) n += (m & bit) != 0;
        return n;
    }
};

void on_event(void* c, const char* json) { static_cast<Seen*>(c)->events.emplace_back(json); }
void on_wake(void* c, uint64_t id, uint32_t mask) { static_cast<Seen*>(c)->wakes.emplace_back(id, mask); }
void on_datagram(void* c, const uint8_t* key, const uint8_t* data, size_t length) {
    Key k{};
    std::memcpy(k.data(), key, 32);
    static_cast<Seen*>(c)->datagrams.emplace_back(k, std::vector<uint8_t>(data, data + length));
}

NodePtr node_with(char digit, bool streams) {
    std::string config = "{\"private_key\":\"" + std::string(64, digit) + "\",\"stun_servers\":[],\"streams\":" +
                         (streams ? "true" : "false") + "}";
    return NodePtr(qm_node_new2(config.c_str()));
}

class StreamsCapi : public ::testing::Test {
protected:
    void SetUp() override {
        a = node_with('1', true);
        b = node_with('2', true);
        ASSERT_TRUE(a && b);
        qm_node_public_key(a.get(), ka.data());
        qm_node_public_key(b.get(), kb.data());
        ASSERT_NE(qm_node_overlay_ip(a.get()), qm_node_overlay_ip(b.get()));
        qm_node_set_event_callback(a.get(), on_event, &sa);
        qm_node_set_event_callback(b.get(), on_event, &sb);
        qm_node_set_datagram_callback(b.get(), on_datagram, &sb);
        auto at = [](qm_node* n) { return "127.0.0.1:" + std::to_string(qm_node_local_port(n)); };
        ASSERT_TRUE(qm_node_add_peer(a.get(), kb.data(), false, at(b.get()).c_str()));
        ASSERT_TRUE(qm_node_add_peer(b.get(), ka.data(), false, at(a.get()).c_str()));
        ASSERT_TRUE(turn_until([&] { return qm_node_path(a.get(), kb.data()) == 1 && qm_node_path(b.get(), ka.data()) == 1; }));
    }

    // Runs turns of both nodes until `done` holds; false when it never did within a few seconds.
    bool turn_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            if (done()) return true;
            qm_node_poll(a.get(), 2);
            qm_node_poll(b.get(), 2);
        }
        return done();
    }

    NodePtr a, b;
    Key ka{}, kb{};
    Seen sa, sb;
};

TEST_F(StreamsCapi, AStreamCarriesDataAndEndsWithTheHostSeeingEachEdge) {
    ASSERT_TRUE(qm_node_listen(b.get(), 7100));
    EXPECT_EQ(qm_node_accept(b.get(), 7100, nullptr), 0);
    const int64_t out = qm_stream_connect(a.get(), kb.data(), 7100);
    ASSERT_GT(out, 0);
    qm_stream_set_callback(a.get(), out, on_wake, &sa);

    ASSERT_TRUE(turn_until([&] {
        for (const auto& e : sb.events)
            if (e.find("\"incoming\"") != std::string::npos && e.find("7100") != std::string::npos) return true;
        return false;
    }));
    Key from{};
    const int64_t in = qm_node_accept(b.get(), 7100, from.data());
    ASSERT_GT(in, 0);
    EXPECT_EQ(from, ka);
    ASSERT_TRUE(turn_until([&] { return sa.with_bit(out, 4) == 1; }));
    EXPECT_EQ(sa.masks(out).front(), 6u);

    // Data sent before the host asks to hear of it: the callback starts with a readable edge.
    const std::string hello = "hello";
    ASSERT_EQ(qm_stream_write(a.get(), out, reinterpret_cast<const uint8_t*>(hello.data()), hello.size()), 5);
    ASSERT_TRUE(turn_until([&] { return qm_stream_unsent(a.get(), out) == 0; }));
    qm_stream_set_callback(b.get(), in, on_wake, &sb);
    ASSERT_TRUE(turn_until([&] { return sb.with_bit(in, 1) >= 1; }));

    // 400 kB more, written as room frees up and read as it arrives.
    std::vector<uint8_t> data(400000);
    std::iota(data.begin(), data.end(), uint8_t{3});
    std::vector<uint8_t> got;
    std::size_t sent = 0;
    std::array<uint8_t, 16384> buf{};
    // The send queue counts what is in flight; "not sent" leaves it out.
    bool inFlightApart = false;
    ASSERT_TRUE(turn_until([&] {
        if (sent < data.size()) {
            int64_t n = qm_stream_write(a.get(), out, data.data() + sent, data.size() - sent);
            EXPECT_GE(n, 0);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        const int64_t queued = qm_stream_unsent(a.get(), out), waiting = qm_stream_not_sent(a.get(), out);
        EXPECT_GE(waiting, 0);
        EXPECT_LE(waiting, queued);
        inFlightApart |= waiting < queued;
        for (;;) {
            int64_t n = qm_stream_read(b.get(), in, buf.data(), buf.size());
            if (n <= 0) {
                EXPECT_EQ(n, -1);
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got.size() >= hello.size() + data.size();
    }));
    ASSERT_EQ(got.size(), hello.size() + data.size());
    EXPECT_TRUE(inFlightApart);
    ASSERT_TRUE(turn_until([&] { return qm_stream_unsent(a.get(), out) == 0; }));
    EXPECT_EQ(qm_stream_not_sent(a.get(), out), 0);
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), got.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 5));
    EXPECT_GE(sa.with_bit(out, 2), 2);

    // a finishes: b hears 8 once and reads -2, and may still write back.
    ASSERT_TRUE(qm_stream_close(a.get(), out));
    EXPECT_FALSE(qm_stream_close(a.get(), out));
    EXPECT_EQ(qm_stream_read(a.get(), out, buf.data(), buf.size()), -3);
    ASSERT_TRUE(turn_until([&] { return sb.with_bit(in, 8) == 1; }));
    EXPECT_EQ(qm_stream_read(b.get(), in, buf.data(), buf.size()), -2);
    EXPECT_EQ(qm_stream_write(b.get(), in, buf.data(), 10), 10);
    EXPECT_TRUE(qm_stream_close(b.get(), in));
    // The stream is gone once the last acknowledgement arrived, having reported closed once.
    EXPECT_TRUE(turn_until([&] { return qm_stream_unsent(b.get(), in) == -3; }));
    EXPECT_EQ(sb.with_bit(in, 8), 1);
}

TEST_F(StreamsCapi, DatagramsAndRefusals) {
    std::vector<uint8_t> big(5000);
    std::iota(big.begin(), big.end(), uint8_t{9});
    EXPECT_EQ(qm_node_send_datagram(a.get(), kb.data(), big.data(), big.size()), 0);
    EXPECT_EQ(qm_node_send_datagram(a.get(), kb.data(), nullptr, 0), 0);
    ASSERT_TRUE(turn_until([&] { return sb.datagrams.size() == 2; }));
    EXPECT_EQ(sb.datagrams[0].first, ka);
    EXPECT_EQ(sb.datagrams[0].second, big);
    EXPECT_TRUE(sb.datagrams[1].second.empty());

    Key stranger{};
    stranger.fill(7);
    std::vector<uint8_t> too_big(1048577);
    EXPECT_EQ(qm_node_send_datagram(a.get(), stranger.data(), big.data(), 10), -3);
    EXPECT_EQ(qm_node_send_datagram(a.get(), kb.data(), too_big.data(), too_big.size()), -3);
    EXPECT_EQ(qm_stream_connect(a.get(), stranger.data(), 7100), -3);
    EXPECT_FALSE(qm_node_listen(a.get(), 0));
    uint8_t x[4] = {};
    EXPECT_EQ(qm_stream_read(a.get(), 42, x, sizeof x), -3);
    EXPECT_EQ(qm_stream_write(a.get(), 42, x, sizeof x), -3);
    EXPECT_EQ(qm_stream_write(a.get(), 42, x, 0), 0);
    EXPECT_EQ(qm_stream_unsent(a.get(), 42), -3);
    EXPECT_EQ(qm_stream_not_sent(a.get(), 42), -3);

    auto plain = node_with('3', false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(qm_node_listen(plain.get(), 7100));
    EXPECT_EQ(qm_node_accept(plain.get(), 7100, nullptr), -3);
    EXPECT_EQ(qm_stream_connect(plain.get(), ka.data(), 7100), -3);
    EXPECT_EQ(qm_stream_read(plain.get(), 1, x, sizeof x), -3);
    EXPECT_FALSE(qm_stream_close(plain.get(), 1));
}

}  // namespace
