// The host's handshake places against many machines: connections from dozens and hundreds of
// addresses on the phone's network, IPv4 and IPv6, that say nothing or one byte and then nothing,
// while a paired phone comes back again and again (see host_e2e_fixture.h for the namespaces).
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace qm::test {
namespace {

// Machines that connect to the host and then go quiet: `perAddress` connections from each source
// address, each opened again `pause` after the host dropped it (a machine on the internet cannot be
// back sooner than its round trip). Silent ones never say a word; with `oneByte` each connection
// sends one byte, the start of a frame, once it is up, and then nothing. One thread in the
// namespace of the machines.
class IdleCrowd {
public:
    IdleCrowd(const NetNamespace& where, std::vector<std::string> sources, std::string target, int perAddress,
              std::chrono::milliseconds pause, bool oneByte = false)
        : sources_(std::move(sources)), target_(std::move(target)), perAddress_(perAddress), pause_(pause),
          oneByte_(oneByte) {
        thread_ = std::thread([this, &where] { run(where); });
    }
    ~IdleCrowd() {
        stop_ = true;
        thread_.join();
    }
    // Connections the host took and then dropped, so far.
    long dropped() const { return dropped_; }
    // Connections open now (taken by the host or waiting in its queue).
    long open() const { return open_; }

private:
    struct Slot {
        std::size_t source = 0;
        int fd = -1;
        bool said = false;
        std::chrono::steady_clock::time_point reopenAt{};
    };

    void run(const NetNamespace& where) {
        EnterNamespace inside(where);
        if (!inside.ok()) return;
        const int poller = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Slot> slots;
        for (std::size_t s = 0; s < sources_.size(); ++s)
            for (int i = 0; i < perAddress_; ++i) slots.push_back({s, -1, {}});
        std::map<int, std::size_t> byFd;
        const auto reopen = [&](Slot& slot, std::size_t index) {
            const auto& source = sources_[slot.source];
            slot.fd = connectSocket(source, source.find(':') != std::string::npos ? target6_ : target_, 47020, true);
            if (slot.fd < 0) {
                slot.reopenAt = std::chrono::steady_clock::now() + pause_;
                return;
            }
            ++open_;
            byFd[slot.fd] = index;
            slot.said = !oneByte_;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | (slot.said ? 0u : unsigned(EPOLLOUT));
            event.data.fd = slot.fd;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, slot.fd, &event);
        };
        for (std::size_t i = 0; i < slots.size(); ++i) reopen(slots[i], i);
        epoll_event events[256];
        while (!stop_) {
            const int ready = ::epoll_wait(poller, events, 256, 5);
            const auto now = std::chrono::steady_clock::now();
            for (int e = 0; e < ready; ++e) {
                const auto found = byFd.find(events[e].data.fd);
                if (found == byFd.end()) continue;
                Slot& slot = slots[found->second];
                const bool ended = events[e].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP);
                if (!ended && !slot.said && (events[e].events & EPOLLOUT)) {
                    // Connected: the one byte, then only the end is waited for.
                    slot.said = true;
                    ::send(slot.fd, "\0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = slot.fd;
                    ::epoll_ctl(poller, EPOLL_CTL_MOD, slot.fd, &event);
                    if (!(events[e].events & EPOLLIN)) continue;
                }
                char byte;
                // The machines read nothing: anything readable is the end of the connection.
                if (!ended && ::recv(slot.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
                ::close(slot.fd);
                byFd.erase(found);
                --open_;
                ++dropped_;
                slot.fd = -1;
                slot.reopenAt = now + pause_;
            }
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].fd < 0 && slots[i].reopenAt <= now) reopen(slots[i], i);
            }
        }
        for (auto& slot : slots)
            if (slot.fd >= 0) ::close(slot.fd);
        ::close(poller);
    }

    std::vector<std::string> sources_;
    std::string target_;
    std::string target6_ = "fd77::1";
    int perAddress_;
    std::chrono::milliseconds pause_;
    bool oneByte_;
    std::atomic<bool> stop_{false};
    std::atomic<long> dropped_{0};
    std::atomic<long> open_{0};
    std::thread thread_;
};

std::string hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The row "the host's handshake places": machines holding silent connections (four from
// each address, opened again when the host drops them) left every paired phone out once each held
// one place. 40 addresses, then 200, half IPv4 on the phone's /24 and half IPv6 /64s of one /59
// (one /56 for the larger crowd); the phone comes back over IPv4 and over IPv6 in turn.
TEST_F(HostEndToEnd, HandshakePlacesHeldSilentlyByManyMachinesLeaveAPairedPhoneItsSession) {
    const auto lanLink = linkWith(net->lan, "192.168.77.2");
    ASSERT_FALSE(lanLink.empty());
    std::vector<std::string> v4, v6, lines{"addr add fd77::2/64 dev " + lanLink + " nodad"};
    for (int i = 0; i < 100; ++i) v4.push_back("192.168.77." + std::to_string(10 + i));
    for (int i = 0; i < 20; ++i) v6.push_back("fd77:0:0:" + hex(0x20 + i) + "::2");
    for (int i = 0; i < 100; ++i) v6.push_back("fd77:0:0:" + hex(0x100 + i) + "::2");
    for (const auto& a : v4) lines.push_back("addr add " + a + "/24 dev " + lanLink);
    for (const auto& a : v6) lines.push_back("addr add " + a + "/64 dev " + lanLink + " nodad");
    ASSERT_EQ(ip_batch(lines, net->lan.name()).exit_status, 0);
    ASSERT_EQ(ip_batch({"addr add fd77::1/64 dev eth0 nodad", "route add fd77::/48 dev eth0"}, net->host.name()).exit_status, 0);

    auto driver = startDriver();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 5);
    pair(*driver, phone, seed, "Pocket");
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();

    // Alone, a connection that says nothing is closed after a few seconds.
    {
        const auto opened = std::chrono::steady_clock::now();
        IdleCrowd lone(net->lan, {v4[0]}, hostAddress, 1, 1h);
        EXPECT_TRUE(within(8s, [&] { return lone.dropped() == 1; }));
        const auto held = std::chrono::steady_clock::now() - opened;
        std::printf("a lone silent connection was closed after %.1f s\n", std::chrono::duration<double>(held).count());
        EXPECT_GE(held, 2500ms);
    }

    struct Round {
        const char* what;
        std::vector<std::string> sources;
    };
    const std::vector<Round> rounds{
        {"40 addresses", [&] {
             std::vector<std::string> s(v4.begin(), v4.begin() + 20);
             s.insert(s.end(), v6.begin(), v6.begin() + 20);
             return s;
         }()},
        {"200 addresses", [&] {
             std::vector<std::string> s(v4.begin(), v4.end());
             s.insert(s.end(), v6.begin() + 20, v6.end());
             return s;
         }()},
    };
    constexpr int tries = 20;
    for (const auto& round : rounds) {
        IdleCrowd crowd(net->lan, round.sources, hostAddress, 4, 20ms);
        // The crowd holds every place before the phone comes.
        ASSERT_TRUE(within(10s, [&] { return crowd.dropped() > 200; })) << round.what << ": " << crowd.dropped();
        int sessions = 0;
        std::vector<std::string> failures;
        for (int i = 0; i < tries; ++i) {
            const std::string host = i % 2 ? "fd77::1" : hostAddress;
            phone.command({{"op", "connect"}, {"host", host}, {"port", 47020}, {"name", "Pocket"}, {"seed", seed}});
            const auto outcome = phone.awaitAny({"connected", "connectFailed"});
            if (outcome && outcome->value("event", "") == "connected" && phone.await("received", "welcome", 10s)) {
                ++sessions;
            } else {
                failures.push_back(host + ": " + (outcome ? outcome->dump() : std::string("nothing")));
            }
            phone.command({{"op", "close"}});
            // What the host logged meanwhile is read, so that it never waits for its output.
            driver->waitFor([](const std::string&) { return false; }, 1ms);
        }
        std::printf("%s: the phone had a session in %d of %d tries; the host dropped %ld silent connections\n",
                    round.what, sessions, tries, crowd.dropped());
        std::string why;
        for (const auto& f : failures) why += f + "\n";
        EXPECT_GE(sessions * 100, tries * 80) << round.what << "\n" << why;
    }
}

// Machines of the phone's own /24, one connection from each, that say one byte and then nothing
// held every place: the displacement rule found each of them, and the phone, holding one place
// at its address, and let nobody in. Places are held by a whole first message, not by a byte; the
// same crowds saying nothing are the comparison. The phone comes back once a second, as a phone
// does while it retries.
TEST_F(HostEndToEnd, HandshakePlacesHeldByOneByteFromTheNetworkOfThePhoneLeaveItItsSession) {
    const auto lanLink = linkWith(net->lan, "192.168.77.2");
    ASSERT_FALSE(lanLink.empty());
    std::vector<std::string> sources, lines;
    for (int i = 0; i < 200; ++i) sources.push_back("192.168.77." + std::to_string(10 + i));
    for (const auto& a : sources) lines.push_back("addr add " + a + "/24 dev " + lanLink);
    ASSERT_EQ(ip_batch(lines, net->lan.name()).exit_status, 0);

    auto driver = startDriver();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 5);
    pair(*driver, phone, seed, "Pocket");
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    phone.command({{"op", "close"}});

    struct Round {
        int addresses;
        bool oneByte;
    };
    constexpr int tries = 15;
    for (const Round round : {Round{40, true}, Round{200, true}, Round{40, false}, Round{200, false}}) {
        const std::string what = std::to_string(round.addresses) + " addresses, " + (round.oneByte ? "one byte each" : "silent");
        IdleCrowd crowd(net->lan, {sources.begin(), sources.begin() + round.addresses}, hostAddress, 1, 20ms, round.oneByte);
        // The crowd holds every place it can before the phone comes (the host takes a silent
        // connection after a second).
        ASSERT_TRUE(within(15s, [&] { return crowd.dropped() > round.addresses; })) << what << ": " << crowd.dropped();
        int sessions = 0;
        std::vector<std::string> failures;
        for (int i = 0; i < tries; ++i) {
            const auto next = std::chrono::steady_clock::now() + 1s;
            phone.command({{"op", "connect"}, {"host", hostAddress}, {"port", 47020}, {"name", "Pocket"}, {"seed", seed}});
            const auto outcome = phone.awaitAny({"connected", "connectFailed"});
            if (outcome && outcome->value("event", "") == "connected" && phone.await("received", "welcome", 10s)) {
                ++sessions;
            } else {
                failures.push_back(outcome ? outcome->dump() : std::string("nothing"));
            }
            phone.command({{"op", "close"}});
            driver->waitFor([](const std::string&) { return false; }, 1ms);
            std::this_thread::sleep_until(next);
        }
        std::printf("%s: the phone had a session in %d of %d tries; the host dropped %ld of the crowd's connections\n",
                    what.c_str(), sessions, tries, crowd.dropped());
        std::string why;
        for (const auto& f : failures) why += f + "\n";
        EXPECT_GE(sessions * 100, tries * 80) << what << "\n" << why;
    }
}

}  // namespace
}  // namespace qm::test
