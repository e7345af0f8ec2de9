// The multi-path connector against real sockets. The socket cases run inside a network namespace
// with only loopback up, so no packet can leave: the test re-runs this program there under
// `ip netns exec` (the channel runtime's threads must be born inside the namespace). The rest
// (an injected local-network denial) runs in place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/runtime/channel_queue.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/connecting/connection_diagnosis.h"
#include "kit/connecting/multi_path_connector.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_env.h"

namespace {

using namespace qm::reach;
using qm::channel::DeviceIdentity;
using namespace std::chrono_literals;
using Network = ConnectionDiagnoses::PhoneNetwork;

// Set by the outer test when it starts this program again; its presence tells the copy that it
// runs inside the namespace.
constexpr const char* insideVariable = "QM_CONNECTOR_INSIDE";

// Only the presence of the variable is tested, so even an empty value counts as inside.
bool inside() { return std::getenv(insideVariable) != nullptr; }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test body would go on. The do-while makes it act as one
// statement.
#define QM_REQUIRE_INSIDE()                                                                              \
    do {                                                                                                 \
        if (!inside()) GTEST_SKIP() << "runs only inside the loopback-only namespace that "              \
                                       "MultiPathConnectorNamespace.SocketCasesInALoopbackOnlyNamespace makes"; \
    } while (0)

// Short timings that keep the tests quick yet leave room to tell an immediate refusal from a
// timeout. Without an expected key, the connector accepts whichever peer completes.
MultiPathConnector::Options timing(std::optional<std::vector<std::uint8_t>> expectedKey = std::nullopt) {
    MultiPathConnector::Options options;
    options.expectedKey = std::move(expectedKey);
    options.stagger = 0.25s;
    options.perAttemptTimeout = 1.0s;
    return options;
}

// Copies the public key into the byte vector used for expected keys and for comparing peers.
std::vector<std::uint8_t> keyOf(const DeviceIdentity& identity) {
    return {identity.publicKey().begin(), identity.publicKey().end()};
}

// A listener that accepts and never speaks, and tells when each accepted connection was closed
// by the other side.
class SilentServer {
public:
    // Binds to a port chosen by the system, as the zeroed address leaves the port at 0, and reads
    // the real number back with getsockname. The thread starts last, when the socket is listening
    // and the members it uses are initialized.
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The thread must be joined before the descriptors are closed, because it polls and reads
    // them. It notices the flag within about one poll timeout of 20 milliseconds.
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Connections stay in the list after they end, so this is the total accepted so far and not
    // the number still open.
    int accepted() {
        std::lock_guard guard(lock_);
        return int(connections_.size());
    }
    int closed() {
        std::lock_guard guard(lock_);
        return closed_;
    }

private:
    // One thread serves the listener and the connections. The short poll timeout bounds how long a
    // stop request or a newly accepted connection waits to be noticed.
    void run() {
        // Runs parallel to the connection list, index by index, and is touched by this thread
        // alone, so it needs no lock.
        std::vector<bool> ended;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard guard(lock_);
                // Ended connections are left out because a socket at end of stream stays readable,
                // and poll would then return at once on each pass.
                for (std::size_t i = 0; i < connections_.size(); ++i)
                    if (!ended[i]) fds.push_back({connections_[i], POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            // The listener is in slot 0 and connections follow from slot 1. A connection accepted
            // here is first polled on the next pass.
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                std::lock_guard guard(lock_);
                connections_.push_back(fd);
                ended.push_back(false);
            }
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                char buffer[4096];
                // Received bytes are dropped. A result of zero or an error means the other side
                // has closed or reset the connection.
                if (::read(fds[k].fd, buffer, sizeof buffer) > 0) continue;  // the client's hello
                std::lock_guard guard(lock_);
                // Finds the connection by its descriptor. The numbers stay unique because accepted
                // sockets remain open until the destructor, and the ended flag keeps one closure
                // from being counted twice.
                for (std::size_t i = 0; i < connections_.size(); ++i)
                    if (connections_[i] == fds[k].fd && !ended[i]) ended[i] = true, ++closed_;
            }
        }
    }
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<int> connections_;
    int closed_ = 0;
};

// A secure-channel server on 127.0.0.1 with its own identity. A handshake under way when the
// server goes still ends in its callback, so what the callback keeps outlives the server.
struct ChannelServer {
    // Kept in a separate shared object, with its own lock, because the listener's callback can run
    // while a test reads or after the server is gone.
    struct Accepted {
        std::mutex lock;
        std::vector<std::shared_ptr<qm::channel::SecureChannel>> channels;
    };
    // The callback captures a copy of the shared pointer and not this, which is what lets it
    // finish after the server is destroyed. Storing the channel also keeps it alive once the
    // callback returns.
    explicit ChannelServer(std::string name)
        : identity(DeviceIdentity::generate(std::move(name))),
          accepted(std::make_shared<Accepted>()),
          listener(identity, 0, false, [accepted = accepted](std::shared_ptr<qm::channel::SecureChannel> c) {
              std::lock_guard guard(accepted->lock);
              accepted->channels.push_back(std::move(c));
          }, [](qm::channel::ChannelFailure) {}) {
        auto started = listener.start();
        port = started ? *started : 0;
    }
    DeviceIdentity identity;
    // Must be declared before the listener, whose callback copies this pointer while the members
    // are being initialized.
    std::shared_ptr<Accepted> accepted;
    qm::channel::HostListener listener;
    std::uint16_t port = 0;
};

// Takes the connect error out of an outcome. It returns a value, so it cannot use the fatal
// assertions; it records a failure and returns an empty error, and the caller's own comparisons
// then run against that.
ConnectError failureOf(const ConnectOutcome& outcome) {
    if (outcome) ADD_FAILURE() << "connected unexpectedly";
    if (!outcome && std::holds_alternative<ConnectError>(outcome.error())) return std::get<ConnectError>(outcome.error());
    ADD_FAILURE() << "not a connect error";
    return {};
}

TEST(MultiPathConnectorNamespace, SocketCasesInALoopbackOnlyNamespace) {
    // Stops the copy from making a further namespace if it is started without the filter.
    if (inside()) GTEST_SKIP() << "already inside";
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("socat");
    qm::test::NetNamespace ns("con");
    ASSERT_TRUE(ns.ok());
    char self[4096] = {};
    // readlink adds no terminator, so the buffer is zeroed and one byte is held back to keep the
    // path a proper string.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs this same binary with the marker variable set and just the socket cases selected. The
    // filter does not match this test, so it does not start itself again.
    const auto result = ns.run({"env", std::string(insideVariable) + "=1", self,
                                "--gtest_filter=MultiPathConnectorInside.*"},
                               120s);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    // A skipped test still leaves the exit status at 0, so the output is searched as well: if the
    // marker did not reach the copy, the cases would skip and this check would fail.
    EXPECT_EQ(result.output.find("[  SKIPPED ]"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
}

TEST(MultiPathConnectorInside, FailuresAreListedInTheOrderTheAttemptsEnded) {
    QM_REQUIRE_INSIDE();
    // Ports with no listener at the moment; the second is then taken by socat, while the first
    // stays closed so that connecting to it is refused.
    const auto [closed, silent] = qm::test::closedLoopbackPorts<2>();
    // Accepts connections and runs a sleep behind each, so the handshake gets no reply. The fork
    // option keeps it listening after the probes below have connected.
    qm::test::ChildProcess socat({"socat", "TCP-LISTEN:" + std::to_string(silent) + ",bind=127.0.0.1,reuseaddr,fork",
                                  "SYSTEM:sleep 60"});
    // socat needs time to start listening, so a one-way connection that sends nothing is tried
    // until it succeeds, at most 200 times with 10 milliseconds between tries.
    for (int i = 0; i < 200 && qm::test::run({"socat", "-u", "OPEN:/dev/null", "TCP:127.0.0.1:" + std::to_string(silent)})
                                       .exit_status != 0;
         ++i)
        std::this_thread::sleep_for(10ms);

    const auto identity = DeviceIdentity::generate("phone");
    // The list order differs from the expected ending order. The closed port refuses at once. The
    // silent one has to use up its 1.0 second limit, while the third starts within about 0.5
    // seconds and fails immediately for want of a route, so it is listed second.
    auto run = MultiPathConnector::connect(
        {{"127.0.0.1", closed}, {"127.0.0.1", silent}, {"192.0.2.1", 47020}}, identity, timing());
    const ConnectError error = failureOf(run->wait());
    ASSERT_EQ(error.kind, ConnectError::Kind::unreachable);
    ASSERT_EQ(error.tried.size(), 3u);
    EXPECT_EQ(error.tried[0], "127.0.0.1:" + std::to_string(closed) + ": refused (Quillmere Host not listening there)");
    EXPECT_EQ(error.tried[1], "192.0.2.1:47020: network unreachable");
    EXPECT_EQ(error.tried[2], "127.0.0.1:" + std::to_string(silent) + ": no answer");

    // The three entries hold a refusal, a missing route and a silence; the refusal decides, since
    // it shows that the computer was reached.
    const auto diagnosis = ConnectionDiagnoses::diagnose(error, Network::connected);
    EXPECT_EQ(diagnosis, ConnectionDiagnosis::hostNotRunning);
    EXPECT_EQ(ConnectionDiagnoses::advice(*diagnosis), "Open Quillmere Host on your computer.");

    // Without the refusal, silence and no route read as no answer.
    run = MultiPathConnector::connect({{"127.0.0.1", silent}, {"192.0.2.1", 47020}}, identity, timing());
    EXPECT_EQ(ConnectionDiagnoses::diagnose(failureOf(run->wait()), Network::connected), ConnectionDiagnosis::noAnswer);

    // An empty list fails at once with no entry.
    run = MultiPathConnector::connect({}, identity, timing());
    // A bounded wait, so a run that never finishes for an empty list fails the assertion below and
    // does not hang the test.
    const auto empty = run->waitFor(1s);
    ASSERT_TRUE(empty);
    // The error carries an empty list, the form that diagnose reads as noAddresses on a connected
    // network.
    EXPECT_EQ(failureOf(*empty), ConnectError::unreachable({}));
}

TEST(MultiPathConnectorInside, OnlyTheExpectedMacWins) {
    QM_REQUIRE_INSIDE();
    // Both servers complete a handshake and differ in the identity they prove, so just the key
    // comparison can separate them.
    ChannelServer mac("Mac"), other("Other");
    ASSERT_NE(mac.port, 0);
    ASSERT_NE(other.port, 0);
    const auto identity = DeviceIdentity::generate("phone");

    // The sole endpoint belongs to the other device. Its handshake works, but the key does not
    // match, so the attempt must count as a failure and not as a connection.
    auto run = MultiPathConnector::connect({{"127.0.0.1", other.port}}, identity, timing(keyOf(mac.identity)));
    const ConnectError error = failureOf(run->wait());
    ASSERT_EQ(error.tried.size(), 1u);
    // This wording matters beyond display, because diagnose recognises the different device by its
    // text, as the next check shows.
    EXPECT_EQ(error.tried[0], "127.0.0.1:" + std::to_string(other.port) + ": a different device answered (not your computer)");
    EXPECT_EQ(ConnectionDiagnoses::diagnose(error, Network::connected), ConnectionDiagnosis::otherDevice);

    // The other device first in the list, the Mac second: the Mac's channel comes back.
    run = MultiPathConnector::connect({{"127.0.0.1", other.port}, {"127.0.0.1", mac.port}}, identity,
                                      timing(keyOf(mac.identity)));
    const auto outcome = run->wait();
    ASSERT_TRUE(outcome);
    // Comparing the key and not just the success proves that the channel from the first endpoint
    // was not returned.
    EXPECT_EQ((*outcome)->peerPublicKey(), keyOf(mac.identity));
    (*outcome)->close();

    // Without an expected key whichever peer completes first is taken.
    run = MultiPathConnector::connect({{"127.0.0.1", other.port}}, identity, timing());
    const auto any = run->wait();
    ASSERT_TRUE(any);
    EXPECT_EQ((*any)->peerPublicKey(), keyOf(other.identity));
    (*any)->close();
}

TEST(MultiPathConnectorInside, CancellingClosesEveryConnection) {
    QM_REQUIRE_INSIDE();
    SilentServer server;
    const auto identity = DeviceIdentity::generate("phone");
    auto options = timing();
    // With 0.05 seconds between starts the third attempt begins after about 0.1 seconds. The 30
    // second limit is far longer than the waits below, so connections that close in time do so
    // because of the cancel.
    options.stagger = 0.05s;
    options.perAttemptTimeout = 30s;
    const ConnectTarget target{"127.0.0.1", server.port()};
    // The same target three times must give three connections: repeats within one list are
    // attempted separately.
    auto run = MultiPathConnector::connect({target, target, target}, identity, options);
    for (int i = 0; i < 300 && server.accepted() < 3; ++i) std::this_thread::sleep_for(10ms);
    // Cancelling sooner would leave fewer connections to close and the final count could not reach
    // three.
    ASSERT_EQ(server.accepted(), 3);
    run->cancel();
    // A cancelled run must still deliver an outcome, so that a waiting caller wakes up; it reports
    // the cancellation as its own error type and not as an unreachable host.
    const auto outcome = run->waitFor(5s);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(std::holds_alternative<ConnectCancelled>(outcome->error()));
    // The server notices a closed socket on its polling thread, a little after the cancel, so the
    // count is polled for up to about three seconds.
    for (int i = 0; i < 300 && server.closed() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.closed(), 3);
}

TEST(MultiPathConnectorInside, RefreshingRace) {
    QM_REQUIRE_INSIDE();
    ChannelServer mac("Mac");
    SilentServer silent;
    const auto identity = DeviceIdentity::generate("phone");
    // Two ports are drawn together so that the entries for the given and the fresh list can be
    // told apart.
    const auto [staleA, staleB] = qm::test::closedLoopbackPorts<2>();
    // Builds the expected attempt text from the connector's own word constants, so these cases
    // check order and content without repeating the wording.
    const auto entry = [](std::uint16_t port, std::string_view words) {
        return "127.0.0.1:" + std::to_string(port) + ": " + std::string(words);
    };

    // A stale list that fails and a fresh list that succeeds: the fresh channel.
    auto run = MultiPathConnector::connect(
        {{"127.0.0.1", staleA}},
        [&] { return std::vector<ConnectTarget>{{"127.0.0.1", staleA}, {"127.0.0.1", mac.port}}; }, identity,
        timing(keyOf(mac.identity)));
    // The fresh list repeats the stale port and adds the working one, so success has to come from
    // the added target after the given list has failed.
    auto outcome = run->wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)->peerPublicKey(), keyOf(mac.identity));
    (*outcome)->close();

    // Both fail: the given list fails first (the refresh takes a while).
    run = MultiPathConnector::connect(
        {{"127.0.0.1", staleA}},
        [&] {
            // The given port is refused at once, so a delay of 300 milliseconds makes sure that
            // its failure is recorded before the fresh list arrives.
            std::this_thread::sleep_for(300ms);
            return std::vector<ConnectTarget>{{"127.0.0.1", staleB}};
        },
        identity, timing());
    // The failures of both lists are merged into one error, ordered by which list failed first.
    EXPECT_EQ(failureOf(run->wait()), ConnectError::unreachable({entry(staleA, MultiPathConnector::refusedText),
                                                                 entry(staleB, MultiPathConnector::refusedText)}));

    // The fresh list fails first: its entries lead.
    run = MultiPathConnector::connect(
        {{"127.0.0.1", silent.port()}}, [&] { return std::vector<ConnectTarget>{{"127.0.0.1", staleB}}; }, identity,
        timing());
    // The silent server holds the given list for its 1.0 second limit, while the fresh port is
    // refused at once, so the order is the reverse of the case above.
    EXPECT_EQ(failureOf(run->wait()), ConnectError::unreachable({entry(staleB, MultiPathConnector::refusedText),
                                                                 entry(silent.port(), MultiPathConnector::noAnswerText)}));

    // A refresh that adds nothing leaves the given list's outcome.
    run = MultiPathConnector::connect({{"127.0.0.1", staleA}},
                                      [&] { return std::vector<ConnectTarget>{{"127.0.0.1", staleA}}; }, identity, timing());
    // One entry is expected and not two: a target that the given list already holds is not listed
    // again when the refresh returns it.
    EXPECT_EQ(failureOf(run->wait()), ConnectError::unreachable({entry(staleA, MultiPathConnector::refusedText)}));
}

// A transport whose start is refused by the system's local-network control.
class DeniedTransport : public qm::channel::ChannelTransport {
public:
    // The failure is posted to the channel's queue and not reported from within start, so the
    // handler runs on the queue as a later step.
    void start(std::shared_ptr<qm::channel::ChannelQueue> queue, StateHandler onState) override {
        queue->post([onState] { onState(qm::channel::TransportState::failed(ConnectError::localNetworkDenied())); });
    }
    // Reports success at once, while receive leaves its completion uncalled; the start failure is
    // what ends the channel.
    void send(Bytes, SendCompletion completion) override { completion(std::nullopt); }
    void receive(ReceiveCompletion) override {}
    void cancel() override {}
    std::optional<std::string> remoteHost() const override { return std::nullopt; }
    bool isWaiting() const override { return false; }
};

TEST(MultiPathConnector, ALocalNetworkDenialOutweighsEveryOtherFailure) {
    const auto identity = DeviceIdentity::generate("phone");
    auto options = timing();
    options.stagger = 0.01s;
    // Replaces the connector's way of opening a channel. The host name "denied" gets the failing
    // transport and is not looked up; other targets are dialled normally.
    options.dial = [](const ConnectTarget& target, const DeviceIdentity& id) {
        if (target.host == "denied") return qm::channel::SecureChannel::connect(std::make_shared<DeniedTransport>(), id);
        return qm::channel::SecureChannel::connect(target.host, target.port, id);
    };
    // The refused port comes first and the denial second, so the result cannot come from list
    // order alone.
    auto run = MultiPathConnector::connect({{"127.0.0.1", qm::test::closedLoopbackPort()}, {"denied", 1}}, identity, options);
    const ConnectError error = failureOf(run->wait());
    // The denial replaces the combined list, and the refusal's entry does not appear in the error.
    EXPECT_EQ(error, ConnectError::localNetworkDenied());
    EXPECT_EQ(ConnectionDiagnoses::diagnose(error, Network::offline), ConnectionDiagnosis::localNetworkDenied);
}

TEST(MultiPathConnector, TargetTextsAndFailureWords) {
    EXPECT_EQ((ConnectTarget{"10.0.0.2", 47020}).text(), "10.0.0.2:47020");
    // An IPv6 address is put in brackets, since its own colons would otherwise run into the one
    // before the port.
    EXPECT_EQ((ConnectTarget{"fe80::1", 47020}).text(), "[fe80::1]:47020");
    EXPECT_EQ((ConnectTarget{"mac.local", 1}).text(), "mac.local:1");
    using qm::channel::ChannelFailure;
    EXPECT_EQ(MultiPathConnector::failureText(ChannelFailure(std::make_error_code(std::errc::connection_refused))),
              "refused (Quillmere Host not listening there)");
    // Host and network unreachable share one text, so diagnose handles both as a missing route.
    EXPECT_EQ(MultiPathConnector::failureText(ChannelFailure(std::make_error_code(std::errc::host_unreachable))),
              "network unreachable");
    EXPECT_EQ(MultiPathConnector::failureText(ChannelFailure(std::make_error_code(std::errc::network_unreachable))),
              "network unreachable");
    // The ranks are fixed numbers, with a mapped endpoint directly before a public address, so a
    // reordering of the kinds would show up here.
    EXPECT_EQ(ReachableEndpoint({"h", 1, ReachableEndpoint::Kind::mapped}).rank(), 2);
    EXPECT_EQ(ReachableEndpoint({"h", 1, ReachableEndpoint::Kind::publicAddress}).rank(), 3);
}

}  // namespace
