// The relay client against a running quillmere-relay (a child process) and against a scripted
// service that misbehaves on purpose.
#include "core/offsite/offsite.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/keys/key_text.h"
#include "core/offsite/room_name.h"
#include "tests/core/meet/fake_engine.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace quillmere_net::offsite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using meet::test::FakeEngine;

// Shortened clocks so reconnection shows within a test.
LinkTiming quick_timing() {
    LinkTiming t;
    t.first_delay = 50ms;
    t.longest_delay = 400ms;
    t.after_ready = 20ms;
    t.long_enough = 10s;
    t.connect_limit = 2s;
    t.keepalive = 100ms;
    t.idle_limit = 2s;
    return t;
}

// quillmere-relay on a loopback port, stopped when dropped.
class Relay {
public:
    explicit Relay(std::uint16_t port = 0, const qm::test::TestPki* pki = nullptr) {
        std::vector<std::string> argv = {qm::test::buildPath(QM_RELAY_PROGRAM), "--listen", "127.0.0.1", "--port", std::to_string(port)};
        if (pki) argv.insert(argv.end(), {"--cert", pki->cert_file, "--key", pki->key_file});
        process_ = qm::test::ChildProcess(argv);
        const std::regex listening("listening on 127\\.0\\.0\\.1 port ([0-9]+)");
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && process_.running();) {
            std::smatch m;
            std::string log = process_.log();
            if (std::regex_search(log, m, listening)) {
                port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string url(bool tls = false) const {
        return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/v1/desktop-relay";
    }
    void stop() { process_.stop(); }
    std::string log() const { return process_.log(); }

private:
    qm::test::ChildProcess process_;
    std::uint16_t port_ = 0;
};

// One node's relay client and a stand-in engine, pumped from the test's thread whenever the
// client's wake-up fires.
struct Node {
    explicit Node(const std::string& endpoint, LinkTiming timing = quick_timing(),
                  keys::NodeKey node_key = keys::NodeKey::generate(), const std::string& ca_file = "")
        : key(node_key), pub(key.public_key()) {
        client = Offsite::on_demand(key, Clock::now());
        EXPECT_TRUE(client);
        client->with_endpoint(endpoint).with_stun_names({}).with_timing(timing).with_wake([this] {
            std::lock_guard lock(mutex);
            woken = true;
            cv.notify_all();
        });
        if (!ca_file.empty()) client->with_ca_file(ca_file);
    }

    void send(const Key& to, const std::string& text) {
        engine.peers.insert(to);
        engine.relay_out.emplace_back(to, Bytes(text.begin(), text.end()));
        client->sending(engine, to, Clock::now());
        client->send_queued(engine, Clock::now());
    }
    void send(const Node& to, const std::string& text) { send(to.pub, text); }
    void pump(Clock::time_point now = Clock::now()) { client->pump(engine, now); }
    void wait_wake(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return woken; });
        woken = false;
    }
    std::vector<std::string> texts_from(const Node& peer) const {
        std::vector<std::string> out;
        for (const auto& [k, bytes] : engine.received)
            if (k == peer.pub) out.emplace_back(bytes.begin(), bytes.end());
        return out;
    }
    std::string ready_entry(const Node& peer) const { return "ready " + FakeEngine::name(peer.pub); }
    std::string closed_entry(const Node& peer) const { return "closed " + FakeEngine::name(peer.pub); }

    // Declared before the client, which calls the wake-up until it is gone.
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    keys::NodeKey key;
    Key pub;
    FakeEngine engine;
    std::unique_ptr<Offsite> client;
};

// Pumps the nodes until `done` holds or the limit passes; true when it held.
template <class Pred>
bool pump_until(std::initializer_list<Node*> nodes, Pred done, std::chrono::milliseconds limit = 5s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        for (Node* n : nodes) n->pump();
        if (done()) return true;
        (*nodes.begin())->wait_wake(20ms);
    }
    return false;
}

// Two distinct first key bytes, so the stand-in engine's log names tell them apart.
std::pair<keys::NodeKey, keys::NodeKey> two_keys() {
    for (;;) {
        auto a = keys::NodeKey::generate(), b = keys::NodeKey::generate();
        if (a.public_key()[0] != b.public_key()[0]) return {a, b};
    }
}

TEST(OffsiteRelay, TwoClientsMeetAndPacketsPassBothWays) {
    Relay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    auto [ka, kb] = two_keys();
    Node a(relay.url(), quick_timing(), ka), b(relay.url(), quick_timing(), kb);

    a.send(b, "queued before the room was joined");
    EXPECT_EQ(a.client->held(b.pub), 1u);
    EXPECT_EQ(a.engine.count("opening " + FakeEngine::name(b.pub)), 1u);
    b.send(a, "from b");
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.texts_from(b).size() == 1 && b.texts_from(a).size() == 1; }));
    EXPECT_EQ(b.texts_from(a), std::vector<std::string>{"queued before the room was joined"});
    EXPECT_EQ(a.engine.count(a.ready_entry(b)), 1u);
    EXPECT_EQ(b.engine.count(b.ready_entry(a)), 1u);

    for (int i = 0; i < 50; ++i) {
        a.send(b, "a" + std::to_string(i));
        b.send(a, "b" + std::to_string(i));
    }
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.texts_from(b).size() == 51 && b.texts_from(a).size() == 51; }));
    EXPECT_EQ(b.texts_from(a)[50], "a49");  // in order
    EXPECT_EQ(a.texts_from(b)[1], "b0");
    EXPECT_EQ(a.client->connections_made(b.pub), 1u);
    EXPECT_EQ(a.client->rooms(), std::vector<Key>{b.pub});

    // Forgetting the peer drops the link; the other side sees its link go down.
    a.client->forget(b.pub);
    EXPECT_FALSE(a.client->has_link(b.pub));
    ASSERT_TRUE(pump_until({&b}, [&] { return b.engine.count(b.closed_entry(a)) == 1; }));
}

TEST(OffsiteRelay, HeldPacketsAreCappedAndAgeOut) {
    Relay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    auto [ka, kb] = two_keys();
    Node a(relay.url(), quick_timing(), ka), b(relay.url(), quick_timing(), kb);
    for (int i = 0; i < 70; ++i) a.send(b, "old" + std::to_string(i));
    EXPECT_EQ(a.client->held(b.pub), 64u);

    // The room is joined, but for the client the packets were queued 6 s ago.
    b.send(a, "hello");
    ASSERT_TRUE(pump_until({&b}, [&] {
        a.pump(Clock::now() + 6s);
        return a.engine.count(a.ready_entry(b)) == 1;
    }));
    a.send(b, "fresh");
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return !b.texts_from(a).empty(); }));
    EXPECT_EQ(b.texts_from(a), std::vector<std::string>{"fresh"});
}

TEST(OffsiteRelay, LinksComeBackAfterTheServiceRestarts) {
    auto relay = std::make_unique<Relay>();
    ASSERT_TRUE(relay->ok()) << relay->log();
    const std::uint16_t port = relay->port();
    auto [ka, kb] = two_keys();
    Node a(relay->url(), quick_timing(), ka), b(relay->url(), quick_timing(), kb);
    a.send(b, "one");
    b.send(a, "one");
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return !a.texts_from(b).empty() && !b.texts_from(a).empty(); }));

    relay.reset();
    ASSERT_TRUE(pump_until({&a, &b}, [&] {
        return a.engine.count(a.closed_entry(b)) == 1 && b.engine.count(b.closed_entry(a)) == 1;
    }));
    // While the service is away, packets are held, and nothing is reported.
    a.send(b, "two");
    auto made_while_down = a.client->connections_made(b.pub);
    pump_until({&a, &b}, [] { return false; }, 300ms);
    EXPECT_EQ(a.client->connections_made(b.pub), made_while_down);
    EXPECT_EQ(a.engine.count(a.ready_entry(b)), 1u);

    relay = std::make_unique<Relay>(port);
    ASSERT_TRUE(relay->ok()) << relay->log();
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return b.texts_from(a).size() == 2; }));
    EXPECT_EQ(b.texts_from(a)[1], "two");
    EXPECT_EQ(a.engine.count(a.ready_entry(b)), 2u);
    EXPECT_EQ(a.client->connections_made(b.pub), 2u);
}

TEST(OffsiteRelay, ReplacedLinkWaitsItsDelayBeforeDialingAgain) {
    Relay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    auto [ka, kb] = two_keys();
    LinkTiming timing = quick_timing();
    timing.first_delay = 1500ms;
    timing.longest_delay = 3s;
    Node a(relay.url(), timing, ka), b(relay.url(), timing, kb);
    a.send(b, "x");
    b.send(a, "y");
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return !a.texts_from(b).empty() && !b.texts_from(a).empty(); }));

    // The same node's key on a second client takes the room over.
    auto twin = std::make_unique<Node>(relay.url(), timing, ka);
    twin->send(b, "from the twin");
    ASSERT_TRUE(pump_until({&a, &b, twin.get()}, [&] { return b.texts_from(a).size() == 2; }));
    EXPECT_EQ(a.engine.count(a.closed_entry(b)), 1u);
    // b's partner went away: it reconnected at once, and met the twin.
    EXPECT_EQ(b.client->connections_made(a.pub), 2u);
    // The replaced link stays away for its delay.
    pump_until({&a, &b, twin.get()}, [] { return false; }, 500ms);
    EXPECT_EQ(a.client->connections_made(b.pub), 1u);
    twin.reset();
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.client->connections_made(b.pub) == 2u; }, 4s));
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.engine.count(a.ready_entry(b)) == 2; }));
}

TEST(OffsiteRelay, TlsLinksVerifyTheService) {
    qm::test::TempDir dir;
    auto pki = qm::test::make_test_pki(dir.path());
    ASSERT_TRUE(pki.ok);
    Relay relay(0, &pki);
    ASSERT_TRUE(relay.ok()) << relay.log();
    auto [ka, kb] = two_keys();
    {
        Node a(relay.url(true), quick_timing(), ka, pki.ca_file), b(relay.url(true), quick_timing(), kb, pki.ca_file);
        a.send(b, "sealed");
        b.send(a, "sealed too");
        ASSERT_TRUE(pump_until({&a, &b}, [&] { return !a.texts_from(b).empty() && !b.texts_from(a).empty(); }));
    }
    // Without the authority the handshake fails and no connection counts.
    Node a(relay.url(true), quick_timing(), ka), b(relay.url(true), quick_timing(), kb);
    a.send(b, "never");
    b.send(a, "never");
    pump_until({&a, &b}, [] { return false; }, 700ms);
    EXPECT_EQ(a.client->connections_made(b.pub), 0u);
    EXPECT_TRUE(b.texts_from(a).empty());
}

// A WebSocket service on a loopback port that plays one script per connection.
class ScriptedService {
public:
    using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    using Script = std::function<void(Socket&)>;

    explicit ScriptedService(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedService() {
        // Wakes a blocked accept; the socket is closed once the thread is done with it.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/desktop-relay"; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
private:
    void serve() {
        for (auto& script : scripts_) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            Socket ws(std::move(socket));
            boost::beast::http::request<boost::beast::http::empty_body> request;
            boost::beast::flat_buffer buffer;
            boost::beast::http::read(ws.next_layer(), buffer, request, ec);
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::string(request.target()) + " " +
                                    std::string(request[boost::beast::http::field::authorization]) + " " +
                                    std::string(request["x-quillmere-role"]));
            }
            ws.accept(request, ec);
            if (ec) return;
            script(ws);
        }
    }

    std::vector<Script> scripts_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

void send_text(ScriptedService::Socket& ws, const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
}
void send_binary(ScriptedService::Socket& ws, const std::string& data) {
    ws.binary(true);
    ws.write(boost::asio::buffer(data));
}
// Reads until the client ends the connection.
void drain(ScriptedService::Socket& ws) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) ws.read(buffer, ec), buffer.clear();
}

TEST(OffsiteRelay, ServiceMessagesOutsideTheProtocolEndTheConnection) {
    std::atomic<bool> stop{false};
    ScriptedService service({
        // Near misses of "ready", then a packet before it: the client hangs up.
        [](auto& ws) {
            send_text(ws, "Ready");
            send_text(ws, "ready ");
            send_binary(ws, "too early");
            drain(ws);
        },
        // "ready" twice counts once; then a message over the size limit ends the link.
        [](auto& ws) {
            send_text(ws, "ready");
            send_text(ws, "ready");
            send_binary(ws, "packet");
            send_binary(ws, std::string(65536, 'x'));
            drain(ws);
        },
        // Ready, then silence (not even pongs): the link is dropped after the idle limit.
        [&](auto& ws) {
            send_text(ws, "ready");
            send_binary(ws, "last words");
            pollfd p{ws.next_layer().native_handle(), POLLRDHUP, 0};
            for (auto deadline = Clock::now() + 5s; !stop && Clock::now() < deadline;) {
                if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            }
        },
        [](auto& ws) {
            send_text(ws, "ready");
            drain(ws);
        },
    });

    auto [ka, kb] = two_keys();
    LinkTiming timing = quick_timing();
    timing.keepalive = 100ms;
    timing.idle_limit = 300ms;
    Node a(service.url(), timing, ka);
    const Key peer = kb.public_key();
    a.send(peer, "hello");
    const std::string ready = "ready " + FakeEngine::name(peer), closed = "closed " + FakeEngine::name(peer);
    ASSERT_TRUE(pump_until({&a}, [&] { return a.engine.count(ready) == 3; }));
    stop = true;

    std::vector<std::string> texts;
    for (const auto& [k, bytes] : a.engine.received) texts.emplace_back(bytes.begin(), bytes.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"packet", "last words"}));
    EXPECT_EQ(a.engine.count(closed), 2u);
    EXPECT_EQ(a.client->connections_made(peer), 4u);

    // Every request names the path, the room as bearer token and the role.
    const std::string expected = "/v1/desktop-relay Bearer " + *room_name(ka, peer) + " " +
                                 std::string(role(ka.public_key(), peer));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) EXPECT_EQ(r, expected);
}

TEST(OffsiteRelay, EndpointsThatCannotBeUsedNeverConnect) {
    ScriptedService service({[](auto& ws) { drain(ws); }});
    auto [ka, kb] = two_keys();
    // Plain WebSocket to a host name (not a loopback address): the task gives up at once.
    std::string by_name = service.url();
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    Node a(by_name, quick_timing(), ka);
    a.send(kb.public_key(), "x");
    pump_until({&a}, [] { return false; }, 300ms);
    EXPECT_EQ(a.client->connections_made(kb.public_key()), 0u);
    EXPECT_TRUE(service.requests().empty());
}

TEST(OffsiteRelay, StandingClientKeepsRoomsWithTheConfiguredPeers) {
    ScriptedService service({});
    // The default endpoint comes from the environment here, so nothing leaves the machine.
    ScriptedService fallback({});
    ::setenv("QUILLMERE_RELAY_URL", fallback.url().c_str(), 1);
    auto [ka, kb] = two_keys();
    auto kc = keys::NodeKey::generate();
    auto client = Offsite::build(ka, Mode::standing, Clock::now());
    ASSERT_TRUE(client);
    client->with_stun_names({}).with_timing(quick_timing());
    const std::string default_url = client->endpoint();
    EXPECT_EQ(default_url, fallback.url());

    StandingConfig config;
    config.relay_allowed = true;
    config.relay_url = service.url();
    config.peers = {{keys::hex(kb.public_key()), true}, {keys::hex(kc.public_key()), false}, {"not a key", true}};
    client->sync(config, Clock::now());
    EXPECT_EQ(client->endpoint(), service.url());
    EXPECT_TRUE(client->custom_endpoint());
    EXPECT_EQ(client->rooms(), std::vector<Key>{kb.public_key()});
    EXPECT_TRUE(client->has_link(kb.public_key()));

    // A plain URL off this machine is not taken: the default comes back, and the rooms are
    // opened afresh against it.
    config.relay_url = "ws://192.168.1.10/v1/desktop-relay";
    client->sync(config, Clock::now());
    EXPECT_EQ(client->endpoint(), default_url);
    EXPECT_FALSE(client->custom_endpoint());
    EXPECT_EQ(client->rooms(), std::vector<Key>{kb.public_key()});

    config.relay_allowed = false;
    client->sync(config, Clock::now());
    EXPECT_TRUE(client->rooms().empty());
    EXPECT_FALSE(client->has_link(kb.public_key()));
    client.reset();
    ::unsetenv("QUILLMERE_RELAY_URL");
}

}  // namespace
}  // namespace quillmere_net::offsite
