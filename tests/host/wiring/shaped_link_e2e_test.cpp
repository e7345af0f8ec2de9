// A phone away from home, through the host driver and the scripted phone, on a link shaped like a
// phone's network (tests/support/shaped_link.h): delay and jitter, loss, a capacity, a lift's
// blackout. The phone pairs on the local network first, then comes back from the shaped network,
// which is no local network of the host's. What must hold there: the session and its picture
// through loss and a blackout with no new pairing, a file whole, the console's echo.
#include "tests/host/server/server/host_e2e_fixture.h"
#include "tests/support/shaped_link.h"

#include <random>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* awayHost = "198.51.100.1";
constexpr const char* awayPhone = "198.51.100.2";

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class ShapedLinkEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (auto reason = shaped_link_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    }

    // The shaped network between the host and a namespace "away" of its own.
    void shape(const LinkProfile& profile) {
        link = std::make_unique<ShapedLink>(net->host, std::string(awayHost) + "/24", away, std::string(awayPhone) + "/24", profile);
        ASSERT_TRUE(link->ok()) << link->problem();
        const double rtt = link->round_trip_ms(awayPhone);
        ASSERT_GT(rtt, 0) << "no answer through the shaped link";
        std::cout << "[ shaped   ] " << profile.name << ": round trip " << rtt << " ms\n";
    }

    // A screen that changes ten times a second, so the host always has a new picture to send.
    bool openChangingScreen() {
        display = openScreen("1280x720x24", {"openbox", "xsetroot"}, skipReason);
        if (!display) return false;
        painter = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "DISPLAY=" + display->name, "sh", "-c",
                                     "while :; do for c in '#3366cc' '#cc6633' '#33cc66'; do xsetroot -solid $c; "
                                     "sleep 0.1; done; done"},
            display->dir.file("painter.log"));
        return true;
    }

    // Pairs "Pocket" on the local network and ends that session: the phone is trusted from then on.
    void pairAtHome(LineProcess& driver, const std::string& permissions = "") {
        Phone home(net->lan);
        pocketId = pair(driver, home, pocketSeed(), "Pocket", permissions);
        ASSERT_FALSE(pocketId.empty());
        ASSERT_TRUE(home.await("received", "welcome")) << home.transcript();
        home.command({{"op", "close"}});
        ASSERT_TRUE(home.await("ended")) << home.transcript();
    }

    // The same phone from the shaped network, trusted with no new pairing.
    std::unique_ptr<Phone> comeBackAway(LineProcess& driver) {
        auto phone = std::make_unique<Phone>(away);
        EXPECT_TRUE(phone->connect(awayHost, "Pocket", pocketSeed(), "session")) << phone->transcript();
        EXPECT_TRUE(driver.waitForText("handshake ok with Pocket (" + pocketId + ") trusted=true", 20s))
            << driver.transcriptText();
        EXPECT_TRUE(phone->await("received", "welcome", 20s)) << phone->transcript();
        return phone;
    }

    std::string pocketSeed() { return makeSeed(seeds, "pocket", 7); }

    NetNamespace away{"a"};
    std::unique_ptr<ShapedLink> link;
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<ChildProcess> painter;
    std::string skipReason;
    std::string pocketId;
};

// On a mobile link the picture keeps coming; a lift's 3 s blackout ends neither the session nor the
// pairing, and pictures come again soon after the link is back. The figures are printed: the aim
// for the time until a new picture is a second, which the kernel's retransmission back-off after
// a blackout of seconds decides as much as the host.
TEST_F(ShapedLinkEndToEnd, APhoneOnAMobileLinkKeepsItsSessionAndPictureThroughALift) {
    if (!openChangingScreen()) GTEST_SKIP() << skipReason;
    shape(mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;

    // Steady pictures for three seconds.
    ASSERT_TRUE(phone->await("video", "", 20s)) << phone->transcript();
    int pictures = 0;
    const auto steady = std::chrono::steady_clock::now();
    while (millisecondsSince(steady) < 3000) {
        if (phone->await("video", "", 1s)) ++pictures;
    }
    EXPECT_GE(pictures, 10) << "pictures in 3 s on the mobile link";

    // The lift: nothing gets through for 3 s. What was on its way before is read first.
    ASSERT_TRUE(link->blackout(true));
    while (phone->await("video", "", 700ms)) {
    }
    std::this_thread::sleep_for(2300ms);
    ASSERT_TRUE(link->blackout(false));
    const auto back = std::chrono::steady_clock::now();
    const auto next = phone->awaitAny({"video", "ended"}, 15s);
    const double gap = millisecondsSince(back);
    ASSERT_TRUE(next) << "no picture within 15 s of the link's return\n" << phone->transcript();
    ASSERT_EQ(next->value("event", ""), "video") << "the session ended in the blackout: " << next->dump();
    std::cout << "[ shaped   ] mobile: steady " << pictures << " pictures in 3 s; first picture " << gap
              << " ms after a 3 s blackout\n";
    EXPECT_LT(gap, 2000) << "the picture took long to come back after the blackout";

    // It goes on moving, in the same session, and nothing asked for a new pairing.
    int after = 0;
    const auto again = std::chrono::steady_clock::now();
    while (millisecondsSince(again) < 2000) {
        if (phone->await("video", "", 1s)) ++after;
    }
    EXPECT_GE(after, 5) << "pictures in 2 s after the blackout";
    EXPECT_TRUE(phone->roundTrip(41)) << phone->transcript();
    // No pairing request is waiting: the phone came back as itself.
    const auto before = driver->transcript().size();
    driver->writeLine("pending");
    ASSERT_TRUE(driver->waitForText("driver: pending end")) << driver->transcriptText();
    for (auto line = driver->transcript().begin() + long(before); line != driver->transcript().end(); ++line)
        EXPECT_EQ(line->find(pocketId), std::string::npos) << *line;
    EXPECT_EQ(phone->transcript().find("\"ended\""), std::string::npos) << phone->transcript();
}

// On a poor mobile link (150 ms, 3 % loss in bursts, 3 Mbit/s) the session holds and the picture
// keeps moving; a ping's answer comes within a few round trips.
TEST_F(ShapedLinkEndToEnd, OnAPoorMobileLinkTheSessionHoldsAndThePictureMoves) {
    if (!openChangingScreen()) GTEST_SKIP() << skipReason;
    shape(poor_mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;

    ASSERT_TRUE(phone->await("video", "", 30s)) << phone->transcript();
    // Twelve seconds in three parts: each has pictures, and a ping comes back in each.
    for (int part = 0; part < 3; ++part) {
        int pictures = 0;
        const auto start = std::chrono::steady_clock::now();
        while (millisecondsSince(start) < 4000) {
            if (phone->await("video", "", 1s)) ++pictures;
        }
        EXPECT_GE(pictures, 4) << "part " << part;
        const auto ping = std::chrono::steady_clock::now();
        EXPECT_TRUE(phone->roundTrip(100 + part)) << phone->transcript();
        std::cout << "[ shaped   ] poor mobile: part " << part << ": " << pictures << " pictures in 4 s, ping "
                  << millisecondsSince(ping) << " ms\n";
    }
    EXPECT_EQ(phone->transcript().find("\"ended\""), std::string::npos) << phone->transcript();
}

// A file from the phone on a mobile link with loss arrives whole, beside what the kernel's TCP alone
// moves over the same link (printed: the bench holds the speed targets).
TEST_F(ShapedLinkEndToEnd, AFileSentOnAMobileLinkArrivesWhole) {
    shape(mobile());
    if (HasFatalFailure()) return;
    const auto downloads = fs::path(net->home.path()) / "Downloads";
    fs::create_directories(downloads);
    auto driver = startDriver();
    pairAtHome(*driver, "files");
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;

    constexpr std::size_t size = 4 << 20;
    std::string bytes(size, '\0');
    std::mt19937 generator(5);
    for (auto& byte : bytes) byte = char(generator());
    const auto source = seeds.file("photos.bin");
    std::ofstream(source, std::ios::binary) << bytes;

    const auto start = std::chrono::steady_clock::now();
    phone->command({{"op", "sendFile"}, {"path", source}, {"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                    {"name", "photos.bin"}});
    std::optional<json> result;
    while ((result = phone->await("received", "fileResult", 60s))) {
        if ((*result)["message"]["fileResult"].value("id", "") == "6F9619FF-8B86-D011-B42D-00C04FC964FF") break;
    }
    const double sent = millisecondsSince(start);
    ASSERT_TRUE(result) << phone->transcript();
    EXPECT_EQ(readAll(downloads / "photos.bin"), bytes);

    // The kernel's TCP alone, the same bytes the same way.
    auto sink = net->host.spawn({"socat", "-u", "TCP-LISTEN:47999,reuseaddr", "OPEN:/dev/null"});
    std::this_thread::sleep_for(300ms);
    const auto plainStart = std::chrono::steady_clock::now();
    const auto plain = away.run({"socat", "-u", "OPEN:" + source, std::string("TCP:") + awayHost + ":47999"}, 60s);
    const double plainMs = millisecondsSince(plainStart);
    EXPECT_EQ(plain.exit_status, 0) << plain.output;
    std::cout << "[ shaped   ] mobile: 4 MiB from the phone in " << sent << " ms (" << size * 8 / sent / 1000
              << " Mbit/s); kernel TCP alone " << plainMs << " ms (" << size * 8 / plainMs / 1000 << " Mbit/s)\n";
}

}  // namespace
}  // namespace qm::test
