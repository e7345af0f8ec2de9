// The letter frame and the sockets under it, on loopback: the frame's length limits, what the
// listener does with bad frames, slow or silent peers and too many connections at once, and the
// calling side's deadline.
#include "host/linking/grant_exchange/letter_connections.h"
#include "host/linking/grant_exchange/letter_frame.h"
#include "kit/runtime/manual_executor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qm::host {
namespace {

using namespace std::chrono_literals;

TEST(LetterFrame, LengthLimitsAndWholeFrames) {
    struct Case {
        std::array<std::uint8_t, 4> header;
        bool accepted;
        std::size_t length;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, false, 0},          {{0, 0, 0, 1}, true, 1},
        {{0, 8, 0, 0}, true, 524288},      {{0, 8, 0, 1}, false, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
    };
    for (const auto& c : cases) {
        const auto length = LetterFrame::bodyLength(c.header);
        EXPECT_EQ(length.has_value(), c.accepted) << int(c.header[1]) << "." << int(c.header[3]);
        if (length) EXPECT_EQ(*length, c.length);
        else EXPECT_EQ(length.error(), reach::RendezvousError::badRecord());
    }

    const coding::Bytes body{'{', '}'};
    const auto frame = LetterFrame::encode(body);
    EXPECT_EQ(frame, (coding::Bytes{0, 0, 0, 2, '{', '}'}));
    EXPECT_EQ(*LetterFrame::parse(frame), body);
    auto longer = frame;
    longer.push_back('x');
    EXPECT_FALSE(LetterFrame::parse(longer));
    EXPECT_FALSE(LetterFrame::parse(coding::ByteView(frame).first(5)));
    EXPECT_FALSE(LetterFrame::parse(coding::ByteView(frame).first(3)));
}

// A blocking client socket of the test's.
struct Client {
    int fd = -1;
    explicit Client(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    void send(const coding::Bytes& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the far end closes (or the limit passes: then nothing more is known).
    // `between` runs while it waits (the executor's work: the served side closes from there).
    std::optional<coding::Bytes> readToClose(std::chrono::milliseconds limit = 3000ms,
                                             const std::function<void()>& between = {}) {
        coding::Bytes got;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (between) between();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return got;
            got.insert(got.end(), buffer, buffer + n);
        }
        return std::nullopt;
    }
};

class LetterListenerTest : public ::testing::Test {
protected:
    void open(std::size_t maxConnections = 16) {
        LetterListener::Options options;
        options.address = "127.0.0.1";
        options.maxConnections = maxConnections;
        std::string problem;
        listener = LetterListener::open(
            executor, options,
            [this](std::string remote, std::shared_ptr<LetterConnection> connection) {
                remotes.push_back(remote);
                connections.push_back(std::move(connection));
            },
            [] {}, &problem);
        ASSERT_TRUE(listener) << problem;
    }
    // Runs the executor's work until `done` or the limit.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        executor.runReady();
        return done();
    }
    // Serves the newest connection: one frame read, `answer` written back when it came.
    void serveOnce(std::chrono::milliseconds deadline, coding::Bytes answer) {
        auto connection = connections.back();
        connection->readFrame(deadline, [this, connection, answer](LetterResult result) {
            results.push_back(result);
            if (!result) return connection->cancel();
            connection->writeFrame(answer, 1000ms, [connection](bool) { connection->cancel(); });
        });
    }

    runtime::ManualExecutor executor;
    std::unique_ptr<LetterListener> listener;
    std::vector<std::string> remotes;
    std::vector<std::shared_ptr<LetterConnection>> connections;
    std::vector<LetterResult> results;
};

TEST_F(LetterListenerTest, BadLengthsGetNoAnswerAndGoodFramesDoWhateverTheirSize) {
    open();
    struct Case {
        coding::Bytes header;
        std::size_t bodyBytes;
        bool answered;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0, false},
        {{0, 8, 0, 1}, 16, false},  // 524,289 announced
        {{0, 8, 0, 0}, 524288, true},
        {{0, 0, 0, 3}, 3, true},
    };
    for (const auto& c : cases) {
        Client client(listener->port());
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(pump([&] { return connections.size() == results.size() + 1; }));
        EXPECT_EQ(remotes.back(), "127.0.0.1");
        serveOnce(2000ms, {'o', 'k'});
        auto bytes = c.header;
        bytes.resize(bytes.size() + c.bodyBytes, 'b');
        // Sent in pieces: a body is whole only once all of it arrived.
        for (std::size_t at = 0; at < bytes.size(); at += 70000) {
            client.send(coding::Bytes(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 70000)));
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(pump([&] { return results.size() == connections.size(); }));
        const auto answer = client.readToClose(3000ms, [&] { executor.runReady(); });
        ASSERT_TRUE(answer) << "the listener kept the connection open: case " << (&c - cases);
        if (c.answered) {
            ASSERT_TRUE(results.back());
            EXPECT_EQ(results.back()->size(), c.bodyBytes);
            EXPECT_EQ(*answer, (coding::Bytes{0, 0, 0, 2, 'o', 'k'}));
        } else {
            EXPECT_EQ(results.back().error(), reach::RendezvousError::badRecord());
            EXPECT_TRUE(answer->empty());
        }
    }
}

TEST_F(LetterListenerTest, SilentAndHalfFramedPeersAndTheConnectionCap) {
    open(2);
    // Nothing sent: the read's deadline closes the connection with "No answer.".
    Client silent(listener->port());
    ASSERT_TRUE(pump([&] { return connections.size() == 1; }));
    serveOnce(300ms, {});
    ASSERT_TRUE(pump([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].error(), reach::RendezvousError::unavailable("No answer."));
    EXPECT_EQ(silent.readToClose(3000ms, [&] { executor.runReady(); }), coding::Bytes{});

    // Two of four length bytes, then the peer closes: a bad record, not a wait.
    {
        Client half(listener->port());
        ASSERT_TRUE(pump([&] { return connections.size() == 2; }));
        serveOnce(5000ms, {});
        half.send({0, 0});
        ::shutdown(half.fd, SHUT_WR);
        ASSERT_TRUE(pump([&] { return results.size() == 2; }, 2000ms));
        EXPECT_EQ(results[1].error(), reach::RendezvousError::badRecord());
    }
    connections.clear();
    // A finished connection gives its place back once its last pending step has run on the
    // listener's thread: let those run before the cap is filled.
    pump([] { return false; }, 300ms);

    // Two connections held open without a frame fill the cap; a third is closed at once and
    // never reaches the exchange.
    Client first(listener->port()), second(listener->port());
    ASSERT_TRUE(pump([&] { return connections.size() == 2; }));
    Client third(listener->port());
    EXPECT_EQ(third.readToClose(2000ms, [&] { executor.runReady(); }), coding::Bytes{});
    ASSERT_TRUE(pump([] { return true; }));
    EXPECT_EQ(connections.size(), 2u);
    // Once one of them is let go, the next is taken again.
    connections.front()->cancel();
    connections.erase(connections.begin());
    EXPECT_EQ(first.readToClose(2000ms, [&] { executor.runReady(); }), coding::Bytes{});
    std::this_thread::sleep_for(50ms);
    Client fourth(listener->port());
    EXPECT_TRUE(pump([&] { return connections.size() == 2 && remotes.size() >= 5; }));
}

// A listener may go while its strand is starting or ending an accept: nothing of the listener is
// touched afterwards, and no connection it took reaches the executor once it went.
TEST_F(LetterListenerTest, GoingWhileAcceptingLeavesNothingBehind) {
    for (int round = 0; round < 300; ++round) {
        open();
        const auto port = listener->port();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(port));
        std::this_thread::sleep_for(std::chrono::microseconds(round % 8 * 250));
        listener.reset();
        executor.runReady();
    }
    EXPECT_TRUE(connections.empty()) << connections.size() << " connections arrived after their listener went";
}

TEST(SendLetter, AnswersRefusalsAndSilence) {
    runtime::ManualExecutor executor;
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            executor.runReady();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };
    // A socket that takes connections into its backlog and never answers.
    const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(mute, 4), 0);
    socklen_t size = sizeof local;
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&local), &size);
    const std::uint16_t mutePort = ntohs(local.sin_port);

    std::optional<LetterResult> silent;
    auto started = std::chrono::steady_clock::now();
    sendLetter(executor, "127.0.0.1", mutePort, "127.0.0.1", {'x'}, 400ms, [&](LetterResult r) { silent = r; });
    ASSERT_TRUE(pumpUntil([&] { return silent.has_value(); }));
    EXPECT_EQ(silent->error(), reach::RendezvousError::unavailable("No answer."));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);

    // Nobody listens any more: the refusal comes at once, not at the deadline.
    ::close(mute);
    std::optional<LetterResult> refused;
    started = std::chrono::steady_clock::now();
    sendLetter(executor, "127.0.0.1", mutePort, "", {'x'}, 5000ms, [&](LetterResult r) { refused = r; });
    ASSERT_TRUE(pumpUntil([&] { return refused.has_value(); }));
    ASSERT_FALSE(refused->has_value());
    EXPECT_NE(refused->error(), reach::RendezvousError::unavailable("No answer."));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // No IPv4 address, or port 0: a bad record.
    std::optional<LetterResult> bad;
    sendLetter(executor, "mac.example", 47111, "", {'x'}, 1000ms, [&](LetterResult r) { bad = r; });
    ASSERT_TRUE(pumpUntil([&] { return bad.has_value(); }));
    EXPECT_EQ(bad->error(), reach::RendezvousError::badRecord());
}

}  // namespace
}  // namespace qm::host
