#include "kit/channel/host_listener.h"
#include "kit/channel/address_block.h"
#include "kit/channel/channel_frame.h"
#include "kit/channel/client_handshake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm::channel {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection from a chosen loopback address that sends nothing until told.
struct SilentClient {
    int fd = -1;
    SilentClient(const std::string& from, std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }
    ~SilentClient() { ::close(fd); }
    // Sends one byte: the start of a frame, all a slow device may have sent yet.
    void sayOneByte() { ::send(fd, "\0", 1, MSG_NOSIGNAL); }
    void say(std::span<const std::uint8_t> bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Sends a whole first handshake message, a device's commit, and nothing after it.
    void sayCommit() { say(writeFrame(0, ClientHandshake(DeviceIdentity::generate("Visitor")).start()->encode())); }
    // The next frame the listener sends, or nothing within `limit`.
    std::optional<Frame> readFrame(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto next = frames.next(handshakeFrameLimit);
            if (next.status == FrameBuffer::Status::frame) return std::move(next.frame);
            if (next.status == FrameBuffer::Status::malformed) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            std::uint8_t bytes[4096];
            const auto n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n <= 0) return std::nullopt;
            frames.append(std::span(bytes, std::size_t(n)));
        }
    }
    FrameBuffer frames;
    // True when the listener closed the connection within `limit`; what it sent before (a
    // hello) is read past.
    bool closedWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<long>(left.count(), 0))) <= 0) return false;
            char bytes[4096];
            if (::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0) return true;
        }
    }
};

struct Counts {
    std::atomic<int> channels{0};
    std::atomic<int> errors{0};
};

// Handshakes still running when a listener goes end in their callbacks later, so the counts are
// shared with them rather than left on the test's stack.
// Connections keep their places for the whole handshake limit, and against newcomers, unless
// told otherwise, so that a loaded machine cannot end them in the middle of a test.
std::unique_ptr<HostListener> makeListener(const std::shared_ptr<Counts>& shared, std::chrono::milliseconds handshakeLimit = 10s,
                                           std::chrono::milliseconds firstMessageLimit = 10s,
                                           std::chrono::milliseconds progressGrace = 10s) {
    HostListener::Options options;
    options.timing.handshakeLimit = handshakeLimit;
    options.firstMessageLimit = firstMessageLimit;
    options.progressGrace = progressGrace;
    options.bindAddress = "127.0.0.1";
    return std::make_unique<HostListener>(
        DeviceIdentity::generate("Listener Mac"), 0, false,
        [shared](std::shared_ptr<SecureChannel> channel) {
            ++shared->channels;
            channel->close();
        },
        [shared](ChannelFailure) { ++shared->errors; }, options);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What a test connection says once connected.
enum class Says { nothing, oneByte, commit };

std::unique_ptr<SilentClient> connectSaying(const std::string& from, std::uint16_t port, Says says) {
    auto client = std::make_unique<SilentClient>(from, port);
    if (says == Says::oneByte) client->sayOneByte();
    if (says == Says::commit) client->sayCommit();
    return client;
}

std::vector<std::string> addresses(const std::string& prefix, int first, int count) {
    std::vector<std::string> out;
    for (int a = 0; a < count; ++a) out.push_back(prefix + std::to_string(first + a));
    return out;
}

TEST(HostListener, AcceptsARealClientOnASystemChosenPort) {
    std::shared_ptr<SecureChannel> accepted;
    std::mutex lock;
    HostListener::Options options;
    options.bindAddress = "127.0.0.1";
    HostListener listener(
        DeviceIdentity::generate("Listener Mac"), 0, false,
        [&](std::shared_ptr<SecureChannel> channel) {
            std::lock_guard guard(lock);
            accepted = std::move(channel);
        },
        [](ChannelFailure) {}, options);
    auto port = listener.start();
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_NE(*port, 0);
    EXPECT_EQ(listener.port(), *port);

    auto client = SecureChannel::connect("127.0.0.1", *port, DeviceIdentity::generate("Visitor"))->waitFor(5s);
    ASSERT_TRUE(client && *client);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(lock);
        return accepted != nullptr;
    }));
    EXPECT_EQ(accepted->peerName(), "Visitor");
    EXPECT_EQ(*accepted->comparisonCode(), *(**client)->comparisonCode());
    EXPECT_EQ(accepted->remoteHost(), "127.0.0.1");

    // Listening on every address (the default) reaches the same way over IPv4.
    std::atomic<int> anyChannels{0};
    HostListener any(DeviceIdentity::generate("Any Mac"), 0, false,
                     [&](std::shared_ptr<SecureChannel>) { ++anyChannels; }, {});
    auto anyPort = any.start();
    ASSERT_TRUE(anyPort) << anyPort.error().message();
    auto viaAny = SecureChannel::connect("127.0.0.1", *anyPort, DeviceIdentity::generate("Visitor"))->waitFor(5s);
    ASSERT_TRUE(viaAny && *viaAny);
    EXPECT_TRUE(waitFor([&] { return anyChannels == 1; }));

    // The same port cannot be taken twice.
    HostListener second(DeviceIdentity::generate("Other"), *port, false, {}, {}, options);
    EXPECT_FALSE(second.start());
}

TEST(HostListener, LimitsConcurrentHandshakesInTotalAndPerAddress) {
    auto shared = std::make_shared<Counts>();
    auto listener = makeListener(shared);
    auto port = listener->start();
    ASSERT_TRUE(port);

    // Four places per address, whatever the connections say: a fifth from 127.0.0.2 is closed at
    // once, even with its whole first message.
    {
        std::vector<std::unique_ptr<SilentClient>> four;
        for (int i = 0; i < 4; ++i) four.push_back(connectSaying("127.0.0.2", *port, Says::oneByte));
        ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 4; }));
        auto fifth = connectSaying("127.0.0.2", *port, Says::commit);
        EXPECT_TRUE(fifth->closedWithin(2s));
    }
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 0; }));

    // Connections without their whole first message hold at most 24 places, silent or with a
    // byte of it; a 25th of either kind is closed at once.
    std::vector<std::unique_ptr<SilentClient>> held;
    for (const auto& from : addresses("127.0.0.", 10, 24)) held.push_back(connectSaying(from, *port, held.size() % 2 ? Says::oneByte : Says::nothing));
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 24; }));
    for (const Says says : {Says::oneByte, Says::nothing}) {
        auto more = connectSaying("127.0.0.40", *port, says);
        EXPECT_TRUE(more->closedWithin(3s)) << int(says);
    }
    // The other eight are kept for devices whose first message came whole; then there is none.
    std::vector<std::unique_ptr<SilentClient>> speaking;
    for (const auto& from : addresses("127.0.0.", 50, 8)) speaking.push_back(connectSaying(from, *port, Says::commit));
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 32; }));
    auto thirtyThird = connectSaying("127.0.0.60", *port, Says::commit);
    EXPECT_TRUE(thirtyThird->closedWithin(2s));
    for (auto& client : held) EXPECT_FALSE(client->closedWithin(1ms));
    for (auto& client : speaking) EXPECT_FALSE(client->closedWithin(1ms));

    // When one handshake ends, a new connection is admitted again.
    speaking.back().reset();
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 31; }));
    auto next = connectSaying("127.0.0.61", *port, Says::commit);
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 32; }));
    EXPECT_FALSE(next->closedWithin(50ms));
    EXPECT_EQ(shared->channels, 0);
    held.clear();
    speaking.clear();
    next.reset();
    EXPECT_TRUE(waitFor([&] { return listener->runningHandshakes() == 0; }));
    listener.reset();
}

// Every place taken, each row its own way, and one newcomer: whose place it takes, if anyone's.
// "Old" places are past the grace, "new" ones within it. A place is held by a whole first
// message, not by a byte of it: without it, a place gives way after the grace to a newcomer from
// anywhere, and within it to nobody but the busiest sender's rule.
TEST(HostListener, WhoGivesWayWhenEveryPlaceIsTaken) {
    constexpr auto grace = 1000ms;
    struct Group {
        std::vector<std::string> from;
        Says says;
        bool old;
    };
    struct Row {
        const char* what;
        std::vector<Group> places;
        std::string newcomer;
        Says newcomerSays;
        int loser;  // the group whose oldest place goes; -1: the newcomer is refused
    };
    const auto repeat = [](const std::string& address, int count) { return std::vector<std::string>(count, address); };
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Row rows[] = {
        {"one byte from each of 24 addresses of the newcomer's /24, old: a device with its first message gets in",
         {{addresses("127.0.0.", 10, 24), Says::oneByte, true}, {addresses("127.0.2.", 1, 8), Says::commit, false}},
         "127.0.0.200", Says::commit, 0},
        {"the same, within the grace: a slow device keeps its place",
         {{addresses("127.0.0.", 10, 24), Says::oneByte, false}, {addresses("127.0.2.", 1, 8), Says::commit, false}},
         "127.0.0.200", Says::commit, -1},
        {"an old silent one from a quiet network goes before new ones of the newcomer's busy one",
         {{{"127.0.5.1"}, Says::nothing, true},
          {addresses("127.0.0.", 10, 23), Says::nothing, false},
          {addresses("127.0.2.", 1, 8), Says::commit, false}},
         "127.0.0.200", Says::oneByte, 0},
        {"a whole first message holds its place past the grace against newcomers without one",
         {{addresses("127.0.2.", 1, 8), Says::commit, true}, {addresses("127.0.0.", 10, 24), Says::oneByte, false}},
         "127.0.0.200", Says::oneByte, -1},
        {"and against one with its first message",
         {{addresses("127.0.2.", 1, 8), Says::commit, true}, {addresses("127.0.1.", 10, 24), Says::commit, false}},
         "127.0.1.200", Says::commit, -1},
        {"the busiest sender's oldest handshake gives way to one holding fewer",
         {{addresses("127.0.0.", 10, 24), Says::oneByte, false},
          {join(repeat("127.0.0.40", 4), repeat("127.0.0.41", 4)), Says::commit, false}},
         "127.0.0.42", Says::commit, 1},
    };
    for (const auto& row : rows) {
        auto shared = std::make_shared<Counts>();
        auto listener = makeListener(shared, 20s, 20s, grace);
        auto port = listener->start();
        ASSERT_TRUE(port);
        std::vector<std::vector<std::unique_ptr<SilentClient>>> groups(row.places.size());
        int count = 0;
        for (const bool old : {true, false}) {
            for (std::size_t g = 0; g < row.places.size(); ++g) {
                if (row.places[g].old != old) continue;
                for (const auto& from : row.places[g].from) groups[g].push_back(connectSaying(from, *port, row.places[g].says));
                count += int(row.places[g].from.size());
                ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == count; }))
                    << row.what << ": " << listener->runningHandshakes() << " of " << count;
            }
            if (old) std::this_thread::sleep_for(grace + 200ms);
        }
        ASSERT_EQ(count, HostListener::maxHandshakes) << row.what;
        auto newcomer = connectSaying(row.newcomer, *port, row.newcomerSays);
        if (row.loser < 0) {
            EXPECT_TRUE(newcomer->closedWithin(2s)) << row.what;
        } else {
            EXPECT_TRUE(groups[row.loser].front()->closedWithin(2s)) << row.what;
            EXPECT_FALSE(newcomer->closedWithin(20ms)) << row.what;
        }
        // Nobody else lost a place.
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (std::size_t i = 0; i < groups[g].size(); ++i) {
                if (int(g) == row.loser && i == 0) continue;
                EXPECT_FALSE(groups[g][i]->closedWithin(1ms)) << row.what << ": " << g << "/" << i;
            }
        }
        EXPECT_EQ(listener->runningHandshakes(), HostListener::maxHandshakes) << row.what;
        groups.clear();
        newcomer.reset();
        listener.reset();
    }
}

// A device on a slow link: its first message comes in two pieces, the second well after the
// first, and its reveal long after the host's hello, while newcomers with whole first messages
// and with one byte press for its place all along. It keeps its place and gets its channel;
// beside it a connection that sent one byte and nothing more loses its place after the grace.
TEST(HostListener, ASlowHandshakeThatMakesProgressKeepsItsPlace) {
    auto shared = std::make_shared<Counts>();
    auto listener = makeListener(shared, 10s, 10s, 1000ms);
    auto port = listener->start();
    ASSERT_TRUE(port);
    // The slow device holds the oldest place, the one that would go first.
    ClientHandshake handshake(DeviceIdentity::generate("Slow phone"));
    const auto commit = writeFrame(0, handshake.start()->encode());
    SilentClient slow("127.0.0.2", *port);
    slow.say(std::span(commit).first(1));
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 1; }));
    auto stuck = connectSaying("127.0.0.3", *port, Says::oneByte);
    std::vector<std::unique_ptr<SilentClient>> crowd;
    for (const auto& from : addresses("127.0.1.", 10, 22)) crowd.push_back(connectSaying(from, *port, Says::oneByte));
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 24; }));

    // Newcomers, each from an address of its own, every 20 ms, until the slow device is done.
    std::atomic<bool> done{false};
    std::thread press([&] {
        std::vector<std::unique_ptr<SilentClient>> newcomers;
        for (int i = 0; !done; ++i) {
            newcomers.push_back(connectSaying("127.0." + std::to_string(2 + i % 2) + "." + std::to_string(10 + (i / 2) % 200),
                                              *port, i % 2 ? Says::oneByte : Says::commit));
            if (newcomers.size() > 60) newcomers.erase(newcomers.begin());
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(600ms);
    slow.say(std::span(commit).subspan(1));
    const auto hello = slow.readFrame(3s);
    ASSERT_TRUE(hello.has_value()) << "the slow device lost its place before its first message was whole";
    // Twice the grace before the reveal: a place with its first message holds.
    std::this_thread::sleep_for(2000ms);
    const auto helloMessage = HandshakeMessage::decode(hello->payload);
    ASSERT_TRUE(helloMessage.has_value());
    const auto reveal = handshake.receive(*helloMessage);
    ASSERT_TRUE(reveal.has_value());
    slow.say(writeFrame(0, reveal->encode()));
    const auto finish = slow.readFrame(3s);
    ASSERT_TRUE(finish.has_value()) << "the slow device lost its place after its first message";
    const auto finishMessage = HandshakeMessage::decode(finish->payload);
    ASSERT_TRUE(finishMessage.has_value());
    EXPECT_TRUE(handshake.finish(*finishMessage).has_value());
    EXPECT_TRUE(waitFor([&] { return shared->channels >= 1; }));
    // The connection that said one byte was pushed out meanwhile.
    EXPECT_TRUE(stuck->closedWithin(1ms));
    done = true;
    press.join();
    crowd.clear();
    listener.reset();
}

TEST(HostListener, AClientCompletesItsHandshakeWhileOthersHoldEveryPlace) {
    // Every place connections without a first message can hold, taken by eight addresses four
    // each, or by 24 addresses one each (once the whole host was shut out so) on the client's
    // /24 or on another, silent or with one byte.
    struct Row {
        const char* what;
        std::vector<std::string> from;
        Says says;
    };
    const auto spread = [](const std::string& prefix, int count, int each) {
        std::vector<std::string> out;
        for (int a = 0; a < count; ++a)
            for (int i = 0; i < each; ++i) out.push_back(prefix + std::to_string(a + 2));
        return out;
    };
    const auto perSlash24 = [] {
        std::vector<std::string> out;
        for (int a = 0; a < 24; ++a) out.push_back("127.1." + std::to_string(a) + ".1");
        return out;
    }();
    const Row rows[] = {
        {"6 addresses, 4 each", spread("127.0.0.", 6, 4), Says::nothing},
        {"24 addresses of the client's /24, 1 each", spread("127.0.0.", 24, 1), Says::nothing},
        {"24 addresses of the client's /24, one byte each", spread("127.0.0.", 24, 1), Says::oneByte},
        {"24 addresses of another /24, 1 each", spread("127.0.1.", 24, 1), Says::nothing},
        {"24 addresses of 24 /24s of another /16, one byte each", perSlash24, Says::oneByte},
    };
    for (const auto& row : rows) {
        auto shared = std::make_shared<Counts>();
        auto listener = makeListener(shared);
        auto port = listener->start();
        ASSERT_TRUE(port);
        std::vector<std::unique_ptr<SilentClient>> held;
        for (const auto& from : row.from) held.push_back(connectSaying(from, *port, row.says));
        ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 24; })) << row.what;
        for (int i = 0; i < 3; ++i) {
            auto client = SecureChannel::connect("127.0.0.1", *port, DeviceIdentity::generate("Phone"))->waitFor(5s);
            ASSERT_TRUE(client && *client) << row.what << ", try " << i;
        }
        EXPECT_TRUE(waitFor([&] { return shared->channels == 3; })) << row.what;
        held.clear();
        listener.reset();
    }
}

TEST(HostListener, AConnectionWithoutItsFirstMessageIsClosedSoon) {
    auto shared = std::make_shared<Counts>();
    auto listener = makeListener(shared, 10s, 300ms);
    auto port = listener->start();
    ASSERT_TRUE(port);
    const auto start = std::chrono::steady_clock::now();
    SilentClient silent("127.0.0.2", *port);
    SilentClient slow("127.0.0.3", *port);
    slow.sayOneByte();
    EXPECT_TRUE(silent.closedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // One that sent a byte of its first message has no longer.
    EXPECT_TRUE(slow.closedWithin(3s));
    EXPECT_TRUE(waitFor([&] { return shared->errors == 2 && listener->runningHandshakes() == 0; }));
    // A device that connects and speaks at once is not held up by the wait.
    auto client = SecureChannel::connect("127.0.0.1", *port, DeviceIdentity::generate("Phone"))->waitFor(5s);
    ASSERT_TRUE(client && *client);
    EXPECT_TRUE(waitFor([&] { return shared->channels == 1; }));
    listener.reset();
}

TEST(HostListener, AddressBlocks) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:0:ab::1", "20010db8000000ab::/64"},
        {"2001:db8:0:ab:ffff:1:2:3", "20010db8000000ab::/64"},
        {"2001:DB8:0:AB::9%eth0", "20010db8000000ab::/64"},
        {"2001:db8:0:ac::1", "20010db8000000ac::/64"},
        {"fe80::1%eth0", "fe80000000000000::/64"},
        // Devices of the private network each stand alone.
        {"fd71:6c6d:7265:1::5", "fd71:6c6d:7265:1::5"},
        {"fd71:6c6d:7265:1::6", "fd71:6c6d:7265:1::6"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, block] : cases) EXPECT_EQ(addressBlock(address), block) << address;

    // Every level, finest first.
    const std::pair<const char*, AddressBlocks> levels[] = {
        {"192.0.2.7", {{"192.0.2.7", "192.0.2.0/24", "192.0.0.0/16"}}},
        {"::ffff:198.51.100.200", {{"198.51.100.200", "198.51.100.0/24", "198.51.0.0/16"}}},
        {"2001:db8:0:ab::1", {{"20010db8000000ab::/64", "20010db8000000::/56", "20010db80000::/48"}}},
        {"2001:db8:0:1f::1", {{"20010db80000001f::/64", "20010db8000000::/56", "20010db80000::/48"}}},
        {"2001:db8:ff:1f::1", {{"20010db800ff001f::/64", "20010db800ff00::/56", "20010db800ff::/48"}}},
        {"fd71:6c6d:7265:1::5", {{"fd71:6c6d:7265:1::5", "fd71:6c6d:7265:1::5", "fd71:6c6d:7265:1::5"}}},
        {"10.77.4.9", {{"10.77.4.9", "10.77.4.9", "10.77.4.9"}}},
        {"10.78.4.9", {{"10.78.4.9", "10.78.4.0/24", "10.78.0.0/16"}}},
        {"not an address", {{"not an address", "not an address", "not an address"}}},
    };
    for (const auto& [address, blocks] : levels) EXPECT_EQ(addressBlocks(address), blocks) << address;
}

TEST(HostListener, EveryAdmittedConnectionEndsInExactlyOneCallback) {
    auto shared = std::make_shared<Counts>();
    Counts& counts = *shared;
    auto listener = makeListener(shared, 300ms);
    auto port = listener->start();
    ASSERT_TRUE(port);
    std::vector<std::unique_ptr<SilentClient>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<SilentClient>("127.0.0.3", *port));
    std::vector<std::shared_ptr<OpenAttempt>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(SecureChannel::connect("127.0.0.1", *port,
                                                 DeviceIdentity::generate("Phone " + std::to_string(i))));
    }
    for (auto& client : clients) {
        auto result = client->wait();
        EXPECT_TRUE(result) << (result ? "" : result.error().describe());
    }
    // The silent ones run into the handshake limit.
    ASSERT_TRUE(waitFor([&] { return counts.channels + counts.errors == 5 && listener->runningHandshakes() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counts.channels, 2);
    EXPECT_EQ(counts.errors, 3);
    listener.reset();
}

// A loopback port that bind() gives and connect() never picks for itself: one below the system's
// ephemeral range, found free now.
std::uint16_t portOutsideTheEphemeralRange() {
    int low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &low) != 1) low = 32768;
        std::fclose(range);
    }
    const int first = 10000;
    if (low <= first + 100) return 0;
    const int span = low - first;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int candidate = first + static_cast<int>((::getpid() * 7919L + attempt * 104729L) % span);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(candidate));
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        ::close(fd);
        if (free) return static_cast<std::uint16_t>(candidate);
    }
    return 0;
}

// The inode of the TCP socket listening on 127.0.0.1:port, from the kernel's table (0 if none).
unsigned long listeningSocketInode(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == wanted && state == "0A") return inode;
    }
    return 0;
}

// The inodes of the sockets this process has open.
std::set<unsigned long> ownSocketInodes() {
    std::set<unsigned long> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        unsigned long inode = 0;
        if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    return inodes;
}

TEST(HostListener, AStoppedListenersPortCanBeBoundAgainAtOnce) {
    // A host restarting its listener on the same port (and a test restarting a host) binds it
    // right after the old one stopped: stop() returns with the port closed, not about to be.
    const auto identity = DeviceIdentity::generate("Listener Mac");
    HostListener::Options options;
    options.bindAddress = "127.0.0.1";
    // The port comes from below the ephemeral range: while it is free between two rounds, an
    // outgoing connection of another test running beside this one never takes it as its own.
    const std::uint16_t port = portOutsideTheEphemeralRange();
    ASSERT_NE(port, 0) << "no free port below the ephemeral range";
    for (int round = 0; round < 100; ++round) {
        HostListener listener(identity, port, false, [](std::shared_ptr<SecureChannel> c) { c->close(); },
                              [](ChannelFailure) {}, options);
        auto bound = listener.start();
        ASSERT_TRUE(bound) << "round " << round << ": " << bound.error().message();
        ASSERT_EQ(*bound, port);
        const auto inode = listeningSocketInode(port);
        ASSERT_NE(inode, 0u) << "round " << round << ": no listening socket on port " << port;
        ASSERT_TRUE(ownSocketInodes().count(inode)) << "round " << round;
        listener.stop();
        // stop() returns with the listening socket closed, not about to be.
        EXPECT_FALSE(ownSocketInodes().count(inode)) << "round " << round << ": the listening socket is still open";
        // And the port is free for anyone, not only for another listener of ours. The kernel can
        // take a moment to let go of the port of a closed socket on a loaded machine (seen once in
        // 400 rounds at -j16), so the bind is tried for a while.
        bool free = false;
        for (int attempt = 0; attempt < 200 && !free; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(10ms);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
            free = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && ::listen(fd, 1) == 0;
            ::close(fd);
        }
        ASSERT_TRUE(free) << "round " << round << ": port " << port << " still held 2 s after stop()";
    }
}

}  // namespace
}  // namespace qm::channel
