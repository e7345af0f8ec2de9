// The invite window's decisions: reach from scope, the reach text, presets, the own-device test
// and its explanation, the form's scope-to-duration link and make button, the countdown text,
// pasted administrator keys and when a copied invite leaves the clipboard.
#include "host/linking/invite_window/invite_options.h"

#include "kit/coding/base64.h"

#include <gtest/gtest.h>

namespace qm::host::invite_window {
namespace invite_options_test {

using channel::AccessDuration;
using channel::InviteReach;

// Fills a key with 32 copies of one byte, so two keys are equal exactly when their numbers are,
// and a std::set of them sorts by that number. The parentheses matter: they pick the
// count-and-value form.
DeviceKey key(std::uint8_t b) { return DeviceKey(32, b); }

// Shared by the tests below, which keep to its numbering: key(1) stands for this computer and is
// left out here, while key(8) and key(9) belong to nobody in the list. Adding a target with one of
// those numbers would change what those cases prove.
const std::vector<InviteTarget> targets{{"Studio", key(2)}, {"Office", key(3)}, {"Attic", key(4)}};

// Each scope must survive the trip through its raw text and back. A change of case, a trailing
// space or a shortened word gives no scope, so the text is neither trimmed nor folded.
TEST(InviteOptions, ScopesReadOnlyTheirExactRawTexts) {
    for (auto scope : allScopes) EXPECT_EQ(scopeFromText(rawValue(scope)), scope);
    for (const char* other : {"ThisMac", "allnow", "", "chosen ", "all"}) EXPECT_FALSE(scopeFromText(other)) << other;
}

TEST(InviteOptions, ScopeGivesTheReachWithThisComputerFirst) {
    const std::optional<DeviceKey> own = key(1);
    // An empty want means this computer only, which is how reachText words a missing reach.
    struct Case {
        InviteScope scope;
        std::set<DeviceKey> chosen;
        std::vector<InviteTarget> targets;
        std::optional<DeviceKey> own;
        std::optional<InviteReach> want;
    };
    // Trace of the second row: the walk over the targets keeps 2, skips 3 and keeps 4, then puts 1
    // in front, giving 1, 2, 4. When no target is left the result is no reach at all, not a list
    // holding just this computer. Only allAlways gives a reach without any targets, because it
    // covers later devices too.
    const Case cases[] = {
        {InviteScope::thisMac, {key(2)}, targets, own, std::nullopt},
        // Chosen keys follow the targets' order; a key no longer among them does not count.
        {InviteScope::chosen, {key(4), key(2), key(9)}, targets, own, InviteReach::only({key(1), key(2), key(4)})},
        {InviteScope::chosen, {}, targets, own, std::nullopt},
        {InviteScope::chosen, {key(9)}, targets, own, std::nullopt},
        // Without this computer's key the list starts with the first chosen target.
        {InviteScope::chosen, {key(3)}, targets, std::nullopt, InviteReach::only({key(3)})},
        {InviteScope::allNow, {}, targets, own, InviteReach::only({key(1), key(2), key(3), key(4)})},
        {InviteScope::allNow, {key(2)}, {}, own, std::nullopt},
        {InviteScope::allAlways, {}, {}, own, InviteReach::all()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inviteReach(c.scope, c.chosen, c.targets, c.own), c.want) << rawValue(c.scope);
}

TEST(InviteOptions, ReachTextNamesTheComputersAndAnyUnknownOne) {
    const std::optional<DeviceKey> own = key(1);
    EXPECT_EQ(reachText(std::nullopt, targets, own), "Can reach: this Mac only");
    EXPECT_EQ(reachText(InviteReach::all(), targets, own), "Can reach: all your devices, including ones you add later");
    EXPECT_EQ(reachText(InviteReach::only({key(1)}), targets, own), "Can reach: this Mac");
    // A list without a single key reads the same as one holding only this computer.
    EXPECT_EQ(reachText(InviteReach::only({}), targets, own), "Can reach: this Mac");
    const auto two = reachText(InviteReach::only({key(1), key(3)}), targets, own);
    EXPECT_NE(two.find("this Mac"), std::string::npos);
    EXPECT_NE(two.find("Office"), std::string::npos);
    // Studio is a known target but not in this reach, so its name must stay out.
    EXPECT_EQ(two.find("Studio"), std::string::npos) << two;
    // Computers no longer linked are "another Mac", each time; without our key every key is named.
    const auto gone = reachText(InviteReach::only({key(8), key(9)}), targets, own);
    // The first and last match differ only if the phrase occurs at least twice. Were it missing,
    // both searches would return npos and the check would fail as well.
    EXPECT_NE(gone.find("another Mac"), gone.rfind("another Mac")) << gone;
    // With no own key to compare against, key(1) is just a key that no target has, while key(2)
    // still finds its name.
    const auto unnamed = reachText(InviteReach::only({key(1), key(2)}), targets, std::nullopt);
    EXPECT_NE(unnamed.find("another Mac"), std::string::npos) << unnamed;
    EXPECT_NE(unnamed.find("Studio"), std::string::npos) << unnamed;
}

TEST(InviteOptions, PresetsReplaceEveryFlag) {
    struct Case {
        AccessPreset preset;
        // screen, audio, control, clipboard, files, privateNetwork, console
        std::array<bool, 7> flags;
    };
    for (const auto& c : {Case{AccessPreset::viewOnly, {true, false, false, false, false, false, false}},
                          Case{AccessPreset::fullControl, {true, true, true, true, true, false, false}},
                          Case{AccessPreset::vpnOnly, {false, false, false, false, false, true, false}}}) {
        // Read in the same order as the flags in the table. Comparing whole arrays also proves the
        // flags a preset must turn off.
        const auto p = presetPermissions(c.preset);
        const std::array<bool, 7> got{p.screen(), p.audio(), p.control(), p.clipboard(), p.files(), p.privateNetwork(),
                                      p.console()};
        EXPECT_EQ(got, c.flags) << presetTitle(c.preset);
    }
    // A new form therefore begins with the console and the private network off.
    EXPECT_EQ(startingPermissions(), presetPermissions(AccessPreset::fullControl));
}

TEST(InviteOptions, OwnDeviceOnlyForLastingFullAccessOnAComputerThatMayAddIt) {
    pairing::HostPairingState fresh;
    pairing::HostPairingState foreignList;
    foreignList.deviceList.emplace();  // a list this computer holds no key for
    auto full = startingPermissions();
    auto view = presetPermissions(AccessPreset::viewOnly);
    // Console and private network are extras: full access passes the own-device test with or
    // without them.
    auto withExtras = full;
    withExtras.setConsole(true);
    withExtras.setPrivateNetwork(true);
    struct Case {
        const pairing::HostPairingState* pairing;
        AccessDuration duration;
        wire::DevicePermissions permissions;
        bool may;
        std::string explanation;
    };
    const std::string joins =
        "It joins your devices: it can open your other Macs and add more devices. Leave this off for someone else's phone.";
    // The order of the reasons shows in the row with an hour and view only: both the duration and
    // the permissions rule it out, and the text about expiry wins.
    const Case cases[] = {
        {&fresh, AccessDuration::never, full, true, joins},
        {&fresh, AccessDuration::never, withExtras, true, joins},
        {&fresh, AccessDuration::week, full, false, "Not for access that expires."},
        {&fresh, AccessDuration::hour, view, false, "Not for access that expires."},
        {&fresh, AccessDuration::never, view, false, "Not for limited access: your own devices can do everything."},
        {&foreignList, AccessDuration::never, full, false,
         "This Mac can't add devices to your list. On your iPhone, turn on \u201CMay add devices\u201D for this Mac."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mayAddOwnDevice(*c.pairing, c.duration, c.permissions), c.may) << c.explanation;
        EXPECT_EQ(ownDeviceExplanation(*c.pairing, c.duration, c.permissions), c.explanation);
    }
}

TEST(InviteOptions, TheFormLinksScopeAndDurationUntilADurationIsPicked) {
    InviteForm form;
    EXPECT_EQ(form.duration, AccessDuration::never);
    // No duration has been picked yet, so the scope sets it: a week for allNow, and no end again
    // for thisMac.
    form.changeScope(InviteScope::allNow);
    EXPECT_EQ(form.duration, AccessDuration::week);
    form.changeScope(InviteScope::thisMac);
    EXPECT_EQ(form.duration, AccessDuration::never);
    // From here the picked day holds, whatever scope follows.
    form.chooseDuration(AccessDuration::day);
    form.changeScope(InviteScope::allAlways);
    form.changeScope(InviteScope::thisMac);
    EXPECT_EQ(form.duration, AccessDuration::day);

    // "Choose devices…" with nothing ticked cannot make an invite; a paused host makes none;
    // switching away and back keeps the ticks.
    InviteForm choosing;
    choosing.changeScope(InviteScope::chosen);
    EXPECT_FALSE(choosing.makeEnabled(false));
    choosing.chosen.insert(key(2));
    EXPECT_TRUE(choosing.makeEnabled(false));
    // The argument says whether the host is paused, and it overrules a valid choice.
    EXPECT_FALSE(choosing.makeEnabled(true));
    choosing.changeScope(InviteScope::allNow);
    choosing.changeScope(InviteScope::chosen);
    EXPECT_EQ(choosing.chosen.size(), 1u);
    EXPECT_TRUE(choosing.offersCanInvite(targets));
    EXPECT_FALSE(choosing.offersCanInvite({}));
    // Linked targets alone are not enough: the offer also needs a scope that reaches beyond this
    // computer.
    choosing.changeScope(InviteScope::thisMac);
    EXPECT_FALSE(choosing.offersCanInvite(targets));
}

TEST(InviteOptions, OwnDeviceAnswerDefaultsToAFreshComputerAndYieldsToTheTest) {
    pairing::HostPairingState fresh, known;
    // One peer, even a blank one, is enough for the computer to stop counting as fresh, which
    // turns the default answer to no.
    known.peers.emplace_back();
    InviteForm form;
    EXPECT_TRUE(form.ownDevice(fresh));
    EXPECT_FALSE(form.ownDevice(known));
    form.ownDeviceChoice = true;
    EXPECT_TRUE(form.ownDevice(known));
    // An answer given is ignored, not erased, while the test says no.
    form.chooseDuration(AccessDuration::hour);
    EXPECT_FALSE(form.ownDevice(known));
    form.chooseDuration(AccessDuration::never);
    EXPECT_TRUE(form.ownDevice(known));
}

TEST(InviteOptions, RemainingTimeInMinutesAndSeconds) {
    // Part seconds round up: 60.01 becomes 61 and reads 1m 1s, and 0.2 still reads 1s, so 0s
    // appears only when the time is up. Whole minutes drop their seconds, and negative time counts
    // as zero.
    const std::pair<double, const char*> cases[] = {
        {299.2, "5m"}, {300, "5m"}, {61, "1m 1s"}, {60.01, "1m 1s"}, {59, "59s"}, {0.2, "1s"}, {0, "0s"}, {-3, "0s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(remainingText(seconds), text) << seconds;
}

TEST(InviteOptions, AdministratorKeysAreFortyFourCharactersOfThirtyTwoBytes) {
    const auto good = coding::base64Encode(std::vector<std::uint8_t>(32, 7));
    // Base64 writes 4 characters for every 3 bytes begun: 32 bytes make 11 groups, so 44
    // characters with one padding sign. The bad texts below are cut from this one and rely on that
    // length.
    ASSERT_EQ(good.size(), 44u);
    EXPECT_EQ(administratorKeyFromText(good), DeviceKey(32, 7));
    // Surrounding white space is dropped before the length counts: this text has 47 characters, of
    // which 44 remain.
    EXPECT_EQ(administratorKeyFromText("  " + good + "\n"), DeviceKey(32, 7));
    // Length alone can't decide: 33 bytes also encode to 44 characters, just without padding, so
    // the decoded size has to be checked too. The last two texts have the right length but a
    // character outside the standard alphabet.
    for (const std::string& bad : {std::string(), good.substr(0, 43), good + "A",
                                  coding::base64Encode(std::vector<std::uint8_t>(33, 7)),
                                  std::string(43, 'A') + "!", "-" + good.substr(1)})
        EXPECT_FALSE(administratorKeyFromText(bad)) << bad;
}

TEST(InviteOptions, ACopiedInviteLeavesTheClipboardOnlyOnceGoneAndWhileStillOurs) {
    // The arguments are the copied text, the invites still outstanding and whether the clipboard
    // still holds our copy. Here "a" is still outstanding, so it stays; in the next line only "b"
    // is, so "a" goes.
    EXPECT_FALSE(clearCopiedInvite("a", {"a", "b"}, true));
    EXPECT_TRUE(clearCopiedInvite("a", {"b"}, true));
    EXPECT_FALSE(clearCopiedInvite("a", {"b"}, false)) << "someone copied something else since";
    EXPECT_FALSE(clearCopiedInvite("", {}, true));
}

}  // namespace invite_options_test
}  // namespace qm::host::invite_window
