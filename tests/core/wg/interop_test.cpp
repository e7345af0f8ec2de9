// Our tunnel against wireguard-go: wireguard-go runs in one namespace with its own TUN,
// our side in another with a TUN this test opens and a UDP socket, joined by a veth pair.
// A small pump moves packets between our TUN, our tunnel and the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/wg/messages.h"
#include "core/wg/tunnel.h"
#include "platform/tun/tun_device.h"
#include "tests/support/test_env.h"

namespace quillmere_net::wg {
namespace {

using namespace std::chrono_literals;
namespace test = qm::test;

// Only the lowest `bits` bits of `acc` are still waiting to be written; older ones stay above them
// until they shift out of the 32-bit value, and the mask with 63 hides them. At most 4 bits are
// left over when the next byte comes in, so no more than 12 are ever pending.
std::string base64(const Key32& key) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : key) {
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 63];
        }
    }
    // A 32-byte key is 256 bits: 42 full characters take 252, the last 4 bits are shifted left by
    // 2 to make the 43rd, and one '=' brings the length to 44.
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

// The underlay pair sits on the veth link and carries the UDP datagrams; the overlay pair sits on
// the two TUNs. A ping to an overlay address therefore has to cross the tunnel to be answered.
constexpr const char* underlay_go = "10.231.0.1";
constexpr const char* underlay_ours = "10.231.0.2";
constexpr const char* overlay_go = "10.232.0.1";
constexpr const char* overlay_ours = "10.232.0.2";
constexpr int port_go = 51820;
constexpr int port_ours = 51821;

// Written by the pump thread and read by the test while the pump still runs, hence atomics.
struct PumpCounters {
    std::atomic<int> to_network{0};
    std::atomic<int> to_tunnel{0};
    std::atomic<int> errors{0};
    // Stays 0 until the pump sends a message of type 1 or 2, then keeps that first value.
    std::atomic<int> first_handshake_type{0};
    std::atomic<int> cookie_replies{0};  // type of the first handshake message we sent
};

// Everything one interop run needs; the destructor stops the pump and removes it all.
class Interop {
public:
    // `load_limit`: handshakes per second above which our side answers with cookies.
    explicit Interop(unsigned load_limit = 100)
        : ns_go_("wggo"), ns_ours_("wgqm"), load_limit_(load_limit) {}
    // The pump uses members declared after `pump_`, which are destroyed before it, so it must be
    // joined here and not left to member destruction; destroying a joinable std::thread would also
    // end the process. `joinable()` is false when start() failed early or stop_and_stats() has
    // already joined.
    ~Interop() {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
        go_.stop(std::chrono::seconds(2));
        std::filesystem::remove("/var/run/wireguard/" + ifname_ + ".sock");
    }

    // Starts wireguard-go and our side; returns an empty string or what went wrong.
    std::string start() {
        if (!ns_go_.ok() || !ns_ours_.ok()) return "namespaces could not be made";
        auto link = test::connect_namespaces(ns_go_, std::string(underlay_go) + "/24", ns_ours_,
                                             std::string(underlay_ours) + "/24");
        if (!link.ok) return "veth link could not be made";
        // The overlay here is IPv4 only; without IPv6 the kernel sends nothing into our TUN
        // on its own, so which side starts the handshake is up to the test.
        for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1",
                                "net.ipv6.conf.default.disable_ipv6=1"})
            ns_ours_.run({"sysctl", "-qw", key});

        const Key32 go_private = qm::crypto::x25519_generate();
        const Key32 our_private = qm::crypto::x25519_generate();
        go_public_ = qm::crypto::x25519_public(go_private);
        const Key32 our_public = qm::crypto::x25519_public(our_private);
        {
            // The inner scope closes the stream, so the key is flushed to disk before `wg set`
            // reads the file.
            std::ofstream key(dir_.file("go.key"));
            key << base64(go_private) << "\n";
        }
        ifname_ = test::unique_name("wgi");
        // Running in the foreground keeps wireguard-go from detaching from the child process that
        // `go_` holds.
        go_ = test::ChildProcess(
            ns_go_.wrap({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", ifname_}),
            dir_.file("wireguard-go.log"));
        const std::string sock = "/var/run/wireguard/" + ifname_ + ".sock";
        // Waits up to 100 times 50 ms, 5 s in all, for the control socket; `wg set` talks to the
        // process through it and would fail before it exists.
        for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i)
            std::this_thread::sleep_for(50ms);
        if (!std::filesystem::exists(sock)) return "wireguard-go did not start: " + go_.log();
        // Giving the endpoint up front lets wireguard-go send the first initiation without having
        // heard from us. The /32 makes our overlay address the only inner address it sends to this
        // peer or accepts from it.
        auto set = ns_go_.run({"wg", "set", ifname_, "private-key", dir_.file("go.key"),
                               "listen-port", std::to_string(port_go), "peer",
                               base64(our_public), "endpoint",
                               std::string(underlay_ours) + ":" + std::to_string(port_ours),
                               "allowed-ips", std::string(overlay_ours) + "/32"});
        if (set.exit_status != 0) return "wg set failed: " + set.output;
        for (const auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "addr", "add", std::string(overlay_go) + "/24", "dev", ifname_},
                 {"ip", "link", "set", ifname_, "mtu", "1420", "up"}}) {
            auto r = ns_go_.run(cmd);
            if (r.exit_status != 0) return "ip failed: " + r.output;
        }

        TunnelConfig config;
        config.private_key = our_private;
        config.peer_public = go_public_;
        config.index = 0x123456;
        config.cookies = std::make_shared<CookieChecker>(load_limit_);
        config.created = std::chrono::steady_clock::now();
        config.wall_at_created = std::chrono::system_clock::now();
        tunnel_ = std::make_unique<Tunnel>(config);

        // start() waits until the pump reports, so every way through pump() must set the promise
        // exactly once: a missing value would block here for good, a second one would throw. From
        // here until the join, only the pump thread calls into `tunnel_`.
        std::promise<std::string> ready;
        auto ready_future = ready.get_future();
        pump_ = std::thread([this, &ready] { pump(ready); });
        return ready_future.get();
    }

    test::NetNamespace& ns_go() { return ns_go_; }
    test::NetNamespace& ns_ours() { return ns_ours_; }
    const std::string& ifname() const { return ifname_; }
    const PumpCounters& counters() const { return counters_; }
    // Only raises a flag. The pump makes the call itself on its next round, which keeps `tunnel_`
    // on one thread; the new handshake therefore starts shortly after this returns, not before.
    void force_handshake() { force_handshake_ = true; }
    // Safe to read only after the pump stopped.
    TunnelStats stop_and_stats() {
        // The pump looks at the flag once a round, and an idle round lasts about 20 ms, so the
        // join is short.
        stop_ = true;
        if (pump_.joinable()) pump_.join();
        return tunnel_->stats(std::chrono::steady_clock::now());
    }

private:
    // Runs on its own thread because a network namespace is entered per thread. The TUN and the
    // socket belong to the namespace the thread is in when they are made, so entering it has to
    // come first.
    void pump(std::promise<std::string>& ready) {
        test::EnterNamespace inside(ns_ours_);
        std::string error;
        auto tun = inside.ok() ? qm::tun::TunDevice::open("qmwg%d", error) : nullptr;
        if (!tun) {
            ready.set_value("TUN could not be opened: " + error);
            return;
        }
        if (!tun->set_mtu(1420, error) || !tun->set_up(true, error)) {
            ready.set_value(error);
            return;
        }
        auto addr = ns_ours_.run({"ip", "addr", "add", std::string(overlay_ours) + "/24", "dev",
                                  tun->name()});
        if (addr.exit_status != 0) {
            ready.set_value("ip addr failed: " + addr.output);
            return;
        }
        // Non-blocking, because the receive loop below reads until recvfrom fails; a blocking
        // socket would hang there once the queue was empty.
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port_ours);
        inet_pton(AF_INET, underlay_ours, &local.sin_addr);
        if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ready.set_value("UDP socket could not be bound");
            if (udp >= 0) ::close(udp);
            return;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port_go);
        inet_pton(AF_INET, underlay_go, &peer.sin_addr);
        // An empty string means success. The promise lives on the stack of start(), which may
        // return now, so `ready` must not be touched after this.
        ready.set_value("");

        // A 65535-byte packet is padded to 65536 and gains 32 bytes when sealed, 65568 in all,
        // which fits.
        std::vector<std::uint8_t> out(65535 + 148);
        std::vector<std::uint8_t> in(65535);
        qm::tun::PacketBatch batch(32, 65535);
        // A result's data may lie in `out`, so each one is sent or written before the next tunnel
        // call reuses the buffer. With `again` set, empty datagrams then fetch what else the
        // tunnel holds, such as packets queued during the handshake, one per call, until it
        // returns something other than data. The guard bounds this at 512 results.
        auto handle = [&](Result r, auto&& again) {
            for (int guard = 0; guard < 512; ++guard) {
                if (r.action == Action::to_network) {
                    ++counters_.to_network;
                    const int type = r.data[0];
                    int none = 0;
                    if (type == 3) ++counters_.cookie_replies;
                    // The exchange succeeds only while the stored value is 0, so later handshakes
                    // leave the first type in place.
                    if (type == 1 || type == 2)
                        counters_.first_handshake_type.compare_exchange_strong(none, type);
                    ::sendto(udp, r.data.data(), r.data.size(), 0,
                             reinterpret_cast<sockaddr*>(&peer), sizeof peer);
                } else if (r.action == Action::to_tunnel_ipv4 ||
                           r.action == Action::to_tunnel_ipv6) {
                    ++counters_.to_tunnel;
                    tun->write_packet(r.data);
                } else {
                    if (r.action == Action::error) ++counters_.errors;
                    return;
                }
                if (!again) return;
                r = tunnel_->decapsulate({}, {}, out, std::chrono::steady_clock::now());
            }
        };
        auto last_timers = std::chrono::steady_clock::now();
        // After 25 s the pump stops moving packets even if nobody asked it to, so a test has to
        // finish its traffic within that time.
        const auto deadline = last_timers + 25s;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            // The 20 ms timeout lets the loop see `stop_`, a forced handshake and due timers even
            // when no packet arrives.
            pollfd fds[2] = {{tun->fd(), POLLIN, 0}, {udp, POLLIN, 0}};
            ::poll(fds, 2, 20);
            const auto now = std::chrono::steady_clock::now();
            if (fds[1].revents & POLLIN) {
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = ::recvfrom(udp, in.data(), in.size(), 0,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (n < 0) break;
                    // The four address bytes in network order. Cookies are bound to the sender's
                    // address, so under load an initiation passed without it could be neither
                    // given a cookie nor checked against one.
                    std::uint8_t source[4];
                    std::memcpy(source, &from.sin_addr, 4);
                    handle(tunnel_->decapsulate(source, {in.data(), std::size_t(n)}, out, now),
                           true);
                }
            }
            if (fds[0].revents & POLLIN) {
                tun->read_packets(batch);
                for (std::size_t i = 0; i < batch.size(); ++i)
                    handle(tunnel_->encapsulate(batch.packet(i), out, now), false);
            }
            // The exchange reads and clears the flag in one step, so one request starts one
            // handshake.
            if (force_handshake_.exchange(false))
                handle(tunnel_->format_handshake_initiation(out, true, now), false);
            // The tunnel has no clock of its own: retries, keepalives and rekeys happen only when
            // this call asks for them.
            if (now - last_timers >= 100ms) {
                last_timers = now;
                handle(tunnel_->update_timers(out, now), false);
            }
        }
        ::close(udp);
    }

    // Members are destroyed in reverse order, so the namespaces and the directory with the key and
    // log outlive the child process that uses them.
    test::NetNamespace ns_go_, ns_ours_;
    unsigned load_limit_;
    test::TempDir dir_;
    test::ChildProcess go_;
    std::string ifname_;
    Key32 go_public_{};
    std::unique_ptr<Tunnel> tunnel_;
    std::thread pump_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> force_handshake_{false};
    PumpCounters counters_;
};

// The ASSERTs leave only this helper, not the calling test, which goes on to its next check.
void expect_handshake_seen_by_go(Interop& run) {
    auto shown = run.ns_go().run({"wg", "show", run.ifname(), "latest-handshakes"});
    ASSERT_EQ(shown.exit_status, 0) << shown.output;
    // "<key>\t<unix time>": a zero time means no handshake.
    const auto tab = shown.output.find('\t');
    // Without a tab, `tab + 1` would wrap to 0 and stol would be given the whole output, throwing
    // on an empty one; this stops first.
    ASSERT_NE(tab, std::string::npos) << shown.output;
    EXPECT_NE(std::stol(shown.output.substr(tab + 1)), 0) << shown.output;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. It belongs before the Interop object, whose constructor already makes the
// namespaces.
#define QM_REQUIRE_WG_PEER()                 \
    QM_REQUIRE_NAMESPACES();                 \
    QM_REQUIRE_PROGRAM("wireguard-go");      \
    QM_REQUIRE_PROGRAM("wg");                \
    QM_REQUIRE_PROGRAM("ping");              \
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun here"

TEST(WgInterop, WeInitiateAndPingBothWays) {
    QM_REQUIRE_WG_PEER();
    Interop run;
    const std::string error = run.start();
    ASSERT_EQ(error, "");
    auto ours = run.ns_ours().run({"ping", "-c", "3", "-i", "0.2", "-W", "2", overlay_go}, 15s);
    EXPECT_EQ(ours.exit_status, 0) << ours.output;
    auto theirs = run.ns_go().run({"ping", "-c", "3", "-i", "0.2", "-W", "2", overlay_ours}, 15s);
    EXPECT_EQ(theirs.exit_status, 0) << theirs.output;
    expect_handshake_seen_by_go(run);
    EXPECT_EQ(run.counters().first_handshake_type, 1) << "we should have sent the initiation";

    // A forced new handshake moves the first session to `previous`; traffic goes on.
    run.force_handshake();
    // The pump may take up the request only after this ping has started; the two echoes 0.2 s
    // apart span several of its rounds.
    auto again = run.ns_ours().run({"ping", "-c", "2", "-i", "0.2", "-W", "2", overlay_go}, 15s);
    EXPECT_EQ(again.exit_status, 0) << again.output;
    const TunnelStats st = run.stop_and_stats();
    EXPECT_TRUE(st.since_handshake.has_value());
    EXPECT_TRUE(st.previous.has_value());
    // With every ping answered, 3 replies, 3 requests and 2 more replies come in, 8 packets; ping
    // succeeds with fewer, so the bound is lower.
    EXPECT_GE(st.rx_packets, 6u);
    EXPECT_GE(st.tx_packets, 6u);
}

TEST(WgInterop, TheyInitiateAndPingBothWays) {
    QM_REQUIRE_WG_PEER();
    Interop run;
    const std::string error = run.start();
    ASSERT_EQ(error, "");
    auto theirs = run.ns_go().run({"ping", "-c", "3", "-i", "0.2", "-W", "2", overlay_ours}, 15s);
    EXPECT_EQ(theirs.exit_status, 0) << theirs.output;
    auto ours = run.ns_ours().run({"ping", "-c", "3", "-i", "0.2", "-W", "2", overlay_go}, 15s);
    EXPECT_EQ(ours.exit_status, 0) << ours.output;
    expect_handshake_seen_by_go(run);
    // Type 2 is our response; had our side sent an initiation first, 1 would have been kept here.
    EXPECT_EQ(run.counters().first_handshake_type, 2) << "wireguard-go should have initiated";
    const TunnelStats st = run.stop_and_stats();
    EXPECT_TRUE(st.since_handshake.has_value());
    // Three echo requests and three replies make exactly 6, so here a single lost echo can fail
    // the test.
    EXPECT_GE(st.rx_packets, 6u);
}

// With our side always under load, wireguard-go's first initiation gets a cookie reply; its
// retry carries mac2 made with that cookie, which we accept.
TEST(WgInterop, CookieReplyUnderLoadIsHonouredByTheirRetry) {
    QM_REQUIRE_WG_PEER();
    Interop run(0);
    const std::string error = run.start();
    ASSERT_EQ(error, "");
    // The one echo waits in wireguard-go's queue while its first initiation is turned away. The
    // retry comes about 5 s later, so the ping has to wait longer than that.
    auto theirs = run.ns_go().run({"ping", "-c", "1", "-W", "12", overlay_ours}, 20s);
    EXPECT_EQ(theirs.exit_status, 0) << theirs.output;
    EXPECT_GE(run.counters().cookie_replies, 1);
    expect_handshake_seen_by_go(run);
    EXPECT_TRUE(run.stop_and_stats().since_handshake.has_value());
}

}  // namespace
}  // namespace quillmere_net::wg
