// Received files' file-system steps: exclusive private creation that never follows a planted
// link, the rename that never replaces, the flushed copy, free space and the backup mark.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/files/moves.h"
#include "tests/support/test_env.h"

namespace qm::files {
namespace {

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileMoves, CreateExclusiveIsPrivateAndRefusesWhatIsThere) {
    test::TempDir dir;
    // With a umask of 0 nothing is masked out, so the 0600 seen below is the mode that was asked
    // for. The old umask returns before the first assertion, which could otherwise leave the test
    // early with it still cleared.
    const mode_t old = ::umask(0);
    auto made = create_exclusive(dir.file("a.part"), 0600);
    ::umask(old);
    ASSERT_TRUE(made.ok()) << made.error.text;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("a.part").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(create_exclusive(dir.file("a.part"), 0600).error.code, std::errc::file_exists);
    put(dir.file("target"), "keep");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.part").c_str()), 0);
    // The link's target exists, so following the link would open it; the text read next shows that
    // it was neither truncated nor written.
    EXPECT_FALSE(create_exclusive(dir.file("link.part"), 0600).ok());
    EXPECT_EQ(contents(dir.file("target")), "keep");
}

TEST(FileMoves, RenameNeverReplaces) {
    test::TempDir dir;
    put(dir.file("from"), "new");
    put(dir.file("taken"), "old");
    // A true result carries an error. After a refusal both names must still hold their own
    // contents, so the source is checked as well as the target.
    auto refused = rename_no_replace(dir.file("from"), dir.file("taken"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, std::errc::file_exists);
    EXPECT_EQ(contents(dir.file("taken")), "old");
    EXPECT_EQ(contents(dir.file("from")), "new");
    EXPECT_FALSE(rename_no_replace(dir.file("from"), dir.file("free")));
    EXPECT_EQ(contents(dir.file("free")), "new");
    EXPECT_EQ(::access(dir.file("from").c_str(), F_OK), -1);
}

TEST(FileMoves, CopySyncedCopiesWholeAndRefusesAnExistingTarget) {
    test::TempDir dir;
    // 3 MiB is well beyond usual buffer sizes, so a copy that stops after one read shows. As 7 is
    // odd, i * 7 runs through all 256 byte values before repeating, zero and newline among them.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    put(dir.file("src"), big);
    EXPECT_FALSE(copy_synced(dir.file("src"), dir.file("dst"), 0600));
    EXPECT_EQ(contents(dir.file("dst")), big);
    put(dir.file("other"), "old");
    EXPECT_TRUE(copy_synced(dir.file("src"), dir.file("other"), 0600));
    EXPECT_EQ(contents(dir.file("other")), "old");
    // A missing source must not leave an empty target behind.
    EXPECT_TRUE(copy_synced(dir.file("missing"), dir.file("dst2"), 0600));
    EXPECT_EQ(::access(dir.file("dst2").c_str(), F_OK), -1);
}

TEST(FileMoves, FreeSpaceAndBackupMark) {
    test::TempDir dir;
    auto space = free_bytes(dir.path());
    ASSERT_TRUE(space.ok());
    EXPECT_GT(*space.value, 0u);
    EXPECT_FALSE(free_bytes(dir.file("missing")).ok());

    ASSERT_FALSE(exclude_from_backup(dir.path()));
    char value[16] = {};
    // The mark is set before this probe, so exclude_from_backup has to report success even where
    // the file system keeps no such attributes; only the look at the value is skipped.
    const ssize_t n = ::getxattr(dir.path().c_str(), "user.xdg.robots.backup", value, sizeof value);
    if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "this file system keeps no user attributes";
    // getxattr returns a length and adds no terminator, so the string is built from n, 5 for
    // "false". A negative n becomes 0, which fails the comparison instead of turning into a huge
    // size.
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "false");
    EXPECT_TRUE(exclude_from_backup(dir.file("missing")));
}

}  // namespace
}  // namespace qm::files
