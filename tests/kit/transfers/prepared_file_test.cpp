// Folder packing checked with the system's unzip: the archive tests clean, extracts to the same
// regular files, and neither a link out of the folder nor a FIFO gets into it.
#include "kit/transfers/prepared_file.h"
#include "tests/kit/transfers/transfer_test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace qm::transfers;
namespace tf = qm::transfers::test_files;

namespace {

// Each test owns one scratch directory for its whole body. The destructor also runs when an ASSERT
// returns early, so a failed test leaves nothing behind.
struct TempFolder {
    fs::path path;
    TempFolder() {
        char pattern[] = "/tmp/qm-prepared-XXXXXX";
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a writable
        // array and not a pointer to a literal.
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        // The error_code overload matters here: a filesystem error thrown from a destructor would
        // end the whole test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // std::system gives a wait status, not an exit code: on Linux, exit code 1 arrives as 256 and
    // WEXITSTATUS turns it back into 1. A shell ended by a signal becomes -1, so it cannot pass
    // for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuoted(const fs::path& path) {
    // Single quotes keep spaces and shell characters literal. The paths used here come from the
    // mkdtemp pattern and fixed names, none of which contains a single quote.
    return "'" + path.string() + "'";
}

}  // namespace

TEST(PreparedFile, PlainFileIsSentAsItIs) {
    TempFolder temp;
    const auto file = temp.path / "notes.txt";
    tf::write(file, tf::pattern(100));
    auto prepared = PreparedFile::prepare(file, (temp.path / "tmp").string());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->path, file.string());
    EXPECT_EQ(prepared->name, "notes.txt");
    EXPECT_FALSE(prepared->wasFolder);
    EXPECT_FALSE(prepared->temporary);
    // For a plain file the prepared path is the user's own file, so discard must leave it alone.
    // "tmp" was never created by the test, so its absence below shows that no staging took place.
    prepared->discard();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(temp.path / "tmp"));
}

TEST(PreparedFile, FolderPacksItsRegularFilesAndNothingFromOutside) {
    TempFolder temp;
    const auto photos = temp.path / "Photos";
    fs::create_directories(photos / "2024" / "summer");
    fs::create_directories(photos / "empty folder");
    // The sizes all differ (300,000, 5,000, 0 and 77 bytes), so contents stored under the wrong
    // name would fail the comparisons below.
    tf::write(photos / "2024" / "summer" / "beach.raw", tf::pattern(300'000, 7));
    tf::write(photos / "2024" / "index.txt", tf::pattern(5000, 8));
    tf::write(photos / "empty.txt", {});
    tf::write(photos / "résumé.txt", tf::pattern(77, 9));
    // Opening a FIFO for reading normally blocks until a writer appears, so a packer that opened
    // this one would hang instead of failing.
    ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);
    const std::string secret = "OUTSIDE-SECRET-0123456789";
    tf::write(temp.path / "secret.txt", std::vector<std::uint8_t>(secret.begin(), secret.end()));
    fs::create_symlink(temp.path / "secret.txt", photos / "outside-link");
    fs::create_symlink("../secret.txt", photos / "relative-outside");
    // This target contains Photos itself, so a walk that followed the link would come back to the
    // same folder again and again.
    fs::create_symlink(temp.path, photos / "folder-link");
    fs::create_symlink("2024/index.txt", photos / "inside-link");

    const auto root = temp.path / "cache" / "quillmere" / "tmp";
    auto prepared = PreparedFile::prepare(photos, root.string());
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_TRUE(prepared->wasFolder);
    EXPECT_EQ(prepared->name, "Photos.zip");
    ASSERT_TRUE(prepared->temporary);
    const fs::path folder(*prepared->temporary);
    EXPECT_EQ(folder.parent_path(), root);
    // rfind with position 0 can match only at index 0, which makes this a "starts with" check.
    EXPECT_EQ(folder.filename().string().rfind("quillmere-send-", 0), 0u);
    EXPECT_EQ(tf::modeOf(folder), 0700u);
    EXPECT_EQ(tf::modeOf(root), 0700u);
    EXPECT_EQ(prepared->path, (folder / "Photos.zip").string());
    EXPECT_EQ(tf::modeOf(prepared->path), 0600u);

    EXPECT_EQ(run("unzip -tq " + shellQuoted(prepared->path) + " >/dev/null"), 0);
    const auto archive = tf::read(prepared->path);
    EXPECT_EQ(std::search(archive.begin(), archive.end(), secret.begin(), secret.end()), archive.end());

    const auto out = temp.path / "out";
    fs::create_directories(out);
    // The cd affects only the child shell. The archive path has to be absolute for unzip to find
    // it from there.
    ASSERT_EQ(run("cd " + shellQuoted(out) + " && unzip -q " + shellQuoted(prepared->path)), 0);
    const auto unpacked = out / "Photos";
    EXPECT_EQ(tf::read(unpacked / "2024" / "summer" / "beach.raw"), tf::pattern(300'000, 7));
    EXPECT_EQ(tf::read(unpacked / "2024" / "index.txt"), tf::pattern(5000, 8));
    EXPECT_TRUE(fs::is_regular_file(unpacked / "empty.txt"));
    EXPECT_EQ(fs::file_size(unpacked / "empty.txt"), 0u);
    EXPECT_EQ(tf::read(unpacked / "résumé.txt"), tf::pattern(77, 9));
    EXPECT_TRUE(fs::is_directory(unpacked / "empty folder"));
    // fs::exists follows links and would not do here: an unpacked "relative-outside" would point
    // to the absent out/secret.txt and look missing even if it had been packed.
    EXPECT_FALSE(tf::exists((unpacked / "pipe").string()));
    EXPECT_FALSE(tf::exists((unpacked / "outside-link").string()));
    EXPECT_FALSE(tf::exists((unpacked / "relative-outside").string()));
    EXPECT_FALSE(tf::exists((unpacked / "folder-link").string()));
    ASSERT_TRUE(fs::is_symlink(unpacked / "inside-link"));
    EXPECT_EQ(fs::read_symlink(unpacked / "inside-link"), "2024/index.txt");
    // The regular files match byte for byte (links and the FIFO left out on both sides).
    fs::remove(photos / "pipe");
    for (const char* link : {"outside-link", "relative-outside", "folder-link"}) fs::remove(photos / link);
    // diff also exits non-zero for an entry found on one side only, so this covers missing and
    // extra names as well as contents.
    EXPECT_EQ(run("diff -r " + shellQuoted(photos) + " " + shellQuoted(unpacked)), 0);

    prepared->discard();
    EXPECT_FALSE(fs::exists(folder));
}

TEST(PreparedFile, FolderWithManyFiles) {
    TempFolder temp;
    const auto many = temp.path / "many";
    fs::create_directories(many);
    // File i holds i bytes, from the empty f0 up to f449.
    for (int i = 0; i < 450; ++i) tf::write(many / ("f" + std::to_string(i)), tf::pattern(std::size_t(i), std::uint32_t(i)));
    auto prepared = PreparedFile::prepare(many, (temp.path / "tmp").string());
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_EQ(run("unzip -tq " + shellQuoted(prepared->path) + " >/dev/null"), 0);
    // unzip -Z1 prints one name per line. The pattern needs an "f" after the slash, so an entry
    // for the folder itself is not counted.
    EXPECT_EQ(run("test $(unzip -Z1 " + shellQuoted(prepared->path) + " | grep -c '^many/f') -eq 450"), 0);
    prepared->discard();
}

TEST(PreparedFile, UnreadableFileInFolderIsAPermissionRefusal) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempFolder temp;
    const auto many = temp.path / "many";
    fs::create_directories(many);
    // Removing a file needs write permission on its folder, not on the file, so TempFolder can
    // still clean up after the chmod.
    tf::write(many / "locked", tf::pattern(10));
    ::chmod((many / "locked").c_str(), 0);
    auto refused = PreparedFile::prepare(many, (temp.path / "tmp").string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().permissionDenied);
    // is_empty throws if the folder does not exist, so this expects "tmp" to have been created and
    // the unfinished work inside it removed.
    EXPECT_TRUE(fs::is_empty(temp.path / "tmp"));
}

TEST(PreparedFile, MissingItemFails) {
    TempFolder temp;
    auto missing = PreparedFile::prepare((temp.path / "gone").string(), (temp.path / "tmp").string());
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().permissionDenied);
}
