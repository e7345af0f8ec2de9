/*
 * Checks how a person's answer about the hosted relay is stored with its date, compared with the
 * answer of another device, and carried into the mesh configuration. Answers enter through set,
 * notNow or hear and land in a settings store; step and stepFor then weigh the stored answer
 * against the other side and say whether to ask, tell, hear or do nothing. Dates decide between
 * two answers, and a refusal wins when the dates are equal. For a side without dates, a small
 * record per device of what it was told takes their place.
 */
#include "kit/hosted_relay/hosted_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/wire/pairing_records.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

namespace qm::mesh {
namespace {

using HR = HostedRelay;
using Step = HR::Step;
using Told = HR::Told;

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and no
// answer stored.
class Consent : public ::testing::Test {
public:
    // Must stay above store, whose initializer takes its path from this folder; members are built
    // in the order they are declared.
    test::TempDir dir;
    settings::SettingsStore store{dir.file("defaults.json")};
    coding::Date at(double unix) { return coding::Date::fromUnixSeconds(unix); }
};

TEST_F(Consent, SetKeepsDatesAndMovesForward) {
    int announced = 0;
    // The listener holds a reference to a local variable, which is why the test replaces it with
    // an empty one before it returns.
    HR::setChangedListener([&] { ++announced; });
    HR::set(HR::Answer::allowed, at(1000), store);
    HR::set(HR::Answer::allowed, at(2000), store);
    // Repeating the same answer at 2000 keeps the first date, 1000.
    EXPECT_EQ(HR::person(store), (ServiceAnswer{true, 1000}));
    HR::set(HR::Answer::refused, at(500), store);  // the clock went back
    ASSERT_TRUE(HR::person(store));
    // The new answer is given at 500 but must be dated after 1000, or a device that holds the
    // older answer would not take it as newer.
    EXPECT_GT(HR::person(store)->at, 1000u);
    // A date is given out when the state asked about matches the stored answer: there is one for
    // false after a refusal and none for true.
    EXPECT_EQ(HR::dateToTell(false, store), HR::person(store)->at);
    EXPECT_FALSE(HR::dateToTell(true, store));
    HR::set(HR::Answer::undecided, at(3000), store);
    EXPECT_FALSE(HR::person(store));
    EXPECT_FALSE(HR::dateToTell(true, store));
    // Four calls to set have run and four announcements were counted, the repeated answer among
    // them.
    EXPECT_EQ(announced, 4);

    HR::notNow(store);
    // notNow is kept as a refusal dated 1, the weakest date, and dateToTell does not pass it on.
    // An answer dated 5 therefore replaces it below.
    EXPECT_EQ(HR::person(store), (ServiceAnswer{false, 1}));
    EXPECT_FALSE(HR::dateToTell(false, store));
    EXPECT_TRUE(HR::hear({true, 5}, at(10), store));
    store.set(HR::answerKey, "maybe");
    // A stored text that names no known answer reads as undecided, not as consent.
    EXPECT_EQ(HR::answer(store), HR::Answer::undecided);
    HR::setChangedListener({});
}

// The tunnel runs from "mesh.json": each answer given on the standard store reaches its flag,
// keeping the peers; another store's answers do not; nothing is written while in step.
TEST_F(Consent, TheStandardStoresAnswerReachesTheMeshConfiguration) {
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    // The location depends on the XDG variables, so they have to be set before this call and
    // before defaultsFile below.
    const auto mesh = MeshConfig::fileLocation();
    ASSERT_TRUE(mesh);
    settings::SettingsStore standard(*settings::SettingsStore::defaultsFile());
    // Reads the file again at each call, so the checks see what was written to disk. A missing or
    // unreadable file counts as a default configuration.
    const auto flag = [&] { return MeshConfig::loadIfReadable(mesh).value_or(MeshConfig{}).hostedRelay; };

    HR::notNow(standard);
    EXPECT_FALSE(std::filesystem::exists(*mesh)) << "an absent flag already says no";
    MeshConfig withPeer;
    MeshPeer peer;
    peer.name = "Studio";
    peer.publicKey = std::vector<std::uint8_t>(32, 7);
    withPeer.peers.push_back(peer);
    // save returns something that tests true on failure, so false here means the file was written.
    ASSERT_FALSE(withPeer.save(mesh));

    HR::set(HR::Answer::allowed, at(1000), standard);
    EXPECT_EQ(flag(), true);
    // The flag is changed inside the configuration already on disk; writing a fresh one would lose
    // the peers.
    EXPECT_EQ(MeshConfig::load(mesh).peers, withPeer.peers);
    // An answer heard from another device reaches the flag as well, not just one given here.
    EXPECT_TRUE(HR::hear(ServiceAnswer{false, 2000}, at(2000), standard));
    EXPECT_EQ(flag(), false);
    HR::set(HR::Answer::allowed, at(3000), store);  // not the standard store
    EXPECT_EQ(flag(), false);

    // In step: true without a write; a file that does not decode is set aside and replaced.
    const auto written = std::filesystem::last_write_time(*mesh);
    EXPECT_TRUE(HR::tellTunnel(standard, mesh));
    EXPECT_EQ(std::filesystem::last_write_time(*mesh), written);
    // Breaks the file on purpose. The next answer must still get through, with the broken content
    // kept beside it under the .unreadable name.
    std::ofstream(*mesh) << "{not json";
    HR::set(HR::Answer::allowed, at(4000), standard);
    EXPECT_EQ(flag(), true);
    EXPECT_TRUE(std::filesystem::exists(*mesh + ".unreadable"));
    EXPECT_FALSE(HR::tellTunnel(standard, std::nullopt)) << "no app-group folder";
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(Consent, HearTakesOnlyNewerDatedAnswers) {
    // A permission dated 1, the date notNow uses, is not taken even when nothing is stored.
    EXPECT_FALSE(HR::hear({true, 1}, at(100), store));
    HR::set(HR::Answer::allowed, at(1000), store);
    const auto stored = HR::person(store)->at;
    EXPECT_FALSE(HR::hear({true, stored}, at(2000), store));
    EXPECT_TRUE(HR::hear({false, stored}, at(2000), store));  // a refusal wins a tie
    // After the refusal has won the tie, a permission with the same date cannot win it back, so
    // two devices settle on the refusal.
    EXPECT_FALSE(HR::hear({true, stored}, at(2000), store));
    // An answer dated more than a day ahead counts as given now.
    EXPECT_TRUE(HR::hear({true, 10'000'000}, at(5000), store));
    // 10,000,000 is far more than 86,400 seconds past 5000, so the date is cut to now. Kept as it
    // was, it would outrank later honest answers.
    EXPECT_EQ(HR::person(store), (ServiceAnswer{true, 5000}));
}

TEST_F(Consent, UndatedStepTable) {
    using A = HR::Answer;
    // told is the record before the step and after the one that replaces it. Followed through the
    // rows: refused while on and mine tells false and leaves undoing; allowed while off and
    // undoing tells true and leaves asked; allowed while on and asked becomes mine. A relay merely
    // seen on is not switched off by a refusal.
    struct Case {
        A answer;
        bool on, canChange;
        std::optional<Told> told;
        Step step;
        std::optional<Told> after;
    } cases[] = {
        {A::undecided, true, true, Told::seen, Step::ask(), Told::seen},
        {A::undecided, false, false, std::nullopt, Step::nothing(), std::nullopt},
        {A::allowed, true, false, Told::asked, Step::nothing(), Told::mine},
        {A::allowed, true, true, Told::undoing, Step::nothing(), Told::seen},
        {A::allowed, true, true, std::nullopt, Step::nothing(), Told::seen},
        {A::allowed, false, true, Told::mine, Step::nothing(), Told::mine},
        {A::allowed, false, true, Told::undoing, Step::tell(true), Told::asked},
        {A::allowed, false, false, std::nullopt, Step::nothing(), std::nullopt},
        {A::refused, true, true, Told::mine, Step::tell(false), Told::undoing},
        {A::refused, true, false, Told::asked, Step::nothing(), Told::asked},
        {A::refused, false, true, Told::mine, Step::nothing(), std::nullopt},
        {A::refused, true, true, Told::seen, Step::nothing(), std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto [step, after] = HR::step(c.answer, c.on, false, c.canChange, c.told);
        EXPECT_EQ(step, c.step) << i;
        EXPECT_EQ(after, c.after) << i;
    }
}

TEST_F(Consent, DatedStepTable) {
    using C = HR::DatedStep::Case;
    // The first argument of step is our answer and the second is theirs. With yes10 against yes20
    // theirs is newer and is heard; with yes20 against no10 ours is told.
    const ServiceAnswer yes10{true, 10}, no10{false, 10}, yes20{true, 20};
    EXPECT_EQ(HR::step(std::nullopt, std::nullopt).which, C::ask);
    EXPECT_EQ(HR::step(yes10, std::nullopt), (HR::DatedStep{C::tell, yes10}));
    EXPECT_EQ(HR::step(std::nullopt, no10), (HR::DatedStep{C::hear, no10}));
    EXPECT_EQ(HR::step(yes10, yes20), (HR::DatedStep{C::hear, yes20}));
    EXPECT_EQ(HR::step(yes20, no10), (HR::DatedStep{C::tell, yes20}));
    EXPECT_EQ(HR::step(yes10, yes10).which, C::nothing);
    // Both are dated 10, so the refusal wins from either side: theirs is heard, ours is told.
    EXPECT_EQ(HR::step(yes10, no10), (HR::DatedStep{C::hear, no10}));
    EXPECT_EQ(HR::step(no10, yes10), (HR::DatedStep{C::tell, no10}));
}

TEST_F(Consent, StepForUsesTheRecordsOrTheDates) {
    HR::set(HR::Answer::refused, at(1000), store);
    store.set(HR::toldKey, settings::Value(settings::Value::Dictionary{{"phone", settings::Value("mine")}}));
    // Undated: the refusal removes what this side caused, and tells nothing.
    EXPECT_EQ(HR::stepFor("phone", false, false, true, ServiceAnswer{true, 5000}, false, at(2000), store),
              Step::nothing());
    // The record for the phone is gone but the dictionary itself remains. The other side's answer
    // dated 5000 had no effect, because this call is undated.
    EXPECT_TRUE(store.dictionary(HR::toldKey)->empty());
    // Dated and unable to change: nothing, and nothing heard.
    EXPECT_EQ(HR::stepFor("phone", true, false, false, ServiceAnswer{true, 5000}, true, at(2000), store),
              Step::nothing());
    // 5000 is newer than the stored 1000, yet it was not taken, because the other side cannot be
    // changed.
    EXPECT_EQ(HR::answer(store), HR::Answer::refused);
    // Dated: a newer answer is heard; an older one is told ours.
    EXPECT_EQ(HR::stepFor("phone", true, false, true, ServiceAnswer{true, 5000}, true, at(6000), store),
              Step::nothing());
    EXPECT_EQ(HR::answer(store), HR::Answer::allowed);
    // The stored answer now carries the heard date 5000, so a refusal dated 10 is older and gets
    // told true.
    EXPECT_EQ(HR::stepFor("phone", false, false, true, ServiceAnswer{false, 10}, true, at(6000), store),
              Step::tell(true));
}

TEST_F(Consent, InviteAsksOnlyWhenUndecidedAndAway) {
    pairing::PairingInvite invite;
    invite.supportsRelay = true;
    // Receives the bare host: the port is gone, and so are the brackets of an IPv6 address.
    auto home = [](std::string_view host) { return host == "192.168.1.5" || host == "fe80::1"; };
    EXPECT_TRUE(HR::inviteAsks(invite, HR::Answer::undecided, home));  // no addresses
    invite.addresses = {"203.0.113.7:47020", "[fe80::1]:47020"};
    // One address at home is enough to skip the question, wherever it stands in the list.
    EXPECT_FALSE(HR::inviteAsks(invite, HR::Answer::undecided, home));
    invite.addresses = {"203.0.113.7:47020", "192.168.1.5:47020"};
    EXPECT_FALSE(HR::inviteAsks(invite, HR::Answer::undecided, home));
    invite.addresses = {"203.0.113.7:47020"};
    EXPECT_TRUE(HR::inviteAsks(invite, HR::Answer::undecided, home));
    EXPECT_FALSE(HR::inviteAsks(invite, HR::Answer::allowed, home));
    EXPECT_FALSE(HR::inviteAsks(invite, HR::Answer::refused, home));
    invite.supportsRelay = false;
    EXPECT_FALSE(HR::inviteAsks(invite, HR::Answer::undecided, home));
    invite.supportsKnock = true;
    // Support for the knock alone is enough to ask, even without relay support.
    EXPECT_TRUE(HR::inviteAsks(invite, HR::Answer::undecided, home));
}

}  // namespace
}  // namespace qm::mesh
