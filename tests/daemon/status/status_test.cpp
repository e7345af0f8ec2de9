// "status.json": the record built from a node, its written form and key order, its reading
// rules, and the safe replacement of the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/keys/key_text.h"
#include "daemon/status/status.h"
#include "tests/daemon/node/fake_node.h"
#include "tests/core/daemon_config/peer_fixtures.h"
#include "tests/support/test_env.h"

namespace quillmere_net::daemon {
namespace {

using test::key_of;
using test::peer;

// The parse result is dereferenced unchecked, so pass only well-formed literals with a port, and
// put IPv6 addresses in brackets.
json::SocketAddress addr(const std::string& t) { return *json::parse_socket_address(t); }

TEST(DaemonStatus, BuildsTheRecordFromTheNode) {
    test::FakeNode node;
    node.key = key_of(0xab);
    node.v4_socket = addr("0.0.0.0:47201");
    node.ip4 = {10, 77, 0xab, 0xac};
    node.candidates = {addr("192.168.1.5:47201"), addr("[2001:db8::5]:47201")};
    node.lighthouse_keys = {key_of(2)};
    node.answer = service::Answer{true, 77};
    DaemonConfig config;
    config.relay_allowed = true;
    config.service_off_here = 5;
    config.peers = {peer("direct", key_of(1)), peer("by service", key_of(2)), peer("by device", key_of(3)),
                    peer("lost", key_of(4))};
    config.peers[0].public_key = " " + std::string(64, '1') + " ";  // kept as written
    // Sixty-four '1' digits are 32 bytes of 0x11, so this path belongs to "direct". Finding it
    // means the lookup has to see past the spaces around the configured key, even though the
    // record repeats them.
    node.paths[key_of(0x11)] = Path::direct(addr("1.1.1.1:1"));
    node.paths[key_of(2)] = Path::through_service();
    node.paths[key_of(3)] = Path::through_device(key_of(1));
    // "lost" is marked but has no entry in `paths`. That combination is expected to give path
    // "none" together with a reason, "no-address".
    node.marked[key_of(4)] = "";
    node.healths[key_of(2)] = Health{"relay", "service", std::nullopt};

    const Status s = status(node, config, "qm0");
    EXPECT_EQ(s.host_build, host_build());
    EXPECT_EQ(s.public_key, keys::hex(key_of(0xab)));
    // The port is taken from the node's IPv4 socket, not from the configuration; the second half
    // of the test removes that socket.
    EXPECT_EQ(s.listen_port, 47201);
    EXPECT_EQ(s.overlay_ip, "10.77.171.172");
    EXPECT_EQ(s.overlay_ip6, "fd71:6c6d:7265:100::");
    EXPECT_EQ(s.candidates, (std::vector<std::string>{"192.168.1.5:47201", "[2001:db8::5]:47201"}));
    EXPECT_EQ(s.service, (service::Answer{true, 77}));
    EXPECT_TRUE(s.service_used);
    EXPECT_FALSE(s.service_off_here);  // set, but the relay is allowed
    ASSERT_EQ(s.peers.size(), 4u);
    EXPECT_EQ(s.peers[0].public_key, config.peers[0].public_key);
    EXPECT_EQ(s.peers[0].path, "direct");
    // A peer's overlay address is the fixed six-byte prefix followed by ten bytes that follow its
    // key, here all 0x11, which fills the last five groups with 1111.
    EXPECT_EQ(s.peers[0].overlay_ip6, "fd71:6c6d:7265:1111:1111:1111:1111:1111");
    // Both kinds of relaying give path "relay". Only `via` tells them apart, and `via_device` is
    // filled in just for a relaying device, with that device's key in hex.
    EXPECT_EQ(s.peers[1].path, "relay");
    EXPECT_EQ(s.peers[1].via, "service");
    EXPECT_TRUE(s.peers[1].via_device.empty());
    EXPECT_TRUE(s.peers[1].lighthouse);
    EXPECT_EQ(s.peers[1].health, (Health{"relay", "service", std::nullopt}));
    EXPECT_EQ(s.peers[2].via, "device");
    EXPECT_EQ(s.peers[2].via_device, keys::hex(key_of(1)));
    EXPECT_EQ(s.peers[3].why, "no-address");
    EXPECT_EQ(s.peers[3].path, "none");

    // Without sockets the port is 0; switched off here and not allowed gives the flag.
    node.v4_socket.reset();
    config.relay_allowed = false;
    const Status t = status(node, config, "qm0");
    EXPECT_EQ(t.listen_port, 0);
    EXPECT_TRUE(t.service_off_here);
}

// The codes aren't part of the returned record. The fake node keeps the arguments of each health
// request, and the test reads the relay and away codes back from there.
TEST(DaemonStatus, RelayAndAwayCodesForHealth) {
    struct Case {
        const char* name;
        bool relay_allowed, home_only, offsite, own, helper;
        std::optional<service::Answer> answer;
        int relay, away;
    };
    // Columns follow the struct: relay_allowed, home_only, offsite, own, helper, answer, then the
    // expected relay and away codes. "home only" wins over offsite and own and is the one row with
    // a nonzero away code. With the relay off, an own device that is no helper gets 1, as does an
    // offsite stranger, while an own helper at home and a stranger's device that isn't offsite
    // both get 3.
    const Case cases[] = {
        {"relay on, reached through it", true, false, true, false, false, std::nullopt, 0, 0},
        {"home only", false, true, true, true, false, std::nullopt, 2, 2},
        {"relay on", true, false, false, true, false, std::nullopt, 3, 0},
        {"answer allows", false, false, true, true, false, service::Answer{true, 1}, 3, 0},
        {"own helper not offsite", false, false, false, true, true, std::nullopt, 3, 0},
        {"someone else's device", false, false, false, false, false, std::nullopt, 3, 0},
        {"own device, relay off", false, false, false, true, false, service::Answer{false, 1}, 1, 0},
        {"offsite stranger, relay off", false, false, true, false, false, std::nullopt, 1, 0},
    };
    for (const Case& c : cases) {
        // A fresh node for each row keeps `health_asks` down to this row's single request, so
        // index 0 below is the right one.
        test::FakeNode node;
        DaemonConfig config;
        config.relay_allowed = c.relay_allowed;
        config.home_only = c.home_only;
        // The stored answer goes into the configuration here, while the first test sets the node's
        // own `answer`. In the row "answer allows" it leads to code 3 although relay_allowed is
        // false.
        config.service = c.answer;
        PeerEntry p = peer("p", key_of(1));
        p.offsite = c.offsite;
        p.own = c.own;
        p.helper = c.helper;
        config.peers = {p};
        // Called for its health request alone; the returned record is dropped.
        status(node, config, "qm0");
        ASSERT_EQ(node.health_asks.size(), 1u) << c.name;
        EXPECT_EQ(std::get<1>(node.health_asks[0]), c.relay) << c.name;
        EXPECT_EQ(std::get<2>(node.health_asks[0]), c.away) << c.name;
    }
}

TEST(DaemonStatus, WrittenFormKeepsTheKeyOrderAndLeavesEmptyMembersOut) {
    Status s;
    s.host_build = "42";
    s.public_key = "k";
    s.listen_port = 47200;
    s.overlay_ip = "10.77.1.2";
    s.overlay_ip6 = "fd71:6c6d:7265::1";
    s.interface = "qm0";
    s.candidates = {"1.2.3.4:5"};
    s.service = service::Answer{false, 3};
    s.service_off_here = true;
    s.router = RouterStatus{portmap::Method::pcp, "11.22.33.1:47200", std::nullopt};
    // One peer has nearly every member set and the other nearly none, to show which are dropped.
    // The empty second member of Health should vanish from the text while route and hint stay.
    PeerStatus relayed{"pk", "Mac", "fd71::", "relay", "device", "dk", "blocked", Health{"relay", "", "trying"}, true};
    PeerStatus plain{"pk2", "Pad", "", "direct", "", "", "", std::nullopt, false};
    s.peers = {relayed, plain};
    const std::string text = s.text();
    // Compared byte for byte, so key order, two-space indentation and the lack of a final newline
    // all count. Not every empty or false value is left out: `lighthouse`, `service_used` and a
    // peer's empty `overlay_ip6` are still written, whereas empty `via`, `via_device`, `why` and
    // `health` are not.
    EXPECT_EQ(text,
              "{\n  \"host_build\": \"42\",\n  \"public_key\": \"k\",\n  \"listen_port\": 47200,\n"
              "  \"overlay_ip\": \"10.77.1.2\",\n  \"overlay_ip6\": \"fd71:6c6d:7265::1\",\n  \"interface\": \"qm0\",\n"
              "  \"lighthouse\": false,\n  \"candidates\": [\n    \"1.2.3.4:5\"\n  ],\n"
              "  \"service\": {\n    \"allowed\": false,\n    \"at\": 3\n  },\n  \"service_used\": false,\n"
              "  \"service_off_here\": true,\n  \"router\": {\n    \"method\": \"pcp\",\n    \"external\": \"11.22.33.1:47200\"\n  },\n"
              "  \"peers\": [\n    {\n      \"public_key\": \"pk\",\n      \"name\": \"Mac\",\n      \"overlay_ip6\": \"fd71::\",\n"
              "      \"path\": \"relay\",\n      \"via\": \"device\",\n      \"via_device\": \"dk\",\n      \"why\": \"blocked\",\n"
              "      \"health\": {\n        \"route\": \"relay\",\n        \"hint\": \"trying\"\n      },\n      \"lighthouse\": true\n    },\n"
              "    {\n      \"public_key\": \"pk2\",\n      \"name\": \"Pad\",\n      \"overlay_ip6\": \"\",\n      \"path\": \"direct\",\n"
              "      \"lighthouse\": false\n    }\n  ]\n}");
    // The round trip holds only if each member left out of the text reads back as its default, for
    // instance an absent `via` as an empty string.
    auto back = Status::parse(text);
    ASSERT_TRUE(back.status) << back.error;
    EXPECT_EQ(*back.status, s);

    s.service.reset();
    s.service_off_here = false;
    s.router.reset();
    const std::string bare = s.text();
    // The quotes are part of the search: without the closing one, "service" would also match
    // `service_used`, which is still written.
    for (const char* key : {"\"service\"", "\"service_off_here\"", "\"router\""}) EXPECT_EQ(bare.find(key), std::string::npos) << key;
}

TEST(DaemonStatus, ReadingRules) {
    // `peers` is the one required key at the top level; an empty list is enough, and everything
    // else keeps its default.
    auto only_peers = Status::parse(R"({"peers": []})");
    ASSERT_TRUE(only_peers.status) << only_peers.error;
    EXPECT_EQ(*only_peers.status, Status{});
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with this text; whatever follows it is left open.
    EXPECT_EQ(Status::parse(R"({"listen_port": 5})").error.rfind("missing field `peers`", 0), 0u);
    EXPECT_EQ(Status::parse(R"({"peers": [], "peers": []})").error.rfind("duplicate field `peers`", 0), 0u);
    EXPECT_NE(Status::parse("7").error.find("struct Status"), std::string::npos);
    EXPECT_NE(Status::parse(R"({"peers": [7]})").error.find("struct PeerStatus"), std::string::npos);
    EXPECT_NE(Status::parse(R"({"peers": [], "router": 1})").error.find("struct RouterStatus"), std::string::npos);
    EXPECT_EQ(Status::parse(R"({"peers": [{"public_key": "k", "name": "n", "path": "none"}]})").error.rfind(
                  "missing field `lighthouse`", 0),
              0u);
    // An unknown key is skipped rather than refused, so a reader accepts files with members it
    // doesn't know. A router with just `failed` leaves method and external unset.
    auto extra = Status::parse(R"({"future": 1, "router": {"failed": "refused"}, "peers": []})");
    ASSERT_TRUE(extra.status) << extra.error;
    EXPECT_EQ(extra.status->router, (RouterStatus{std::nullopt, std::nullopt, portmap::Failure::refused}));
}

TEST(DaemonStatus, FileIsReplacedWholeAndNeverThroughALink) {
    qm::test::TempDir dir;
    Status s;
    s.listen_port = 47200;
    ASSERT_EQ(write_status(dir.path(), s), std::nullopt);
    std::ifstream first(dir.file("status.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), s.text());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("status.json").c_str(), &st), 0);
    // Device names, keys and last addresses: for the service group's members, not for everyone.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::ofstream(dir.file("victim")) << "keep";
    // The link occupies the name status.json.new beforehand. Opening it for writing in the
    // ordinary way would follow it and overwrite "keep" in the victim file. The write below must
    // still succeed, not merely refuse.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("status.json.new").c_str()), 0);
    s.listen_port = 1;
    ASSERT_EQ(write_status(dir.path(), s), std::nullopt);
    std::ifstream victim(dir.file("victim"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
    // A new stream is needed, because `first` has already been read to its end.
    std::ifstream second(dir.file("status.json"));
    EXPECT_EQ(Status::parse(std::string(std::istreambuf_iterator<char>(second), {})).status->listen_port, 1);

    // A value from write_status means failure, so EXPECT_TRUE expects the write to fail: the
    // folder isn't created on demand.
    EXPECT_TRUE(write_status(dir.file("missing-folder"), s));
    EXPECT_EQ(previous_listen_port(dir.path()), 1);
    EXPECT_FALSE(previous_listen_port(dir.file("missing-folder")));
}

// Three states: a method with an external address, a failure, or neither yet. The port passed in
// appears only in the first sentence.
TEST(DaemonStatus, RouterWords) {
    EXPECT_EQ((RouterStatus{portmap::Method::nat_pmp, "11.22.33.1:5000", std::nullopt}).words(47200),
              "forwards UDP 47200 to this computer from 11.22.33.1:5000 (NAT-PMP)");
    EXPECT_EQ((RouterStatus{std::nullopt, std::nullopt, portmap::Failure::refused}).words(1),
              "forwards no port: the router wouldn't forward a port");
    EXPECT_EQ(RouterStatus{}.words(1), "being asked to forward a port");
}

}  // namespace
}  // namespace quillmere_net::daemon
