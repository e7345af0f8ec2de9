// Datagram transports: the in-process pair's delivery rules and the UDP transport's sockets,
// refusals and restart back-off under a driven clock.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kit/media_plane/datagram_transport.h"
#include "kit/media_plane/udp_transport.h"

using namespace qm::mediaplane;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the predicate before the clock, so a condition that already holds succeeds even with a
// limit of zero. The steady clock keeps changes to the system time out of the limit.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The handler captures this, so an Inbox must outlive the transport's use of it. The lock lets
// size() be polled while another thread appends; items is read directly once the expected count
// has arrived.
struct Inbox {
    std::mutex lock;
    std::vector<Bytes> items;
    DatagramTransport::Handler handler() {
        return [this](std::span<const std::uint8_t> d) {
            std::lock_guard g(lock);
            items.emplace_back(d.begin(), d.end());
        };
    }
    std::size_t size() {
        std::lock_guard g(lock);
        return items.size();
    }
};

// Creating a transport without a local port makes the system pick one. The number is read before
// close(), because a closed transport reports no port.
std::uint16_t freePort() {
    auto probe = UdpDatagramTransport::create("127.0.0.1", 9, std::nullopt);
    auto port = *probe->boundPort();
    probe->close();
    return port;
}

}  // namespace

TEST(MemoryTransport, QueuesDropsAndDeliversInOrder) {
    auto [a, b] = MemoryDatagramTransport::pair();
    // These sends come before b has a handler, so they wait and are handed over when one is set.
    // The expectation follows without waiting, since the pair delivers within the call.
    for (std::uint8_t i = 1; i <= 3; ++i) a->send(Bytes{i});
    Inbox inbox;
    b->setReceiveHandler(inbox.handler());
    EXPECT_EQ(inbox.items, (std::vector<Bytes>{{1}, {2}, {3}}));

    a->setDropEvery(3);
    for (std::uint8_t i = 4; i <= 9; ++i) a->send(Bytes{i});
    EXPECT_EQ(inbox.items, (std::vector<Bytes>{{1}, {2}, {3}, {4}, {5}, {7}, {8}}));  // 6th and 9th lost
    // -1 turns dropping off. Closing b then takes its handler away but not its queue: 10 is held
    // back, so the size stays 7 until a handler is set again.
    a->setDropEvery(-1);
    b->close();
    a->send(Bytes{10});
    EXPECT_EQ(inbox.size(), 7u);
    b->setReceiveHandler(inbox.handler());
    EXPECT_EQ(inbox.items.back(), Bytes{10});

    // A handler may answer through its own end.
    Inbox back;
    a->setReceiveHandler(back.handler());
    b->setReceiveHandler([&](std::span<const std::uint8_t> d) { b->send(d); });
    a->send(Bytes{42});
    EXPECT_EQ(back.items, std::vector<Bytes>{{42}});

    b.reset();
    a->send(Bytes{1});
    // Counts sends, not deliveries: 9 numbered ones including the two dropped, then 10, 42 and the
    // last one after b was destroyed make 12.
    EXPECT_EQ(a->sent(), 12);
}

TEST(UdpTransport, CarriesDatagramsBetweenTwoEndsOverLoopback) {
    // Both ports are chosen first because each end needs the other's number when it is created.
    const std::uint16_t pa = freePort(), pb = freePort();
    auto a = UdpDatagramTransport::create("127.0.0.1", pb, pa);
    auto b = UdpDatagramTransport::create("127.0.0.1", pa, pb);
    EXPECT_EQ(a->boundPort(), pa);
    EXPECT_EQ(a->boundFamily(), AF_INET);
    Inbox inA, inB;
    a->setReceiveHandler(inA.handler());
    b->setReceiveHandler(inB.handler());
    a->send(Bytes{1, 2, 3});
    // An empty datagram is a delivery of its own, so the wait is for two items.
    a->send(Bytes{});
    ASSERT_TRUE(waitFor([&] { return inB.size() == 2; }));
    EXPECT_EQ(inB.items[0], (Bytes{1, 2, 3}));
    EXPECT_TRUE(inB.items[1].empty());
    b->send(Bytes{9});
    ASSERT_TRUE(waitFor([&] { return inA.size() == 1; }));

    // The other end goes away: the kernel's refusals are retried, not restarted.
    b.reset();
    // The pauses give the kernel time to report a refusal on the socket before the next send meets
    // it.
    for (int i = 0; i < 5; ++i) {
        a->send(Bytes{7});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(a->restarts(), 0);
    a->close();
    a->send(Bytes{8});
    EXPECT_FALSE(a->boundPort());

    auto v6 = UdpDatagramTransport::create("::1", 9, freePort());
    EXPECT_EQ(v6->boundFamily(), AF_INET6);
    auto named = UdpDatagramTransport::create("localhost", 9, freePort());
    EXPECT_EQ(named->boundFamily(), AF_INET);
}

TEST(UdpTransport, BacksOffAfterFailuresAndStaysClosed) {
    std::mutex lock;
    std::vector<double> delays;
    std::vector<std::function<void()>> pending;
    UdpDatagramTransport::Hooks hooks;
    // Takes the place of the timer: the delay is recorded and the work kept, so the test decides
    // when a restart happens.
    hooks.schedule = [&](double seconds, std::function<void()> work) {
        std::lock_guard g(lock);
        delays.push_back(seconds);
        pending.push_back(std::move(work));
    };
    auto t = UdpDatagramTransport::create("127.0.0.1", 9, std::nullopt, hooks);
    EXPECT_EQ(t->restarts(), 0);
    auto count = [&] {
        std::lock_guard g(lock);
        return delays.size();
    };
    for (std::size_t i = 1; i <= 7; ++i) {
        t->failCurrentConnection();
        ASSERT_TRUE(waitFor([&] { return count() == i; }));
        // A second report about the socket that already failed schedules nothing more.
        t->failCurrentConnection();
        // The work is copied out and run after the lock is released, because schedule takes the
        // same non-recursive mutex.
        std::function<void()> work;
        {
            std::lock_guard g(lock);
            work = pending.back();
        }
        work();  // the delay has passed
        ASSERT_TRUE(waitFor([&] { return t->boundPort().has_value(); }));
    }
    // Delays double from 0.25 up to a ceiling of 5, where 8 would have come next. The successful
    // rebinds in between do not set the back-off back to its start.
    EXPECT_EQ(delays, (std::vector<double>{0.25, 0.5, 1, 2, 4, 5, 5}));
    EXPECT_EQ(t->restarts(), 7);

    // The eighth restart is already scheduled when close() comes. Running it afterwards must not
    // open a socket again.
    t->failCurrentConnection();
    ASSERT_TRUE(waitFor([&] { return count() == 8; }));
    t->close();
    {
        std::lock_guard g(lock);
        pending.back()();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t->boundPort());
    t->send(Bytes{1});
}

TEST(UdpTransport, MayBeReleasedFromItsOwnHandler) {
    const std::uint16_t pa = freePort(), pb = freePort();
    auto peer = UdpDatagramTransport::create("127.0.0.1", pb, pa);
    auto owned = UdpDatagramTransport::create("127.0.0.1", pa, pb);
    std::atomic<bool> released{false};
    owned->setReceiveHandler([&](std::span<const std::uint8_t>) {
        // The closure has to survive this reset, since the next line still reaches released
        // through its capture. Seeing the flag set also shows that the release did not wait for
        // the handler it runs in.
        owned.reset();  // the owner goes away while its transport delivers
        released = true;
    });
    peer->send(Bytes{1});
    ASSERT_TRUE(waitFor([&] { return released.load(); }));
    peer->send(Bytes{2});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
