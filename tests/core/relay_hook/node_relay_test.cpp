// Two nodes whose UDP to each other is dropped (nftables in a network namespace) meet through a
// running quillmere-relay: their paths read relay via the service, packets pass both ways, and
// after the service restarts the links come back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/include/quillmere_net.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct NodeDeleter {
    void operator()(qm_node* n) const { qm_node_free(n); }
};
using NodePtr = std::unique_ptr<qm_node, NodeDeleter>;

std::string hex(const std::array<uint8_t, 32>& key) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// A UDP packet between overlay addresses carrying `tag`.
std::vector<uint8_t> udp_packet(uint32_t from, uint32_t to, uint8_t tag) {
    std::vector<uint8_t> p(33, 0);
    p[0] = 0x45;
    p[3] = 33;
    p[8] = 64;
    p[9] = 17;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = uint8_t(from >> (24 - 8 * i));
        p[16 + i] = uint8_t(to >> (24 - 8 * i));
    }
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    p[21] = 9;
    p[23] = 9;
    p[25] = 13;
    std::memcpy(p.data() + 28, "ping", 4);
    p[32] = tag;
    return p;
}

struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;
    static void on_event(void* context, const char* json) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard lock(self->mutex);
        self->seen.emplace_back(json);
    }
    bool any(const std::string& needle) {
        std::lock_guard lock(mutex);
        for (const auto& e : seen)
            if (e.find(needle) != std::string::npos) return true;
        return false;
    }
};

struct TestNode {
    std::array<uint8_t, 32> key{}, pub{};
    NodePtr node;
    Events events;
    uint32_t ip = 0;

    explicit TestNode(const std::array<uint8_t, 32>& private_key) : key(private_key) {
        qm_key_public(key.data(), pub.data());
        std::string config = "{\"private_key\":\"" + hex(key) + "\",\"stun_servers\":[],\"streams\":false}";
        node.reset(qm_node_new2(config.c_str()));
        if (!node) return;
        qm_node_set_event_callback(node.get(), &Events::on_event, &events);
        ip = qm_node_overlay_ip(node.get());
    }
    // True when a packet tagged `tag` is waiting (others are consumed).
    bool received(uint8_t tag) {
        uint8_t buffer[2048];
        for (;;) {
            int64_t n = qm_node_next_packet(node.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            if (n == 33 && buffer[32] == tag) return true;
        }
    }
};

// quillmere-relay inside the namespace; its port is read from its log.
std::uint16_t start_relay(const qm::test::NetNamespace& ns, qm::test::ChildProcess& process, std::uint16_t port) {
    process = ns.spawn({qm::test::buildPath(QM_RELAY_PROGRAM), "--listen", "127.0.0.1", "--port", std::to_string(port)});
    const std::regex listening("listening on 127\\.0\\.0\\.1 port ([0-9]+)");
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && process.running();) {
        std::smatch m;
        std::string log = process.log();
        if (std::regex_search(log, m, listening)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Sends tagged packets both ways until each side has one, or the limit passes.
bool exchange(TestNode& a, TestNode& b, uint8_t tag, std::chrono::seconds limit) {
    bool at_a = false, at_b = false;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline && !(at_a && at_b);) {
        auto to_b = udp_packet(a.ip, b.ip, tag);
        auto to_a = udp_packet(b.ip, a.ip, tag);
        qm_node_send_packet(a.node.get(), to_b.data(), to_b.size());
        qm_node_send_packet(b.node.get(), to_a.data(), to_a.size());
        std::this_thread::sleep_for(20ms);
        at_b = at_b || b.received(tag);
        at_a = at_a || a.received(tag);
    }
    return at_a && at_b;
}

TEST(RelayHookNodes, NodesWithoutUdpMeetThroughTheRelayService) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("nft");
    qm::test::NetNamespace ns("rly");
    ASSERT_TRUE(ns.ok());
    auto blocked = ns.shell(
        "nft add table inet qmtest && "
        "nft add chain inet qmtest out '{ type filter hook output priority 0; }' && "
        "nft add rule inet qmtest out meta l4proto udp drop");
    ASSERT_EQ(blocked.exit_status, 0) << blocked.output;

    qm::test::ChildProcess relay;
    const std::uint16_t port = start_relay(ns, relay, 0);
    ASSERT_NE(port, 0) << relay.log();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/desktop-relay";
    ::setenv("QUILLMERE_RELAY_URL", url.c_str(), 1);

    qm::test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    std::array<uint8_t, 32> ka{}, kb{};
    std::unique_ptr<TestNode> a, b;
    // Overlay addresses come from the first key bytes; keep them apart.
    do {
        qm_key_generate(ka.data());
        qm_key_generate(kb.data());
        a = std::make_unique<TestNode>(ka);
        b = std::make_unique<TestNode>(kb);
    } while (a->node && b->node && a->ip == b->ip);
    ASSERT_TRUE(a->node && b->node);

    // Each has the other's real address, but UDP never arrives.
    std::string at_a = "127.0.0.1:" + std::to_string(qm_node_local_port(a->node.get()));
    std::string at_b = "127.0.0.1:" + std::to_string(qm_node_local_port(b->node.get()));
    ASSERT_TRUE(qm_node_add_peer(a->node.get(), b->pub.data(), false, at_b.c_str()));
    ASSERT_TRUE(qm_node_add_peer(b->node.get(), a->pub.data(), false, at_a.c_str()));
    EXPECT_EQ(qm_node_enable_vpn_relay(a->node.get(), ka.data()), 1);
    EXPECT_EQ(qm_node_enable_vpn_relay(a->node.get(), ka.data()), 1);  // one client, kept
    EXPECT_EQ(qm_node_enable_vpn_relay(b->node.get(), kb.data()), 1);
    EXPECT_TRUE(qm_node_vpn_relay_enabled(b->node.get()));
    ASSERT_TRUE(qm_node_start(a->node.get()));
    ASSERT_TRUE(qm_node_start(b->node.get()));

    ASSERT_TRUE(exchange(*a, *b, 1, 20s));
    EXPECT_EQ(qm_node_path(a->node.get(), b->pub.data()), 2);
    EXPECT_EQ(qm_node_path(b->node.get(), a->pub.data()), 2);
    EXPECT_TRUE(a->events.any("\"via\":\"service\""));
    EXPECT_FALSE(a->events.any("\"path\":\"direct\""));  // the UDP block holds

    // The service goes away and comes back on the same port: the links reconnect.
    relay.stop();
    relay = qm::test::ChildProcess();
    ASSERT_EQ(start_relay(ns, relay, port), port) << relay.log();
    EXPECT_TRUE(exchange(*a, *b, 2, 20s));

    // Without the relay client the peer has no path left.
    qm_node_disable_vpn_relay(a->node.get());
    EXPECT_FALSE(qm_node_vpn_relay_enabled(a->node.get()));
    EXPECT_EQ(qm_node_path(a->node.get(), b->pub.data()), 0);
    qm_node_stop(a->node.get());
    qm_node_stop(b->node.get());
    ::unsetenv("QUILLMERE_RELAY_URL");
}

}  // namespace
