// Reasons and advice for a failed connection, sharpening by a presence note, and the stored
// connection statistics.
#include <gtest/gtest.h>

#include "kit/connecting/connection_diagnosis.h"
#include "kit/rendezvous/rendezvous.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

namespace {

using namespace qm::reach;
using D = ConnectionDiagnosis;
using Network = ConnectionDiagnoses::PhoneNetwork;
using qm::files::ConnectionMode;

// Each row gives the attempt texts, the phone's network and the expected reason, so the table as a
// whole fixes the precedence that diagnose applies. An offline phone comes first, then another
// device answering, then a refusal, and silence comes after those.
TEST(ConnectionDiagnosis, FromAttemptEntries) {
    // The words after the address carry the meaning: diagnose gets plain strings here, so
    // rewording an entry in the connector can change the diagnosis without a compile error.
    const std::string refused = "10.0.0.2:47020: refused (Quillmere Host not listening there)";
    const std::string silent = "10.0.0.2:47020: no answer";
    const std::string noRoute = "192.0.2.1:47020: network unreachable";
    const std::string other = "10.0.0.3:47020: a different device answered (not your computer)";
    // The note is taken from the class constant and not typed out, so this entry follows the text
    // that diagnose looks for.
    const std::string sameRouter = "10.0.0.4:47020: reset, " + std::string(ConnectionDiagnoses::sameRouterNote);
    struct Case {
        std::vector<std::string> tried;
        Network network;
        D expected;
    };
    // Matching is case-sensitive: "Refused by policy" gives unknown, while a lower-case "refused"
    // gives hostNotRunning. The same-router note counts on a connected or unknown network but is
    // ignored on cellular, where the bare reset leaves unknown. Silence and a missing route
    // together still mean noAnswer, yet one unexplained reset beside a silent entry turns the
    // result into unknown. The row with a refusal on an offline network shows that the phone's own
    // state outweighs what an attempt reported.
    const std::vector<Case> cases{
        {{}, Network::offline, D::phoneOffline},
        {{}, Network::connected, D::noAddresses},
        {{refused, other}, Network::connected, D::otherDevice},
        {{"x: different device and refused"}, Network::unknown, D::otherDevice},
        {{silent, refused, silent}, Network::connected, D::hostNotRunning},
        {{"x: Refused by policy"}, Network::connected, D::unknown},
        {{sameRouter}, Network::connected, D::sameNetworkBlocked},
        {{sameRouter}, Network::unknown, D::sameNetworkBlocked},
        {{sameRouter}, Network::cellular, D::unknown},
        {{sameRouter + " no answer"}, Network::cellular, D::noAnswer},
        {{silent, noRoute}, Network::connected, D::noAnswer},
        {{silent, noRoute}, Network::cellular, D::noAnswer},
        {{silent, "x: Connection reset by peer"}, Network::connected, D::unknown},
        {{refused}, Network::offline, D::phoneOffline},
    };
    for (const auto& c : cases) {
        // The first attempt text is printed on a mismatch, because the loop otherwise gives no
        // hint which row failed.
        EXPECT_EQ(ConnectionDiagnoses::diagnose(c.tried, c.network), c.expected)
            << (c.tried.empty() ? "(none)" : c.tried[0]);
    }
}

TEST(ConnectionDiagnosis, FromErrors) {
    using qm::channel::ChannelFailure;
    // These are bare system error codes with no list of attempts, so diagnose has to map the code
    // itself.
    const ChannelFailure refused(std::make_error_code(std::errc::connection_refused));
    const ChannelFailure reset(std::make_error_code(std::errc::connection_reset));
    // A denial is reported even though the network is offline, so it ranks above phoneOffline,
    // which wins over the other reasons tried here.
    EXPECT_EQ(ConnectionDiagnoses::diagnose(ChannelFailure(ConnectError::localNetworkDenied()), Network::offline),
              D::localNetworkDenied);
    // An unreachable error is judged by the attempt texts it carries, giving the same result as
    // passing the list directly.
    EXPECT_EQ(ConnectionDiagnoses::diagnose(ChannelFailure(ConnectError::unreachable({"a: no answer"})),
                                            Network::connected),
              D::noAnswer);
    // The same refusal gives two reasons depending on the network: offline blames the phone,
    // connected blames the host program.
    EXPECT_EQ(ConnectionDiagnoses::diagnose(refused, Network::offline), D::phoneOffline);
    EXPECT_EQ(ConnectionDiagnoses::diagnose(refused, Network::connected), D::hostNotRunning);
    // A bare reset reads as noAnswer, unlike a reset inside an attempt text, which the table above
    // maps to unknown.
    EXPECT_EQ(ConnectionDiagnoses::diagnose(reset, Network::cellular), D::noAnswer);
    // A channel that was simply closed says nothing about reachability, so the result is empty and
    // callers must handle a missing diagnosis.
    EXPECT_EQ(ConnectionDiagnoses::diagnose(ChannelFailure(qm::channel::ChannelError::closed()), Network::connected),
              std::nullopt);
}

TEST(ConnectionDiagnosis, PresenceSharpensOnlyVagueReasons) {
    const auto now = qm::coding::Date{800'000'000};
    // Builds a presence note last updated the given number of seconds before now; a negative age
    // puts the update in the future.
    const auto note = [&](double age, bool asleep, std::optional<bool> removed) {
        qm::rendezvous::Presence p;
        p.updated = qm::coding::Date{now.secondsSinceReference - age};
        p.asleep = asleep;
        p.removed = removed;
        return p;
    };
    // A refusal is already a precise reason, so even a fresh note saying both asleep and removed
    // leaves it alone.
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::hostNotRunning, note(0, true, true), now), D::hostNotRunning);
    // Removal does not expire with the asleep limit: the note is 7 * 86400 = 604800 seconds old
    // and still decides the reason.
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::noAnswer, note(7 * 86400, false, true), now), D::removedFromMac);
    // The asleep flag counts for less than 1200 seconds. At 1199 it turns noAnswer into macAsleep;
    // at exactly 1200, on the next line, it is stale and the reason stays.
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::noAnswer, note(1199, true, std::nullopt), now), D::macAsleep);
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::noAnswer, note(1200, true, std::nullopt), now), D::noAnswer);
    // A note dated 600 seconds ahead is accepted as fresh, so a computer whose clock runs ahead of
    // the phone's is still believed.
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::unknown, note(-600, true, std::nullopt), now), D::macAsleep);
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::noAddresses, note(0, false, false), now), D::noAddresses);
    // An explicit removed value of false behaves like a missing one and does not stop the asleep
    // flag from being used.
    EXPECT_EQ(ConnectionDiagnoses::usingPresence(D::noAnswer, note(0, true, false), now), D::macAsleep);
}

TEST(ConnectionDiagnosis, RawValuesRoundTrip) {
    // The count is fixed so that adding or dropping a reason makes this test fail and draws
    // attention to the names, which also serve as keys in the stored statistics.
    ASSERT_EQ(ConnectionDiagnoses::allCases.size(), 15u);
    for (D d : ConnectionDiagnoses::allCases)
        EXPECT_EQ(ConnectionDiagnoses::fromRawValue(ConnectionDiagnoses::rawValue(d)), d);
    EXPECT_EQ(ConnectionDiagnoses::rawValue(D::screenSharingOutsideLocalNetwork), "screenSharingOutsideLocalNetwork");
    // Lookup by name is exact: "noAnswer" is the stored form, and a different first letter yields
    // no value.
    EXPECT_FALSE(ConnectionDiagnoses::fromRawValue("NoAnswer"));
}

TEST(ConnectionDiagnosis, EveryAdviceText) {
    const std::string host = "Open Quillmere Host on your computer.";
    const std::string sharing =
        "On the computer, run a VNC server on port 5900 (x11vnc, or the desktop’s own screen sharing).";
    const std::string ssh = "On the computer, install and start the SSH server (sudo apt install openssh-server).";
    // This fragment ends with a space and the relay text starts with one, so the pieces can be
    // joined without adding separators.
    const std::string wake = "Wake the computer if it’s asleep and check its network connection. ";
    const std::string relay =
        " If you’re away from the computer and its network doesn’t accept connections from outside, Quillmere’s "
        "relay can carry the connection: it’s off. Allow it in Settings here, then connect once on the computer’s "
        "network so the computer hears it.";
    const std::vector<std::pair<D, std::string>> table{
        {D::noAddresses,
         "Connect to the computer’s Wi-Fi or Ethernet network, then try again. If the computer’s address changed, "
         "add it again."},
        {D::phoneOffline, "Connect your device to Wi-Fi or turn on mobile data, then try again."},
        {D::localNetworkDenied, "In Settings, allow Quillmere to access the Local Network, then try again."},
        {D::awayTestNeedsCellular,
         "Switch this device to cellular and try again. Leave the computer on its current network."},
        {D::vpnConfigurationUnavailable,
         "This device couldn’t read the Quillmere VPN settings. Open Private Network in Quillmere Settings and check its "
         "status."},
        {D::vpnPeerMissing,
         "Open a session with this computer to refresh its private network address. Check that this device may use "
         "the private network in Quillmere Host on the computer."},
        {D::vpnHostUnreachable,
         "Quillmere Host didn’t answer at its .quillmere address. Check that Private Network is on and both apps are "
         "up to date. A grant limited to specific ports can also block this test."},
        {D::screenSharingOutsideLocalNetwork,
         "Use the computer’s local network for Quick Connect, or set up Quillmere Host on the computer for remote "
         "access."},
        {D::hostNotRunning, host},
        {D::otherDevice,
         "Check this computer’s address. If you replaced the computer or reinstalled Quillmere Host, add it again "
         "and verify the pairing code."},
        {D::noAnswer, wake + host},
        {D::macAsleep,
         "Wake the computer and try again. For future remote sessions, turn on Keep this computer awake in "
         "Quillmere Host."},
        {D::removedFromMac,
         "This device was removed in Quillmere Host on the computer. To use the computer again, open Quillmere Host "
         "on it and choose Invite a Phone or Pair New Device."},
        {D::sameNetworkBlocked,
         host + " If you’re using guest or office Wi-Fi, try connecting both devices to the same private network."},
        {D::unknown, wake + host},
    };
    // Comparing the sizes makes a new reason fail here until its text is added to the table.
    ASSERT_EQ(table.size(), ConnectionDiagnoses::allCases.size());
    // Called with the reason alone, advice gives the host wording and leaves out the relay hint.
    for (const auto& [d, text] : table) EXPECT_EQ(ConnectionDiagnoses::advice(d), text) << ConnectionDiagnoses::rawValue(d);

    // The mode and the relay switch.
    EXPECT_EQ(ConnectionDiagnoses::advice(D::noAnswer, ConnectionMode::host, true), wake + host + relay);
    // The relay switch affects neither quick connect nor SSH, so both values must give the same
    // text.
    for (bool relayOff : {false, true}) {
        EXPECT_EQ(ConnectionDiagnoses::advice(D::noAnswer, ConnectionMode::quickConnect, relayOff),
                  wake + sharing + " Make sure your device is on the same network.");
        EXPECT_EQ(ConnectionDiagnoses::advice(D::unknown, ConnectionMode::ssh, relayOff), wake + ssh);
    }
    // A refusal proves that the computer is awake, so the wake sentence is dropped and just the
    // setup step for the mode remains.
    EXPECT_EQ(ConnectionDiagnoses::advice(D::hostNotRunning, ConnectionMode::ssh, false), ssh);
    EXPECT_EQ(ConnectionDiagnoses::advice(D::hostNotRunning, ConnectionMode::quickConnect, false), sharing);
}

TEST(ConnectionStats, StoredUnderItsKey) {
    qm::test::TempDir dir;
    qm::settings::SettingsStore store(dir.file("defaults.json"));
    EXPECT_EQ(ConnectionStats::load(store), ConnectionStats{});

    ConnectionStats stats;
    stats.record(D::noAnswer);
    stats.record(D::noAnswer);
    stats.recordSuccess();
    // Failures are counted per reason name, so two records of one reason make a single entry with
    // the value 2, and the success is kept apart from them.
    EXPECT_EQ(stats.failures, (std::map<std::string, std::int64_t>{{"noAnswer", 2}}));
    // The text is compared exactly, including the order of the fields, since this is the form that
    // is written to the store.
    EXPECT_EQ(stats.json(), R"({"successes":1,"failures":{"noAnswer":2}})");
    stats.save(store);
    EXPECT_EQ(ConnectionStats::load(store), stats);
    ASSERT_TRUE(store.data("connectionStats"));

    // The update loads the stored counts, applies the change and saves them; the checks below
    // would lose the earlier success if it started from empty.
    ConnectionStats::update(store, [](ConnectionStats& s) { s.record(D::hostNotRunning); });
    const auto updated = ConnectionStats::load(store);
    EXPECT_EQ(updated.failures.at("hostNotRunning"), 1);
    EXPECT_EQ(updated.successes, 1);

    // A key from elsewhere survives; a stored value that is not the JSON form reads as empty.
    EXPECT_EQ(ConnectionStats::fromJson(R"({"failures":{"later":3},"successes":0})")->failures.at("later"), 3);
    // Both fields are required and the counts must be whole numbers. One wrong entry, such as a
    // text count for "a", discards the whole value and not just that entry.
    for (const char* bad : {"", "[]", R"({"successes":1})", R"({"failures":{}})", R"({"successes":"1","failures":{}})",
                            R"({"successes":1,"failures":{"a":"b"}})", R"({"successes":1.5,"failures":{}})"}) {
        const std::string text = bad;
        store.set("connectionStats", qm::settings::Data(text.begin(), text.end()));
        EXPECT_EQ(ConnectionStats::load(store), ConnectionStats{}) << bad;
    }
    // Here the key holds a string value and not data, a different kind of setting from the cases
    // above, and it also reads as empty statistics.
    store.set("connectionStats", std::string("not data"));
    EXPECT_EQ(ConnectionStats::load(store), ConnectionStats{});
}

}  // namespace
