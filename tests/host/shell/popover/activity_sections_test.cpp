/*
 * Compares the functions that choose and word the popover's activity sections with written-out
 * results: attention rows, pairing banner, file hint, permission line, connection time and the
 * line for a received file. The attention cases start from quiet facts and change a few fields, so
 * a failing row points to the condition at fault. Expected texts that hold a device name are built
 * with the same wording call as the code under test. The two tests that show a time change the
 * process-wide TZ variable, and put it back before they end.
 */
#include "host/shell/popover/activity_sections.h"
#include "host/wording/linux_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace qm::host::popover {
namespace {

// These constants are whole rows: text, button title and action are compared together, so a right
// sentence with the wrong button still fails.
const AttentionRow fixRow{"Quillmere needs a permission to share this Mac.", "Fix\u2026", AttentionAction::fix};
// A row without a button has no title and the action none; there is nothing the person can press
// here.
const AttentionRow patternRow{"Phones see a test pattern until Screen Recording is allowed.", std::nullopt,
                              AttentionAction::none};
const AttentionRow approveRow{"Approve \u201cQuillmere\u201d in Login Items to start the private network.",
                              "Open\u2026", AttentionAction::openLoginItems};
const AttentionRow relayRow{
    "One question: may your devices use Quillmere\u2019s relay to reach this Mac from other networks?", "Answer\u2026",
    AttentionAction::answer};

// Default facts must give no rows, which the first table entry checks. The other cases rely on it:
// whatever row they get comes from the fields they set.
AttentionFacts quiet() {
    return {};
}

// The expected lists are compared as vectors, so the order of the rows and the absence of extra
// ones count as much as their text.
TEST(PopoverAttention, RowsAndTheirConditions) {
    struct Row {
        const char* what;
        AttentionFacts facts;
        std::vector<AttentionRow> rows;
    };
    // The test pattern is switched on as well, so this case shows that the missing permission
    // replaces the pattern row and does not merely come before it.
    auto noAccessibility = quiet();
    noAccessibility.accessibility = false;
    noAccessibility.streamingTestPattern = true;
    auto pattern = quiet();
    pattern.streamingTestPattern = true;
    auto approval = quiet();
    approval.serviceNeedsApproval = true;
    // The relay question needs away access on, setup complete, no answer yet and the relay not
    // turned off here. The four copies that follow each break one of these and must lose the row.
    auto relay = quiet();
    relay.awayEnabled = relay.setupComplete = true;
    auto relayBeforeSetup = relay;
    relayBeforeSetup.setupComplete = false;
    auto relayAnswered = relay;
    relayAnswered.relayAnswered = true;
    auto relayOff = relay;
    relayOff.relayOffHere = true;
    auto relayAwayOff = relay;
    relayAwayOff.awayEnabled = false;
    auto refused = quiet();
    refused.refusedName = "Pocket";
    // 599 and 600 sit on either side of the limit: a refusal is shown for less than ten minutes,
    // and at exactly 600 seconds it is gone.
    refused.refusedSecondsAgo = 599;
    auto refusedLate = refused;
    refusedLate.refusedSecondsAgo = 600;
    auto refusedOpen = refused;
    refusedOpen.pairingOpen = true;
    // Built on noAccessibility, so the test pattern is on here too and its row must still stay
    // out. The age of the refusal keeps its default, which counts as recent.
    auto everything = noAccessibility;
    everything.serviceNeedsApproval = true;
    everything.awayEnabled = everything.setupComplete = true;
    everything.refusedName = "Pocket";
    // The name goes through givenName because the row carries it in that form; a literal with the
    // bare name need not compare equal.
    const AttentionRow refusedRow{"\u201c" + wording::givenName("Pocket") + "\u201d tried to pair with this Mac.", "Allow Pairing",
                                  AttentionAction::allowPairing};
    // Both permissions are missing and the test pattern runs, yet the stop must be the single row:
    // it takes the place of the fix row.
    auto stopped = noAccessibility;
    stopped.screenRecording = false;
    stopped.stoppedAtDesktop = true;
    const AttentionRow stoppedRow{"You stopped screen sharing at the desktop: nothing is shared until you allow it again.",
                                  "Allow Again", AttentionAction::allowSharingAgain};
    const Row rows[] = {
        {"nothing to say", quiet(), {}},
        {"a stop at the desktop says how to allow again, not what to fix", stopped, {stoppedRow}},
        {"a missing permission beats the test pattern", noAccessibility, {fixRow}},
        {"test pattern", pattern, {patternRow}},
        {"approval", approval, {approveRow}},
        {"relay question", relay, {relayRow}},
        {"relay question before setup", relayBeforeSetup, {}},
        {"relay answered", relayAnswered, {}},
        {"relay turned off here", relayOff, {}},
        {"away access off", relayAwayOff, {}},
        {"refused 599 s ago", refused, {refusedRow}},
        {"refused 600 s ago", refusedLate, {}},
        {"refused while pairing is open", refusedOpen, {}},
        {"all four in order", everything, {fixRow, approveRow, relayRow, refusedRow}},
    };
    for (const auto& row : rows) {
        // The comparison below is one source line for every case, so the trace is what names the
        // failing one.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(attentionRows(row.facts), row.rows);
    }
}

TEST(PopoverSections, BannerHintAndPermissionLine) {
    // The banner needs the first flag set, a count of zero and the last flag clear. The three
    // lines after this one break one condition each.
    EXPECT_TRUE(showsPairingBanner(true, 0, false));
    EXPECT_FALSE(showsPairingBanner(true, 1, false));
    EXPECT_FALSE(showsPairingBanner(true, 0, true));
    EXPECT_FALSE(showsPairingBanner(false, 0, false));
    // The hint needs a first count above zero while the second is still zero.
    EXPECT_TRUE(showsFileHint(1, 0));
    EXPECT_FALSE(showsFileHint(1, 1));
    EXPECT_FALSE(showsFileHint(0, 0));

    // Constructor order: control, clipboard, files, privateNetwork, console, screen, audio.
    const wire::DevicePermissions phone(true, false, false, false, true, true, true);
    // The second argument gates Console alone: this device holds the console permission, but the
    // word appears only when the flag is true as well. The words follow a display order, which is
    // not the constructor's order.
    EXPECT_EQ(permissionLine(phone, false), "Screen \u00b7 Sound \u00b7 Mouse and keyboard");
    EXPECT_EQ(permissionLine(phone, true), "Screen \u00b7 Sound \u00b7 Mouse and keyboard \u00b7 Console");
    const wire::DevicePermissions all(true, true, true, true, true, true, true);
    EXPECT_EQ(permissionLine(all, true),
              "Screen \u00b7 Sound \u00b7 Mouse and keyboard \u00b7 Clipboard \u00b7 Files \u00b7 Private network \u00b7 Console");
    // With no permission granted the line is empty, even though the console flag is true; no stray
    // separator may remain.
    EXPECT_EQ(permissionLine(wire::DevicePermissions(), true), "");
    EXPECT_EQ(sshDisconnectLabel("Pocket"), "Disconnect " + wording::givenName("Pocket") + "'s SSH connection");
}

// The connected row shows when the connection started, as a local time of day with seconds.
TEST(PopoverConnected, ConnectionTimeIsTheLocalTimeOfDay) {
    struct Row {
        const char* zone;
        double unixSeconds;
        const char* shown;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // POSIX zone strings count westward, so "XST-5:30" lies east of UTC: 22:13:20 plus 5:30 is
    // 03:43:20 on the next day, and "XST+8" gives 14:13:20. Times that cannot be turned into a
    // date, NaN and 1e300, must give an empty text.
    const Row rows[] = {
        {"UTC0", coding::Date::referenceUnixSeconds, "00:00:00"},
        {"UTC0", 1700000000.999, "22:13:20"},       // the second that has begun, not the next
        {"XST-5:30", 1700000000, "03:43:20"},       // the zone's own time, past midnight
        {"XST+8", 1700000000, "14:13:20"},
        {"UTC0", -0.5, "23:59:59"},                 // before 1970: rounded down, not towards zero
        {"UTC0", nan, ""},
        {"UTC0", 1e300, ""},
    };
    const char* saved = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer getenv gave. Afterwards the
    // pointer serves only to tell an unset TZ, which must be unset again, from one that was set
    // but empty.
    const std::string before = saved ? saved : "";
    // Setting the variable is not enough: tzset makes the C library take up the new zone before
    // the conversion. The checks are EXPECTs, so a failing row does not skip the restoring below.
    for (const auto& row : rows) {
        ::setenv("TZ", row.zone, 1);
        ::tzset();
        EXPECT_EQ(connectionTime(coding::Date::fromUnixSeconds(row.unixSeconds)), row.shown)
            << row.zone << " " << row.unixSeconds;
    }
    if (saved) ::setenv("TZ", before.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(connectedAtLabel("15:04:05"), "Connected at 15:04:05");
}

// A received file's line says where it went, the home folder written "~" only where the folder
// lies inside it, and when.
TEST(PopoverReceived, TheLineSaysWhereAndWhen) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const auto at = coding::Date::fromUnixSeconds(1700000000);
    struct Row {
        const char *folder, *home, *shown;
    };
    // The home folder is matched by whole path components: "/home/anna" begins with the letters of
    // "/home/ann" but is not inside it. A trailing slash on the home folder makes no difference,
    // the home folder itself becomes a bare "~", and an empty home folder shortens nothing.
    const Row rows[] = {
        {"/home/ann/Downloads", "/home/ann", "Saved in ~/Downloads at 22:13:20"},
        {"/home/ann/Downloads", "/home/ann/", "Saved in ~/Downloads at 22:13:20"},
        {"/home/ann", "/home/ann", "Saved in ~ at 22:13:20"},
        {"/home/anna/Downloads", "/home/ann", "Saved in /home/anna/Downloads at 22:13:20"},
        {"/tmp", "/home/ann", "Saved in /tmp at 22:13:20"},
        {"/tmp", "", "Saved in /tmp at 22:13:20"},
    };
    // The marks around given names are taken off so that the rows can be written as plain text.
    // The check after the loop passes the text with its marks still in place.
    for (const auto& row : rows)
        EXPECT_EQ(wording::withoutNameMarks(receivedDetail(row.folder, at, row.home)), row.shown) << row.folder << " " << row.home;
    // A folder named like the other desktop's words is shown as it is named.
    EXPECT_FALSE(wording::holdsForeignWords(receivedDetail("/home/ann/Mac files", at, "/home/ann")));
    if (saved) ::setenv("TZ", before.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace qm::host::popover
