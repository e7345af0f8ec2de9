/*
 * Feeds desktop entry text, file names and small folder trees built in temporary directories to
 * the application lookup, and checks which applications come out and under which IDs. The early
 * tests work on strings alone: one entry's text, its command line, its ID. The scan test then
 * needs real files, because precedence between folders shows only on disk. The last test joins
 * parsed entries to a made-up process folder, so no real process affects the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/applications/desktop_entries.h"
#include "platform/applications/running_apps.h"
#include "tests/support/test_env.h"

namespace qm::platform_applications {
namespace {

// Makes missing parent folders first, so a nested path such as kde4/sub.desktop needs no setup.
// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// a scan starts.
void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// The extra lines land in the same group after Exec, and each must bring its own newline.
std::string entry(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true\n" + extra;
}

TEST(DesktopEntry, ReadsTheMainGroupOnly) {
    // The spaces around "Name = " and at the line's end must go, while the escaped \s must survive
    // as a real space. Each later group holds a value that would show if it leaked in:
    // NoDisplay=true would make the entry unlistable, and "Second group" would replace the name.
    auto e = parseDesktopEntry(
        "# comment\n[Desktop Entry]\nType=Application\nName = Demo\\sApp \nName[de]=Anders\nIcon=demo\n"
        "Exec=\"/opt/my app/run\" %U\n[Desktop Action New]\nName=Other\nNoDisplay=true\n"
        "[Desktop Entry]\nName=Second group\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Demo App");
    EXPECT_EQ(e->icon, "demo");
    EXPECT_FALSE(e->noDisplay);
    EXPECT_TRUE(e->listable());
    EXPECT_EQ(execProgram(e->exec), "/opt/my app/run");
    EXPECT_EQ(execProgram("  firefox -new-window"), "firefox");
}

TEST(DesktopEntry, WhatIsNotListable) {
    const struct {
        std::string text;
        bool parses;
        bool listable;
    } cases[] = {
        {entry("A"), true, true},
        {entry("A", "NoDisplay=true\n"), true, false},
        {entry("A", "Hidden=true\n"), true, false},
        {"[Desktop Entry]\nType=Link\nName=A\nExec=/bin/true\n", true, false},
        {"[Desktop Entry]\nType=Application\nName=A\n", true, false},     // no command
        {"[Desktop Entry]\nType=Application\nExec=/bin/true\n", true, false},  // no name
        {"Type=Application\nName=A\nExec=/bin/true\n", false, false},     // no group
        {"[Desktop Entry]\nType=Application\nName=\xC3\x28\nExec=x\n", false, false},  // not UTF-8
        {"", false, false},
    };
    for (const auto& c : cases) {
        auto e = parseDesktopEntry(c.text);
        EXPECT_EQ(e.has_value(), c.parses) << c.text;
        // Rows that do not parse have no entry to ask, so their listable column is never compared.
        if (e) { EXPECT_EQ(e->listable(), c.listable) << c.text; }
    }
}

TEST(DesktopEntry, IDsAndRequestedIDs) {
    EXPECT_EQ(desktopFileID("org.example.App.desktop"), "org.example.App");
    // A subfolder becomes part of the ID with a dash for the slash, which is why "a/b" is refused
    // as an ID below.
    EXPECT_EQ(desktopFileID("kde4/konsole.desktop"), "kde4-konsole");
    EXPECT_FALSE(desktopFileID("readme.txt"));
    EXPECT_FALSE(desktopFileID(".desktop"));
    for (std::string_view bad : {"", "../x", "a/b", "..", "a\nb", "/usr/share/applications/x"})
        EXPECT_FALSE(plausibleID(bad)) << bad;
    EXPECT_TRUE(plausibleID("test.quillmere.Demo"));
}

TEST(ScanApplications, FirstFolderDecidesAnID) {
    test::TempDir dir;
    const auto user = dir.file("user"), system = dir.file("system");
    write(user + "/both.desktop", entry("User copy"));
    write(system + "/both.desktop", entry("System copy"));
    write(user + "/hidden.desktop", entry("Hidden", "Hidden=true\n"));
    write(system + "/hidden.desktop", entry("Would show"));
    write(system + "/kde4/sub.desktop", entry("Sub"));
    write(system + "/gone.desktop", entry("Gone", "TryExec=/nonexistent/program\n"));
    write(system + "/notes.txt", entry("Not an entry"));
    // Only two of the six files survive. The user's hidden.desktop is not listed itself, yet still
    // claims its ID, so the system's visible copy stays out too. gone.desktop drops out because
    // its TryExec program does not exist, and notes.txt for its ending. The missing folder in the
    // middle must not keep the system folder from being read.
    auto apps = scanApplications({user, dir.file("missing"), system});
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].id, "both");
    EXPECT_EQ(apps[0].entry.name, "User copy");
    EXPECT_EQ(apps[0].path, user + "/both.desktop");
    EXPECT_EQ(apps[1].id, "kde4-sub");
}

TEST(RunningIDs, ByLaunchedDesktopFileOrProgramName) {
    test::TempDir proc;
    std::vector<DesktopApp> apps{{"a", "/apps/a.desktop", *parseDesktopEntry(entry("A"))},
                                 {"b", "/apps/b.desktop", *parseDesktopEntry("[Desktop Entry]\nType=Application\nName=B\nExec=bprog %f\n")},
                                 {"c", "/apps/c.desktop", *parseDesktopEntry(entry("C"))}};
    std::filesystem::create_directories(proc.file("10"));
    // The length is given because a plain C string would end at the first NUL, after HOME=/root.
    // 10 characters, the NUL and 41 more make 52, so the last variable is written without a
    // closing NUL.
    std::ofstream(proc.file("10/environ"), std::ios::binary) << std::string("HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE=/apps/a.desktop\0", 52);
    std::filesystem::create_directories(proc.file("11"));
    std::filesystem::create_symlink("/usr/local/bin/bprog", proc.file("11/exe"));
    // Process 10 matches "a" by its environment alone, and 11 matches "b" because its exe link
    // ends in the program that Exec names. 12 has no folder and must be passed over. "c" shares
    // /bin/true with "a" but has no process, so it stays out.
    EXPECT_EQ(runningIDs(apps, {10, 11, 12, 0}, proc.path()), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qm::platform_applications
