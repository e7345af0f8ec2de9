// The service folder's file rules: what a private file must be, bounded non-blocking reads,
// temporary files that never follow a planted link, whole-file replacement and locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace qm::files {
namespace {

// Leaves a fresh file with exactly the given mode. The unlink takes away a file or link already at
// the path, so nothing is written through it, and the chmod sets the mode whatever the umask is:
// 0644 stays 0644 even under a umask of 0077.
void put(const std::string& path, const std::string& text, mode_t mode) {
    ::unlink(path.c_str());
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the chmod and before a test reads it.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::string get(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link itself and not its target, so a mode check also shows whether a link is
// still there. The mask drops the file type and keeps the permission, setuid, setgid and sticky
// bits; a missing path gives 0, since the struct starts zeroed.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PlatformFiles, PrivateFilesMustBeOursAndExactly0600) {
    test::TempDir dir;
    put(dir.file("good"), "secret", 0600);
    auto good = open_private(dir.file("good"));
    ASSERT_TRUE(good.ok()) << good.error.text;
    EXPECT_EQ(*read_up_to(*good.value, 100).value, "secret");

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // The first three rows differ from a good file only in their mode; 0700 shows that being
    // closed to others is not enough. The folder and the FIFO are made with 0600, so it must be
    // their type that is refused, and the link leads to the file accepted above, so it must be the
    // link.
    const Case unsafe[] = {
        {"readable by others", [](const std::string& p) { put(p, "x", 0644); }},
        {"group readable", [](const std::string& p) { put(p, "x", 0640); }},
        {"owner execute", [](const std::string& p) { put(p, "x", 0700); }},
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0600); }},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a link to a good file", [&](const std::string& p) { ::symlink(dir.file("good").c_str(), p.c_str()); }},
    };
    int n = 0;
    for (const Case& c : unsafe) {
        // Each row gets a path of its own, because put's unlink could not clear away the folder an
        // earlier row made.
        const std::string path = dir.file("case" + std::to_string(n++));
        c.make(path);
        auto r = open_private(path);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error.text, unsafe_text) << c.name;
        EXPECT_EQ(r.error.code, std::errc::permission_denied) << c.name;
    }
    // A file that is not there keeps its own error code, so a caller can tell it from one that is
    // there but refused.
    auto missing = open_private(dir.file("missing"));
    EXPECT_EQ(missing.error.code, std::errc::no_such_file_or_directory);

    // Giving a file to another owner needs privilege, so this part runs only as root. The mode is
    // a correct 0600, which leaves the owner as the only ground for refusal.
    if (::geteuid() == 0) {
        put(dir.file("theirs"), "x", 0600);
        ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(open_private(dir.file("theirs")).error.text, unsafe_text);
    }
}

TEST(PlatformFiles, PlainReadsAreBoundedAndNeverBlock) {
    test::TempDir dir;
    put(dir.file("small"), std::string(100, 'a'), 0644);
    // The limit is inclusive: 100 bytes pass with a limit of 100, and with 99 the read fails
    // instead of returning a shortened text.
    EXPECT_EQ(read_plain(dir.file("small"), 100).value->size(), 100u);
    auto big = read_plain(dir.file("small"), 99);
    EXPECT_FALSE(big.ok());
    EXPECT_EQ(big.error.code, std::errc::file_too_large);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test here.
    EXPECT_EQ(read_plain(dir.file("fifo"), 100).error.text, "not a regular file");
    EXPECT_EQ(read_plain(dir.path(), 100).error.text, "not a regular file");
    // A link is never followed, even to a readable regular file: root reads these files, and
    // whoever may write the folder would otherwise choose any file on the system.
    ASSERT_EQ(::symlink(dir.file("small").c_str(), dir.file("link").c_str()), 0);
    const auto linked = read_plain(dir.file("link"), 100);
    EXPECT_FALSE(linked.ok());
    EXPECT_EQ(linked.error.text, "a symbolic link, not a regular file");
}

TEST(PlatformFiles, ExclusiveWritesSetTheirModeAndNeverFollowALink) {
    test::TempDir dir;
    // The two umasks test opposite mistakes: 0077 would cut a requested 0644 down to 0600, while 0
    // removes nothing, so 0600 must come from the call itself. The umask belongs to the whole
    // process, hence the old one is put back.
    const mode_t old_mask = ::umask(0077);
    ASSERT_FALSE(write_exclusive(dir.file("open"), "status", 0644, false));
    ::umask(0);
    ASSERT_FALSE(write_exclusive(dir.file("private"), "key", 0600, true));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.file("open")), 0644u);
    EXPECT_EQ(mode_of(dir.file("private")), 0600u);

    put(dir.file("victim"), "precious", 0644);
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("planted").c_str()), 0);
    // A false result means no error. The write succeeds although a link is in the way: the link
    // gives place to a new regular file and its target keeps its text.
    ASSERT_FALSE(write_exclusive(dir.file("planted"), "overwrite?", 0600, false));
    EXPECT_EQ(get(dir.file("victim")), "precious");
    EXPECT_EQ(get(dir.file("planted")), "overwrite?");
    EXPECT_EQ(mode_of(dir.file("planted")), 0600u);

    EXPECT_TRUE(write_exclusive(dir.file("no/such/folder"), "x", 0600, false));
}

TEST(PlatformFiles, ReplaceKeepsTheOldFileOnFailure) {
    test::TempDir dir;
    put(dir.file("service.json"), "old", 0600);
    ASSERT_FALSE(replace_file(dir.file("service.json"), dir.file("service.new"), "new", 0600, true));
    EXPECT_EQ(get(dir.file("service.json")), "new");
    EXPECT_NE(::access(dir.file("service.new").c_str(), F_OK), 0);

    // A folder in the way of the rename: the old file stays and no temporary file is left.
    ASSERT_EQ(::mkdir(dir.file("busy").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("busy/inside").c_str(), 0700), 0);
    EXPECT_TRUE(replace_file(dir.file("busy"), dir.file("busy.new"), "x", 0600, false));
    EXPECT_NE(::access(dir.file("busy.new").c_str(), F_OK), 0);
}

TEST(PlatformFiles, ExtensionsAndLocks) {
    // Only a dot inside the last path component starts an extension. The one in the folder "/a.b"
    // and the leading one of ".hidden" do not, so there the new extension is appended.
    EXPECT_EQ(with_extension("/a/service.json", "new"), "/a/service.new");
    EXPECT_EQ(with_extension("/a.b/paths", "new"), "/a.b/paths.new");
    EXPECT_EQ(with_extension("/a/.hidden", "new"), "/a/.hidden.new");
    EXPECT_EQ(with_extension("status.json", "new"), "status.new");

    test::TempDir dir;
    const std::string path = dir.file("peers.json.lock");
    {
        auto lock = Lock::acquire(path);
        ASSERT_TRUE(lock.ok()) << lock.error.text;
        // flock ties a lock to the open file description, not to the process, so a second open
        // conflicts here just as another process would. LOCK_NB makes it fail at once instead of
        // waiting forever.
        File other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);  // held
    }
    // Opened without O_CREAT, so this also needs the lock file to outlive the lock.
    File other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);  // released with the lock
    EXPECT_EQ(mode_of(path), 0600u);
}

}  // namespace
}  // namespace qm::files
