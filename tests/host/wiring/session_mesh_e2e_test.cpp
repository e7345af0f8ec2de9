// The phones' session network through the host driver: a paired phone away from home reaches the
// host over the private network (its own node, a stream to mesh port 47020, the channel inside),
// wireguard-go keyed from the phone's identity completes a handshake with the host's node until
// the phone is removed, and a host whose UDP port is taken still serves TCP.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "kit/session_node/session_node.h"
#include "platform/crypto/crypto.h"
#include "tests/tools/peer_setup.h"

namespace qm::test {
namespace {

// Encodes with the standard alphabet and padding, the form `wg` reads and prints keys in. A
// 32-byte key gives ten full groups (40 characters); the last group starts at index 30 with only
// two bytes left, so it ends in a single `=` and the result is 44 characters.
std::string base64(const crypto::Key32& key) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < key.size(); i += 3) {
        // Bytes past the end count as zero, and the bounds checks come before the reads. The zeros
        // only pad the last real character; whole characters without input become `=` below.
        const std::uint32_t n = (std::uint32_t(key[i]) << 16) | (i + 1 < key.size() ? std::uint32_t(key[i + 1]) << 8 : 0) |
                                (i + 2 < key.size() ? key[i + 2] : 0);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < key.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < key.size() ? table[n & 63] : '=';
    }
    return out;
}

// The host logs its start before the driver says "started": look in what was read already first.
bool logged(LineProcess& driver, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return driver.transcriptText().find(text) != std::string::npos || driver.waitForText(text, limit);
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class SessionMeshEndToEnd : public HostEndToEnd {};

// The same seed is used twice: first at home, to pair and learn the host's key, then from the
// "wan" side through the mesh. The second phone never pairs, so its session rests on the first
// pairing.
TEST_F(SessionMeshEndToEnd, PhoneAwayHoldsASessionOverTheMesh) {
    auto driver = startDriver();
    ASSERT_TRUE(logged(*driver, "session network: UDP 47021")) << driver->transcriptText();
    // The query runs inside the host's namespace, and the process name in its output shows that
    // the driver itself holds the UDP port, not just that the port is taken.
    const auto udp = net->host.run({"ss", "-Hulpn", "sport = :47021"}).output;
    EXPECT_NE(udp.find("host_driver"), std::string::npos) << udp;

    const auto seed = makeSeed(seeds, "pocket", 0x31);
    // Declared outside the block because the home phone is gone by the time the key is needed.
    std::string hostKey;
    {
        Phone home(net->lan);
        pair(*driver, home, seed, "Pocket");
        ASSERT_TRUE(home.await("received", "sessionMeshCandidates", 20s)) << home.transcript();
        hostKey = hostKeyOf(home);
        home.command({{"op", "close"}});
    }
    // 64 hex digits, that is, a 32-byte key.
    ASSERT_EQ(hostKey.size(), 64u);

    Phone away(net->wan);
    away.command({{"op", "mesh"}, {"host", "203.0.113.1"}, {"hostKey", hostKey}, {"name", "Pocket"}, {"seed", seed}});
    const auto connected = away.await("connected", "", 20s);
    ASSERT_TRUE(connected) << away.transcript() << driver->transcriptText();
    // The session starts as over TCP; its mesh candidates are the node's.
    const auto candidates = away.await("received", "sessionMeshCandidates");
    ASSERT_TRUE(candidates) << away.transcript();
    const auto list = candidates->at("message").at("sessionMeshCandidates").at("_0");
    ASSERT_TRUE(list.is_array() && !list.empty()) << candidates->dump();
    bool hasHostPort = false;
    // One candidate on the host's port is enough; the others may name different ports.
    for (const auto& candidate : list) hasHostPort |= candidate.get<std::string>().ends_with(":47021");
    EXPECT_TRUE(hasHostPort) << list.dump();
    away.command({{"op", "send"}, {"message", {{"ping", {{"_0", 7}}}}}});
    EXPECT_TRUE(away.await("received", "pong")) << away.transcript();
    // The text stops at the colon because the phone's source port is not fixed by the test.
    EXPECT_TRUE(driver->waitForText("session network: path direct 203.0.113.2:")) << driver->transcriptText();
}

// Shows that the host's node admits a plain WireGuard peer by the key derived from a paired
// identity, and stops doing so on removal. The phone's own connection is closed before the
// handshake, so the pairing alone has to be enough.
TEST_F(SessionMeshEndToEnd, WireGuardKeyedFromThePhonesIdentityShakesHandsUntilRemoved) {
    QM_REQUIRE_PROGRAM("wireguard-go");
    QM_REQUIRE_PROGRAM("wg");
    auto driver = startDriver();
    ASSERT_TRUE(logged(*driver, "session network: UDP 47021")) << driver->transcriptText();
    crypto::Key32 seedBytes{};
    // Must be the same seed `makeSeed` is given below: the WireGuard key is derived from these
    // bytes, while the pairing uses the file. If they differed, the host would not know the peer.
    seedBytes.fill(0x44);
    const auto seed = makeSeed(seeds, "pocket", 0x44);
    std::string id, hostKeyHex;
    {
        Phone home(net->lan);
        id = pair(*driver, home, seed, "Pocket");
        ASSERT_TRUE(home.await("received", "sessionMeshCandidates"));
        hostKeyHex = hostKeyOf(home);
        home.command({{"op", "close"}});
    }
    const auto hostIdentity = peer::fromHex(hostKeyHex);
    ASSERT_TRUE(hostIdentity && hostIdentity->size() == 32);
    // WireGuard names peers by X25519 public keys, so the host's identity key has to be converted
    // before `wg` can use it.
    const auto hostNetworkKey = mesh::SessionNode::peerKey(*hostIdentity);
    ASSERT_TRUE(hostNetworkKey);

    // wireguard-go in the "wan" namespace with the phone's X25519 key derived from its seed.
    TempDir dir;
    const auto keyFile = dir.file("phone.key");
    // `wg` takes the private key as a file path. The temporary stream closes at the end of this
    // statement, so the key is fully written before `wg` reads it.
    std::ofstream(keyFile) << base64(crypto::ed25519_seed_to_x25519(seedBytes)) << "\n";
    const auto ifname = unique_name("wgp");
    // Kept in the foreground so that the child process is the tunnel itself and stopping it ends
    // the tunnel.
    ChildProcess go(net->wan.wrap({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", ifname}), dir.file("go.log"));
    const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    // Waits up to five seconds (100 times 50 ms), because `wg set` cannot configure the interface
    // before its control socket exists. The socket is visible here because a network namespace
    // does not separate the file system.
    for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(sock)) << go.log();
    // Used twice, so the peer after the removal is set up exactly as before it. The one-second
    // keepalive makes WireGuard start a handshake without any traffic through the tunnel.
    const auto peerArgs = [&] {
        return std::vector<std::string>{"wg", "set", ifname, "private-key", keyFile, "peer", base64(*hostNetworkKey),
                                        "endpoint", "203.0.113.1:47021", "allowed-ips", "10.99.0.1/32",
                                        "persistent-keepalive", "1"};
    };
    auto set = net->wan.run(peerArgs());
    ASSERT_EQ(set.exit_status, 0) << set.output;
    ASSERT_EQ(net->wan.run({"ip", "link", "set", ifname, "up"}).exit_status, 0);
    EXPECT_TRUE(handshakes(net->wan, ifname)) << net->wan.run({"wg", "show", ifname}).output << driver->transcriptText();

    // Removed: the host's node forgets the key, and a new handshake no longer completes.
    driver->writeLine("remove " + id);
    ASSERT_TRUE(driver->waitForText("driver: removed " + id)) << driver->transcriptText();
    // Deleting the peer drops its last handshake time and session keys. Without that, the earlier
    // success would still show and the check below would prove nothing.
    ASSERT_EQ(net->wan.run({"wg", "set", ifname, "peer", base64(*hostNetworkKey), "remove"}).exit_status, 0);
    ASSERT_EQ(net->wan.run(peerArgs()).exit_status, 0);
    // The keepalive triggers an attempt well within this time, so a missing handshake means that
    // the host did not answer, not that nobody tried.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(handshakes(net->wan, ifname, 1)) << net->wan.run({"wg", "show", ifname}).output;
    go.stop(2s);
}

// The same message is sent by a guest with only the screen permission and by one of the owner's
// own phones; only the second may change the host's relays.
TEST_F(SessionMeshEndToEnd, RelayIntroductionsFromOwnDevicesOnly) {
    auto driver = startDriver();
    ASSERT_TRUE(logged(*driver, "session network: UDP 47021")) << driver->transcriptText();
    const std::string relayKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 1
    const json intro = {{"relayIntroductions",
                         {{"_0",
                           {{"relays", json::array({{{"identityKey", relayKey},
                                                      {"endpoints", {"127.0.0.1:47021", "198.51.100.9:47021"}}}})},
                            {"relayFor", json::array({relayKey})}}}}}};
    {
        // A guest without the private network: ignored, nothing logged.
        Phone guest(net->lan);
        pair(*driver, guest, makeSeed(seeds, "guest", 0x61), "Guest", "screen");
        ASSERT_TRUE(guest.await("received", "sessionMeshCandidates"));
        guest.command({{"op", "send"}, {"message", intro}});
        // The pong comes after the introduction has been dealt with, so the silence checked next
        // is not just a message still on its way.
        guest.command({{"op", "send"}, {"message", {{"ping", {{"_0", 1}}}}}});
        ASSERT_TRUE(guest.await("received", "pong"));
        EXPECT_FALSE(driver->waitForText("relay: ", 500ms)) << driver->transcriptText();
        guest.command({{"op", "close"}});
    }
    // Pairing has to be opened again for a second device.
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open"));
    Phone own(net->lan);
    pair(*driver, own, makeSeed(seeds, "own", 0x62), "Own", "full own");
    ASSERT_TRUE(own.await("received", "sessionMeshCandidates"));
    own.command({{"op", "send"}, {"message", intro}});
    // The loopback endpoint is dropped, the relay kept; without public endpoints this computer
    // relays for nobody.
    EXPECT_TRUE(driver->waitForText("relay: 1 relay computer(s), relaying for 0 device(s)")) << driver->transcriptText();
    // The line awaited above has already been read, so another "relay: " could only come from this
    // repeat.
    own.command({{"op", "send"}, {"message", intro}});
    own.command({{"op", "send"}, {"message", {{"ping", {{"_0", 2}}}}}});
    ASSERT_TRUE(own.await("received", "pong"));
    EXPECT_FALSE(driver->waitForText("relay: ", 1s)) << "the same again changes nothing";
}

// The port is taken in the host's namespace before the driver starts; pairing and the opening
// messages must then still work over TCP.
TEST_F(SessionMeshEndToEnd, TakenPortLeavesTheHostOnTCP) {
    QM_REQUIRE_PROGRAM("python3");
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Clearing `IPV6_V6ONLY` makes the one socket hold the port for IPv4 as well as IPv6. "bound"
    // is flushed at once because output to a log file would otherwise stay buffered through the
    // long sleep.
    ChildProcess holder(net->host.wrap({python, "-c",
                                        "import socket,time\n"
                                        "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
                                        "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)\n"
                                        "s.bind(('::',47021))\nprint('bound',flush=True)\ntime.sleep(600)"}),
                        seeds.file("holder.log"));
    // The interpreter may take seconds to start on a busy machine.
    for (int i = 0; i < 1000 && holder.log().find("bound") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    // The wait ends after about 20 seconds (1000 times 20 ms) even without success. Starting the
    // driver before the port is held would let it take the port itself.
    ASSERT_NE(holder.log().find("bound"), std::string::npos) << holder.log();
    auto driver = startDriver();
    EXPECT_TRUE(logged(*driver, "session network: couldn't start (port 47021 in use?)")) << driver->transcriptText();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 0x52);
    pair(*driver, phone, seed, "Pocket");
    // Without a node the session hears an empty candidate list.
    const auto candidates = phone.await("received", "sessionMeshCandidates");
    ASSERT_TRUE(candidates) << phone.transcript();
    // The message is still sent, with an empty array rather than null or nothing, so a phone
    // waiting for it is not left hanging.
    EXPECT_EQ(candidates->at("message").at("sessionMeshCandidates").at("_0"), json::array());
    holder.stop(1s);
}

}  // namespace
}  // namespace qm::test
