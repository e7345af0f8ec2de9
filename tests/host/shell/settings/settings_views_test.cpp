// The settings window's tab rules, the General tab's status line and nickname rule, the Devices
// tab's invites row and "Cancel All", the private-network and relay texts of the Remote Access
// and Advanced tabs, and the unattended section's overlapping checks.
#include "host/wording/date_texts.h"
#include "host/shell/settings/device_detail.h"
#include "host/shell/settings/devices_tab.h"
#include "host/shell/settings/general_tab.h"
#include "host/shell/settings/network_tabs.h"
#include "host/shell/settings/unattended_section.h"
#include "kit/hosted_relay/hosted_relay.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <cstdlib>

namespace qm::host::views {
namespace {

// Sets the ICU default locale and the time zone that the date texts depend on, so that expected
// strings match on any machine. Both settings hold for the whole process and nothing here puts
// them back, so tests that run later in the same process see them too.
void useBritishEnglish() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_GB"), status);
    ::setenv("TZ", "UTC", 1);
}

// Each tab goes out through rawValue and back through settingsTabFromRaw, so the two must change
// together when a tab is added, and the list below needs the new tab as well.
TEST(SettingsWindow, StoredTabReadsBackAndUnknownTextsMeanGeneral) {
    for (const auto tab : {SettingsTab::general, SettingsTab::devices, SettingsTab::remote, SettingsTab::advanced})
        EXPECT_EQ(settingsTabFromRaw(rawValue(tab)), tab);
    // Matching is exact: "advanced " and "remote\n" would give their own tabs if blanks or line
    // ends were trimmed. The empty text and "General" land on the general tab through the
    // fallback.
    for (const char* raw : {"", "General", "advanced ", "settings", "remote\n"})
        EXPECT_EQ(settingsTabFromRaw(raw), SettingsTab::general) << raw;
    EXPECT_EQ(tabTitle(SettingsTab::remote), "Remote Access");
}

TEST(SettingsWindow, OnlyTheFirstRequestAfterNoneBringsDevicesForward) {
    // The follower remembers the last count it saw and answers only on a step from zero to
    // something. The first observe merely sets the starting point, which is why the 1 below gives
    // nothing while the same 1 after a 0 gives the Devices tab.
    PendingFollower follower;
    EXPECT_EQ(follower.observe(1), std::nullopt) << "the first display is no change";
    EXPECT_EQ(follower.observe(0), std::nullopt);
    EXPECT_EQ(follower.observe(1), SettingsTab::devices);
    EXPECT_EQ(follower.observe(2), std::nullopt) << "a second request while one waits";
    EXPECT_EQ(follower.observe(0), std::nullopt);
    // What matters is leaving zero, not the size of the step: 0 to 3 counts just as 0 to 1 did.
    EXPECT_EQ(follower.observe(3), SettingsTab::devices);
}

TEST(GeneralTab, StatusLine) {
    // Paused wins over the other two texts, even when the server is ready.
    EXPECT_EQ(generalStatusLine(true, "Ready on port 47020", "This network only"), "Sharing paused");
    // A ready status loses its port, and the reachability title is put after the dot in lower
    // case.
    EXPECT_EQ(generalStatusLine(false, "Ready on port 47020", "Reachable From Anywhere"),
              "Ready \u00B7 reachable from anywhere");
    // A status that reports a failure is shown unchanged, and the reachability text ("x") is
    // dropped.
    EXPECT_EQ(generalStatusLine(false, "Couldn't start: port in use", "x"), "Couldn't start: port in use");
}

// The button needs a text that differs from the stored one, is valid UTF-8, has no control or
// format characters and fits in 63 bytes. An empty text passes, since that is how a nickname is
// cleared.
TEST(GeneralTab, SaveIsEnabledOnlyForAStorableChange) {
    // These two sit on either side of the limit. It counts UTF-8 bytes, not characters: 62 letters
    // and one "é" are 63 characters but 62 + 2 = 64 bytes, so that row is refused.
    const std::string sixtyThree(63, 'a');
    const std::string sixtyFour(64, 'a');
    struct Row {
        std::string edited;
        std::string stored;
        bool enabled;
    } rows[] = {
        {"Studio", "Studio", false},
        {"Studio ", "Studio", true},  // trailing blank differs; the server trims it
        {"Office", "Studio", true},
        {sixtyThree, "", true},
        {sixtyFour, "", false},
        {std::string(31, 'a') + "\u00e9", "", true},     // 33 bytes
        {std::string(62, 'a') + "\u00e9", "", false},    // 64 bytes in UTF-8
        {"Stu\tdio", "Studio", false},
        {"Stu\ndio", "Studio", false},
        {"Stu\u200Edio", "Studio", false},  // a format character
        {"", "Studio", true},               // clearing the nickname
        {"\xff", "Studio", false},          // not UTF-8
    };
    for (const auto& row : rows) EXPECT_EQ(nicknameSaveEnabled(row.edited, row.stored), row.enabled) << row.edited;
}

// Builds a ledger record that ends at the given Unix time in seconds. The fields not set here keep
// their defaults.
pairing::InviteLedger::Record invite(const char* id, double expires) {
    pairing::InviteLedger::Record record;
    record.id = id;
    record.expires = coding::Date::fromUnixSeconds(expires);
    record.origin = "menu";
    return record;
}

TEST(DevicesTab, UnusedInvitesRowCountsOutstandingAndNamesTheLatestEnd) {
    useBritishEnglish();
    // This is 08:00 UTC on 15 January 2027. The tests pass their own "now", so they don't depend
    // on the clock.
    const double base = 1'800'000'000;
    pairing::InviteLedger ledger;
    // With nothing outstanding there is no row at all, rather than one that counts zero.
    EXPECT_EQ(unusedInvitesRow(ledger, coding::Date::fromUnixSeconds(base)), std::nullopt);
    // "c" ended one second before base, so it isn't counted. Of the other two, "b" ends last and
    // supplies the time in the second line.
    ledger.records = {invite("a", base + 60), invite("b", base + 300), invite("c", base - 1)};
    const auto two = unusedInvitesRow(ledger, coding::Date::fromUnixSeconds(base));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->countLine, "2 unused invites");
    // The expected time comes from shortTime itself, so this checks which end is chosen and the
    // words around it, not the clock format.
    EXPECT_EQ(two->untilLine,
              "Each works once, until " + shortTime(coding::Date::fromUnixSeconds(base + 300)) + " at the latest.");
    // At base + 100 invite "a" (base + 60) has ended as well, which leaves "b" and the singular
    // wording.
    EXPECT_EQ(unusedInvitesRow(ledger, coding::Date::fromUnixSeconds(base + 100))->countLine, "1 unused invite");
}

// A short state stands beside its row's title; a sentence goes under it, across the row.
TEST(DevicesTab, AValueStandsBesideItsTitleOnlyWhenShortAndNoSentence) {
    // Either reason is enough to move a value under its title. "Waiting for the network." is short
    // but a sentence, while the line about the locked secret store has no full stop and is too
    // long. An empty value stays beside the title.
    const std::pair<const char*, bool> cases[] = {
        {"On \u00b7 no other Macs yet", true},
        {"On \u00b7 12 other Macs", true},
        {"Couldn't reach the note board: The relay's name can't be looked up. Check that this computer is connected "
         "to the internet.",
         false},
        {"Waiting for the network.", false},
        {"Off \u00b7 the secret store is locked for now, try later", false},
        {"", true},
    };
    for (const auto& [value, beside] : cases) EXPECT_EQ(valueStandsBesideTitle(value), beside) << value;
}

// The row on screen can be older than the ledger, so cancelling has to go by what the ledger still
// holds at that moment, and report and record just that.
TEST(DevicesTab, CancelAllRecordsOnlyWhatItRemoved) {
    const double base = 1'800'000'000;
    pairing::HostPairingState state;
    state.invites.records = {invite("a", base + 200), invite("b", base + 250), invite("c", base + 300)};
    // Taken before "b" is erased, so this list names three invites while the ledger is down to
    // two.
    const auto shown = state.invites.outstanding(coding::Date::fromUnixSeconds(base));
    // "b" was redeemed after the row was drawn.
    std::erase_if(state.invites.records, [](const auto& r) { return r.id == "b"; });
    std::vector<std::string> recorded;
    int saves = 0;
    bool ready = true;
    bool saveWorks = true;
    // The canceller gets its view of the server through four callbacks, in this order: read the
    // state, ask whether it is ready, save a whole new state, record an activity. They capture the
    // locals by reference, so changing saveWorks further down changes how this same server
    // behaves.
    InviteCanceller server{[&]() -> const pairing::HostPairingState& { return state; }, [&] { return ready; },
                           [&](pairing::HostPairingState next) {
                               // Counts attempts, including those that fail.
                               ++saves;
                               if (!saveWorks) {
                                   ready = false;  // as the server does when its store fails
                                   return false;
                               }
                               // The state is replaced only on a successful save, so a failed one
                               // leaves the ledger as it was.
                               state = std::move(next);
                               return true;
                           },
                           [&](std::string device, std::string action) { recorded.push_back(device + "/" + action); }};
    // Two, not three: "b" was shown but is no longer in the ledger.
    EXPECT_EQ(cancelAllInvites(shown, server), 2u);
    EXPECT_EQ(recorded, (std::vector<std::string>{"Invite/Cancelled", "Invite/Cancelled"}));
    EXPECT_TRUE(state.invites.records.empty());
    // Each removed invite has a save of its own, and "b" costs none.
    EXPECT_EQ(saves, 2);

    // A store that fails stops the rest: nothing is recorded and the ledger keeps them.
    state.invites.records = {invite("d", base + 200), invite("e", base + 250)};
    recorded.clear();
    saves = 0;
    saveWorks = false;
    EXPECT_EQ(cancelAllInvites(state.invites.records, server), 0u);
    // The first save fails and turns ready off, so "e" is never tried. A second attempt would make
    // this 2.
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(state.invites.records.size(), 2u);
}

TEST(DevicesTab, RecentActivityIsTheNewestTwenty) {
    std::vector<int> newestFirst(100);
    // Each value equals its position, so the ends of the result show which part was taken: 0 to 19
    // is the front of the list. The function relies on the caller's newest-first order.
    for (int i = 0; i < 100; ++i) newestFirst[i] = i;
    const auto shown = recentActivity(newestFirst);
    ASSERT_EQ(shown.size(), 20u);
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown.back(), 19);
    // A list shorter than the limit comes back whole.
    EXPECT_EQ(recentActivity(std::vector<int>{1, 2}).size(), 2u);
}

TEST(DevicesTab, RelativeDatesNameTheDay) {
    useBritishEnglish();
    // The time is 08:00 UTC, so 86405 seconds earlier is 07:59:55 on the day before, and two hours
    // earlier is still the same day.
    const auto now = coding::Date::fromUnixSeconds(1'800'000'000);
    const auto ago = [&](double seconds) { return relativeDate(coding::Date::fromUnixSeconds(1'800'000'000 - seconds), now); };
    EXPECT_EQ(ago(86400 + 5), "yesterday");
    EXPECT_EQ(ago(300), "5 minutes ago");
    EXPECT_EQ(ago(2 * 3600), "2 hours ago");
    // There is no comma before "and", as British English writes it.
    EXPECT_EQ(joinedList({"Studio", "Office", "Den"}), "Studio, Office and Den");
}

TEST(DeviceDetail, FormOwnDevicePartAndRemovalLabel) {
    const wire::DevicePermissions full(true, true, true, false, false, true, true);
    // Differs from the full set in the third flag alone, the one for files. That alone takes the
    // manager toggle away from an otherwise equal list member in the rows below.
    const wire::DevicePermissions noFiles(true, true, false, false, false, true, true);
    // An end date for access. It is the only difference between the first two rows, and enough to
    // withdraw the own-device button.
    const auto day = coding::Date::fromUnixSeconds(1'800'086'400);
    struct Row {
        const char* what;
        // Filled by position, so a field added to or moved in DeviceDetailFacts shifts the meaning
        // of these rows, and neighbouring flags can swap without a compile error.
        DeviceDetailFacts facts;
        bool shortForm, ownButton, managerToggle;
        std::optional<std::string> ownText;
        std::string remove;
    } rows[] = {
        {"paired here, full, no list", {std::nullopt, false, false, false, false, false, false, std::nullopt, full},
         false, true, false, std::nullopt, "Remove Device"},
        {"paired here, 24 hours", {std::nullopt, false, false, false, false, false, false, day, full},
         false, false, false, std::nullopt, "Remove Device"},
        {"member of a list managed here", {std::nullopt, false, false, false, true, true, true, std::nullopt, full},
         false, false, true, "One of your devices.", "Remove From All My Devices"},
        {"same member without files", {std::nullopt, false, false, false, true, true, true, std::nullopt, noFiles},
         false, false, false, "One of your devices.", "Remove From All My Devices"},
        {"member from the list, list not managed here", {std::nullopt, false, false, true, true, false, true, std::nullopt, full},
         false, false, false, "One of your devices. It was added on another device, not paired here.", "Remove Device"},
        {"marked own, not yet on the list", {std::nullopt, false, true, false, false, false, false, std::nullopt, full},
         false, false, false, "One of your devices. It joins your list the next time it connects.", "Remove Device"},
        {"list kept elsewhere", {std::nullopt, false, false, false, true, false, false, std::nullopt, full},
         false, false, false, std::nullopt, "Remove Device"},
        {"invited on another Mac", {"Office", true, false, false, false, false, false, std::nullopt, full},
         true, false, false, std::nullopt, "Remove From This Mac"},
    };
    for (const auto& row : rows) {
        const auto detail = deviceDetail(row.facts);
        EXPECT_EQ(detail.shortForm, row.shortForm) << row.what;
        // The short form is the one that can't be edited, so the two values are opposites in each
        // row.
        EXPECT_EQ(detail.editable, !row.shortForm) << row.what;
        EXPECT_EQ(detail.offersOwnDeviceButton, row.ownButton) << row.what;
        EXPECT_EQ(detail.showsManagerToggle, row.managerToggle) << row.what;
        EXPECT_EQ(detail.ownDeviceText, row.ownText) << row.what;
        EXPECT_EQ(detail.removeLabel, row.remove) << row.what;
    }
    // The checks from here on pick rows by index: 7 is the device invited on another Mac, 2 the
    // managed list member, 0 the plain one. Inserting a row above them means adjusting these
    // numbers.
    EXPECT_TRUE(deviceDetail(rows[7].facts).suspendedNote);
    // A device that reaches other computers through this one's grants is removed everywhere.
    auto reaching = rows[2].facts;
    // This row alone gives "Remove From All My Devices". Adding names it can reach changes the
    // label to the wider "Remove Device Everywhere" and brings up a text that lists them.
    reaching.reachNames = std::vector<std::string>{"Studio", "a Mac no longer linked"};
    const auto everywhere = deviceDetail(reaching);
    EXPECT_EQ(everywhere.removeLabel, "Remove Device Everywhere");
    ASSERT_TRUE(everywhere.reachText);
    EXPECT_NE(everywhere.reachText->find("Studio"), std::string::npos);
    EXPECT_NE(everywhere.reachText->find("a Mac no longer linked"), std::string::npos);
    EXPECT_FALSE(deviceDetail(rows[0].facts).reachText);
    // No end date reads as "Never" rather than as an empty text.
    EXPECT_EQ(accessExpiresText(std::nullopt), "Never");
}

using Case = RemoteAccess::Status::Case;

// Off and checking have fixed texts that ignore the summary. The other states take the summary's
// detail, or its title when there is no detail, along with its colour.
TEST(RemoteAccessTab, AwayToggleDetail) {
    const popover::AwaySummary withDetail{"Reachable from anywhere", popover::StateColor::green, "Through your router."};
    const popover::AwaySummary titleOnly{"This network only", popover::StateColor::orange, std::nullopt};
    EXPECT_EQ(awayToggleDetail({Case::off, {}}, withDetail).text, "Only phones on this network can connect.");
    EXPECT_EQ(awayToggleDetail({Case::checking, {}}, withDetail).text, "Checking your router\u2026");
    EXPECT_EQ(awayToggleDetail({Case::reachable, "x"}, withDetail),
              (Tinted{"Through your router.", popover::StateColor::green}));
    EXPECT_EQ(awayToggleDetail({Case::localOnly, "x"}, titleOnly),
              (Tinted{"This network only", popover::StateColor::orange}));
}

TEST(RemoteAccessTab, RelayDetailFollowsTheChoiceAndWritesDoWhatItSays) {
    const std::string explanation(mesh::HostedRelay::explanation);
    const auto now = coding::Date::fromUnixSeconds(1'800'000'000);
    // Tests for a suffix. The size comparison comes first because the unsigned subtraction would
    // wrap around on a text shorter than the tail.
    const auto ends = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    mesh::ServiceChoice choice;  // nobody answered, no older consent
    auto detail = relayToggleDetail({Case::reachable, "x"}, true, choice);
    // Calling rfind with position 0 can match only at the very start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(detail.rfind(explanation + " While this is off, this Mac doesn\u2019t contact it. ", 0), 0u);
    EXPECT_TRUE(ends(detail, "Turning it on allows it for all your devices: each hears your answer from the others."));
    EXPECT_FALSE(showsStopRelayButton(choice));
    // When only the local network is reachable, the reason stands before the explanation.
    EXPECT_EQ(relayToggleDetail({Case::localOnly, "x"}, true, choice)
                  .rfind("This Mac can\u2019t accept connections from outside on this network. " + explanation, 0),
              0u);

    choice.setUsedHere(true, now);  // turning the toggle on answers for every device
    EXPECT_TRUE(choice.used());
    EXPECT_TRUE(showsStopRelayButton(choice));
    EXPECT_TRUE(ends(relayToggleDetail({Case::reachable, "x"}, true, choice), "Turning it off here takes only this Mac out."));

    choice.setUsedHere(false, coding::Date::fromUnixSeconds(1'800'000'100));  // taken out here
    EXPECT_FALSE(choice.used());
    // The button stays although used() is now false: taking this Mac out doesn't withdraw the
    // permission the other devices have.
    EXPECT_TRUE(showsStopRelayButton(choice));
    EXPECT_TRUE(ends(relayToggleDetail({Case::reachable, "x"}, true, choice),
                     "this Mac was taken out here, until you turn it back on or allow the relay again on one of your devices."));

    // Consent given the older way, with this Mac switched off locally. Turning the toggle on then
    // only brings this Mac back, so the text doesn't speak of allowing the relay for all devices.
    mesh::ServiceChoice older;
    older.before = true;
    older.offHere = 5;
    EXPECT_TRUE(ends(relayToggleDetail({Case::reachable, "x"}, true, older), "Turning it on puts this Mac back."));
}

TEST(RemoteAccessTab, PrivateNetworkRow) {
    struct Row {
        const char* what;
        ServiceStatus status;
        bool running;
        // The two end up in different places: a problem is worked into the status sentence, an
        // error goes unchanged into the row's last field. With both set, the sentence falls back
        // to waiting for a report and the problem isn't shown.
        std::optional<std::string> error, problem;
        // False only in the last row, where "Turn On" is still shown but disabled.
        bool installed;
        PrivateNetworkRow expected;
    } rows[] = {
        {"approval", ServiceStatus::requiresApproval, false, {}, {}, true,
         {{"Approve \u201cQuillmere\u201d in System Settings \u2192 General \u2192 Login Items.", popover::StateColor::orange},
          "Approve\u2026", true, std::nullopt}},
        {"on", ServiceStatus::enabled, true, {}, {}, true,
         {{"On. Works even before anyone logs in.", popover::StateColor::green}, "Turn Off", true, std::nullopt}},
        {"cannot start", ServiceStatus::enabled, false, {}, "no TUN device", true,
         {{"The VPN service can't start: no TUN device", popover::StateColor::orange}, "Turn Off", true, std::nullopt}},
        {"error wins over the problem", ServiceStatus::enabled, false, "failed", "no TUN device", true,
         {{"Waiting for the VPN service to report its status.", popover::StateColor::secondary}, "Turn Off", true,
          "failed"}},
        {"off, installed", ServiceStatus::notRegistered, false, {}, {}, true,
         {{"Gives this Mac an address only your devices can reach, even before anyone logs in.",
           popover::StateColor::secondary},
          "Turn On", true, std::nullopt}},
        {"off, elsewhere", ServiceStatus::notFound, false, {}, {}, false,
         {{"Move Quillmere Host to Applications first.", popover::StateColor::secondary}, "Turn On", false,
          std::nullopt}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(privateNetworkRow(row.status, row.running, row.error, row.problem, row.installed), row.expected)
            << row.what;
}

TEST(AdvancedTab, StatusAndPeerRows) {
    // Rows need both a daemon status and an enabled service. Either one missing gives no table.
    EXPECT_EQ(networkStatusRows(std::nullopt, ServiceStatus::enabled), std::nullopt);
    DaemonStatus daemon;
    daemon.overlay_ip = "10.77.1.2";
    // An empty IPv6 address leaves its row out. The build, not set yet, still gets a row, which
    // reads "Updating…".
    daemon.overlay_ip6 = "";
    daemon.interface = "qm0";
    EXPECT_EQ(networkStatusRows(daemon, ServiceStatus::notRegistered), std::nullopt);
    const auto rows = networkStatusRows(daemon, ServiceStatus::enabled);
    ASSERT_TRUE(rows);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rows->rows, (Pairs{{"Address", "10.77.1.2"}, {"Interface", "qm0"}, {"Service build", "Updating\u2026"}}));
    daemon.overlay_ip6 = "fd71:6c6d:7265::1";
    daemon.host_build = "47";
    // The IPv6 row goes in directly after the first address, which moves the interface down.
    EXPECT_EQ(networkStatusRows(daemon, ServiceStatus::enabled)->rows[1], (std::pair<std::string, std::string>{"IPv6 address", "fd71:6c6d:7265::1"}));

    DaemonStatus::Peer relay{std::nullopt, "Den", "relay", false, std::nullopt};
    // A route word with no text of its own falls back to "Not connected" and gives no hint.
    DaemonStatus::Peer odd{std::nullopt, "Attic", "punching", false, std::nullopt};
    // The route says "none", but the health names a device that carries the traffic, and the
    // health wins. Its key "abcd" is turned into "Studio" by the lookup below.
    DaemonStatus::Peer through{std::nullopt, "Office", "none", false, mesh::DeviceHealth{"device", "abcd", std::nullopt}};
    daemon.peers = {relay, odd, through};
    const auto name = [](const std::string& key) -> std::optional<std::string> {
        return key == "abcd" ? std::optional<std::string>("Studio") : std::nullopt;
    };
    const auto peers = peerRows(daemon, ServiceStatus::enabled, name);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].route, "Through a relay");
    EXPECT_EQ(peers[1].route, "Not connected");
    EXPECT_EQ(peers[1].hint, std::nullopt);
    EXPECT_EQ(peers[2].route, "Through Studio");
    // The same daemon and peers give no rows while the service still waits for approval.
    EXPECT_TRUE(peerRows(daemon, ServiceStatus::requiresApproval, name).empty());
}

TEST(UnattendedSection, OverlappingChecksKeepCheckingUntilTheLastEnds) {
    UnattendedSection section;
    EXPECT_EQ(section.buttonTitle(), "Check Again");
    section.checkStarted();
    EXPECT_TRUE(section.checking());
    EXPECT_FALSE(section.facts());
    // Two checks are now open, so the first end below must not finish the checking state: starts
    // and ends have to be counted, which a single flag couldn't do.
    section.checkStarted();  // the network changed while the first runs
    unattended::UnattendedFacts first;
    // Makes the first facts differ from the default ones of the second check, so the last
    // comparison can tell which result was kept.
    first.remoteLogin = true;
    section.checkEnded(first);
    EXPECT_TRUE(section.checking()) << "one check still runs";
    EXPECT_EQ(section.buttonTitle(), "Checking\u2026");
    EXPECT_EQ(section.facts(), first) << "old facts stay shown";
    unattended::UnattendedFacts second;
    section.checkEnded(second);
    EXPECT_FALSE(section.checking());
    EXPECT_EQ(section.facts(), second) << "the facts of the check that ended last";
}

}  // namespace
}  // namespace qm::host::views
