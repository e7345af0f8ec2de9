/*
 * Runs the file-backed secret store on a real temporary directory and checks both the statuses it
 * returns and what it leaves on disk. The fixture gives each test a fresh root, and the store's
 * directory below it does not exist at first, so its creation is under test too. Several tests
 * open a second store on the same directory, because items must live in the files and not in the
 * object. The add and update rules are also run on the memory store, which has to answer alike.
 * The last test stands apart: it changes the process environment and puts it back.
 */
#include "platform/secret_store/file_secret_store.h"
#include "platform/secret_store/memory_secret_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>

namespace qm::secret_store {
namespace {

namespace fs = std::filesystem;

crypto::Bytes bytesOf(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

// Copies the secret into plain bytes so that it can be compared with what bytesOf gives.
crypto::Bytes toBytes(const crypto::SecretBytes& secret) {
    return crypto::Bytes(secret.view().begin(), secret.view().end());
}

class SecretStoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX inside this string, so it needs writable storage, and
        // afterwards `pattern` holds the name of the directory it made.
        std::string pattern = (fs::temp_directory_path() / "qm-secrets-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Only the root exists at this point; both levels below it are left for the store to
        // create.
        dir_ = root_ / "quillmere" / "secrets";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Throws if the directory does not exist, so it may only be called once a write has created
    // it. The iterator also returns names starting with a dot, so leftover temporary files are
    // counted, and sorting removes its unspecified order.
    std::vector<std::string> filesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(SecretStoreFile, WritesReadsReplacesAndRemovesAcrossInstances) {
    const ItemKey key{"app.quillmere.host", "device-identity", ""};
    {
        FileSecretStore store(dir_);
        EXPECT_FALSE(fs::exists(dir_)) << "constructing must touch nothing";
        EXPECT_EQ(store.read(key).status, status_item_not_found);
        EXPECT_FALSE(fs::exists(dir_)) << "a read must not create the directory";
        EXPECT_EQ(store.write(key, bytesOf("first")), status_success);
        EXPECT_EQ(store.write(key, bytesOf("second value")), status_success);
    }
    // A new instance on the same directory: the value it reads can only have come from disk.
    FileSecretStore reopened(dir_);
    const ReadResult read = reopened.read(key);
    ASSERT_EQ(read.status, status_success);
    EXPECT_EQ(toBytes(read.data), bytesOf("second value"));
    EXPECT_EQ(filesInDir().size(), 1u) << "no temporary file may stay behind";

    // An item with no bytes is still an item: reading it succeeds with empty data, where a missing
    // one gives status_item_not_found.
    EXPECT_EQ(reopened.write({"app.quillmere.host", "empty", ""}, {}), status_success);
    const ReadResult empty = reopened.read({"app.quillmere.host", "empty", ""});
    EXPECT_EQ(empty.status, status_success);
    EXPECT_TRUE(empty.data.empty());

    EXPECT_EQ(reopened.remove(key), status_success);
    EXPECT_EQ(reopened.remove(key), status_item_not_found);
    EXPECT_EQ(reopened.read(key).status, status_item_not_found);
}

TEST_F(SecretStoreFile, DirectoryAndItemsArePrivate) {
    FileSecretStore store(dir_);
    ASSERT_EQ(store.write({"svc", "acct", ""}, bytesOf("secret")), status_success);
    struct stat info {};
    ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so any of
    // those would fail the comparison as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir_ / FileSecretStore::fileName({"svc", "acct", ""})).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A directory left readable by others is tightened on the next write.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(store.write({"svc", "other", ""}, bytesOf("x")), status_success);
    ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SecretStoreFile, HostileNamesStayInsideTheDirectoryAndRoundTrip) {
    FileSecretStore store(dir_);
    // The names contain path separators, leading dots, @, % and non-ASCII bytes. Two of them are
    // chosen to collide: "svc@x" with "y" and "svc" with "x@y" would both become svc@x@y if the
    // parts were joined by an unescaped @.
    const std::vector<ItemKey> keys = {
        {"..", "..", ""},
        {"../../etc", "passwd", ""},
        {"svc", "a/b", ""},
        {"svc", ".hidden", ""},
        {"svc", ".tmp-AAAAAA", ""},
        {"svc@x", "y", ""},
        {"svc", "x@y", ""},
        {"svc", "", ""},
        {"", "", ""},
        {"svc", "caf\xc3\xa9 %41", ""},
        {"svc", "acct", "group/one"},
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i].service + " | " + keys[i].account);
        const std::string name = FileSecretStore::fileName(keys[i]);
        EXPECT_EQ(name.find('/'), std::string::npos);
        // A name that doesn't start with a dot can be neither "." nor "..", whatever the key
        // contains.
        EXPECT_NE(name.front(), '.');
        ASSERT_EQ(store.write(keys[i], bytesOf(std::to_string(i))), status_success);
    }
    // Every item is its own file directly in the directory, and reads back unchanged.
    EXPECT_EQ(filesInDir().size(), keys.size());
    // Reading starts only after all the writes. Had two keys shared a file, the earlier one would
    // now return the later one's index.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const ReadResult read = store.read(keys[i]);
        ASSERT_EQ(read.status, status_success);
        EXPECT_EQ(toBytes(read.data), bytesOf(std::to_string(i)));
    }
    EXPECT_FALSE(fs::exists(root_ / "quillmere" / "etc"));
}

TEST_F(SecretStoreFile, ListsAccountsOfOneServiceAndGroup) {
    FileSecretStore store(dir_);
    // Listing before anything was written succeeds with no accounts; a directory that isn't there
    // is not an error.
    EXPECT_EQ(store.list("svc").status, status_success);
    EXPECT_TRUE(store.list("svc").accounts.empty());
    // "sv" and "svc2" are close to "svc" on purpose: the service must match as a whole, not as a
    // prefix. The accounts with a slash or an @ must come back as they were given, not as they
    // appear in file names.
    for (const ItemKey& key : std::vector<ItemKey>{{"svc", "B", ""},
                                                   {"svc", "a/1", ""},
                                                   {"svc", "in-group", "grp"},
                                                   {"svc2", "other", ""},
                                                   {"sv", "c@x", ""}}) {
        ASSERT_EQ(store.write(key, bytesOf("v")), status_success);
    }
    // The comparison depends on order: "B" comes before "a/1", as capitals sort first by byte
    // value. Without a group the list leaves out the item that has one.
    EXPECT_EQ(store.list("svc").accounts, (std::vector<std::string>{"B", "a/1"}));
    EXPECT_EQ(store.list("svc", "grp").accounts, (std::vector<std::string>{"in-group"}));
    EXPECT_EQ(store.list("sv").accounts, (std::vector<std::string>{"c@x"}));
}

TEST_F(SecretStoreFile, FailedReadsAreNotReportedAsMissing) {
    FileSecretStore store(dir_);
    const ItemKey key{"svc", "acct", ""};
    // This write creates the store's directory, which create_directory below needs, as it makes
    // only the last level of a path.
    ASSERT_EQ(store.write({"svc", "warm-up", ""}, bytesOf("x")), status_success);

    // Something that is not a regular file where the item should be is damage, not absence.
    fs::create_directory(dir_ / FileSecretStore::fileName(key));
    EXPECT_EQ(store.read(key).status, status_io);
    EXPECT_EQ(store.update(key, bytesOf("x")), status_io);
    // Add only has to know that the name is taken, whatever holds it, so here it reports a
    // duplicate and not an I/O error.
    EXPECT_EQ(store.add(key, bytesOf("x")), status_duplicate_item);
    EXPECT_TRUE(fs::is_directory(dir_ / FileSecretStore::fileName(key))) << "the damage stays where it was";
    fs::remove(dir_ / FileSecretStore::fileName(key));

    // A symbolic link is not followed but reported as damage, so an item can't draw its content
    // from a file elsewhere.
    fs::create_symlink("/etc/hostname", dir_ / FileSecretStore::fileName(key));
    EXPECT_EQ(store.read(key).status, status_io);

    // 300 characters exceed the 255 bytes that common Linux file systems allow for a name. Reading
    // such a key reports a bad parameter, not a missing item, which would suggest that a write
    // could succeed.
    const ItemKey tooLong{"svc", std::string(300, 'a'), ""};
    EXPECT_EQ(store.read(tooLong).status, status_param);
    EXPECT_EQ(store.write(tooLong, bytesOf("x")), status_param);
}

TEST_F(SecretStoreFile, AddCreatesOnlyAndUpdateReplacesOnly) {
    const ItemKey key{"app.quillmere.host.pairing", "state-v1", ""};
    FileSecretStore file(dir_);
    MemorySecretStore memory;
    // Both stores go through the same steps by way of their common base. The file store comes
    // first, so at the check below nothing has created its directory yet.
    for (SecretStore* store : std::vector<SecretStore*>{&file, &memory}) {
        SCOPED_TRACE(store == &file ? "file store" : "memory store");
        EXPECT_EQ(store->update(key, bytesOf("early")), status_item_not_found);
        EXPECT_EQ(store->read(key).status, status_item_not_found) << "an update must create nothing";
        if (store == &file) {
            EXPECT_FALSE(fs::exists(dir_)) << "not even the directory";
        }

        EXPECT_EQ(store->add(key, bytesOf("first")), status_success);
        EXPECT_EQ(store->add(key, bytesOf("second")), status_duplicate_item);
        EXPECT_EQ(toBytes(store->read(key).data), bytesOf("first")) << "a refused add changes nothing";

        EXPECT_EQ(store->update(key, bytesOf("updated")), status_success);
        EXPECT_EQ(toBytes(store->read(key).data), bytesOf("updated"));

        // Besides preparing the next check, the removal leaves the file store without items, so
        // whatever the final listing found would be a leftover.
        ASSERT_EQ(store->remove(key), status_success);
        EXPECT_EQ(store->update(key, bytesOf("after removal")), status_item_not_found);
        EXPECT_EQ(store->read(key).status, status_item_not_found);
    }
    EXPECT_TRUE(filesInDir().empty()) << "no temporary file may stay behind";
}

TEST_F(SecretStoreFile, ItemsWrittenBeforeAddAndUpdateStillReadAndUpdate) {
    // The file layout is unchanged: an item placed by write() is one an update finds.
    const ItemKey key{"svc", "acct", "grp"};
    FileSecretStore store(dir_);
    ASSERT_EQ(store.write(key, bytesOf("written")), status_success);
    EXPECT_EQ(store.add(key, bytesOf("x")), status_duplicate_item);
    EXPECT_EQ(store.update(key, bytesOf("updated")), status_success);
    // Read through a fresh store, so the updated value is known to have reached the file.
    EXPECT_EQ(toBytes(FileSecretStore(dir_).read(key).data), bytesOf("updated"));
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / FileSecretStore::fileName(key)).c_str(), &info), 0);
    // The update must not loosen the permissions: the item is still readable and writable by its
    // owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(SecretStoreFile, ConcurrentAddsLetExactlyOneWin) {
    const ItemKey key{"svc", "contended", ""};
    constexpr int writers = 8;
    std::atomic<int> successes{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            // Each thread opens its own store, so a lock inside one object could not decide the
            // winner; the decision has to hold between instances.
            FileSecretStore store(dir_);
            const auto status = store.add(key, bytesOf(std::to_string(i)));
            if (status == status_success) ++successes;
            if (status == status_duplicate_item) ++duplicates;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(successes.load(), 1);
    // Other statuses are counted nowhere, so 1 success and 7 duplicates out of 8 also show that no
    // add failed in another way.
    EXPECT_EQ(duplicates.load(), writers - 1);
    EXPECT_EQ(filesInDir().size(), 1u);
}

TEST(SecretStoreDefaults, DirectoryFollowsXdgDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may invalidate the pointer getenv returned.
    const std::string savedValue = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // A non-fatal check, so that the variable is restored below even when it fails.
    EXPECT_EQ(FileSecretStore::defaultDirectory(), fs::path("/data/home/quillmere/secrets"));
    // The pointer, not the copied text, tells whether the variable was set at all: a variable set
    // to nothing is put back as such, and an unset one is removed again.
    if (saved) {
        ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace qm::secret_store
