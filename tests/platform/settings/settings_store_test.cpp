/*
 * Exercises SettingsStore through the files it leaves on disk. Most tests write with one store and
 * then read with a fresh one, or read the file directly, so that a value kept only in memory
 * cannot pass for a saved one. The tests cover typed values, damaged files, changes by other
 * writers, killed writers and the default paths. With Sharing::thisProcess a store answers reads
 * from memory until it writes or is told to look; with Sharing::lockedFile its reads follow the
 * file.
 */
#include "platform/settings/settings_store.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Overwrites the file in place, as a writer other than the store might, and creates the folders it
// needs first.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the test is marked failed and the result is 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder and
// an empty log. `temp` has to come before `file`, whose initializer uses its path.
class Settings : public ::testing::Test {
protected:
    test::TempDir temp;
    fs::path file = fs::path(temp.path()) / "config" / "quillmere" / "defaults.json";
    std::vector<std::string> logged;
    SettingsStore::LogHook hook = [this](const std::string& line) { logged.push_back(line); };
};

TEST_F(Settings, TypedReadsKeepAbsentWrongTypeAndDataVersusTextApart) {
    const Value nested(Value::Array{Value(Value::Dictionary{{"key", Value(Data{0, 1, 0xFF})}, {"n", Value(3)}}),
                                    Value("text"), Value(Value::Array{})});
    {
        SettingsStore store(file, SettingsStore::Sharing::thisProcess, hook);
        ASSERT_TRUE(store.set("flag", false));
        // 2^53 = 9007199254740992 is exact as a double too, so the table below expects both
        // integer() and real() to return it.
        ASSERT_TRUE(store.set("count", std::int64_t(1) << 53));
        ASSERT_TRUE(store.set("ratio", 0.1));
        ASSERT_TRUE(store.set("name", "Büro-Mac"));
        ASSERT_TRUE(store.set("blob", Data{'a', 'b', 'c'}));
        // The stored type tag has to decide here: text with the look of Base64 must come back as a
        // string and not as data.
        ASSERT_TRUE(store.set("textLooksLikeData", "YWJj"));
        ASSERT_TRUE(store.set("nested", nested));
        // JSON has no number for infinity, so this value needs an encoding of its own to survive
        // the file.
        ASSERT_TRUE(store.set("infinite", -INFINITY));
        ASSERT_TRUE(store.set("removed", true));
        ASSERT_TRUE(store.remove("removed"));
        // Removing a key that does not exist counts as success.
        ASSERT_TRUE(store.remove("never there"));
    }
    // Everything is read back by a fresh store from the file.
    SettingsStore store(file, SettingsStore::Sharing::thisProcess, hook);
    // One column for each typed reader; an empty one means that the reader must return nothing for
    // that key. Only "count" fills two, since an integer may also be read as a real.
    struct Case {
        const char* key;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
        std::optional<double> real;
        std::optional<std::string> string;
        std::optional<Data> data;
    };
    const Case cases[] = {
        {"absent", {}, {}, {}, {}, {}},
        {"removed", {}, {}, {}, {}, {}},
        {"flag", false, {}, {}, {}, {}},
        {"count", {}, std::int64_t(1) << 53, double(std::int64_t(1) << 53), {}, {}},
        {"ratio", {}, {}, 0.1, {}, {}},
        {"name", {}, {}, {}, "Büro-Mac", {}},
        {"blob", {}, {}, {}, {}, Data{'a', 'b', 'c'}},
        {"textLooksLikeData", {}, {}, {}, "YWJj", {}},
        {"infinite", {}, {}, -INFINITY, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.boolean(c.key), c.boolean);
        EXPECT_EQ(store.integer(c.key), c.integer);
        EXPECT_EQ(store.real(c.key), c.real);
        EXPECT_EQ(store.string(c.key), c.string);
        EXPECT_EQ(store.data(c.key), c.data);
        EXPECT_FALSE(store.array(c.key).has_value());
    }
    EXPECT_EQ(store.value("nested"), nested);
    EXPECT_FALSE(store.dictionary("nested").has_value());
    // Nine keys were set and "removed" was taken out again, which leaves 8.
    EXPECT_EQ(store.keys().size(), 8u);
    EXPECT_TRUE(logged.empty());

    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(file.string() + ".new")) << "no temporary file may stay behind";
}

TEST_F(Settings, AFileThatDoesNotParseIsMovedAsideNeverOverwritten) {
    const struct {
        const char* name;
        const char* text;
    } damaged[] = {
        {"cut short", "{\"flag\": {\"bool\": tr"},
        {"not an object", "[1, 2]"},
        {"untagged value", "{\"flag\": true}"},
        {"data not Base64", "{\"blob\": {\"data\": \"%%%\"}}"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        // Clears away the copy set aside in the round before, so that each round finds the plain
        // ".unreadable" name free.
        fs::remove_all(file.parent_path());
        logged.clear();
        writeFile(file, d.text);
        SettingsStore store(file, SettingsStore::Sharing::thisProcess, hook);
        EXPECT_FALSE(store.value("flag").has_value()) << "the store starts empty";
        EXPECT_EQ(readFile(file.string() + ".unreadable"), d.text);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("defaults.json.unreadable"), std::string::npos) << logged[0];
        ASSERT_TRUE(store.set("flag", true));
        // A second store reads the file itself, which shows that the new value was written and is
        // not just in memory.
        EXPECT_EQ(SettingsStore(file).boolean("flag"), true);
        EXPECT_EQ(readFile(file.string() + ".unreadable"), d.text) << "the damaged copy stays as it was";
    }
    // A second damaged file does not replace the first one set aside.
    writeFile(file, "second damage");
    SettingsStore again(file, SettingsStore::Sharing::thisProcess, hook);
    EXPECT_TRUE(again.keys().empty());
    // The folder was not cleared after the last round, so the fourth damaged text still holds the
    // first name and the new one goes to ".unreadable.2".
    EXPECT_EQ(readFile(file.string() + ".unreadable"), damaged[3].text);
    EXPECT_EQ(readFile(file.string() + ".unreadable.2"), "second damage");
}

// The person edits the file by hand while the program runs: the program's next write changes
// only the key it writes, and what the person wrote stays (also when the program quits and
// writes again); a hand edit that does not parse is set aside, and the program's values stay.
TEST_F(Settings, AHandEditWhileRunningIsNeverWrittenOverWithStaleValues) {
    SettingsStore store(file, SettingsStore::Sharing::thisProcess, hook);
    ASSERT_TRUE(store.set("gnomeScreenSharingAllowed", true));
    ASSERT_TRUE(store.set("gnomeRemoteControlAllowed", true));
    ASSERT_TRUE(store.set("windowFrame", std::string("10 10 400 300")));
    EXPECT_EQ(store.boolean("gnomeRemoteControlAllowed"), true);

    // By hand: remote control taken back, a key added, one removed.
    auto edited = SettingsStore::decode(readFile(file));
    ASSERT_TRUE(edited);
    (*edited)["gnomeRemoteControlAllowed"] = Value(false);
    (*edited)["addedByHand"] = Value(std::int64_t(7));
    // The running store still has windowFrame in memory, so a write of its whole memory would
    // bring the key back.
    edited->erase("windowFrame");
    writeFile(file, SettingsStore::encode(*edited));

    // This write touches an unrelated key, yet it has to take in the edited file first: the checks
    // below expect the hand-made change, addition and removal next to lastQuit.
    ASSERT_TRUE(store.set("lastQuit", std::int64_t(1)));
    SettingsStore reread(file);
    EXPECT_EQ(reread.boolean("gnomeRemoteControlAllowed"), false);
    EXPECT_EQ(reread.boolean("gnomeScreenSharingAllowed"), true);
    EXPECT_EQ(reread.integer("addedByHand"), 7);
    EXPECT_FALSE(reread.value("windowFrame").has_value());
    EXPECT_EQ(reread.integer("lastQuit"), 1);
    // The program reads what the person wrote from then on, and a later write keeps it.
    EXPECT_EQ(store.boolean("gnomeRemoteControlAllowed"), false);
    ASSERT_TRUE(store.remove("lastQuit"));
    EXPECT_EQ(SettingsStore(file).boolean("gnomeRemoteControlAllowed"), false);
    EXPECT_TRUE(logged.empty());

    // Looked at without a write: only another writer's change is read again.
    EXPECT_FALSE(store.reloadIfChanged()) << "its own write is no change";
    // A temporary store plays the other writer; `store` is not told of the change.
    ASSERT_TRUE(SettingsStore(file).set("gnomeScreenSharingAllowed", false));
    EXPECT_EQ(store.boolean("gnomeScreenSharingAllowed"), true) << "cached until looked at";
    EXPECT_TRUE(store.reloadIfChanged());
    EXPECT_EQ(store.boolean("gnomeScreenSharingAllowed"), false);
    // The change was taken in by the call before, so it is reported once.
    EXPECT_FALSE(store.reloadIfChanged());

    // A hand edit that does not parse: set aside for the person, the program's values written.
    writeFile(file, "{\"gnomeRemoteControlAllowed\": tr");
    // Nothing can be merged from the broken file, so the values last read are written with the new
    // one: addedByHand is still 7 and lastQuit becomes 2.
    ASSERT_TRUE(store.set("lastQuit", std::int64_t(2)));
    EXPECT_EQ(readFile(file.string() + ".unreadable"), "{\"gnomeRemoteControlAllowed\": tr");
    SettingsStore after(file);
    EXPECT_EQ(after.boolean("gnomeRemoteControlAllowed"), false);
    EXPECT_EQ(after.integer("addedByHand"), 7);
    EXPECT_EQ(after.integer("lastQuit"), 2);
    ASSERT_EQ(logged.size(), 1u);
}

TEST_F(Settings, AWriterKilledAtAnyMomentLeavesAReadableFile) {
    // The fixed seed repeats the same delays on each run, though where a kill lands in a write
    // still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves the loop below, so it cannot return into GoogleTest and run
            // the remaining tests a second time. Its log lines are dropped, since they would reach
            // only its own copy of the fixture.
            SettingsStore store(file, SettingsStore::Sharing::thisProcess, [](const std::string&) {});
            for (int i = 0;; ++i) {
                store.set("counter", i);
                // The length runs from 4096 to 64096 bytes and the letter changes too: i = 8 gives
                // 14096 times 'i'. A shorter value often follows a longer one, so writing over the
                // old file in place would show as leftovers.
                store.set("payload", std::string(std::size_t(4096 + (i % 7) * 10000), char('a' + i % 26)));
            }
        }
        ::usleep(std::uniform_int_distribution<int>(500, 30000)(random));
        ::kill(child, SIGKILL);
        // Once waitpid returns the child is gone, and nothing writes the file while it is read
        // below. The file stays for the next round, whose child starts from it.
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!fs::exists(file)) continue;  // killed before its first rename
        std::string problem;
        const auto values = SettingsStore::decode(readFile(file), &problem);
        ASSERT_TRUE(values.has_value()) << "round " << round << ": " << problem;
        const auto payload = values->find("payload");
        // The payload may be missing when the kill came after the first counter was written and
        // before the first payload.
        if (payload != values->end()) {
            ASSERT_NE(payload->second.string(), nullptr);
            EXPECT_GE(payload->second.string()->size(), 4096u) << "a cut-short value";
        }
    }
    // A child that had found a damaged file at its start would have set it aside under this name.
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
}

TEST_F(Settings, TheAppGroupSuiteSeesOtherWritersAndLosesNoUpdate) {
    const fs::path suite = fs::path(temp.path()) / "config" / "quillmere" / "group.app.quillmere.json";
    // Opened before the file exists, so the final checks show that it did not hold on to the empty
    // state it saw first.
    SettingsStore reader(suite, SettingsStore::Sharing::lockedFile, hook);
    EXPECT_FALSE(reader.value("k0-0").has_value());

    // Writers with their own stores (as separate programs have) each add keys; under the
    // lock every read-modify-write sees the others' keys, so none is lost.
    constexpr int writers = 4, perWriter = 40;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Each thread has its own store, so the threads meet only in the file and its lock,
            // not in shared memory.
            SettingsStore store(suite, SettingsStore::Sharing::lockedFile, hook);
            for (int i = 0; i < perWriter; ++i) store.set("k" + std::to_string(w) + "-" + std::to_string(i), i);
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 x 40 = 160 keys, "k0-0" to "k3-39". One update lost between reading and writing would
    // lower the count. No reloadIfChanged() is needed in this sharing mode.
    EXPECT_EQ(reader.keys().size(), std::size_t(writers * perWriter)) << "the reader re-reads a changed file";
    EXPECT_EQ(reader.integer("k3-39"), 39);
    EXPECT_TRUE(logged.empty());
}

TEST_F(Settings, DefaultPathsFollowXdgAndTheAppGroupFolderIsPrivate) {
    const std::string config = temp.file("xdg-config"), data = temp.file("xdg-data");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(SettingsStore::defaultsFile(), fs::path(config) / "quillmere" / "defaults.json");
    EXPECT_EQ(SettingsStore::appGroupSuiteFile(), fs::path(config) / "quillmere" / "group.app.quillmere.json");
    // The test does not create this folder, so the mode check below also shows that the call made
    // it.
    const auto container = SettingsStore::appGroupContainer();
    ASSERT_TRUE(container.has_value());
    EXPECT_EQ(*container, fs::path(data) / "quillmere" / "group.app.quillmere");
    EXPECT_EQ(modeOf(*container), 0700u);
}

}  // namespace
}  // namespace qm::settings
