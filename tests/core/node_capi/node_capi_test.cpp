// The node functions of the C interface: two nodes talking through it, null handles, the
// result-buffer and packet-buffer rules, and the exported symbols of the shared library.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/include/quillmere_net.h"
#include "tests/support/checkout_dirs.h"

// Drives the qm_ functions as a C caller would and checks the exact values they answer, with nodes
// owned by unique_ptr so that each is freed when its test ends. Nodes are built from a small JSON
// configuration with fixed keys, and pairs are joined over 127.0.0.1. Unless qm_node_start has
// been called, a node works in turns that the test itself drives with qm_node_poll, so a waiting
// test has to keep polling. Two size conventions appear: text results answer the complement of the
// needed length, while a packet that does not fit answers its negated length. The last test looks
// at the built library's symbol table instead.
extern "C" int qm_test_two_nodes(char* error, size_t capacity);

namespace {

struct NodeDeleter {
    void operator()(qm_node* n) const { qm_node_free(n); }
};
using NodePtr = std::unique_ptr<qm_node, NodeDeleter>;

// Only the first byte varies, so the hex form is easy to predict: key_with(9) is "09" followed by
// 62 ones, which the health text is compared against.
std::array<uint8_t, 32> key_with(uint8_t first) {
    std::array<uint8_t, 32> k{};
    k.fill(0x11);
    k[0] = first;
    return k;
}

// The digit fills all 64 hex places, so '3' gives 32 bytes of 0x33. Streams are switched off,
// which is why stream and datagram calls on these nodes are expected to fail.
NodePtr node_with_key(char digit) {
    return NodePtr(qm_node_new2(
        ("{\"private_key\":\"" + std::string(64, digit) + "\",\"stun_servers\":[],\"streams\":false}").c_str()));
}

NodePtr quiet_node() { return node_with_key('3'); }

// Two nodes on loopback that know each other as peers; both null when that fails.
std::pair<NodePtr, NodePtr> paired_nodes() {
    // The digits must differ, otherwise both nodes would have the same key pair and could not be
    // told apart as peers.
    auto a = node_with_key('3');
    auto b = node_with_key('5');
    if (!a || !b) return {};
    uint8_t pa[32], pb[32];
    qm_node_public_key(a.get(), pa);
    qm_node_public_key(b.get(), pb);
    // The ports are known only once the nodes exist, so each endpoint is built afterwards and
    // given to the other side along with the public key.
    const std::string ea = "127.0.0.1:" + std::to_string(qm_node_local_port(a.get()));
    const std::string eb = "127.0.0.1:" + std::to_string(qm_node_local_port(b.get()));
    if (!qm_node_add_peer(a.get(), pb, false, eb.c_str()) || !qm_node_add_peer(b.get(), pa, false, ea.c_str())) return {};
    return {std::move(a), std::move(b)};
}

TEST(EngineCapi, TwoNodesFromCExchangePacketsAndReportPaths) {
    char error[256] = {};
    EXPECT_EQ(qm_test_two_nodes(error, sizeof error), 0) << error;
}

TEST(EngineCapi, NullHandleAnswersFailureValues) {
    uint8_t key[32] = {};
    char buf[64];
    uint8_t out[32];
    bool allowed = false;
    uint64_t at = 0;
    // Results of type bool, int and int64_t are all widened to int64_t so that one table can hold
    // them, and the name tells which row failed.
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        int64_t expected;
    };
    // The failure value depends on the kind of call: calls with a yes/no result, an address or a
    // port answer 0, those returning a length or a stream id mostly -3, and poll -1. next_packet
    // answers 0, the same as for an empty queue.
    const Case cases[] = {
        {"poll", [] { return int64_t(qm_node_poll(nullptr, 0)); }, -1},
        {"start", [] { return int64_t(qm_node_start(nullptr)); }, 0},
        {"overlay_ip", [] { return int64_t(qm_node_overlay_ip(nullptr)); }, 0},
        {"overlay_ip6", [&] { return int64_t(qm_node_overlay_ip6(nullptr, out)); }, 0},
        {"local_port", [] { return int64_t(qm_node_local_port(nullptr)); }, 0},
        {"local_candidates", [&] { return qm_node_local_candidates(nullptr, buf, sizeof buf); }, -3},
        {"health", [&] { return qm_node_health(nullptr, buf, sizeof buf); }, -3},
        {"peer_stats", [&] { return qm_node_peer_stats(nullptr, key, buf, sizeof buf); }, -3},
        {"path", [&] { return int64_t(qm_node_path(nullptr, key)); }, 0},
        {"add_mapped", [] { return int64_t(qm_node_add_mapped_candidate(nullptr, "1.2.3.4:5")); }, 0},
        {"add_peer", [&] { return int64_t(qm_node_add_peer(nullptr, key, false, nullptr)); }, 0},
        {"remove_peer", [&] { return int64_t(qm_node_remove_peer(nullptr, key)); }, 0},
        {"set_candidates", [&] { return int64_t(qm_node_set_peer_candidates(nullptr, key, "[]")); }, 0},
        {"set_own", [&] { return int64_t(qm_node_set_peer_own(nullptr, key, true)); }, 0},
        {"next_packet", [&] { return qm_node_next_packet(nullptr, out, sizeof out); }, 0},
        {"send_datagram", [&] { return int64_t(qm_node_send_datagram(nullptr, key, out, 1)); }, -3},
        {"listen", [] { return int64_t(qm_node_listen(nullptr, 1)); }, 0},
        {"accept", [&] { return qm_node_accept(nullptr, 1, out); }, -3},
        {"connect", [&] { return qm_stream_connect(nullptr, key, 1); }, -3},
        {"read", [&] { return qm_stream_read(nullptr, 1, out, sizeof out); }, -3},
        {"write", [&] { return qm_stream_write(nullptr, 1, out, 1); }, -3},
        {"unsent", [] { return qm_stream_unsent(nullptr, 1); }, -3},
        {"not_sent", [] { return qm_stream_not_sent(nullptr, 1); }, -3},
        {"close", [] { return int64_t(qm_stream_close(nullptr, 1)); }, 0},
        {"enable_relay", [&] { return int64_t(qm_node_enable_vpn_relay(nullptr, key)); }, 0},
        {"relay_enabled", [] { return int64_t(qm_node_vpn_relay_enabled(nullptr)); }, 0},
        {"set_service", [] { return int64_t(qm_node_set_service_answer(nullptr, true, 1)); }, 0},
        {"service", [&] { return int64_t(qm_node_service_answer(nullptr, &allowed, &at)); }, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    // The functions without results simply return.
    qm_node_free(nullptr);
    // There is no result to compare for these calls; the test passes if they return without
    // crashing.
    qm_node_stop(nullptr);
    qm_node_public_key(nullptr, out);
    qm_node_network_changed(nullptr, nullptr);
    qm_node_set_nat64_prefix(nullptr, nullptr);
    qm_node_refresh(nullptr);
    qm_node_send_packet(nullptr, out, 1);
    qm_node_set_event_callback(nullptr, nullptr, nullptr);
    qm_node_set_datagram_callback(nullptr, nullptr, nullptr);
    qm_stream_set_callback(nullptr, 1, nullptr, nullptr);
    qm_node_disable_vpn_relay(nullptr);
}

TEST(EngineCapi, RefusesBadConfigurationsAndArguments) {
    // Each entry fails for its own reason: no text, empty text, a missing key, a key that is not
    // hex, an unknown field beside a well-formed key, and bytes that are not valid UTF-8.
    const char* configs[] = {
        nullptr,
        "",
        "{}",
        "{\"private_key\":\"zz\"}",
        "{\"private_key\":\"" "3333333333333333333333333333333333333333333333333333333333333333" "\",\"bogus\":1}",
        "\xff\xfe",
    };
    for (const char* c : configs) {
        qm_node* n = qm_node_new2(c);
        // Streaming a null char pointer would put the message stream into an error state, hence
        // the substitute text for the first entry.
        EXPECT_EQ(n, nullptr) << (c ? c : "(null)");
        qm_node_free(n);
    }
    EXPECT_EQ(qm_node_new(nullptr, 0, false, 0), nullptr);

    auto node = quiet_node();
    ASSERT_TRUE(node);
    auto peer = key_with(9);
    EXPECT_FALSE(qm_node_add_peer(node.get(), peer.data(), false, "192.0.2.1"));  // no port
    EXPECT_FALSE(qm_node_add_peer(node.get(), peer.data(), false, "\xff"));
    EXPECT_EQ(qm_node_path(node.get(), peer.data()), 0);
    EXPECT_TRUE(qm_node_add_peer(node.get(), peer.data(), false, "192.0.2.1:4000"));
    EXPECT_FALSE(qm_node_set_peer_candidates(node.get(), peer.data(), "not json"));
    EXPECT_TRUE(qm_node_set_peer_candidates(node.get(), peer.data(), "[\"10.0.0.7:47200\"]"));
    EXPECT_FALSE(qm_node_add_mapped_candidate(node.get(), "nonsense"));
    EXPECT_TRUE(qm_node_add_mapped_candidate(node.get(), "203.0.113.9:4000"));
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(qm_node_send_datagram(node.get(), peer.data(), data, 4), -3);  // no streams
    // Writing zero bytes answers 0 even though stream 77 does not exist, whereas the read below
    // answers -3.
    EXPECT_EQ(qm_stream_write(node.get(), 77, nullptr, 0), 0);
    EXPECT_EQ(qm_stream_read(node.get(), 0, data, 4), -3);
    auto unknown = key_with(0x55);
    char buf[16];
    EXPECT_EQ(qm_node_peer_stats(node.get(), unknown.data(), buf, sizeof buf), -3);
    EXPECT_EQ(qm_node_enable_vpn_relay(node.get(), key_with(1).data()), 0);  // not the node's key
    EXPECT_TRUE(qm_node_set_service_answer(node.get(), true, 10));
    // The number orders the answers: 9 is older than the stored 10 and is refused, while an equal
    // 10 is accepted and replaces the value. That is why the final state is false at 10.
    EXPECT_FALSE(qm_node_set_service_answer(node.get(), true, 9));
    EXPECT_TRUE(qm_node_set_service_answer(node.get(), false, 10));
    bool allowed = true;
    uint64_t at = 0;
    EXPECT_TRUE(qm_node_service_answer(node.get(), &allowed, &at));
    EXPECT_FALSE(allowed);
    EXPECT_EQ(at, 10u);
}

TEST(EngineCapi, ResultBufferRule) {
    auto node = quiet_node();
    ASSERT_TRUE(node);
    // No peers: "[]" of length 2; a null buffer answers its complement.
    EXPECT_EQ(qm_node_health(node.get(), nullptr, 0), ~int64_t(2));
    char small[2];
    EXPECT_EQ(qm_node_health(node.get(), small, sizeof small), ~int64_t(2));  // no room for the NUL
    char buf[512];
    EXPECT_EQ(qm_node_health(node.get(), buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "[]");

    // Applying ~ a second time recovers the length, as ~(-3) is 2. The length leaves out the
    // terminating NUL, so a buffer of exactly `need` bytes is one short and gets the same answer
    // as a null one; `need` + 1 succeeds.
    int64_t need = ~qm_node_local_candidates(node.get(), nullptr, 0);
    ASSERT_GT(need, 0);
    std::string text(static_cast<size_t>(need) + 1, '\0');
    EXPECT_EQ(qm_node_local_candidates(node.get(), text.data(), static_cast<size_t>(need)), ~need);
    EXPECT_EQ(qm_node_local_candidates(node.get(), text.data(), text.size()), need);
    EXPECT_EQ(text.rfind("{\"candidates\":[", 0), 0u) << text;
    EXPECT_NE(text.find("\"nat\":\"unknown\"}"), std::string::npos) << text;

    auto peer = key_with(9);
    // Without an endpoint the peer has nowhere to be reached, which produces the "trying" hint and
    // the "no-address" reason expected below.
    ASSERT_TRUE(qm_node_add_peer(node.get(), peer.data(), false, nullptr));
    int64_t n = qm_node_health(node.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf),
              "[{\"public_key\":\"09" + std::string(62, '1') + "\",\"route\":\"none\",\"hint\":\"trying\"}]");
    n = qm_node_peer_stats(node.get(), peer.data(), buf, sizeof buf);
    ASSERT_GT(n, 0) << n;
    EXPECT_EQ(std::string(buf),
              "{\"path\":\"none\",\"addr\":null,\"kind\":null,\"rtt_ms\":null,\"last_rx_ms\":null,"
              "\"nat\":\"unknown\",\"via\":null,\"via_device\":null,\"failure\":null,\"why\":\"no-address\","
              "\"session\":false,\"tx_bytes\":0,\"rx_bytes\":0,\"datagrams_received\":0,\"candidates\":[]}");
}

TEST(EngineCapi, NextPacketKeepsAPacketThatDoesNotFit) {
    // Two nodes driven by qm_node_poll on this thread.
    auto [a, b] = paired_nodes();
    ASSERT_TRUE(a && b);
    uint32_t ia = qm_node_overlay_ip(a.get()), ib = qm_node_overlay_ip(b.get());
    // A bare IPv4 header: version 4 with five 32-bit words, total length 40, time to live 64 and
    // protocol 17 for UDP. The checksum is left at zero.
    uint8_t packet[40] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 17};
    for (int i = 0; i < 4; ++i) {
        // The overlay address is a number with its first octet in the top byte, so shifts of 24,
        // 16, 8 and 0 write it in network order: 0x0A010203 becomes 10, 1, 2, 3.
        packet[12 + i] = uint8_t(ia >> (24 - 8 * i));
        packet[16 + i] = uint8_t(ib >> (24 - 8 * i));
    }
    // Low byte of the UDP length: 8 bytes of header plus 12 of payload, filling the 40 bytes after
    // the 20-byte IP header.
    packet[25] = 20;
    uint8_t buf[64] = {};
    EXPECT_EQ(qm_node_next_packet(b.get(), buf, sizeof buf), 0);
    qm_node_send_packet(a.get(), packet, sizeof packet);
    int64_t got = 0;
    for (int i = 0; i < 200 && got == 0; ++i) {
        qm_node_poll(a.get(), 5);
        qm_node_poll(b.get(), 5);
        // The capacity is one byte short on purpose. Arrival then shows as -40, which ends the
        // loop because it is not 0, and the packet remains queued for the checks that follow.
        got = qm_node_next_packet(b.get(), buf, 39);
    }
    ASSERT_EQ(got, -40);
    // A null buffer with no capacity asks for the size without consuming the packet. Only the
    // exact fit of 40 removes it, so the last call finds the queue empty.
    EXPECT_EQ(qm_node_next_packet(b.get(), nullptr, 0), -40);
    EXPECT_EQ(qm_node_next_packet(b.get(), buf, 40), 40);
    EXPECT_EQ(std::memcmp(buf, packet, 40), 0);
    EXPECT_EQ(qm_node_next_packet(b.get(), buf, 40), 0);
}

TEST(EngineCapi, NextPacketQueueKeepsTheNewest4096) {
    auto [a, b] = paired_nodes();
    ASSERT_TRUE(a && b);
    uint8_t pb[32];
    qm_node_public_key(b.get(), pb);
    uint32_t ia = qm_node_overlay_ip(a.get()), ib = qm_node_overlay_ip(b.get());
    // Each packet is 20 bytes of IP header, 8 of UDP header and a 2-byte payload holding the tag,
    // high byte first, so the receiver can tell which ones survived.
    auto packet_with = [&](uint16_t tag) {
        std::vector<uint8_t> p(30, 0);
        p[0] = 0x45;
        p[3] = 30;
        p[8] = 64;
        p[9] = 17;
        for (int i = 0; i < 4; ++i) {
            p[12 + i] = uint8_t(ia >> (24 - 8 * i));
            p[16 + i] = uint8_t(ib >> (24 - 8 * i));
        }
        p[25] = 10;
        p[28] = uint8_t(tag >> 8);
        p[29] = uint8_t(tag);
        return p;
    };
    // Establish the path first, then send 4100 packets in batches small enough for the
    // socket buffers, letting b's turns fill its queue without anyone taking from it.
    auto first = packet_with(0xFFFF);
    uint8_t buf[64];
    for (int i = 0; i < 300 && qm_node_path(a.get(), pb) != 1; ++i) {
        qm_node_send_packet(a.get(), first.data(), first.size());
        qm_node_poll(a.get(), 2);
        qm_node_poll(b.get(), 2);
    }
    ASSERT_EQ(qm_node_path(a.get(), pb), 1);
    // Packets that arrived while the path was being set up must be taken out first, or they would
    // occupy places in the queue and upset the count.
    while (qm_node_next_packet(b.get(), buf, sizeof buf) > 0) {
    }
    for (uint16_t tag = 0; tag < 4100; ++tag) {
        auto p = packet_with(tag);
        qm_node_send_packet(a.get(), p.data(), p.size());
        // True at tags 49, 99 and so on up to 4099, so the 4100 packets form 82 full batches and
        // none is left without a turn of b after it.
        if (tag % 50 == 49) {
            qm_node_poll(b.get(), 0);
            qm_node_poll(b.get(), 0);
        }
    }
    // Further turns with a short wait pick up what is still in the socket before the queue is
    // counted.
    for (int i = 0; i < 10; ++i) qm_node_poll(b.get(), 1);
    std::vector<uint16_t> tags;
    while (qm_node_next_packet(b.get(), buf, sizeof buf) == 30) tags.push_back(uint16_t(buf[28] << 8 | buf[29]));
    // With 4100 sent and 4096 kept, four must go. They have to be the oldest, tags 0 to 3, so the
    // first one left is at least 4 and the last is 4099.
    ASSERT_EQ(tags.size(), 4096u);
    EXPECT_EQ(tags.back(), 4099);
    EXPECT_GE(tags.front(), 4);
}

TEST(EngineCapi, PollOnlySleepsWhileTheEngineThreadRuns) {
    auto node = quiet_node();
    ASSERT_TRUE(node);
    EXPECT_EQ(qm_node_poll(node.get(), 0), 0);
    ASSERT_TRUE(qm_node_start(node.get()));
    // Starting a node that already runs answers true as well.
    ASSERT_TRUE(qm_node_start(node.get()));
    auto before = std::chrono::steady_clock::now();
    // Although 1000 ms are asked for, the call must come back within 500 ms, yet not before 20 ms:
    // it waits for a bounded time, so a caller looping on it does not spin.
    EXPECT_EQ(qm_node_poll(node.get(), 1000), 0);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(20));
    EXPECT_LT(took, std::chrono::milliseconds(500));
    qm_node_stop(node.get());
    EXPECT_EQ(qm_node_poll(node.get(), 0), 0);  // turns on the caller's thread again
}

TEST(EngineCapi, SharedLibraryExportsExactlyTheCInterface) {
#ifndef QM_SHARED_LIBRARY
    GTEST_SKIP() << "shared library not built";
#else
    // -D lists the dynamic symbols, the ones other programs can link to, and --defined-only leaves
    // out those the library merely imports.
    std::string command = std::string("nm -D --defined-only ") + qm::test::buildPath(QM_SHARED_LIBRARY);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        auto space = s.rfind(' ');
        // The name is whatever follows the last space. On a line without a space rfind gives npos,
        // and npos + 1 wraps to 0, so the whole line is taken.
        std::string name = s.substr(space + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // Names starting with qm_ are collected whatever their symbol type. Others fail the test
        // only when marked T, a global function in the code section; weak symbols, for instance,
        // pass unnoticed.
        if (name.rfind("qm_", 0) == 0) exported.insert(name);
        else if (s.find(" T ") != std::string::npos) ADD_FAILURE() << "unexpected export " << name;
    }
    pclose(pipe);
    // The count is exact, so adding or removing an exported qm_ function means changing this
    // number too.
    EXPECT_EQ(exported.size(), 46u);
    for (const char* name : {"qm_node_new2", "qm_node_send_packet", "qm_node_next_packet", "qm_grant_book",
                             "qm_key_generate", "qm_stream_set_callback", "qm_node_service_answer", "qm_stream_not_sent"})
        EXPECT_TRUE(exported.count(name)) << name;
#endif
}

}  // namespace
