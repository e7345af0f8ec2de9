// A phone away from home, through the host driver and the scripted phone, on a link shaped like a
// phone's network (tests/support/shaped_link.h): delay and jitter, loss, a capacity, a lift's
// blackout. The phone pairs on the local network first, then comes back from the shaped network,
// which is no local network of the host's. What must hold there: the session and its picture
// through loss and a blackout with no new pairing, a file whole, the console's echo.
#include "kit/channel/identity_store.h"
#include "kit/coding/base64.h"
#include "kit/relay/desktop_relay_transport.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/tcp_backoff/retransmission_cap.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/wiring/host_relay.h"
#include "tests/host/wiring/phone_daemon.h"
#include "tests/support/shaped_link.h"
#include "tests/tools/peer_setup.h"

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

    // The relay in a namespace of its own between the two: the shaped network joins the phone and
    // the relay, a plain link the relay and the host, which is told to use it (before its driver
    // starts).
    void shapeThroughRelay(const LinkProfile& profile) {
        relayNamespace = std::make_unique<NetNamespace>("r");
        ASSERT_TRUE(relayNamespace->ok());
        ASSERT_TRUE(connect_namespaces(net->host, "10.77.0.1/30", *relayNamespace, "10.77.0.2/30").ok);
        link = std::make_unique<ShapedLink>(*relayNamespace, std::string(awayHost) + "/24", away,
                                            std::string(awayPhone) + "/24", profile);
        ASSERT_TRUE(link->ok()) << link->problem();
        const auto route = net->host.run({"ip", "route", "add", "198.51.100.0/24", "via", "10.77.0.2"});
        ASSERT_EQ(route.exit_status, 0) << route.output;
        relay = std::make_unique<HostRelay>(*relayNamespace, seeds.path(), awayHost);
        ASSERT_TRUE(relay->problem.empty()) << relay->problem;
        relay->serve(*net);
        const double rtt = link->round_trip_ms(awayPhone);
        ASSERT_GT(rtt, 0) << "no answer through the shaped link";
        std::cout << "[ shaped   ] " << profile.name << " to the relay: round trip " << rtt << " ms\n";
    }

    // A screen that changes ten times a second (or every `interval`), so the host always has a
    // new picture to send.
    bool openChangingScreen(const std::string& interval = "0.1") {
        display = openScreen("1280x720x24", {"openbox", "xsetroot"}, skipReason);
        if (!display) return false;
        painter = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "DISPLAY=" + display->name, "sh", "-c",
                                     "while :; do for c in '#3366cc' '#cc6633' '#33cc66'; do xsetroot -solid $c; "
                                     "sleep " + interval + "; done; done"},
            display->dir.file("painter.log"));
        return true;
    }

    // A terminal full of text that stands still, a counter below it moving every `interval`
    // seconds: a key frame of hundreds of kilobytes, pictures between of a few.
    bool openTextWithACounter(const std::string& interval) {
        display = openScreen("1280x720x24", {"openbox", "xterm"}, skipReason);
        if (!display) return false;
        painter = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "HOME=" + display->dir.path(), "DISPLAY=" + display->name, "xterm", "-fa",
                                     "Monospace", "-fs", "9", "-geometry", "180x50+0+0", "-e", "sh", "-c",
                                     "head -c 2500 /dev/urandom | base64 -w 170; i=0; while :; do i=$((i+1)); "
                                     "printf '\\r%08d' $i; sleep " + interval + "; done"},
            display->dir.file("painter.log"));
        return true;
    }

    // Pairs "Pocket" on the local network and ends that session: the phone is trusted from then on.
    // `atHome` runs in that session before it ends.
    void pairAtHome(LineProcess& driver, const std::string& permissions = "",
                    const std::function<void(Phone&)>& atHome = {}) {
        Phone home(net->lan);
        pocketId = pair(driver, home, pocketSeed(), "Pocket", permissions);
        ASSERT_FALSE(pocketId.empty());
        ASSERT_TRUE(home.await("received", "welcome")) << home.transcript();
        hostKey = hostKeyOf(home);
        if (atHome) atHome(home);
        if (HasFatalFailure()) return;
        home.command({{"op", "close"}});
        ASSERT_TRUE(home.await("ended")) << home.transcript();
    }

    // The same phone from the shaped network, trusted with no new pairing: to the host's end of
    // the link, or to another of its addresses (its private network's).
    std::unique_ptr<Phone> comeBackAway(LineProcess& driver, const std::string& hostAt = awayHost) {
        auto phone = std::make_unique<Phone>(away);
        phone->command({{"op", "connect"}, {"host", hostAt}, {"port", 47020}, {"name", "Pocket"},
                        {"seed", pocketSeed()}, {"purpose", "session"}, {"answerPings", true}});
        EXPECT_TRUE(phone->await("connected", "", 20s)) << phone->transcript();
        EXPECT_TRUE(driver.waitForText("handshake ok with Pocket (" + pocketId + ") trusted=true", 20s))
            << driver.transcriptText();
        EXPECT_TRUE(phone->await("received", "welcome", 20s)) << phone->transcript();
        return phone;
    }

    // The same phone through the relay: into the room the host keeps for it, its key pinned.
    std::unique_ptr<Phone> comeBackThroughRelay(LineProcess& driver) {
        channel::IdentityStore identities(std::string(channel::IdentityStore::hostService),
                                          std::make_shared<secret_store::FileSecretStore>(net->secretsFolder()));
        auto host = identities.loadExistingIdentity("Lab Host");
        EXPECT_TRUE(host && host->has_value());
        if (!host || !host->has_value()) return nullptr;
        const auto pocket =
            *channel::DeviceIdentity::fromRawPrivateKey(crypto::ByteView(std::vector<std::uint8_t>(32, 7)), "Pocket");
        const auto room = relay::DesktopRelayTransport::pairedCapability(**host, pocket.publicKey());
        const std::vector<std::uint8_t> hostKey((*host)->publicKey().begin(), (*host)->publicKey().end());
        std::unique_ptr<Phone> phone;
        // The host opens its rooms as its clock moves on.
        for (int attempt = 0; attempt < 10; ++attempt) {
            driver.writeLine("advance 2");
            EXPECT_TRUE(driver.waitForText("driver: advanced")) << driver.transcriptText();
            phone = std::make_unique<Phone>(away, std::vector<std::string>{"env", "QUILLMERE_RELAY_BASE=" + relay->base,
                                                                           "QUILLMERE_RELAY_CA_FILE=" + relay->pki.ca_file});
            phone->command({{"op", "relay"}, {"capability", peer::toHex(room.view())}, {"hostKey", peer::toHex(hostKey)},
                            {"name", "Pocket"}, {"seed", pocketSeed()}, {"answerPings", true}});
            const auto next = phone->awaitAny({"connected", "connectFailed"}, 15s);
            if (next && next->value("event", "") == "connected") break;
            phone.reset();
        }
        EXPECT_TRUE(phone) << "the phone did not come in through the relay\n" << driver.transcriptText();
        if (!phone) return nullptr;
        EXPECT_TRUE(phone->await("received", "welcome", 20s)) << phone->transcript();
        return phone;
    }

    // Steady pictures, then the lift: nothing gets through for `dark` (3 s). Returns the ms from
    // the link's return to the next picture (negative when none came or the session ended).
    double pictureAfterALift(Phone& phone, LineProcess& driver, const std::string& label,
                             std::chrono::milliseconds darkFor = 3s) {
        EXPECT_TRUE(phone.await("video", "", 20s)) << phone.transcript();
        const int pictures = picturesWithin(phone, driver, 3s);
        // The picture moves before the lift (a quiet machine shows about 30 in 3 s; 9 once with two CI
        // runs side by side).
        EXPECT_GE(pictures, 6) << "pictures in 3 s on the " << label << " link";
        EXPECT_TRUE(link->blackout(true));
        const auto dark = std::chrono::steady_clock::now();
        // What was on its way before is read first.
        while (phone.await("video", "", 700ms)) keepTime(driver);
        while (millisecondsSince(dark) < double(darkFor.count())) {
            std::this_thread::sleep_for(100ms);
            keepTime(driver);
        }
        EXPECT_TRUE(link->blackout(false));
        const auto back = std::chrono::steady_clock::now();
        const auto next = phone.awaitAny({"video", "ended"}, 15s);
        const double gap = millisecondsSince(back);
        EXPECT_TRUE(next) << "no picture within 15 s of the link's return\n" << phone.transcript();
        if (!next) return -1;
        EXPECT_EQ(next->value("event", ""), "video") << "the session ended in the blackout: " << next->dump();
        if (next->value("event", "") != "video") return -1;
        std::cout << "[ shaped   ] " << label << ": steady " << pictures << " pictures in 3 s; first picture " << gap
                  << " ms after a " << darkFor.count() / 1000.0 << " s blackout\n";
        return gap;
    }

    // After the lift the picture goes on moving in the same session, and nothing asked for a new
    // pairing: the phone came back as itself.
    void expectTheSameSessionMoving(Phone& phone, LineProcess& driver) {
        const int after = picturesWithin(phone, driver, 2s);
        EXPECT_GE(after, 5) << "pictures in 2 s after the blackout";
        EXPECT_TRUE(phone.roundTrip(41)) << phone.transcript();
        const auto before = driver.transcript().size();
        driver.writeLine("pending");
        ASSERT_TRUE(driver.waitForText("driver: pending end")) << driver.transcriptText();
        for (auto line = driver.transcript().begin() + long(before); line != driver.transcript().end(); ++line)
            EXPECT_EQ(line->find(pocketId), std::string::npos) << *line;
        EXPECT_EQ(phone.transcript().find("\"ended\""), std::string::npos) << phone.transcript();
    }

    // A still screen's session on mobile, the road then dropped to 3 Mbit/s with a key frame asked
    // for every 2.5 s: the ms from the drop until the hub's target is at most 4.5 Mbit/s (-1 when
    // not within 15 s). Printed: the target after each of the hub's changes and when.
    double msUntilTheTargetMeetsTheRoad(Phone& phone, LineProcess& driver, const std::string& label) {
        EXPECT_TRUE(phone.await("video", "", 20s)) << phone.transcript();
        picturesWithin(phone, driver, 3s);

        if (!link->set_capacity(3'000'000 / 8)) {
            ADD_FAILURE() << "the link's capacity did not change";
            return -1;
        }
        const auto drop = std::chrono::steady_clock::now();
        const std::string bitrate = "video: bitrate ";
        const auto targetIn = [&](const std::string& line) {
            const auto found = line.find(bitrate);
            return found == std::string::npos ? -1 : std::atoi(line.c_str() + found + bitrate.size());
        };
        int target = -1;
        std::size_t read = driver.transcript().size();
        for (const auto& line : driver.transcript())
            if (targetIn(line) >= 0) target = targetIn(line);
        // The session's start on the 10 Mbit/s road costs at most a late probe's quarter: its first
        // key frames cross while the transport's window grows, which is not the road's pace.
        EXPECT_GE(target, 9000) << "the target at the drop, after 3 s of pictures on the mobile road" << label;
        std::string targets = " " + std::to_string(target) + " (0)";
        double down = target <= 4500 ? 0 : -1;  // ms from the drop until the target is at most 1.5 times the road's
        auto nextKeyframe = drop;
        while (millisecondsSince(drop) < 15000 && down < 0) {
            if (std::chrono::steady_clock::now() >= nextKeyframe) {
                phone.command({{"op", "send"}, {"message", {{"requestKeyframe", json::object()}}}});
                nextKeyframe += 2500ms;
            }
            phone.await("video", "", 100ms);
            keepTime(driver);
            const auto& lines = driver.transcript();
            for (; read < lines.size(); ++read) {
                if (targetIn(lines[read]) < 0) continue;
                target = targetIn(lines[read]);
                const double at = millisecondsSince(drop);
                targets += " " + std::to_string(target) + " (" + std::to_string(int(at / 100) / 10.0).substr(0, 4) + ")";
                if (target <= 4500 && down < 0) down = at;
            }
        }
        std::cout << "[ shaped   ] mobile" << label << ", still text, 10 -> 3 Mbit/s: targets (kbit/s)" << targets
                  << "; at most 4.5 Mbit/s " << down << " ms after the drop\n";
        return down;
    }

    std::string pocketSeed() { return makeSeed(seeds, "pocket", 7); }

    // The driver's clock moves only when told: it is moved on by the whole seconds that passed
    // since it was last moved, so the host's once-a-second quality step runs as in the program.
    void keepTime(LineProcess& driver) {
        const auto now = std::chrono::steady_clock::now();
        if (!clockMoved) clockMoved = now;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *clockMoved).count();
        if (seconds < 1) return;
        driver.writeLine("advance " + std::to_string(seconds));
        EXPECT_TRUE(driver.waitForText("driver: advanced")) << driver.transcriptText();
        *clockMoved += std::chrono::seconds(seconds);
    }
    // Pictures the phone receives within `limit`, the driver's clock kept meanwhile.
    int picturesWithin(Phone& phone, LineProcess& driver, std::chrono::milliseconds limit) {
        int pictures = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            if (phone.await("video", "", 200ms)) ++pictures;
            keepTime(driver);
        }
        return pictures;
    }
    std::optional<std::chrono::steady_clock::time_point> clockMoved;

    NetNamespace away{"a"};
    std::unique_ptr<NetNamespace> relayNamespace;
    std::unique_ptr<HostRelay> relay;
    std::unique_ptr<ShapedLink> link;
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<ChildProcess> painter;
    std::string skipReason;
    std::string pocketId;
    std::string hostKey;  // the host's identity key as the pairing reported it, hexadecimal
};

// On a mobile link the picture keeps coming; a lift's blackout ends neither the session nor the
// pairing, and the picture is back within about a second of the link, twice (up and down again).
// The pictures never stop while the link is dark, so the host's connection backs its
// retransmissions off from the first second on: uncapped, its tries come about 0.2, 0.6, 1.4, 3,
// 6.2 s after the first loss (0.2 s being this link's first time-out, which varies with the round
// trip the kernel measured), and the first after the link's return can be seconds away. Where
// in that doubling the link comes back decides how far: the two blackouts (3.5 s and 5 s) are
// chosen so that one of them ends well before the next uncapped try whatever the first time-out.
TEST_F(ShapedLinkEndToEnd, APhoneOnAMobileLinkKeepsItsSessionAndPictureThroughALift) {
    if (!openChangingScreen()) GTEST_SKIP() << skipReason;
    shape(mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;

    const bool capped = net::retransmissionCapAvailable();
    if (!capped)
        std::cout << "[ shaped   ] this kernel has no cap on the retransmission back-off: the time to the "
                     "picture after a blackout is not held to a second\n";
    for (const auto dark : {3500ms, 5000ms}) {
        const double gap = pictureAfterALift(*phone, *driver, "mobile", dark);
        ASSERT_GE(gap, 0);
        if (capped) EXPECT_LT(gap, 1500) << "the picture took long to come back after " << dark.count() << " ms dark";
        expectTheSameSessionMoving(*phone, *driver);
    }
}

// The lift with the phone on the relay: the shaped network is between the phone and the relay,
// whose link to the host stays up. Each retransmission time-out of the relay's connection to the
// phone doubles the next, so after seconds of nothing the next try could be seconds away once the
// link is back; the relay caps that back-off at a second (where the kernel can), so the picture
// comes back within about that and the link's round trip.
TEST_F(ShapedLinkEndToEnd, APhoneThroughTheRelayKeepsItsSessionAndPictureThroughALift) {
    if (!openChangingScreen()) GTEST_SKIP() << skipReason;
    shapeThroughRelay(mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    auto phone = comeBackThroughRelay(*driver);
    if (!phone || HasFailure()) return;
    const double gap = pictureAfterALift(*phone, *driver, "mobile, relay");
    ASSERT_GE(gap, 0);
    EXPECT_LT(gap, 1500) << "the picture took long to come back after the blackout";
    expectTheSameSessionMoving(*phone, *driver);
}

// The lift with quillmered on both ends: the phone's own daemon joined the host's network at
// home, and the session goes to the host's private address, in the kernel's TCP inside the tunnel
// across the shaped link. The tunnel answers again as soon as the link does, so the picture comes
// back when the host's connection next tries, in the same session; the host caps that
// connection's retransmission back-off at a second (where the kernel can), so that is within
// about a second and the link's round trip.
TEST_F(ShapedLinkEndToEnd, APhoneThroughBothDaemonsKeepsItsSessionAndPictureThroughALift) {
    if (auto why = quillmered::test::tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!openChangingScreen()) GTEST_SKIP() << skipReason;
    shape(mobile());
    if (HasFatalFailure()) return;
    net->useOwnDaemon();
    auto hostDaemon = net->startOwnDaemon();
    ASSERT_TRUE(within(8s, [&] { return fs::exists(net->serviceFolder() + "/status.json"); }))
        << readAll(net->home.path() + "/daemon.log");
    PhoneDaemon phoneDaemon;
    const auto started = phoneDaemon.start(away);
    ASSERT_TRUE(started.empty()) << started;
    auto driver = startDriver();
    pairAtHome(*driver, "screen,control,privateNetwork own", [&](Phone& home) {
        const auto joined = phoneDaemon.join(home, *driver, "Pocket");
        ASSERT_TRUE(joined.empty()) << joined;
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(phoneDaemon.reachesHost(15s)) << phoneDaemon.log() << "\n--- the host's daemon ---\n"
                                              << readAll(net->home.path() + "/daemon.log");
    auto phone = comeBackAway(*driver, phoneDaemon.hostAddress());
    if (HasFailure()) return;

    const double gap = pictureAfterALift(*phone, *driver, "mobile, both daemons");
    ASSERT_GE(gap, 0);
    // Mostly within a second; 1.9 s once in a CI run beside another under load: the bound leaves
    // room for that, well under the seconds of an uncapped back-off after a longer blackout.
    if (net::retransmissionCapAvailable()) EXPECT_LT(gap, 3000) << "the picture took long to come back after the blackout";
    else std::cout << "[ shaped   ] this kernel has no cap on the retransmission back-off: the time to the "
                      "picture after a blackout is not held to a second\n";
    expectTheSameSessionMoving(*phone, *driver);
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
        const int pictures = picturesWithin(*phone, *driver, 4s);
        EXPECT_GE(pictures, 4) << "part " << part;
        const auto ping = std::chrono::steady_clock::now();
        EXPECT_TRUE(phone->roundTrip(100 + part)) << phone->transcript();
        std::cout << "[ shaped   ] poor mobile: part " << part << ": " << pictures << " pictures in 4 s, ping "
                  << millisecondsSince(ping) << " ms\n";
    }
    EXPECT_EQ(phone->transcript().find("\"ended\""), std::string::npos) << phone->transcript();
}

// Over the private network on a mobile link, with video as datagrams: a lost piece loses its own
// picture and those until the key frame the phone asks for, which comes on the stream, so that a
// key frame of hundreds of pieces is never lost itself; the small pictures between go twice.
// Pictures keep coming through the loss with no freeze over half a second, each loss is mended by
// a key frame, and the session's stream still answers. Printed: pictures shown, lost, key frames
// asked for, the largest key frame, the longest gap.
TEST_F(ShapedLinkEndToEnd, VideoAsDatagramsOverThePrivateNetworkKeepsMovingThroughLoss) {
    // About thirty pictures a second, so a loss is seen at the next picture, soon after; key
    // frames of a screen full of text, each far more pieces than a picture between them.
    if (!openTextWithACounter("0.03")) GTEST_SKIP() << skipReason;
    shape(mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    ASSERT_EQ(hostKey.size(), 64u);
    Phone phone(away);
    phone.command({{"op", "mesh"}, {"host", awayHost}, {"hostKey", hostKey}, {"name", "Pocket"}, {"seed", pocketSeed()},
                   {"answerPings", true}, {"datagrams", true}});
    ASSERT_TRUE(phone.await("connected", "", 40s)) << phone.transcript() << driver->transcriptText();
    ASSERT_TRUE(phone.await("received", "welcome", 20s)) << phone.transcript();
    // The first picture that came as a datagram: the host switched over.
    const auto start = std::chrono::steady_clock::now();
    bool switched = false;
    while (!switched && millisecondsSince(start) < 20000) {
        const auto picture = phone.await("video", "", 1s);
        switched = picture && picture->value("datagram", false);
        keepTime(*driver);
    }
    ASSERT_TRUE(switched) << "no picture came as a datagram\n" << phone.transcript() << driver->transcriptText();

    // Eight seconds on the link, by the phone's own times of the pictures it showed.
    int shown = 0, byDatagram = 0, lost = 0, requests = 0, mended = 0, keys = 0, keysByDatagram = 0;
    std::size_t largestKey = 0;
    bool awaitingKey = false;
    double last = -1, longestGap = 0;
    int freezes = 0;  // over half a second
    const auto watching = std::chrono::steady_clock::now();
    while (millisecondsSince(watching) < 8000) {
        keepTime(*driver);
        const auto report = phone.awaitAny({"video", "videoDropped", "keyframeRequested", "ended"}, 200ms);
        if (!report) continue;
        const std::string event = report->value("event", "");
        ASSERT_NE(event, "ended") << phone.transcript();
        if (event == "keyframeRequested") ++requests;
        if (event == "videoDropped" && report->value("why", "") == "lost") {
            ++lost;
            awaitingKey = true;
        }
        if (event != "video") continue;
        ASSERT_FALSE(report->value("unreadable", false)) << report->dump();
        ++shown;
        byDatagram += report->value("datagram", false) ? 1 : 0;
        if (report->value("keyframe", false)) {
            ++keys;
            keysByDatagram += report->value("datagram", false) ? 1 : 0;
            largestKey = std::max(largestKey, report->value("bytes", std::size_t(0)));
        }
        if (awaitingKey && report->value("keyframe", false)) {
            ++mended;
            awaitingKey = false;
        }
        const double at = report->value("at", 0.0);
        if (last >= 0) {
            longestGap = std::max(longestGap, at - last);
            freezes += at - last > 500 ? 1 : 0;
        }
        last = at;
    }
    // A picture that stood still to the end is a freeze too (the phone's clock is this one).
    const double end = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (last >= 0) {
        longestGap = std::max(longestGap, end - last);
        freezes += end - last > 500 ? 1 : 0;
    }
    const auto ping = std::chrono::steady_clock::now();
    EXPECT_TRUE(phone.roundTrip(77)) << phone.transcript();
    const double pingMs = millisecondsSince(ping);
    std::cout << "[ shaped   ] mobile, private network, datagrams: " << shown << " pictures in 8 s (" << byDatagram
              << " as datagrams), " << lost << " lost, " << requests << " key frames asked for, " << mended
              << " mended; " << keys << " key frames, the largest " << largestKey << " bytes; longest gap "
              << longestGap << " ms, " << freezes << " over 500 ms; ping " << pingMs << " ms\n";
    // The screen changes 30 times a second; under a busy machine's load the capture and encoder
    // take fewer (74 in one CI run), and what matters here is that they keep coming.
    EXPECT_GE(shown, 40) << "pictures in 8 s\n" << phone.transcript();
    // Key frames come on the stream, where none is lost, and the pictures between as datagrams
    // (but those right behind a key frame, which follow it on the stream until it has crossed).
    EXPECT_EQ(keysByDatagram, 0);
    EXPECT_GE(byDatagram, shown / 2) << "the pictures came as datagrams";
    // A lost picture costs the time to ask for a key frame and to have it cross on the stream,
    // whose own TCP carries a burst of a few hundred kilobytes over this link at 2-4 Mbit/s: a
    // freeze over half a second is rare (under a busy machine's load a few of 0.5-0.9 s in one
    // run of six), and none is long: a loss left unmended stands still for seconds.
    EXPECT_LE(freezes, 3) << "freezes over 500 ms\n" << phone.transcript() << driver->transcriptText();
    EXPECT_LT(longestGap, 2000) << "a freeze\n" << phone.transcript();
    // Each loss is asked to be mended, and is by a key frame.
    EXPECT_GE(requests, lost);
    EXPECT_GE(mended, lost - (awaitingKey ? 1 : 0));
    EXPECT_LT(pingMs, 2000);
    EXPECT_EQ(phone.transcript().find("\"ended\""), std::string::npos) << phone.transcript();
}

// A ping's round trip as the phone sees it now, in ms; negative when no answer came. Control
// messages share the channel with the video, so this is also how far the picture lags.
double pingMs(Phone& phone, int value) {
    const auto start = std::chrono::steady_clock::now();
    return phone.roundTrip(value) ? millisecondsSince(start) : -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// On a mobile link with a screen full of moving text, the capacity drops from 10 to 3 Mbit/s: the
// video's rate comes down and the delay of what the phone sees is back near its steady value
// within seconds, without a disconnection. Printed: the steady delay, and each second's after the
// drop.
TEST_F(ShapedLinkEndToEnd, ACapacityDropOnAMobileLinkBringsTheDelayBackWithinSeconds) {
    display = openScreen("1280x720x24", {"openbox", "xterm"}, skipReason);
    if (!display) GTEST_SKIP() << skipReason;
    painter = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "HOME=" + display->dir.path(), "DISPLAY=" + display->name, "xterm", "-fa",
                                 "Monospace", "-fs", "9", "-geometry", "180x50+0+0", "-e", "sh", "-c",
                                 "while :; do head -c 3000 /dev/urandom | base64 -w 170; sleep 0.03; done"},
        display->dir.file("painter.log"));
    shape(mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;
    ASSERT_TRUE(phone->await("video", "", 20s)) << phone->transcript();

    // Ten seconds to settle on the link, then the steady delay over four.
    picturesWithin(*phone, *driver, 10s);
    int value = 1000;
    std::vector<double> steady;
    const auto measuring = std::chrono::steady_clock::now();
    while (millisecondsSince(measuring) < 4000) {
        steady.push_back(pingMs(*phone, value++));
        keepTime(*driver);
        std::this_thread::sleep_for(200ms);
    }
    const double steadyMedian = median(steady);
    ASSERT_GT(steadyMedian, 0) << phone->transcript();

    ASSERT_TRUE(link->set_capacity(3'000'000 / 8));
    const auto drop = std::chrono::steady_clock::now();
    std::vector<std::pair<double, double>> after;  // (ms since the drop, round trip)
    double backAfter = -1;
    std::string perSecond;
    while (millisecondsSince(drop) < 20000) {
        const double at = millisecondsSince(drop);
        const double rtt = pingMs(*phone, value++);
        ASSERT_GT(rtt, 0) << "no answer after the drop\n" << phone->transcript();
        after.emplace_back(at, rtt);
        perSecond += " " + std::to_string(int(rtt));
        // Back: the last three answers' median within 1.2 times the steady one (and a few ms).
        if (after.size() >= 3 && backAfter < 0) {
            const double recent = median({after[after.size() - 1].second, after[after.size() - 2].second,
                                          after[after.size() - 3].second});
            if (recent <= steadyMedian * 1.2 + 20) backAfter = after[after.size() - 3].first;
        }
        if (backAfter >= 0 && at > backAfter + 3000) break;
        keepTime(*driver);
        std::this_thread::sleep_for(200ms);
    }
    std::cout << "[ shaped   ] mobile, 10 -> 3 Mbit/s: steady ping " << steadyMedian << " ms; after the drop:"
              << perSecond << "; back after " << backAfter << " ms\n";
    EXPECT_GE(backAfter, 0) << "the delay did not come back within 20 s of the drop";
    // The hub lowers a congested viewer's target to three quarters a second, from the 12 Mbit/s
    // it starts at, not from what the stream uses (about 6 here), so the cap reaches the link's
    // 3 Mbit/s after five or six steps: about 7 s here, not the 6 a person would like.
    EXPECT_LE(backAfter, 12000);
    EXPECT_EQ(phone->transcript().find("\"ended\""), std::string::npos) << phone->transcript();
}

// A terminal of text that stands still, a counter below it, on a mobile link whose capacity drops
// to 3 Mbit/s: the stream is light but for its key frames (asked for every 2.5 s here, as a phone
// whose decoder starts again would), so nothing but how slowly they now cross shows the hub the
// road. Its target comes down near the road's 3 Mbit/s within seconds of the drop, where the key
// frames it caps cross in about the aim. Printed: the target after each of the hub's changes and
// when, in seconds from the drop.
TEST_F(ShapedLinkEndToEnd, AStillScreensTargetComesDownToTheRoadAfterACapacityDrop) {
    if (!openTextWithACounter("0.1")) GTEST_SKIP() << skipReason;
    shape(mobile());
    if (HasFatalFailure()) return;
    auto driver = startDriver();
    pairAtHome(*driver);
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;
    const double down = msUntilTheTargetMeetsTheRoad(*phone, *driver, "");
    // A key frame of 150-300 KB takes 0.4-0.8 s to cross 3 Mbit/s; each that crosses slower than
    // the aim brings the target to the rate it crossed at, halving it at most (12 -> 6 -> 3
    // Mbit/s): two key frames from the 12 Mbit/s the session starts at. The second is asked for
    // 2.5 s after the drop, crosses in up to 1.5 s, and the tick after it falls (4.0-4.1 s seen). (Counting only the probes and the backlog at each tick, the target falls by
    // quarters, as the key frames happen to be on their way at a tick: 5.2-9.2 s.)
    EXPECT_GE(down, 0) << "the target stayed above the road for 15 s";
    EXPECT_LE(down, 5000);
    EXPECT_EQ(phone->transcript().find("\"ended\""), std::string::npos) << phone->transcript();
}

// A console on a mobile link: each key's echo comes back within about the link's round trip (the
// host adds no wait of its own to a keystroke or its echo). Printed: the round trip and the
// echoes' median.
TEST_F(ShapedLinkEndToEnd, AConsoleKeystrokeEchoesWithinTheRoundTripOnAMobileLink) {
    shape(mobile());
    if (HasFatalFailure()) return;
    const double rtt = link->round_trip_ms(awayPhone);
    auto driver = startDriver();
    pairAtHome(*driver, "console");
    if (HasFatalFailure()) return;
    auto phone = comeBackAway(*driver);
    if (HasFailure()) return;

    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E11";
    std::string output;
    const auto input = [&](std::string_view text) {
        phone->send({{"consoleInput",
                      {{"id", id}, {"_1", coding::base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()))}}}});
    };
    // Reads console output until it holds `part`; false when `limit` passed first.
    const auto outputHas = [&](const std::string& part, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output.find(part) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            auto report = phone->await("received", "consoleOutput", left);
            if (!report) return false;
            const auto bytes = coding::base64Decode((*report)["message"]["consoleOutput"]["data"].get<std::string>());
            if (bytes) output.append(bytes->begin(), bytes->end());
        }
        return true;
    };
    phone->send({{"consoleOpen", {{"id", id}, {"cols", 80}, {"rows", 24}, {"received", 0}}}});
    input("echo read''y\n");
    ASSERT_TRUE(outputHas("ready\r\n", 20s)) << output;

    std::vector<double> echoes;
    for (const char key : std::string("quillmere")) {
        output.clear();
        const auto start = std::chrono::steady_clock::now();
        input(std::string(1, key));
        ASSERT_TRUE(outputHas(std::string(1, key), 5s)) << output;
        echoes.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(100ms);
    }
    const double echo = median(echoes);
    std::cout << "[ shaped   ] mobile: round trip " << rtt << " ms; console echo median " << echo << " ms\n";
    // The aim is the round trip and 20 ms; a busy machine's scheduling gets a little more.
    EXPECT_LE(echo, rtt + 60);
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
