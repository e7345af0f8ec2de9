/*
 * Tests the rules that decide whether a service is used. Answers carry a whole-second date and the
 * later one wins; a ServiceChoice holds one such answer, an optional switch-off time for this
 * place and a flag for use from before, and used() weighs the three. Answers arrive through hear()
 * or setUsedHere(), and load() and save() carry the choice through a SettingsStore. The current
 * time is passed in as an argument, so results don't depend on the clock.
 */
#include "kit/mesh/service_choice.h"

#include "platform/settings/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace qm::mesh {
namespace {

coding::Date at(double unixSeconds) { return coding::Date::fromUnixSeconds(unixSeconds); }

TEST(ServiceAnswer, BeatsAndNewest) {
    const ServiceAnswer allow{true, 100}, refuse{false, 100}, later{true, 101};
    struct Case {
        ServiceAnswer a;
        std::optional<ServiceAnswer> b;
        bool beats;
    };
    // A later second wins. Within the same second a refusal beats an allowance, and an answer
    // doesn't beat its equal, so no pair here beats each other both ways.
    const Case cases[] = {
        {allow, std::nullopt, true},  {refuse, allow, true},  {allow, refuse, false},
        {allow, allow, false},        {refuse, refuse, false}, {later, refuse, true},
        {refuse, later, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a.beats(c.b), c.beats) << c.a.allowed << c.a.at << " over " << (c.b ? c.b->at : 0);
    // Swapping the arguments gives the same refusal, so it doesn't matter which side's answer
    // comes first.
    EXPECT_EQ(ServiceAnswer::newest(allow, refuse), refuse);
    EXPECT_EQ(ServiceAnswer::newest(refuse, allow), refuse);
    EXPECT_EQ(ServiceAnswer::newest(allow, later), later);
    EXPECT_EQ(ServiceAnswer::newest(std::nullopt, allow), allow);
    EXPECT_EQ(ServiceAnswer::newest(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ServiceAnswer, GivenIsAlwaysNewer) {
    EXPECT_EQ(ServiceAnswer::given(true, at(1000.7), std::nullopt), (ServiceAnswer{true, 1000}));
    // The clock says 1000 but the previous answer is dated 5000, so the new one gets 5001. Dated
    // 1000, it would lose to the answer it replaces.
    EXPECT_EQ(ServiceAnswer::given(false, at(1000), ServiceAnswer{true, 5000}), (ServiceAnswer{false, 5001}));
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    // There is no later second than the maximum, so the date stays there instead of wrapping to 0.
    EXPECT_EQ(ServiceAnswer::given(false, at(1000), ServiceAnswer{true, top}), (ServiceAnswer{false, top}));
    // A time before 1970 becomes 0, which counts as no date.
    const auto undated = ServiceAnswer::given(true, at(-50), std::nullopt);
    EXPECT_EQ(undated.at, 0u);
    EXPECT_FALSE(undated.isDated());
}

TEST(ServiceChoice, HearAdoptsOnlyDatedNewerAnswers) {
    const auto now = at(1'000'000);
    ServiceChoice choice;
    // Date 1 isn't adopted even though nothing is held yet; LoadsStoredLegacyOrNothing shows 2
    // being taken.
    EXPECT_FALSE(choice.hear({true, 1}, now));
    EXPECT_FALSE(choice.person);

    choice.person = ServiceAnswer{false, 500};
    EXPECT_FALSE(choice.hear({true, 500}, now));  // an allowance does not beat a refusal of the same second
    choice.person = ServiceAnswer{true, 500};
    EXPECT_TRUE(choice.hear({false, 500}, now));
    EXPECT_EQ(choice.person, (ServiceAnswer{false, 500}));

    // An answer dated more than a day ahead is taken as given now.
    EXPECT_TRUE(choice.hear({true, 1'000'000 + 86401}, now));
    EXPECT_EQ(choice.person, (ServiceAnswer{true, 1'000'000}));
    // Exactly 86400 seconds ahead is still within the day, so this date is kept as sent.
    EXPECT_TRUE(choice.hear({true, 1'000'000 + 86400}, now));
    EXPECT_EQ(choice.person, (ServiceAnswer{true, 1'000'000 + 86400}));
}

TEST(ServiceChoice, SwitchingHereAndUse) {
    const auto now = at(2000);
    ServiceChoice choice{ServiceAnswer{true, 1000}, std::nullopt, false};
    EXPECT_TRUE(choice.used());
    choice.setUsedHere(false, now);
    EXPECT_EQ(choice.offHere, 2000u);
    EXPECT_FALSE(choice.used());
    EXPECT_TRUE(choice.hear({true, 2000}, now));  // newer than the held answer, not than offHere
    EXPECT_FALSE(choice.used());
    // 2001 is past the switch-off at 2000, so this allowance turns the service on again here.
    EXPECT_TRUE(choice.hear({true, 2001}, at(2001)));
    EXPECT_TRUE(choice.used());

    // The refusal is dated 3000, ahead of the clock at 2000, so switching on must record 3001 to
    // beat it.
    ServiceChoice refused{ServiceAnswer{false, 3000}, std::nullopt, false};
    refused.setUsedHere(true, now);
    EXPECT_EQ(refused.person, (ServiceAnswer{true, 3001}));
    EXPECT_TRUE(refused.used());

    // The held answer already allows, so switching on clears the switch-off and leaves the
    // answer's date at 10.
    ServiceChoice off{ServiceAnswer{true, 10}, 50, false};
    off.setUsedHere(true, now);
    EXPECT_EQ(off.offHere, std::nullopt);
    EXPECT_EQ(off.person, (ServiceAnswer{true, 10}));

    ServiceChoice before{std::nullopt, std::nullopt, false};
    EXPECT_TRUE(before.unasked());
    before.allowAsBefore();
    EXPECT_TRUE(before.used());
    // A held switch-off time, even 1, keeps allowAsBefore() from setting the flag.
    ServiceChoice marked{std::nullopt, 1, false};
    marked.allowAsBefore();
    EXPECT_FALSE(marked.before);
}

class ServiceChoiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart. The folder is still emptied
        // first, in case an earlier process with the same id left files there.
        dir_ = std::filesystem::temp_directory_path() /
               ("qm-choice-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ServiceChoiceStore, LoadsStoredLegacyOrNothing) {
    settings::SettingsStore store(dir_ / "defaults.json");
    EXPECT_EQ(ServiceChoice::load(store), ServiceChoice{});

    // An old refusal loads as a switch-off at 1, so an answer dated 2 is enough to overrule it.
    store.set("hostedRelayAllowed", false);
    const auto legacyOff = ServiceChoice::load(store);
    EXPECT_EQ(legacyOff, (ServiceChoice{std::nullopt, 1, false}));
    auto heard = legacyOff;
    EXPECT_TRUE(heard.hear({true, 2}, at(100)));
    EXPECT_TRUE(heard.used());

    store.set("hostedRelayAllowed", true);
    EXPECT_EQ(ServiceChoice::load(store), (ServiceChoice{std::nullopt, std::nullopt, true}));

    // The old setting is still true at this point, yet the saved choice is the one that loads.
    const ServiceChoice saved{ServiceAnswer{true, 77}, 80, true};
    saved.save(store);
    EXPECT_EQ(ServiceChoice::load(store), saved);
    const auto data = store.data("serviceChoice");
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), R"({"before":true,"offHere":80,"person":{"allowed":true,"at":77}})");

    // Without "before" the stored choice does not read and the legacy setting counts.
    const std::string broken = R"({"person":{"allowed":true,"at":77}})";
    store.set("serviceChoice", settings::Data(broken.begin(), broken.end()));
    EXPECT_EQ(ServiceChoice::load(store), (ServiceChoice{std::nullopt, std::nullopt, true}));

    // Unset members are left out, but "before" is written even when false, because a stored choice
    // without it doesn't load.
    const auto empty = coding::encode(ServiceChoice{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(empty->begin(), empty->end()), R"({"before":false})");
}

}  // namespace
}  // namespace qm::mesh
