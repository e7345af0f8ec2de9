#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "daemon/hosts/hosts.h"
#include "tests/support/test_env.h"

namespace quillmere_net::hosts {
namespace {

const std::string begin(begin_marker);
const std::string end(end_marker);

std::string key(std::uint8_t k0, std::uint8_t k1) {
    static const char* hex = "0123456789abcdef";
    std::string k;
    k += hex[k0 >> 4];
    k += hex[k0 & 15];
    k += hex[k1 >> 4];
    k += hex[k1 & 15];
    return k + std::string(60, '7');
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HostsLabel, Names) {
    const std::pair<const char*, const char*> cases[] = {
        {"Living Room\u2019s Mac", "living-rooms-mac"},
        {"cafe\u0301 Mac", "caf-mac"},
        {"\u2605\u2605 \U0001F600", "device"},
        {"", "device"},
        {"--Studio--", "studio"},
        {"Bob's  MacBook Pro (2)", "bobs-macbook-pro-2"},
        {"\u00C9cole", "cole"},                       // é is not ASCII: dropped to "-" and trimmed
        {"\U0001F44D\U0001F3FDok", "ok"},             // emoji with a skin tone: one character
        {"ANDREW", "andrew"},
    };
    for (auto [name, label] : cases) EXPECT_EQ(dns_label(name), label) << name;

    const std::string long_name = std::string(62, 'a') + " b";
    EXPECT_EQ(dns_label(long_name), std::string(62, 'a') + "-");  // the cut may leave a dash
    EXPECT_EQ(dns_label(std::string(100, 'x')).size(), 63u);
}

TEST(HostsTable, AddressesAndDuplicateNames) {
    const std::vector<Peer> peers = {
        {"Studio", key(0x12, 0xFE)}, {"Studio", " " + key(0x12, 0xFF) + "\n"}, {"broken", "abc"},
        {"Studio", key(0x12, 0x00)}, {"Studio-2", key(0x01, 0x02)}};
    const Table t = table(peers);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], (Entry{"studio.quillmere", {10, 77, 18, 1}}));
    EXPECT_EQ(t[1], (Entry{"studio-2.quillmere", {10, 77, 18, 2}}));
    EXPECT_EQ(t[2], (Entry{"studio-3.quillmere", {10, 77, 18, 1}}));
    EXPECT_EQ(t[3], (Entry{"studio-2-2.quillmere", {10, 77, 1, 3}}));
}

TEST(HostsRewrite, Cases) {
    const Table t = {{"studio.quillmere", {10, 77, 18, 1}}};
    const std::string block = begin + "\n10.77.18.1\tstudio.quillmere\n" + end + "\n";
    struct Case {
        const char* what;
        std::string text;
        Table table;
        std::string expected;
    };
    const Case cases[] = {
        {"appended after a missing LF", "127.0.0.1 localhost", t, "127.0.0.1 localhost\n" + block},
        {"empty file", "", t, block},
        {"CR LF text", "127.0.0.1 localhost\r\n", t,
         "127.0.0.1 localhost\r\n" + begin + "\r\n10.77.18.1\tstudio.quillmere\r\n" + end + "\r\n"},
        {"old block replaced in place",
         "a\n" + begin + "\n10.77.1.2 old.quillmere\n" + end + "\nb\n", t, "a\n" + block + "b\n"},
        {"lost end marker", "a\n" + begin + "\n10.77.1.2 old.quillmere\n# mine\n10.77.3.3 x.quillmere\n", t,
         "a\n" + block + "# mine\n10.77.3.3 x.quillmere\n"},
        {"stray end marker kept", end + "\na\n", t, end + "\na\n" + block},
        {"two blocks", begin + "\n10.77.1.1 a.quillmere\n" + end + "\nmid\n" + begin + "\n" + end + "\n", t,
         block + "mid\n"},
        {"empty table removes", "a\n" + block + "b\n", {}, "a\nb\n"},
        {"not our entry", begin + "\n192.168.1.1 a.quillmere\n10.77.1.1 a.quillmere extra\n" + end + "\n", {},
         "192.168.1.1 a.quillmere\n10.77.1.1 a.quillmere extra\n"},
        {"nested begin markers", begin + "\n" + begin + "\n10.77.1.1 abc.quillmere\n" + end + "\n", t, block},
        {"invalid UTF-8 is not an entry", begin + "\n10.77.1.1 \xff.quillmere\n" + end + "\n", {},
         "10.77.1.1 \xff.quillmere\n"},
        {"addresses outside the overlay are not entries", begin + "\n10.78.1.1 a.quillmere\n" + end + "\n", {},
         "10.78.1.1 a.quillmere\n"},
    };
    for (const Case& c : cases) {
        const std::string once = rewrite(c.text, c.table);
        EXPECT_EQ(once, c.expected) << c.what;
        EXPECT_EQ(rewrite(once, c.table), once) << c.what << " (second rewrite)";
    }
}

// Someone's own line inside a closed block stays where it stood and the block goes on: our stale
// lines and the end marker after it go too, instead of staying in the file for good.
TEST(HostsRewrite, APersonsLineInsideTheBlockKeepsTheBlockGoing) {
    const Table t = {{"studio.quillmere", {10, 77, 18, 1}}};
    const std::string block = begin + "\n10.77.18.1\tstudio.quillmere\n" + end + "\n";
    const std::string text = "a\n" + begin + "\n10.77.1.2\told.quillmere\n# mine\n10.77.1.3 stale.quillmere\n" + end +
                             "\nz\n";
    const std::string once = rewrite(text, t);
    EXPECT_EQ(once, "a\n" + block + "# mine\nz\n");
    EXPECT_EQ(rewrite(once, t), once);
    EXPECT_EQ(rewrite(once, {}), "a\n# mine\nz\n");
    EXPECT_EQ(rewrite(text, {}), "a\n# mine\nz\n");
    // The end marker looked for is the block's own: a later block's marker doesn't close a block
    // that lost its end, so the lines between the two stay.
    EXPECT_EQ(rewrite(begin + "\n# mine\n10.77.3.3 x.quillmere\n" + begin + "\n10.77.1.1 b.quillmere\n" + end + "\n", t),
              block + "# mine\n10.77.3.3 x.quillmere\n");
}

// The daemon's writer: the temporary file's name, a concurrent writer left alone, and the
// failure text.
TEST(HostsFile, WriteWithOptionsLeavesAConcurrentWriterAlone) {
    qm::test::TempDir dir;
    const std::string path = dir.file("hosts");
    std::ofstream(path) << "127.0.0.1 localhost\n";
    FileState seen;
    ASSERT_FALSE(look(path, seen));
    ASSERT_TRUE(seen.exists);
    std::ofstream(path, std::ios::app) << "192.168.1.9 printer\n";  // another program's write
    WriteOptions options;
    options.temp_suffix = ".mine";
    options.unchanged_since = &seen;
    std::error_code error;
    EXPECT_EQ(write_file(path, "new\n", options, error), Write::raced);
    EXPECT_EQ(read(path), "127.0.0.1 localhost\n192.168.1.9 printer\n");
    EXPECT_EQ(qm::test::shell("ls -A " + dir.path()).output, "hosts\n");

    ASSERT_FALSE(look(path, seen));
    EXPECT_EQ(write_file(path, "new\n", options, error), Write::done);
    EXPECT_FALSE(error);
    EXPECT_EQ(read(path), "new\n");

    FileState missing;
    ASSERT_FALSE(look(dir.file("absent"), missing));
    EXPECT_FALSE(missing.exists);
    EXPECT_TRUE(look(dir.file("hosts") + "/x", missing));
    EXPECT_EQ(write_file(dir.file("hosts") + "/x", "t\n", options, error), Write::failed);
    EXPECT_EQ(error, std::errc::not_a_directory);
}

TEST(HostsFile, WriteReplacesAndKeepsMode) {
    qm::test::TempDir dir;
    const std::string path = dir.file("hosts");
    std::ofstream(path) << "127.0.0.1 localhost\n";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const Table t = {{"studio.quillmere", {10, 77, 18, 1}}};
    ASSERT_FALSE(update_file(path, t));
    const std::string first = read(path);
    EXPECT_NE(first.find("10.77.18.1\tstudio.quillmere\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_FALSE(update_file(path, t));
    EXPECT_EQ(read(path), first);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(qm::test::shell("ls -A " + dir.path()).output, "hosts\n");
    EXPECT_TRUE(update_file(dir.file("absent"), t));
}

// In a private mount namespace (a forked child), the hosts file is a bind mount: it can't be
// renamed over, so it is overwritten in place; glibc then resolves the names from it.
TEST(HostsFile, BindMountedHostsFileResolvesThroughGlibc) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("getent");
    qm::test::TempDir dir;
    const std::string path = dir.file("hosts");
    const std::string original = "127.0.0.1\tlocalhost\n" + begin + "\n10.77.9.9\told.quillmere\n" + end + "\n";
    std::ofstream(path) << original;
    const Table t = table({{"Living Room\u2019s Mac", key(0x12, 0xFE)}, {"Studio", key(0x05, 0x06)}});

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
        if (update_file("/etc/hosts", t)) ::_exit(13);
        const std::string after_first = read("/etc/hosts");
        if (update_file("/etc/hosts", t)) ::_exit(14);
        if (read("/etc/hosts") != after_first) ::_exit(15);
        // The daemon's writer says so before it writes in place.
        std::string told;
        WriteOptions options;
        options.temp_suffix = ".test-temp";
        options.writing_in_place = [&told](const std::string& p) { told = p; };
        std::error_code error;
        if (write_file("/etc/hosts", after_first + "# again\n", options, error) != Write::done) ::_exit(17);
        if (told != "/etc/hosts" || read("/etc/hosts") != after_first + "# again\n") ::_exit(18);
        if (write_file("/etc/hosts", after_first, options, error) != Write::done) ::_exit(19);
        if (::access("/etc/hosts.test-temp", F_OK) == 0) ::_exit(20);
        const std::string out = dir.file("getent.out");
        ::execl("/bin/sh", "sh", "-c",
                ("getent hosts living-rooms-mac.quillmere studio.quillmere > " + out).c_str(), nullptr);
        ::_exit(16);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read(dir.file("getent.out")), "10.77.18.1      living-rooms-mac.quillmere\n"
                                            "10.77.5.7       studio.quillmere\n");
    // The bind-mounted file itself was rewritten: the old entry is gone, the rest kept.
    const std::string now = read(path);
    EXPECT_EQ(now.find("old.quillmere"), std::string::npos);
    EXPECT_EQ(now.rfind("127.0.0.1\tlocalhost\n" + begin, 0), 0u);
}


// A service kept from writing its folder but given the file (systemd's ProtectSystem=strict with
// ReadWritePaths=/etc/hosts): no temporary file can be made beside it, so the file is written
// in place; a file someone changed since it was read is still left alone.
TEST(HostsFile, AReadOnlyFolderWithAWritableFileIsWrittenInPlace) {
    QM_REQUIRE_NAMESPACES();
    qm::test::TempDir dir;
    const std::string folder = dir.file("etc");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/hosts";
    std::ofstream(path) << "127.0.0.1\tlocalhost\n";
    const Table t = table({{"Studio", key(0x05, 0x06)}});

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ::_exit(12);
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) ::_exit(13);
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(14);
        if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0) ::_exit(15);
        if (std::ofstream(folder + "/probe")) ::_exit(16);  // the folder really is read-only
        FileState before;
        if (look(path, before)) ::_exit(17);
        std::string told;
        WriteOptions options;
        options.writing_in_place = [&told](const std::string& p) { told = p; };
        options.unchanged_since = &before;
        std::error_code error;
        std::string text = "127.0.0.1\tlocalhost\n";
        if (write_file(path, text + "# ours\n", options, error) != Write::done) ::_exit(18);
        if (told != path || read(path) != text + "# ours\n") ::_exit(19);
        // `before` no longer matches: a second write with it must not land.
        if (write_file(path, text + "# late\n", options, error) != Write::raced) ::_exit(20);
        if (read(path) != text + "# ours\n") ::_exit(21);
        if (update_file(path, t)) ::_exit(22);
        ::_exit(read(path).find("10.77.5.7\tstudio.quillmere\n") == std::string::npos ? 23 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read(path).find("studio.quillmere"), std::string::npos);
    EXPECT_EQ(qm::test::shell("ls -A " + folder).output, "hosts\n");
}

}  // namespace
}  // namespace quillmere_net::hosts
