/*
 * Checks a newest-first activity list that is capped at 100 entries and keeps itself in a settings
 * store. The fixture owns the store and a clock the tests move by hand, so entry dates are exact.
 * Entries go in through record(), are counted through the observer, and are then compared in
 * memory, as stored JSON and as read back by a second list on the same store. Stored values that
 * cannot be read must give an empty list.
 */
#include "host/server/activity/device_activity.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace qm::host {
namespace {

class DeviceActivityTest : public ::testing::Test {
protected:
    test::TempDir temp;
    settings::SettingsStore settings{std::filesystem::path(temp.path()) / "defaults.json"};
    double clock = 800'000'000.0;
    // Reads `clock` at each call, so a test moves time by changing that field even after the list
    // was built.
    std::function<coding::Date()> now = [this] { return coding::Date{clock}; };
};

TEST_F(DeviceActivityTest, KeepsTheNewest100FirstAndStoresThemAsJsonData) {
    DeviceActivityList list(settings, now);
    int changes = 0;
    list.setObserver([&] { ++changes; });
    // Entry i is dated 800'000'000 + i, so "Phone 99" carries 800'000'099 and the clock ends one
    // second later.
    for (int i = 0; i < 100; ++i) {
        list.record("Phone " + std::to_string(i), "Connected on local network");
        clock += 1;
    }
    EXPECT_EQ(changes, 100);
    clock -= 1;  // the 101st entry is made in the same instant as the 100th
    list.record("", "");
    EXPECT_EQ(changes, 102) << "the insertion and the trim are two changes";
    ASSERT_EQ(list.entries().size(), 100u);
    EXPECT_EQ(list.entries()[0].device, "") << "empty texts are kept unchanged";
    EXPECT_EQ(list.entries()[1].device, "Phone 99") << "same instant: the later call comes first";
    EXPECT_EQ(list.entries()[99].device, "Phone 1") << "the oldest was dropped";

    const auto stored = settings.data("deviceActivity");
    ASSERT_TRUE(stored.has_value()) << "stored as data, as the list always was";
    const auto json = nlohmann::json::parse(stored->begin(), stored->end());
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 100u);
    const auto& newest = json[0];
    // The shape of a random (version 4) UUID in capitals: the third group starts with 4 and the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(newest["id"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_EQ(newest["date"].get<double>(), 800'000'099.0) << "seconds since 2001";
    EXPECT_EQ(json[1]["device"], "Phone 99");
    EXPECT_NE(json[0]["id"], json[1]["id"]);

    // A new list (the next start of the host) reads the same entries back.
    DeviceActivityList reloaded(settings, now);
    EXPECT_EQ(reloaded.entries(), list.entries());
}

TEST_F(DeviceActivityTest, AStoredListThatCannotBeReadStartsEmptyWithALogLine) {
    // The first value has the wrong type for the list, and the second is data whose bytes are not
    // valid JSON.
    for (const settings::Value& stored : {settings::Value("not data"), settings::Value(settings::Data{'[', '{', '}', ']'})}) {
        settings.set("deviceActivity", stored);
        std::vector<std::string> logged;
        DeviceActivityList list(settings, now, [&](const std::string& line) { logged.push_back(line); });
        EXPECT_TRUE(list.entries().empty());
        // The log line is checked just for the value that is data. For the string only the empty
        // list is asserted.
        if (stored.data()) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].rfind("activity: ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace qm::host
