#include "kit/channel/host_listener.h"
#include "kit/channel/address_block.h"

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

// A plain TCP connection from a chosen loopback address that sends nothing.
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
    // True when the listener closed the connection within `limit`.
    bool closedWithin(std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
};

struct Counts {
    std::atomic<int> channels{0};
    std::atomic<int> errors{0};
};

// Handshakes still running when a listener goes end in their callbacks later, so the counts are
// shared with them rather than left on the test's stack.
// Silent connections keep their places for the whole handshake limit unless told otherwise, so
// that a loaded machine cannot end them in the middle of a test.
std::unique_ptr<HostListener> makeListener(const std::shared_ptr<Counts>& shared, std::chrono::milliseconds handshakeLimit = 10s,
                                           std::chrono::milliseconds firstByteLimit = 10s) {
    HostListener::Options options;
    options.timing.handshakeLimit = handshakeLimit;
    options.firstByteLimit = firstByteLimit;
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
    Counts& counts = *shared;
    auto listener = makeListener(shared);
    auto port = listener->start();
    ASSERT_TRUE(port);

    // Four places per address: a fifth connection from 127.0.0.2 is closed at once.
    std::vector<std::unique_ptr<SilentClient>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<SilentClient>("127.0.0.2", *port));
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 4; }));
    SilentClient fifth("127.0.0.2", *port);
    EXPECT_TRUE(fifth.closedWithin(2s));

    // 32 places in all, filled from eight addresses.
    for (int a = 3; a <= 9; ++a) {
        for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<SilentClient>("127.0.0." + std::to_string(a), *port));
    }
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 32; }));

    // An address holding fewer gets in, in place of the oldest silent connection of an address
    // holding more; it goes without a callback, as it never began a handshake. The newcomer
    // comes up to the others' share: its fourth takes a place of 127.0.0.4 (the first holder of
    // four once 127.0.0.2 and .3 gave up theirs), its fifth is one more than any address has.
    std::vector<std::unique_ptr<SilentClient>> newcomer;
    for (int i = 0; i < 4; ++i) newcomer.push_back(std::make_unique<SilentClient>("127.0.0.10", *port));
    for (const int gone : {0, 1, 4, 8}) EXPECT_TRUE(held[gone]->closedWithin(2s)) << gone;
    for (const int kept : {2, 3, 5, 6, 7, 9}) EXPECT_FALSE(held[kept]->closedWithin(20ms)) << kept;
    for (auto& client : newcomer) EXPECT_FALSE(client->closedWithin(20ms));
    EXPECT_EQ(listener->runningHandshakes(), 32);
    SilentClient fifthNewcomer("127.0.0.10", *port);
    EXPECT_TRUE(fifthNewcomer.closedWithin(2s));
    // 127.0.0.2, holding two now, takes the oldest place of those holding more: 127.0.0.3's.
    SilentClient again("127.0.0.2", *port);
    EXPECT_TRUE(held[5]->closedWithin(2s));
    EXPECT_FALSE(again.closedWithin(20ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts.errors, 0);

    // When one handshake ends, a new connection is admitted again.
    held.back().reset();
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 31; }));
    SilentClient next("127.0.0.9", *port);
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 32; }));
    EXPECT_FALSE(next.closedWithin(50ms));
    EXPECT_EQ(counts.channels, 0);
    held.clear();
    newcomer.clear();
    EXPECT_TRUE(waitFor([&] { return listener->runningHandshakes() == 2; }));
    listener.reset();
}

TEST(HostListener, ConnectionsThatSpokeKeepTheirPlacesAgainstSilentNewcomers) {
    auto shared = std::make_shared<Counts>();
    auto listener = makeListener(shared);
    auto port = listener->start();
    ASSERT_TRUE(port);
    // The oldest place is a slow device's that sent one byte of its handshake; 31 silent ones
    // from 31 addresses follow, one each.
    SilentClient slow("127.0.0.2", *port);
    slow.sayOneByte();
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 1; }));
    std::vector<std::unique_ptr<SilentClient>> silent;
    for (int a = 0; a < 31; ++a) silent.push_back(std::make_unique<SilentClient>("127.0.1." + std::to_string(a + 1), *port));
    ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 32; }));
    // Newcomers from other addresses push out the silent ones, oldest first, never the slow one.
    std::vector<std::unique_ptr<SilentClient>> newcomers;
    for (int a = 0; a < 8; ++a) newcomers.push_back(std::make_unique<SilentClient>("127.0.2." + std::to_string(a + 1), *port));
    for (int a = 0; a < 8; ++a) EXPECT_TRUE(silent[a]->closedWithin(2s)) << a;
    EXPECT_FALSE(silent[8]->closedWithin(20ms));
    EXPECT_FALSE(slow.closedWithin(20ms));
    EXPECT_EQ(listener->runningHandshakes(), 32);
    EXPECT_EQ(shared->errors, 0);
    silent.clear();
    newcomers.clear();
    listener.reset();
}

TEST(HostListener, AClientCompletesItsHandshakeWhileOthersHoldEveryPlace) {
    // Every place held without a word: by eight addresses four each, by 32 addresses one each
    // (once the whole host was shut out so), on the client's /24 or on another.
    struct Row {
        const char* what;
        std::vector<std::string> from;
    };
    const auto addresses = [](const std::string& prefix, int count, int each) {
        std::vector<std::string> out;
        for (int a = 0; a < count; ++a)
            for (int i = 0; i < each; ++i) out.push_back(prefix + std::to_string(a + 2));
        return out;
    };
    const Row rows[] = {
        {"8 addresses, 4 each", addresses("127.0.0.", 8, 4)},
        {"32 addresses of the client's /24, 1 each", addresses("127.0.0.", 32, 1)},
        {"32 addresses of another /24, 1 each", addresses("127.0.1.", 32, 1)},
        {"32 addresses of 32 /24s of another /16, 1 each", [] {
             std::vector<std::string> out;
             for (int a = 0; a < 32; ++a) out.push_back("127.1." + std::to_string(a) + ".1");
             return out;
         }()},
    };
    for (const auto& row : rows) {
        auto shared = std::make_shared<Counts>();
        auto listener = makeListener(shared);
        auto port = listener->start();
        ASSERT_TRUE(port);
        std::vector<std::unique_ptr<SilentClient>> silent;
        for (const auto& from : row.from) silent.push_back(std::make_unique<SilentClient>(from, *port));
        ASSERT_TRUE(waitFor([&] { return listener->runningHandshakes() == 32; })) << row.what;
        for (int i = 0; i < 3; ++i) {
            auto client = SecureChannel::connect("127.0.0.1", *port, DeviceIdentity::generate("Phone"))->waitFor(5s);
            ASSERT_TRUE(client && *client) << row.what << ", try " << i;
        }
        EXPECT_TRUE(waitFor([&] { return shared->channels == 3; })) << row.what;
        silent.clear();
        listener.reset();
    }
}

TEST(HostListener, AConnectionThatSaysNothingIsClosedSoon) {
    auto shared = std::make_shared<Counts>();
    auto listener = makeListener(shared, 10s, 300ms);
    auto port = listener->start();
    ASSERT_TRUE(port);
    SilentClient silent("127.0.0.2", *port);
    SilentClient slow("127.0.0.3", *port);
    slow.sayOneByte();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedWithin(3s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_TRUE(waitFor([&] { return shared->errors == 1; }));
    // One that began its handshake has the handshake's own limit.
    EXPECT_FALSE(slow.closedWithin(500ms));
    EXPECT_EQ(listener->runningHandshakes(), 1);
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
