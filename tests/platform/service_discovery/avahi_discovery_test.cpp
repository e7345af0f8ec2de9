/*
 * Takes one service through its whole life on a private avahi-daemon: advertised, found, given a
 * new text record, withdrawn. The browse callback stores each list it gets, and the test body
 * waits until that list has the expected shape. avahi-browse gives a second view that does not
 * pass through AvahiDiscovery's own browsing.
 */
#include "platform/service_discovery/avahi_discovery.h"
#include "tests/platform/service_discovery/avahi_daemon.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm::service_discovery {
namespace {

using namespace std::chrono_literals;

TEST(AvahiDiscovery, AdvertisesBrowsesAndReplacesTheTextRecord) {
    test::AvahiDaemon daemon;
    if (!daemon.unavailable.empty()) GTEST_SKIP() << daemon.unavailable;
    std::string error;
    auto discovery = AvahiDiscovery::connect(&error);
    ASSERT_TRUE(discovery) << error;

    // Declared before browse and so destroyed after it: the callback holds references to all
    // three.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FoundService> latest;
    auto browse = discovery->browse("_qmtest._tcp", true, {[&](std::vector<FoundService> all) {
                                                                std::lock_guard guard(lock);
                                                                latest = std::move(all);
                                                                changed.notify_all();
                                                            },
                                                            {}});
    // The condition is checked under the lock before the first wait, so a list that arrived
    // earlier is not missed. False means that 10 s went by.
    auto waitFor = [&](auto condition) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return condition(latest); });
    };

    auto ad = discovery->advertise({"Probe Mac", "_qmtest._tcp", 4242, {{"nickname", "Attic"}}});
    ASSERT_TRUE(ad);
    // Lists in which the service has no text record yet are passed over.
    ASSERT_TRUE(waitFor([](const auto& all) { return all.size() == 1 && all[0].txt && !all[0].txt->empty(); }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(latest[0].name, "Probe Mac");
        EXPECT_EQ(latest[0].port, 4242);
        EXPECT_EQ(*latest[0].txt, (TxtRecord{{"nickname", "Attic"}}));
    }
    const auto seen = daemon.run({"avahi-browse", "-rpt", "_qmtest._tcp"});
    // With -p avahi-browse escapes a space as a backslash and its decimal code, 032.
    EXPECT_NE(seen.output.find("Probe\\032Mac"), std::string::npos) << seen.output;
    EXPECT_NE(seen.output.find("4242"), std::string::npos) << seen.output;

    ad->replace({"Probe Mac", "_qmtest._tcp", 4242, {}});
    // Now the record must be present but empty, which is different from having none.
    ASSERT_TRUE(waitFor([](const auto& all) { return all.size() == 1 && all[0].txt && all[0].txt->empty(); }));

    // Dropping the advertisement object withdraws the service.
    ad.reset();
    EXPECT_TRUE(waitFor([](const auto& all) { return all.empty(); }));
}

}  // namespace
}  // namespace qm::service_discovery
