// The app-group suite a client shares with its extensions, and the records kept there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/files/shared_defaults.h"
#include "tests/support/test_env.h"

namespace qm::files {
namespace {

using settings::SettingsStore;

const coding::Uuid defaultsId = *coding::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Two processes each write 1000 keys to one file. If set() wrote back just what its store had
// loaded earlier, it would wipe out the other process's keys and the final count would fall short
// of 2000.
TEST(SharedDefaults, WritersOfDifferentKeysKeepEachOthersKeys) {
    qm::test::TempDir dir;
    const std::string file = dir.file("group.app.quillmere.json");
    auto writeKeys = [&](const std::string& prefix) {
        // The store is opened inside the function, hence after the fork, so parent and child do
        // not share an open store.
        SettingsStore suite(file, SettingsStore::Sharing::lockedFile);
        for (int i = 0; i < 1000; ++i) suite.set(prefix + std::to_string(i), settings::Value(std::int64_t(i)));
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writeKeys("child.");
        // _exit skips destructors and exit handlers. The child must not destroy `dir`, which the
        // parent still uses, nor carry on with the test run.
        _exit(0);
    }
    writeKeys("parent.");
    int status = 0;
    // Reading has to wait for the child to end, or its last keys could be missing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    SettingsStore reader(file, SettingsStore::Sharing::lockedFile);
    EXPECT_EQ(reader.keys().size(), 2000u);
    EXPECT_EQ(reader.integer("child.999"), 999);
    EXPECT_EQ(reader.integer("parent.0"), 0);
}

TEST(SharedDefaults, TheSuiteAndTheMove) {
    qm::test::TempDir dir;
    // group() finds its file through this variable, so it must be set first.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto group = SharedDefaults::group();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->file().filename(), "group.app.quillmere.json");
    EXPECT_EQ(SharedDefaults::appGroup, "group.app.quillmere");

    SettingsStore own(dir.file("defaults.json"));
    own.set("a", settings::Value("from own"));
    own.set("b", settings::Value(std::int64_t(2)));
    group->set("a", settings::Value("already"));
    // "a" exists in the target and wins, "b" is copied, and "missing" creates nothing. The flag is
    // then stored in the target.
    SharedDefaults::migrate({"a", "b", "missing"}, own, *group);
    EXPECT_EQ(group->string("a"), "already");
    EXPECT_EQ(group->integer("b"), 2);
    EXPECT_FALSE(group->value("missing"));
    EXPECT_EQ(group->boolean("migratedFromStandardDefaults"), true);
    EXPECT_EQ(own.string("a"), "from own");  // the source is never changed
    // With "b" gone, a second migration would copy it again if the flag were ignored.
    group->remove("b");
    SharedDefaults::migrate({"a", "b"}, own, *group);
    EXPECT_FALSE(group->value("b"));  // once only

    SettingsStore same(dir.file("same.json"));
    // When source and target are the same store, the call does nothing and leaves no flag.
    SharedDefaults::migrate({"a"}, same, same);
    EXPECT_FALSE(same.value("migratedFromStandardDefaults"));
    unsetenv("XDG_CONFIG_HOME");
}

TEST(SharedDefaults, MacListAndLastCommand) {
    qm::test::TempDir dir;
    SettingsStore suite(dir.file("suite.json"), SettingsStore::Sharing::lockedFile);
    EXPECT_TRUE(SharedMacList::load(suite).macs.empty());

    SharedMacList list{{SavedMac::make(defaultsId, "One", ConnectionMode::host, "10.0.0.1"),
                        SavedMac::make(coding::Uuid::random(), "Two", ConnectionMode::ssh, "10.0.0.2")}};
    list.save(suite);
    // A second store on the same path shows that the list reached the file.
    EXPECT_EQ(SharedMacList::load(SettingsStore(dir.file("suite.json"), SettingsStore::Sharing::lockedFile)), list);
    const std::string noPort = R"({"macs":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"x","mode":"host","address":"a"}]})";
    // A record without a port, and below it bytes that are not JSON, load as an empty list rather
    // than an error.
    suite.set(SharedMacList::key, settings::Value(settings::Data(noPort.begin(), noPort.end())));
    EXPECT_TRUE(SharedMacList::load(suite).macs.empty());
    suite.set(SharedMacList::key, settings::Value(settings::Data{'n', 'o'}));
    EXPECT_TRUE(SharedMacList::load(suite).macs.empty());

    EXPECT_FALSE(LastCommandResult::load(suite));
    const LastCommandResult result{"Studio", true, "Locked", coding::Date{1000}};
    result.save(suite);
    EXPECT_EQ(LastCommandResult::load(suite), result);
    struct Fresh {
        double after;
        bool fresh;
    };
    // A result is fresh below 60 seconds of age; 60 exactly is too old. A negative age, as after
    // the clock was set back, counts as fresh.
    for (const auto& c : {Fresh{59.9, true}, Fresh{60, false}, Fresh{61, false}, Fresh{-1, true}, Fresh{0, true}})
        EXPECT_EQ(result.isFresh(coding::Date{1000 + c.after}), c.fresh) << c.after;
}

}  // namespace
}  // namespace qm::files
