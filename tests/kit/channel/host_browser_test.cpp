/*
 * Checks how found services become a host list, first on fixed records and then against a running
 * Avahi daemon. The live test lets a listener advertise itself and a browser find it through one
 * shared discovery object. Browser callbacks store their results under a mutex, and the test waits
 * on those before each check, so advertising, renaming and stopping are seen in that order.
 */
#include "kit/channel/host_browser.h"
#include "kit/channel/host_listener.h"
#include "platform/service_discovery/avahi_discovery.h"
#include "tests/platform/service_discovery/avahi_daemon.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace qm::channel {
namespace {

using namespace std::chrono_literals;
using service_discovery::FoundService;

// Without a nickname, txt stays unset, which differs from a record whose nickname is the empty
// string.
FoundService found(std::string name, std::optional<std::string> nickname) {
    FoundService s{std::move(name), "_quillmere._tcp", "local", 2, "host.local", "10.0.0.2", 47020, std::nullopt};
    if (nickname) s.txt = service_discovery::TxtRecord{{"nickname", *nickname}};
    return s;
}

TEST(HostBrowser, NicknamesAreCheckedAndHostsSortedByDisplayName) {
    const std::vector<FoundService> results = {
        found("Zed", "Kitchen"),
        found("Alpha", "Kitchen"),
        found("Mid", std::nullopt),
        found("Long", std::string(64, 'n')),
        found("Max", std::string(63, 'm')),
        found("Tab", "a\tb"),
        found("Feed", "a\nb"),
        found("Empty", ""),
        found("Format", "a\u200Bb"),
        found("Accent", "E\u0301cole"),  // decomposed; sorts with the composed form
    };
    const auto hosts = HostBrowser::hosts(results);
    std::vector<std::string> order;
    for (const auto& h : hosts) order.push_back(h.name + "=" + h.displayName());
    // A refused nickname falls back to the service name: 64 characters fail where 63 pass, as do
    // empty text, a tab, a newline and U+200B. Equal display names are ordered by service name, so
    // Alpha precedes Zed although it came later. Lowercase m follows Tab, and the accented name
    // comes last, not beside Empty.
    const std::vector<std::string> expected = {
        "Empty=Empty",   "Feed=Feed",       "Format=Format",
        "Alpha=Kitchen", "Zed=Kitchen",     "Long=Long",
        "Mid=Mid",       "Tab=Tab",         "Max=" + std::string(63, 'm'),
        "Accent=E\u0301cole",
    };
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(hosts[0].nickname.has_value());
}

TEST(HostBrowser, ListenerAdvertisementIsFoundWithItsNickname) {
    test::AvahiDaemon daemon;
    if (!daemon.unavailable.empty()) GTEST_SKIP() << daemon.unavailable;
    std::string error;
    auto discovery = service_discovery::AvahiDiscovery::connect(&error);
    ASSERT_TRUE(discovery) << error;

    HostListener::Options options;
    options.discovery = discovery;
    options.bindAddress = "127.0.0.1";
    HostListener listener(DeviceIdentity::generate("Studio Mac"), 0, true, {}, {}, options);
    auto port = listener.start();
    ASSERT_TRUE(port);

    // Declared before the browser, whose callbacks hold references to them, so they are destroyed
    // after it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DiscoveredHost> latest;
    std::vector<HostBrowser::Status> statuses;
    HostBrowser browser(
        discovery, std::string(QuillmereService::type),
        [&](HostBrowser::Status status) {
            std::lock_guard guard(lock);
            statuses.push_back(status);
        },
        [&](std::vector<DiscoveredHost> hosts) {
            std::lock_guard guard(lock);
            latest = std::move(hosts);
            changed.notify_all();
        });
    browser.start(ChannelQueue::create("quillmere.browser"));
    // The condition runs with the lock held and is tested before any waiting, so a list that
    // arrived earlier still counts. The result is false after 10 s.
    auto waitFor = [&](auto condition) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return condition(latest); });
    };

    ASSERT_TRUE(waitFor([](const auto& hosts) { return hosts.size() == 1; }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(latest[0].displayName(), "Studio Mac");
        EXPECT_EQ(latest[0].endpoint.port, *port);
    }
    // The parseable output writes a space as backslash and decimal 032, and puts semicolons
    // between fields.
    auto seen = daemon.run({"avahi-browse", "-rpt", "_quillmere._tcp"});
    EXPECT_NE(seen.output.find("Studio\\032Mac"), std::string::npos) << seen.output;
    EXPECT_NE(seen.output.find(";" + std::to_string(*port) + ";"), std::string::npos) << seen.output;

    listener.advertiseNickname("Attic desk");
    // The size alone was already 1 before the rename, so the wait also needs the nickname.
    ASSERT_TRUE(waitFor([](const auto& hosts) { return hosts.size() == 1 && hosts[0].nickname; }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(latest[0].displayName(), "Attic desk");
        EXPECT_EQ(latest[0].name, "Studio Mac");
    }
    seen = daemon.run({"avahi-browse", "-rpt", "_quillmere._tcp"});
    EXPECT_NE(seen.output.find("\"nickname=Attic desk\""), std::string::npos) << seen.output;

    // The browser is still running here, so it can report the host's removal as an empty list.
    listener.stop();
    EXPECT_TRUE(waitFor([](const auto& hosts) { return hosts.empty(); }));
    browser.stop();
    std::lock_guard guard(lock);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), HostBrowser::Status::searching);
}

}  // namespace
}  // namespace qm::channel
