// The caller-driven packet node and the network key store: the configuration and report rules,
// then real nodes in namespaces driven only by poll from the test's loop — two TUN devices
// pinging each other over a veth pair, and two nodes whose UDP is dropped meeting through a
// local relay service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "kit/mesh/mesh_dns.h"
#include "kit/mesh/mesh_key_store.h"
#include "kit/mesh/mesh_node.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/tun/tun_device.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace {

using qm::mesh::MeshKeyStore;
using qm::mesh::MeshNode;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes two lowercase digits per byte, high half first, so 0x5a becomes "5a". The tests rely on
// this being the same form in which private_key appears in the configuration and public keys
// appear in health().
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// A node that sends nowhere on its own: no STUN servers.
MeshNode::Options quiet() {
    MeshNode::Options options;
    // An empty list is not the same as leaving the member unset: with default options the
    // configuration has no stun_servers key at all, as the next test checks.
    options.stunServers = std::vector<std::string>{};
    return options;
}

TEST(MeshNode, ConfigurationLeavesOutWhatIsNotGiven) {
    const auto key = MeshNode::generatePrivateKey();
    MeshNode::Options options;
    auto config = nlohmann::json::parse(MeshNode::configuration(key, options));
    // The whole object is compared, so an unset option written out as null or with some default
    // value would fail here just as a wrong value would.
    EXPECT_EQ(config, (nlohmann::json{{"private_key", hex(key)}, {"listen_port", 0}, {"lighthouse", false},
                                      {"streams", false}}));

    options.port = 4242;
    options.isLighthouse = true;
    options.punchTimeoutMillis = 1500;
    options.stunKeepaliveMillis = 3000;
    options.stunServers = std::vector<std::string>{"127.0.0.1:3478"};
    config = nlohmann::json::parse(MeshNode::configuration(key, options));
    EXPECT_EQ(config["listen_port"], 4242);
    EXPECT_EQ(config["lighthouse"], true);
    EXPECT_EQ(config["punch_timeout_ms"], 1500);
    EXPECT_EQ(config["stun_keepalive_ms"], 3000);
    // The braces build a JSON array with one element, not a bare string, which is the shape a list
    // of servers must have.
    EXPECT_EQ(config["stun_servers"], (nlohmann::json{"127.0.0.1:3478"}));
}

TEST(MeshNode, HealthReportRules) {
    // The two raw literals join into one array of three entries, two of them for "aa".
    const auto health = MeshNode::parseHealth(
        R"([{"public_key":"aa","route":"device","through":"bb","hint":"symmetric_nat"},)"
        R"({"public_key":"aa","route":"direct"},{"public_key":"cc","route":"relay","hint":null}])");
    // The first entry for a key wins: "aa" stays "device" and the later "direct" entry is dropped.
    // A null hint for "cc" reads the same as an absent one.
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health.at("aa"), (qm::mesh::DeviceHealth{"device", "bb", "symmetric_nat"}));
    EXPECT_EQ(health.at("cc"), (qm::mesh::DeviceHealth{"relay", std::nullopt, std::nullopt}));
    // One malformed entry empties the whole report: the second text has a good "aa" entry, but the
    // 3 after it discards that too. The others lack a route, are not an array, are cut short, or
    // have a number as the key.
    for (const char* bad : {R"([{"public_key":"aa"}])", R"([{"public_key":"aa","route":"direct"},3])",
                            R"({"public_key":"aa","route":"direct"})", "[", R"([{"public_key":1,"route":"x"}])"})
        EXPECT_TRUE(MeshNode::parseHealth(bad).empty()) << bad;
    EXPECT_EQ(MeshNode::pathFromRaw(2), MeshNode::Path::relay);
    EXPECT_FALSE(MeshNode::pathFromRaw(3));
}

TEST(MeshNode, RefusalsAndAnIdleNode) {
    // One byte short of the 32 that the key store hands out, so no node is made.
    EXPECT_FALSE(MeshNode::create(std::vector<std::uint8_t>(31, 1), quiet()));
    const auto key = MeshNode::generatePrivateKey();
    auto node = MeshNode::create(key, quiet());
    ASSERT_TRUE(node);
    EXPECT_EQ(node->publicKey(), MeshNode::publicKey(key));
    // quiet() leaves the port at 0, yet the running node reports the real one. The namespace tests
    // depend on this to build the endpoints they give to peers.
    EXPECT_NE(node->port(), 0);
    EXPECT_TRUE(node->overlayAddress().starts_with("10.77.")) << node->overlayAddress();
    EXPECT_TRUE(node->overlayAddress6().starts_with("fd71:6c6d:7265:")) << node->overlayAddress6();

    const auto peer = MeshNode::publicKey(MeshNode::generatePrivateKey());
    EXPECT_FALSE(node->addPeer(std::vector<std::uint8_t>(16, 1), false));
    EXPECT_TRUE(node->addPeer(peer, false, "127.0.0.1:9"));
    // An empty candidate list is refused even though the peer is known; the next call differs only
    // in having one address.
    EXPECT_FALSE(node->setCandidates({}, peer));
    EXPECT_TRUE(node->setCandidates({"127.0.0.1:10"}, peer));
    // No traffic has passed, so there is no path yet, but the peer is already listed in the health
    // report under its hex key.
    EXPECT_EQ(node->path(peer), MeshNode::Path::none);
    EXPECT_TRUE(node->health().contains(hex(peer)));
    EXPECT_TRUE(node->removePeer(peer));
    // The second removal returns false because the peer is already gone.
    EXPECT_FALSE(node->removePeer(peer));

    // The result agrees with the state the node ends up in, so switching off also returns false.
    // Switching on fails with a 16-byte key, and fails with no key on a node that was created
    // without the relay option.
    EXPECT_FALSE(node->setRelayOnDemand(false, key));
    EXPECT_FALSE(node->setRelayOnDemand(true, std::vector<std::uint8_t>(16, 7)));
    EXPECT_FALSE(node->setRelayOnDemand(true));
    EXPECT_FALSE(node->relayOnDemand());
    EXPECT_TRUE(node->poll(1));
    EXPECT_FALSE(node->nextPacket());
}

// The key store over the file-backed secret store.
TEST(MeshKeyStore, OneKeyPerDeviceKeptAcrossRestarts) {
    qm::test::TempDir dir;
    std::array<std::uint8_t, 32> first{};
    {
        // This store lives only inside the block, so the key loaded after it can come from nowhere
        // but the folder.
        auto store = MeshKeyStore::shared(std::make_shared<qm::secret_store::FileSecretStore>(dir.path()));
        auto key = store.loadOrCreate();
        ASSERT_TRUE(key);
        first = *key;
        auto again = store.loadOrCreate();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, first);
    }
    // A new process on the same folder: the same key, so the same overlay address.
    auto files = std::make_shared<qm::secret_store::FileSecretStore>(dir.path());
    auto reloaded = MeshKeyStore::shared(files).loadOrCreate();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, first);
    // Both nodes exist at once within this expression, which works because quiet() does not fix a
    // port that they would compete for.
    EXPECT_EQ(MeshNode::create(*reloaded, quiet())->overlayAddress(), MeshNode::create(first, quiet())->overlayAddress());

    // Reading the item directly, past MeshKeyStore, pins the names it is filed under. If those
    // names changed, devices would no longer find the key they already have.
    const qm::secret_store::ItemKey shared{"app.quillmere.mesh", "network-key", "ZX4QW7RT2K.app.quillmere.shared"};
    EXPECT_EQ(files->read(shared).status, qm::secret_store::status_success);
    // The store without an access group keeps its own item.
    const qm::secret_store::ItemKey own{"app.quillmere.mesh", "network-key", ""};
    // This must run before the next loadOrCreate, which creates the very item that is expected to
    // be absent here.
    EXPECT_EQ(files->read(own).status, qm::secret_store::status_item_not_found);
    auto ownKey = MeshKeyStore(files, std::nullopt).loadOrCreate();
    ASSERT_TRUE(ownKey);
    // The two items differ only in the last field of their keys, and that is enough to keep two
    // independent network keys in one folder.
    EXPECT_NE(*ownKey, first);
    EXPECT_EQ(files->read(own).status, qm::secret_store::status_success);
}

TEST(MeshKeyStore, WrongSizedItemFailsAndStays) {
    qm::test::TempDir dir;
    auto files = std::make_shared<qm::secret_store::FileSecretStore>(dir.path());
    const qm::secret_store::ItemKey item{"app.quillmere.mesh", "network-key", "ZX4QW7RT2K.app.quillmere.shared"};
    const std::vector<std::uint8_t> sixteen(16, 0x5a);
    ASSERT_EQ(files->write(item, sixteen), qm::secret_store::status_success);
    // The second pass shows that the first failure did not delete or replace the item; otherwise
    // it would find nothing wrong and return a fresh key.
    for (int i = 0; i < 2; ++i) {
        auto key = MeshKeyStore::shared(files).loadOrCreate();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().status, 0);
    }
    const auto stored = files->read(item);
    EXPECT_EQ(std::vector<std::uint8_t>(stored.data.data(), stored.data.data() + stored.data.size()), sixteen);
}

TEST(MeshKeyStore, RacingFirstUsesAgreeOnOneKey) {
    // Only the first use of a folder can race, so each round starts with a new one.
    for (int round = 0; round < 20; ++round) {
        qm::test::TempDir dir;
        // Sized before any thread starts, so the references the threads hold stay valid. Each
        // thread writes only its own element, and the elements are read after the joins, so no
        // lock is needed.
        std::vector<std::array<std::uint8_t, 32>> keys(4);
        std::vector<std::thread> threads;
        for (auto& key : keys)
            threads.emplace_back([&] {
                // Each thread opens its own store object, so agreement has to come through the
                // folder and not through shared memory.
                auto result = MeshKeyStore::shared(std::make_shared<qm::secret_store::FileSecretStore>(dir.path()))
                                  .loadOrCreate();
                if (result) key = *result;
            });
        for (auto& t : threads) t.join();
        for (const auto& key : keys) ASSERT_EQ(key, keys[0]) << "round " << round;
        // If all four loads had failed, the untouched elements would still equal each other and
        // pass the loop above; this catches that case.
        ASSERT_NE(keys[0], (std::array<std::uint8_t, 32>{}));
    }
}

// One node with its TUN device in its own namespace.
struct Side {
    // Members are destroyed in reverse order, so the node and the TUN device go before the
    // namespace they were created in.
    std::unique_ptr<qm::test::NetNamespace> ns;
    std::unique_ptr<qm::tun::TunDevice> tun;
    std::unique_ptr<MeshNode> node;
};

// Moves packets between each TUN device and its node; the nodes advance only through poll here.
class PacketLoop {
public:
    // The sides are borrowed and must outlive the loop. The thread starts inside this initialiser
    // list and uses sides_ and stop_ at once, so thread_ has to stay the last member declared.
    explicit PacketLoop(std::vector<Side*> sides) : sides_(std::move(sides)), thread_([this] { run(); }) {}
    ~PacketLoop() {
        // The flag must be set before the join, or the join would never return. run() looks at it
        // once per round over all sides, so the destructor may wait for the current round to
        // finish.
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        // Large enough for the biggest IPv4 packet, 65535 bytes, so no read is cut short.
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            for (Side* side : sides_) {
                for (;;) {
                    const auto read = side->tun->read_packet(buffer);
                    // A failed read and an empty one both mean there is nothing more to take now,
                    // and the loop goes on to poll the node.
                    if (!read.ok() || read.size == 0) break;
                    side->node->send(std::span(buffer.data(), read.size));
                }
                // Polling follows the sends, and the packets it yields are written to the device
                // straight after, so each round moves traffic both ways for this side.
                side->node->poll(5);
                while (auto packet = side->node->nextPacket()) side->tun->write_packet(*packet);
            }
        }
    }
    std::vector<Side*> sides_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends single pings until one is answered, since early ones can be lost while the tunnel is still
// being set up. The limit is checked only before each try, so the call can overrun it by about one
// ping.
bool pingUntil(const qm::test::NetNamespace& ns, const std::string& address, std::chrono::seconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;)
        if (ns.run({"ping", "-c", "1", "-W", "1", address}).exit_status == 0) return true;
    return false;
}

TEST(MeshNodeNamespaces, TwoTunnelsPingEachOtherOverAVethPair) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("ping");
    Side a, b;
    a.ns = std::make_unique<qm::test::NetNamespace>("mna");
    b.ns = std::make_unique<qm::test::NetNamespace>("mnb");
    ASSERT_TRUE(a.ns->ok() && b.ns->ok());
    // These 10.9.0.x addresses carry the nodes' UDP. The pings go to the 10.77.x.x overlay
    // addresses, which are reachable only through the tunnel.
    const auto link = qm::test::connect_namespaces(*a.ns, "10.9.0.1/24", *b.ns, "10.9.0.2/24");
    ASSERT_TRUE(link.ok);

    for (Side* side : {&a, &b}) {
        // A namespace applies to the calling thread, and a device belongs to the one it was opened
        // in. The guard lasts for one pass, so each side gets its own.
        qm::test::EnterNamespace inside(*side->ns);
        ASSERT_TRUE(inside.ok());
        std::string error;
        side->tun = qm::tun::TunDevice::open(qm::test::unique_name("mt"), error);
        ASSERT_TRUE(side->tun) << error;
    }
    // Overlay addresses come from the keys; keep the two apart.
    do {
        // Only the last two octets vary between nodes, so two random keys can collide. With equal
        // addresses each side would be pinging itself.
        a.node.reset();
        b.node.reset();
        for (Side* side : {&a, &b}) {
            // The node's sockets also stay in the namespace where they were created, which lets
            // the PacketLoop thread poll both nodes without entering either.
            qm::test::EnterNamespace inside(*side->ns);
            side->node = MeshNode::create(MeshNode::generatePrivateKey(), quiet());
            ASSERT_TRUE(side->node);
        }
    } while (a.node->overlayAddress() == b.node->overlayAddress());
    for (Side* side : {&a, &b}) {
        const std::string dev = side->tun->name();
        // The /16 matches the 10.77 prefix, so the kernel routes the other side's overlay address
        // into this device.
        const auto up = side->ns->shell("ip addr add " + side->node->overlayAddress() + "/16 dev " + dev +
                                        " && ip link set " + dev + " mtu 1280 up");
        ASSERT_EQ(up.exit_status, 0) << up.output;
    }
    // Peers are added before PacketLoop starts, while no other thread is using the nodes.
    ASSERT_TRUE(a.node->addPeer(b.node->publicKey(), false, "10.9.0.2:" + std::to_string(b.node->port())));
    ASSERT_TRUE(b.node->addPeer(a.node->publicKey(), false, "10.9.0.1:" + std::to_string(a.node->port())));

    // Declared after both sides, so its thread is joined before the nodes and devices it uses are
    // destroyed.
    PacketLoop loop({&a, &b});
    EXPECT_TRUE(pingUntil(*a.ns, b.node->overlayAddress(), 20s));
    EXPECT_TRUE(pingUntil(*b.ns, a.node->overlayAddress(), 10s));
    // Checked only after the pings, because a peer that has exchanged nothing has no path.
    EXPECT_EQ(a.node->path(b.node->publicKey()), MeshNode::Path::direct);
    const auto health = a.node->health();
    ASSERT_TRUE(health.contains(hex(b.node->publicKey()))) << health.size();
    EXPECT_EQ(health.at(hex(b.node->publicKey())).route, "direct");
}

// quillmere-relay inside the namespace; its port is read from its log.
std::uint16_t startRelay(const qm::test::NetNamespace& ns, qm::test::ChildProcess& process) {
    // Port 0 lets the system pick a free port, which is why it has to be learned from the output.
    process = ns.spawn({qm::test::buildPath(QM_RELAY_PROGRAM), "--listen", "127.0.0.1", "--port", "0"});
    const std::regex listening("listening on 127\\.0\\.0\\.1 port ([0-9]+)");
    // Ends early if the process exits. Both that and the timeout return 0, which the caller treats
    // as failure because it cannot be a listening port.
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && process.running();) {
        std::smatch m;
        // The match refers into this string, so it must be a named local that lives until m[1] has
        // been read.
        const std::string log = process.log();
        if (std::regex_search(log, m, listening)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(MeshNodeNamespaces, RelayOnDemandCarriesPacketsWhenUdpIsDropped) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("nft");
    qm::test::NetNamespace ns("mnr");
    ASSERT_TRUE(ns.ok());
    // The rule drops all outgoing UDP in the namespace, loopback included, so no direct path can
    // form. TCP still passes, which leaves the WebSocket relay as the way through.
    const auto blocked = ns.shell(
        "nft add table inet qmtest && nft add chain inet qmtest out '{ type filter hook output priority 0; }' && "
        "nft add rule inet qmtest out meta l4proto udp drop");
    ASSERT_EQ(blocked.exit_status, 0) << blocked.output;
    qm::test::ChildProcess relay;
    const std::uint16_t relayPort = startRelay(ns, relay);
    ASSERT_NE(relayPort, 0) << relay.log();
    const std::string url = "ws://127.0.0.1:" + std::to_string(relayPort) + "/v1/desktop-relay";
    ::setenv("QUILLMERE_RELAY_URL", url.c_str(), 1);
    // Clears the variable even when an ASSERT returns early, so later tests in this process do not
    // see it. Being declared before the nodes, it runs after they are destroyed.
    struct Unset {
        ~Unset() { ::unsetenv("QUILLMERE_RELAY_URL"); }
    } unset;

    qm::test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    auto options = quiet();
    options.relayOnDemand = true;
    std::unique_ptr<MeshNode> a, b;
    do {
        a = MeshNode::create(MeshNode::generatePrivateKey(), options);
        b = MeshNode::create(MeshNode::generatePrivateKey(), options);
        ASSERT_TRUE(a && b);
    } while (a->overlayAddress() == b->overlayAddress());
    EXPECT_TRUE(a->relayOnDemand());
    EXPECT_TRUE(a->setRelayOnDemand(true));  // already on: no key needed
    // The endpoints are correct, but the nftables rule keeps them from working, so a direct path
    // is tried for real and fails.
    ASSERT_TRUE(a->addPeer(b->publicKey(), false, "127.0.0.1:" + std::to_string(b->port())));
    ASSERT_TRUE(b->addPeer(a->publicKey(), false, "127.0.0.1:" + std::to_string(a->port())));

    const auto ipA = qm::mesh::IPv4UDP::octets(a->overlayAddress());
    const auto ipB = qm::mesh::IPv4UDP::octets(b->overlayAddress());
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    bool atA = false, atB = false;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && !(atA && atB);) {
        // There is no TUN device here: the test builds whole IP packets itself. It sends again in
        // every round because early ones may be lost before the relay connection is up.
        a->send(qm::mesh::IPv4UDP::build(ipA, ipB, 9, 9, hello));
        b->send(qm::mesh::IPv4UDP::build(ipB, ipA, 9, 9, hello));
        // Both nodes share this one thread, and neither advances while the other polls, so they
        // take short turns. Afterwards both queues are drained, and packets with any other payload
        // are ignored.
        for (int i = 0; i < 4; ++i) {
            a->poll(5);
            b->poll(5);
        }
        while (auto p = b->nextPacket()) atB = atB || (qm::mesh::IPv4UDP::parse(*p) && qm::mesh::IPv4UDP::parse(*p)->payload == hello);
        while (auto p = a->nextPacket()) atA = atA || (qm::mesh::IPv4UDP::parse(*p) && qm::mesh::IPv4UDP::parse(*p)->payload == hello);
    }
    EXPECT_TRUE(atA && atB) << relay.log();
    EXPECT_EQ(a->path(b->publicKey()), MeshNode::Path::relay);
    EXPECT_EQ(b->path(a->publicKey()), MeshNode::Path::relay);

    // False is the new state, not an error, as the next check confirms.
    EXPECT_FALSE(a->setRelayOnDemand(false));
    EXPECT_FALSE(a->relayOnDemand());
}

}  // namespace
