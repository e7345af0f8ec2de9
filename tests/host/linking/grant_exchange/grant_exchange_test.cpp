// Two grant exchanges in one network namespace of the test, each on its own overlay address on
// the loopback interface (the listener bound to that interface): they settle on one network,
// a round sends a peer at most three letters, a sender that is no peer is closed unanswered,
// the listener follows the overlay address and goes when the network stops, and a catch-up
// wait ends at its timeout when nobody answers.
#include "host/linking/grant_exchange/grant_exchange.h"
#include "kit/runtime/manual_executor.h"
#include "tests/kit/grants/grants_fixtures.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using grants::test::Device;

struct Computer {
    Device device;
    std::string name;
    std::shared_ptr<GrantNetworkView> view = std::make_shared<GrantNetworkView>();
    std::optional<GrantNetworkView::Daemon> daemon;
    std::vector<mesh::MeshPeer> linked;
    std::unique_ptr<GrantExchange> exchange;
    int rounds = 0;  // onRound calls: ends of rounds and answered letters
    int changes = 0;

    Computer(std::uint8_t fill, std::string computerName) : device(fill), name(std::move(computerName)) {
        daemon = GrantNetworkView::Daemon{grants::GrantBook::hexPairs(device.networkKey), overlay(), "lo"};
        view->daemon = [this] { return daemon; };
        view->linkedComputers = [this] { return linked; };
        view->memberComputers = [] { return std::vector<mesh::MeshPeer>{}; };
    }
    std::string overlay() const { return mesh::MeshConfig::overlayAddress(device.networkKey); }
    mesh::MeshPeer peer() const {
        mesh::MeshPeer p;
        p.name = name;
        p.publicKey = device.networkKey;
        return p;
    }
    void start(runtime::Executor& executor, GrantExchange::Options options) {
        exchange = std::make_unique<GrantExchange>(executor, options);
        exchange->name = [this] { return name; };
        exchange->onRound = [this] { ++rounds; };
        exchange->onChange = [this] { ++changes; };
        crypto::SecretKey32 seed(device.seed);
        exchange->start(grants::GrantCourier(std::nullopt, device.key, name, grants::test::at()), view, seed);
    }
    grants::GrantCourier& courier() { return *exchange->courier; }
};

class GrantExchangePair : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        ns = std::make_unique<test::NetNamespace>("grx");
        ASSERT_TRUE(ns->ok());
        for (const auto* c : {&a, &b}) {
            const auto added = ns->run({"ip", "addr", "add", c->overlay() + "/32", "dev", "lo"});
            ASSERT_EQ(added.exit_status, 0) << added.output;
        }
        inside = std::make_unique<test::EnterNamespace>(*ns);
        ASSERT_TRUE(inside->ok());
        // Each knows the other as a linked computer; both are members of the network.
        a.linked = {b.peer()};
        b.linked = {a.peer()};
        for (auto* c : {&a, &b}) c->view->peers = [this] { return std::vector<mesh::MeshPeer>{a.peer(), b.peer()}; };
        options.roundInterval = 1000ms;
        // The large letters below take a CPU-second or more each to open, settle and answer: on a
        // busy machine a letter's answer came after 1.2 to 3.3 s, past a deadline of 2 s, and the
        // round ended early. No deadline is what these tests look at, except where one sets its own.
        options.connectionDeadline = 30s;
    }
    void TearDown() override {
        a.exchange.reset();
        b.exchange.reset();
        executor.runReady();
        inside.reset();
    }
    // A round of the large letters takes several seconds on a busy machine.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }
    bool idle() {
        return (!a.exchange || !a.exchange->calling()) && (!b.exchange || !b.exchange->calling());
    }
    // One timer round each, run to its end.
    bool tick() {
        executor.advance(options.roundInterval);
        return pump([&] { return idle(); });
    }

    runtime::ManualExecutor executor;  // 2026-01-01, as the fixtures' times
    GrantExchange::Options options;
    Computer a{1, "Alpha"}, b{2, "Bravo"};
    std::unique_ptr<test::NetNamespace> ns;
    std::unique_ptr<test::EnterNamespace> inside;
};

TEST_F(GrantExchangePair, LinkedComputersSettleOnOneNetworkWithAtMostThreeLettersARound) {
    a.start(executor, options);
    b.start(executor, options);
    ASSERT_TRUE(pump([&] { return idle(); }));
    EXPECT_EQ(a.exchange->boundAddress(), a.overlay());
    EXPECT_TRUE(a.exchange->listening() && b.exchange->listening());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tick());
    ASSERT_TRUE(a.courier().book().network());
    EXPECT_EQ(a.courier().book().network(), b.courier().book().network());
    EXPECT_TRUE(a.courier().inTouch() && b.courier().inTouch());
    EXPECT_EQ(a.courier().ownerComputers().size(), 2u);
    EXPECT_GT(a.changes, 0);

    // Many large grants on A: more than three letters' worth (about 700 KiB). One round of A's sends B three
    // letters (B answers each and reports it) and leaves the rest for the next rounds.
    std::vector<grants::Bytes> targets;
    for (int i = 0; i < 64; ++i) targets.push_back(Device(std::uint8_t(100 + i)).key);
    grants::Invitation big;
    big.subject = grants::Subject{std::string(256, 'n'), {}, std::nullopt};
    big.targets = grants::Targets::only(targets);
    big.permissions = wire::DevicePermissions(true, true, true, true, false, true, true);
    for (int i = 0; i < 32; ++i) big.ports.push_back("tcp:" + std::to_string(10000 + i) + "-" + std::to_string(20000 + i));
    for (int i = 0; i < 100; ++i) {
        big.subject.deviceKey = Device(std::uint8_t(200 + i % 50)).key;
        big.subject.networkKey = Device(std::uint8_t(200 + i % 50)).networkKey;
        auto issued = a.courier().invite(big, a.device.seedBytes(), grants::test::at(10));
        ASSERT_TRUE(issued) << issued.error().message;
    }
    a.exchange->reportChanges();
    const int before = b.rounds;
    a.exchange->requestRound();
    // A's round ends once it has read B's third answer; B reports that answer once its writing
    // ended, on another thread of the network's, which on a busy machine may come after A read it.
    // A fourth letter's report would follow as closely.
    pump([&] { return idle() && b.rounds - before >= 3; });
    pump([&] { return b.rounds - before > 3; }, 1s);
    EXPECT_EQ(b.rounds - before, 3);
    EXPECT_TRUE(a.courier().hasNews(b.device.networkKey));
    for (int i = 0; i < 8 && a.courier().hasNews(b.device.networkKey); ++i) ASSERT_TRUE(tick());
    const auto held = [](grants::GrantCourier& c) {
        auto texts = c.book().grants();
        return std::set<std::string>(texts.begin(), texts.end());
    };
    EXPECT_EQ(held(a.courier()), held(b.courier()));
}

// Connects from `source` to the listener and sends one frame; whether anything came back
// before the close.
std::optional<std::size_t> knock(const std::string& source, const std::string& to, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, dest{};
    from.sin_family = dest.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    dest.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::uint8_t frame[] = {0, 0, 0, 2, '{', '}'};
    (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    std::size_t got = 0;
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30) <= 0) continue;
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return got;
        }
        got += std::size_t(n);
    }
    ::close(fd);
    return std::nullopt;
}

TEST_F(GrantExchangePair, StrangersListenerMovesAndCatchUp) {
    options.connectionDeadline = 500ms;
    a.linked.clear();
    a.start(executor, options);
    ASSERT_TRUE(pump([&] { return idle(); }));
    ASSERT_TRUE(a.exchange->listening());
    // Not the overlay address of any peer: closed without a byte back (even a good-looking frame).
    std::optional<std::size_t> answered;
    std::thread stranger([&] { answered = knock("127.0.0.1", a.overlay(), a.exchange->listeningPort()); });
    pump([&] { return answered.has_value(); }, 5s);
    stranger.join();
    EXPECT_EQ(answered, std::size_t(0));
    const int roundsBefore = a.rounds;
    // B's address is a peer's: its frame is read, does not open as a letter, and gets no answer.
    std::optional<std::size_t> fromPeer;
    std::thread peer([&] { fromPeer = knock(b.overlay(), a.overlay(), a.exchange->listeningPort()); });
    pump([&] { return fromPeer.has_value(); }, 5s);
    peer.join();
    EXPECT_EQ(fromPeer, std::size_t(0));
    EXPECT_EQ(a.rounds, roundsBefore);

    // The daemon's overlay address changes: the next round binds there.
    ASSERT_EQ(ns->run({"ip", "addr", "add", "10.77.9.10/32", "dev", "lo"}).exit_status, 0);
    a.daemon->overlayIPv4 = "10.77.9.10";
    ASSERT_TRUE(tick());
    EXPECT_EQ(a.exchange->boundAddress(), std::optional<std::string>("10.77.9.10"));
    // The network stops: no listener.
    a.daemon.reset();
    ASSERT_TRUE(tick());
    EXPECT_FALSE(a.exchange->listening());
    EXPECT_FALSE(a.exchange->boundAddress());

    // Out of touch and nobody answers: the wait ends at its timeout, not before.
    a.daemon = GrantNetworkView::Daemon{grants::GrantBook::hexPairs(a.device.networkKey), a.overlay(), "lo"};
    a.linked = {b.peer()};
    a.exchange->refresh();
    ASSERT_TRUE(pump([&] { return idle(); }));
    ASSERT_FALSE(a.courier().inTouch());
    bool resumed = false;
    a.exchange->catchUp(2000ms, [&] { resumed = true; });
    ASSERT_TRUE(pump([&] { return idle(); }));
    executor.advance(1500ms);
    pump([&] { return idle(); });
    EXPECT_FALSE(resumed);
    executor.advance(600ms);
    pump([&] { return idle(); });
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace qm::host
