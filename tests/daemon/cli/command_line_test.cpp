// The command line as a person meets it: each invocation of the built program with its exact
// output and exit status.
#include <gtest/gtest.h>
#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "constants/build_version.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/support/test_env.h"

namespace {

using quillmered::test::run_quillmered;

// Last lines of both usage texts below, held once so the two can't drift apart. It ends without a
// newline: `program_usage` adds its own, while the expectations built on `usage` add it where they
// are used. It has to stay above them, since the strings of a file are initialised from top to
// bottom.
const std::string edits_note =
    "join, role, allow, remove and relay with a word change only a folder named with --dir:\n"
    "the service's own configuration is Quillmere Host's (its Add Computer window and device list).";

// The text for the command words (join, status, peers and so on). It is expected on standard
// output with status 0 when help was asked for, and on standard error with status 1 after a
// complaint about the arguments. It carries no final newline, so the cases write `usage + "\n"`.
const std::string usage =
    "Usage:\n"
    "  quillmered join --dir <dir> [--name <n>]   join another computer's network: paste the invite from its Add Computer window\n"
    "  quillmered status                          this computer and its paired devices\n"
    "  quillmered peers                           the paired devices\n"
    "  quillmered role [auto|overseer|never]      whether this computer helps others connect\n"
    "  quillmered allow <device> all|<rule>\u2026      what a device may reach here, e.g. tcp:22 udp:5353-5354\n"
    "  quillmered relay [allow|refuse|off]        whether your devices may use Quillmere's relay; off: not this computer\n"
    "  quillmered relay <device> on|off           also wait at the relay for a device that isn't your own\n"
    "  quillmered remove <device>                 unpair a device\n"
    "Each takes --dir <folder> (default: the service's folder).\n" + edits_note;

// Continues the sentence `can't use "..."`, hence the leading full stop. It follows words the
// program can't use before a command word is recognised, such as `serve`, and a `--dir` with no
// folder after it.
const std::string main_usage =
    ". Usage: quillmered [--dir <folder>] [--hosts <file>] [--log <file>] | install | uninstall | join | status | peers | role | "
    "allow | relay | remove | --version | --generate-key | --check-config <file> | --check-grants <file>\n";

// Help of the program as a whole, also shown by install and uninstall. Unlike `usage` it already
// ends in a newline, so the cases compare with it as it stands.
const std::string program_usage =
    "Usage:\n"
    "  quillmered [--dir <folder>] [--hosts <file>]  run the network service (as root)\n"
    "             [--log <file>]                     its log lines also to a file (without --dir: /var/log/quillmered.log)\n"
    "  quillmered install | uninstall                start the service at boot, or stop and remove it\n"
    "  quillmered --version | --help                 the version, or this text\n"
    "  quillmered --generate-key                     print a new key pair\n"
    "  quillmered --check-config <file>              check a peers.json\n"
    "  quillmered --check-grants <file>              check a grants file\n"
    "  quillmered join --dir <dir> [--name <n>]      join another computer's network: paste the invite from its Add Computer window\n"
    "  quillmered status                             this computer and its paired devices\n"
    "  quillmered peers                              the paired devices\n"
    "  quillmered role [auto|overseer|never]         whether this computer helps others connect\n"
    "  quillmered allow <device> all|<rule>\u2026         what a device may reach here, e.g. tcp:22 udp:5353-5354\n"
    "  quillmered relay [allow|refuse|off]           whether your devices may use Quillmere's relay; off: not this computer\n"
    "  quillmered relay <device> on|off              also wait at the relay for a device that isn't your own\n"
    "  quillmered remove <device>                    unpair a device\n"
    "The commands from join on take --dir <folder> (default: the service's folder).\n" + edits_note + "\n";

const std::string zeros(60, '0');

// Replaces whatever the file held. The stream is a temporary, closed at the end of the statement,
// so the text is in place before a program started on the next line reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using A = std::vector<std::string>;

// One invocation and what must come of it. The tables fill it by position, so the order of the
// fields matters: arguments, standard output, standard error, exit status.
struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Runs the program in a mount namespace of its own, its output in `out` and `err`; `inside`
// prepares the namespace (its mounts, the environment, whom the program runs as) and says whether
// that worked.
quillmered::test::Outcome run_in_mount_namespace(const A& args, const std::string& out, const std::string& err,
                                                 const std::function<bool()>& inside) {
    // The child alone changes its mounts, environment and user; the test process keeps its own.
    // The child leaves only through `execv` or `_exit`, never by returning, which would run the
    // rest of the tests a second time.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Done first, while the child still has the test's rights and sees its paths: a run that
        // later becomes another user then writes to files already open. Opening with "w" empties
        // them, so a caller may use the same two files for run after run. The codes 90 to 93 tell
        // which step of the preparation failed, and 127 that the program couldn't be started.
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(90);
        // Needs privilege, which is why the tests that come here skip themselves unless they run
        // as root.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(91);
        // A new namespace starts with the sharing settings of the old one. Where / is shared, a
        // mount made here would also appear on the machine itself, over its real folders, so the
        // whole tree is made private before `inside` mounts anything.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(92);
        if (!inside()) ::_exit(93);
        const std::string program = quillmered::test::binary_path();
        // `execv` wants an array of `char*` closed by a null pointer. The pointers lead into
        // `program` and `args`, which both live until the program replaces this process.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Waiting comes before reading, so that both files are complete. A program ended by a signal
    // gives -1, which no expected status equals.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {quillmered::test::slurp(out), quillmered::test::slurp(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Gives each test two folders of its own: `dir` with a configuration and some damaged files,
// `empty` with nothing in it. The fixture is built anew for each test, so a test may edit or spoil
// its files without touching another's.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The two devices differ so that the reports have something to tell apart. Work Laptop has
        // an address, two rules and counts as the owner's own; Phone has no rules, which reads as
        // "may reach everything here", has an end date and helps others connect. No answer about
        // the relay is given, hence "relay not answered". Many expected texts in this file are
        // drawn from these values.
        write(dir.file("peers.json"),
              "{\"role\":\"overseer\",\"lighthouse\":true,\"peers\":["
              "{\"name\":\"Work Laptop\",\"public_key\":\"0a0b" + zeros +
                  "\",\"endpoint\":\"192.0.2.7:47200\",\"allow\":[\"tcp:22\",\"udp:5353-5354\"],\"own\":true},"
              "{\"name\":\"Phone\",\"public_key\":\"1415" + zeros + "\",\"expires_at\":4102444800,\"lighthouse\":true}]}");
        // Valid JSON of the wrong shape: the peers are a number, not a list.
        write(dir.file("bad.json"), "{\"peers\": 3}");
        write(dir.file("grants-bad.json"), "[]");
        // Names this machine alone and no other device, so the check counts 0.
        write(dir.file("grants.json"), "{\"me\":\"" + std::string(64, 'a') + "\"}");
    }
    qm::test::TempDir dir;
    qm::test::TempDir empty;
};

// The cases only report or are refused, so they leave `dir` as it was and may stand in any order.
TEST_F(CommandLine, InvocationsAnswerWithExactTextsAndStatus) {
    const std::string d = dir.path();
    // Some rows fix fine points of reading the arguments. The word after `--dir` is taken as the
    // folder even when it is `--help`, so that row reports a folder of that name instead of
    // showing help. `--name` is known to join and refused by peers. Without `--dir`, `role bogus`
    // is refused for the folder before the word itself is judged; with it, `Overseer` is refused
    // because the capital letter counts.
    const std::vector<Case> cases = {
        {A{"--version"}, "quillmered " + std::string(qm::constants::build_version()) + "\n", "", 0},
        {A{"--dir"}, "", "quillmered: can't use \"--dir\"" + main_usage, 1},
        {A{"--dir", d, "more"}, "", "quillmered: can't use \"more\"" + main_usage, 1},
        {A{"--hosts", "h", "--dir"}, "", "quillmered: can't use \"--dir\"" + main_usage, 1},
        {A{"serve"}, "", "quillmered: can't use \"serve\"" + main_usage, 1},
        {A{"--check-config", "/nonexistent/peers.json"}, "",
         "quillmered: can't read /nonexistent/peers.json: No such file or directory\n", 1},
        {A{"--check-config", dir.file("peers.json")},
         "ok: 2 paired devices, role overseer; relay not answered; 1 of the owner's own\n", "", 0},
        {A{"status", "--generate-key"}, "", "quillmered status: can't use \"--generate-key\".\n" + usage + "\n", 1},
        {A{"status", "--dir", "--help"}, "The network service isn't running (no status in --help).\nPaired devices: 0 (quillmered peers)\n", "", 0},
        {A{"status", "--dir", d, "-h"}, usage + "\n", "", 0},
        {A{"status", "--dir", empty.path()},
         "The network service isn't running (no status in " + empty.path() + ").\nPaired devices: 0 (quillmered peers)\n", "", 0},
        {A{"status", "--dir"}, "", "quillmered status: --dir needs a folder\n", 1},
        {A{"peers", "extra", "--dir", d}, "", "quillmered peers: " + usage + "\n", 1},
        {A{"relay", "a", "b", "c", "--dir", d}, "", "quillmered relay: " + usage + "\n", 1},
        {A{"peers", "--name", "x"}, "", "quillmered peers: can't use \"--name\".\n" + usage + "\n", 1},
        {A{"join", "--name"}, "", "quillmered join: --name needs a name\n", 1},
        {A{"peers", "--dir", d},
         "Work Laptop \u2014 work-laptop.quillmere (10.77.10.12, fd71:6c6d:7265:a0b::)\n"
         "  at 192.0.2.7:47200; may reach tcp:22, udp:5353-5354\n"
         "Phone \u2014 phone.quillmere (10.77.20.22, fd71:6c6d:7265:1415::)\n"
         "  helps others connect; may reach everything here; until 4102444800 (Unix time)\n",
         "", 0},
        {A{"peers", "--dir", empty.path()}, "No paired devices. Join another computer's network: quillmered join <invite>.\n", "", 0},
        {A{"role", "bogus"}, "",
         "quillmered role: Quillmere Host keeps this computer's role: change it in Quillmere Host's settings, Advanced "
         "\u2192 Private network \u2192 \u201cLighthouse role\u201d (this command changes only a service folder named "
         "with --dir)\n",
         1},
        {A{"role", "Overseer", "--dir", d}, "",
         "quillmered role: the role is auto (decide by itself), overseer (always help others connect) or never\n", 1},
        {A{"remove", "nobody", "--dir", d}, "", "quillmered remove: no paired device called \u201cnobody\u201d (see quillmered peers)\n", 1},
        {A{"allow", "phone", "tcp:22", "all", "--dir", d}, "",
         "quillmered allow: \u201call\u201d isn't a rule: use tcp:22, udp:5353-5354 or any:8765, or all\n", 1},
        {A{"relay", "maybe", "--dir", d}, "",
         "quillmered relay: \u201cmaybe\u201d isn't allow, refuse or off (for one device: quillmered relay <device> on|off)\n", 1},
        {A{"relay", "phone", "up", "--dir", d}, "", "quillmered relay: \u201cup\u201d isn't on or off\n", 1},
    };
    // `shown` puts the arguments into a failure message, as all rows fail on the same lines.
    // EXPECT rather than ASSERT lets the remaining rows run after a failure.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        auto o = run_quillmered(c.args);
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.status, c.status) << shown;
    }
}

// Only the fixed parts of these messages are compared; the reason in between comes from the reader
// and is left open.
TEST_F(CommandLine, BadConfigurationAndGrantsFilesAreRefusedWithTheReadersText) {
    auto bad = run_quillmered({"--check-config", dir.file("bad.json")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("quillmered: bad config: ")) << bad.err;

    auto damaged = run_quillmered({"status", "--dir", dir.path()});
    // Text that is no JSON at all, put over the good configuration. The message must name the file
    // and then give the reason in brackets, so its start and its end are checked apart.
    write(dir.file("peers.json"), "{nope");
    damaged = run_quillmered({"peers", "--dir", dir.path()});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(damaged.err.starts_with("quillmered peers: " + dir.file("peers.json") + " is damaged (")) << damaged.err;
    EXPECT_TRUE(damaged.err.ends_with("); fix or delete it\n")) << damaged.err;

    // An empty list where the good grants file has an object.
    auto grants = run_quillmered({"--check-grants", dir.file("grants-bad.json")});
    EXPECT_EQ(grants.status, 1);
    EXPECT_TRUE(grants.err.starts_with("quillmered: bad grants file: ")) << grants.err;

    // With both checks named, only the grants are looked at.
    auto both = run_quillmered({"--check-config", dir.file("bad.json"), "--check-grants", dir.file("grants.json")});
    // bad.json fails when it is checked alone, as above, so status 0 here shows that it wasn't
    // read.
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out, "ok: the grants let 0 device(s) onto this machine's private network\n");
}

// Root runs these commands: a file of the service folder that is a link is never read through,
// whatever it leads to, and an edit never writes through one.
TEST_F(CommandLine, AFileOfTheFolderThatIsALinkIsRefusedUnread) {
    // The folder used is `empty`, and the link in it leads to the good configuration in `dir`.
    // That file would be accepted if it were read, so the refusal can only be about the link.
    const std::string d = empty.path();
    ASSERT_EQ(::symlink(dir.file("peers.json").c_str(), empty.file("peers.json").c_str()), 0);
    const std::string refused = "can't read " + empty.file("peers.json") + ": a symbolic link, not a regular file\n";
    for (const std::string command : {"peers", "status"}) {
        auto o = run_quillmered({command, "--dir", d});
        EXPECT_EQ(o.status, 1) << command;
        EXPECT_EQ(o.out, "") << command;
        EXPECT_EQ(o.err, "quillmered " + command + ": " + refused) << command;
    }
    // The file the link leads to is read by its own path before and after the edit: an edit that
    // wrote through the link would change it.
    const std::string before = quillmered::test::slurp(dir.file("peers.json"));
    auto edit = run_quillmered({"role", "never", "--dir", d});
    EXPECT_EQ(edit.status, 1);
    EXPECT_EQ(edit.err, "quillmered role: " + refused);
    EXPECT_EQ(quillmered::test::slurp(dir.file("peers.json")), before);
}

TEST_F(CommandLine, GenerateKeyPrintsAPairAndWritesNothing) {
    // `--hosts` names a file that doesn't exist yet, so a run that did more than print the keys
    // could be seen by the file appearing.
    auto o = run_quillmered({"--hosts", dir.file("hosts"), "--generate-key"});
    EXPECT_EQ(o.status, 0);
    // `regex_match` must cover the whole output, so an extra line would fail. 64 hex digits are 32
    // bytes.
    EXPECT_TRUE(std::regex_match(o.out, std::regex("private_key [0-9a-f]{64}\npublic_key [0-9a-f]{64}\n"))) << o.out;
    EXPECT_FALSE(std::ifstream(dir.file("hosts")).good());
    // A second run must give another pair; a fixed or badly seeded key would pass the pattern
    // above.
    auto again = run_quillmered({"--generate-key"});
    EXPECT_NE(again.out, o.out);
}

// The steps build on each other: each run works on the peers.json that the one before it left, so
// their order can't be changed.
TEST_F(CommandLine, EditsChangeTheFileAndReportsFollow) {
    const std::string d = dir.path();
    // The device is found by its short name whatever the case. Rules may come joined by commas, as
    // separate words or with spaces around them: these two words become three rules. They replace
    // the old ones, so udp:5353-5354 is gone afterwards.
    auto o = run_quillmered({"allow", "WORK-LAPTOP", "tcp:22,udp:53", " any:80 ", "--dir", d});
    EXPECT_EQ(o.out, "\u201cWork Laptop\u201d may reach only tcp:22, udp:53, any:80 on this computer.\n");
    o = run_quillmered({"role", "never", "--dir", d});
    EXPECT_EQ(o.out, "Role: never.\n");
    // A device can also be named by its address, here the one Phone has from its key.
    o = run_quillmered({"remove", "10.77.20.22", "--dir", d});
    EXPECT_EQ(o.out, "Removed \u201cPhone\u201d. To link again, make a new invite on it.\n");
    // Reads the file back through another command: two devices have become one and overseer has
    // become never, while the one of the owner's own is still there.
    o = run_quillmered({"--check-config", dir.file("peers.json")});
    EXPECT_EQ(o.out, "ok: 1 paired devices, role never; relay not answered; 1 of the owner's own\n");
    o = run_quillmered({"peers", "--dir", d});
    EXPECT_NE(o.out.find("may reach tcp:22, udp:53, any:80"), std::string::npos) << o.out;
}

// Asking for help never does the work: every command word given -h or --help prints its usage,
// exits 0 and leaves the configuration as it was; an option nobody knows is refused, not taken as
// a device or an invite.
TEST_F(CommandLine, HelpOnEveryCommandPrintsTheUsageAndChangesNothing) {
    const std::string d = dir.path();
    const std::string before = quillmered::test::slurp(dir.file("peers.json"));
    std::vector<Case> cases;
    // The words before the help option are mostly a complete command. If help were overlooked,
    // `role never` or `remove phone` would go ahead and change the file, which the comparison at
    // the end would catch.
    for (const std::string help : {"--help", "-h"}) {
        cases.push_back({A{help}, program_usage, "", 0});
        cases.push_back({A{"--dir", d, help}, program_usage, "", 0});
        cases.push_back({A{"--generate-key", help}, program_usage, "", 0});
        // From here on a command word comes first, so the shorter `usage` is expected instead of
        // `program_usage`.
        cases.push_back({A{"join", help}, usage + "\n", "", 0});
        cases.push_back({A{"join", "--dir", d, "--name", "Box", "quillmere-computer:1:e30=", help}, usage + "\n", "", 0});
        cases.push_back({A{"status", help}, usage + "\n", "", 0});
        cases.push_back({A{"peers", "--dir", d, help}, usage + "\n", "", 0});
        cases.push_back({A{"role", "never", "--dir", d, help}, usage + "\n", "", 0});
        cases.push_back({A{"allow", "phone", "tcp:22", "--dir", d, help}, usage + "\n", "", 0});
        cases.push_back({A{"relay", "refuse", "--dir", d, help}, usage + "\n", "", 0});
        cases.push_back({A{"relay", "phone", "on", "--dir", d, help}, usage + "\n", "", 0});
        cases.push_back({A{"remove", "phone", "--dir", d, help}, usage + "\n", "", 0});
    }
    for (const std::string word : {"join", "status", "peers", "role", "allow", "relay", "remove"})
        cases.push_back({A{word, "--dir", d, "-x"}, "", "quillmered " + word + ": can't use \"-x\".\n" + usage + "\n", 1});
    // A word with a leading dash is refused as an option before any device is looked up; otherwise
    // the answer would be that no such device is paired.
    cases.push_back({A{"remove", "-phone", "--dir", d}, "", "quillmered remove: can't use \"-phone\".\n" + usage + "\n", 1});
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        auto o = run_quillmered(c.args);
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.status, c.status) << shown;
    }
    // Compared once after all the runs, which is enough to show that none of them left a change
    // behind.
    EXPECT_EQ(quillmered::test::slurp(dir.file("peers.json")), before);
    // A default-made `directory_iterator` is the end position, so equality means the folder has no
    // entries.
    EXPECT_EQ(std::filesystem::directory_iterator(empty.path()), std::filesystem::directory_iterator());
}

// install and uninstall change the system, so they run here in a mount namespace of their own
// with empty folders over the unit folder and the log folder and a PATH whose groupadd and systemctl only write
// down that they were called: help and unknown words must leave both untouched.
TEST_F(CommandLine, InstallAndUninstallOnlyShowHelpAndRefuseUnknownWords) {
    // Skips rather than fails, so the suite can also be run by an ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give quillmered a mount namespace of its own";
    qm::test::TempDir box;
    const std::string units = box.file("units"), bin = box.file("bin"), ran = box.file("ran"), logs = box.file("logs");
    std::filesystem::create_directory(units);
    std::filesystem::create_directory(logs);
    std::filesystem::create_directory(bin);
    for (const char* tool : {"groupadd", "systemctl"}) {
        write(bin + "/" + tool, "#!/bin/sh\necho \"$0 $*\" >> " + ran + "\n");
        ::chmod((bin + "/" + tool).c_str(), 0755);
    }
    // PATH is set in the child only, after the mounts, and the program inherits it through
    // `execv`. The program itself is started by its path, so the narrowed PATH doesn't hinder
    // that.
    auto run_boxed = [&](const A& args) {
        return run_in_mount_namespace(args, box.file("out"), box.file("err"), [&] {
            return ::mount(units.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) == 0 &&
                   ::mount(logs.c_str(), "/var/log", nullptr, MS_BIND, nullptr) == 0 && ::setenv("PATH", bin.c_str(), 1) == 0;
        });
    };
    // A folder can be bound only over one that exists, so that is checked first. The harmless
    // `--version` then tries out the whole preparation: where namespaces or mounts are forbidden,
    // as in many containers, it ends with one of the codes 91 to 93 and the test is skipped.
    if (!std::filesystem::exists("/etc/systemd/system") || !std::filesystem::exists("/var/log") ||
        run_boxed({"--version"}).status != 0)
        GTEST_SKIP() << "can't bind folders over /etc/systemd/system and /var/log in a mount namespace here";
    const std::vector<Case> cases = {
        {A{"install", "--help"}, program_usage, "", 0},
        {A{"install", "-h"}, program_usage, "", 0},
        {A{"uninstall", "--help"}, program_usage, "", 0},
        {A{"uninstall", "-h"}, program_usage, "", 0},
        {A{"install", "--dir", "/tmp/x", "--help"}, program_usage, "", 0},
        {A{"install", "--force"}, "", "quillmered install: can't use \"--force\".\n" + program_usage, 1},
        {A{"uninstall", "now"}, "", "quillmered uninstall: can't use \"now\".\n" + program_usage, 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        auto o = run_boxed(c.args);
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.status, c.status) << shown;
    }
    // What the program wrote to /etc/systemd/system and /var/log landed in these two folders, so
    // both must still be empty.
    EXPECT_EQ(std::filesystem::directory_iterator(units), std::filesystem::directory_iterator());
    EXPECT_EQ(std::filesystem::directory_iterator(logs), std::filesystem::directory_iterator());
    EXPECT_FALSE(std::filesystem::exists(ran)) << quillmered::test::slurp(ran);

    // The box itself is sound: a real install in it writes the unit and calls the tools.
    auto installed = run_boxed({"install"});
    // Without this run the checks above would prove little, since they would also pass if the box
    // failed to catch what install does. It has to come last, because it fills the folders that
    // were just found empty.
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(std::filesystem::exists(units + "/quillmered.service"));
    EXPECT_TRUE(std::filesystem::exists(ran));
    // The log is made before systemd would create it readable by everyone.
    struct stat log {};
    // ASSERT, because the checks below would otherwise judge the zeros `log` starts with.
    ASSERT_EQ(::stat((logs + "/quillmered.log").c_str(), &log), 0);
    // The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
    // type. 0640 lets the owner write, the group read and others do nothing.
    EXPECT_EQ(log.st_mode & 07777, 0640u);
    EXPECT_EQ(log.st_uid, 0u);
}

// The service's own folder, whose configuration Quillmere Host keeps, in a mount namespace of the
// run's own: a folder of the test over /var/lib (its "quillmere" the service folder) and a group
// file of the test over /etc/group; the program runs as root or, with `uid`, as that user holding
// `groups`.
class ServiceFolder : public CommandLine {
protected:
    // The base is called by hand, since this overrides it and needs the peers.json it writes. A
    // skip in here also keeps the test body from running.
    void SetUp() override {
        CommandLine::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to put a folder of the test in the service folder's place";
        lib = box.file("lib");
        service = lib + "/quillmere";
        // Creates `lib` on the way. `lib` is then opened to 0755, since it takes the place of
        // /var/lib and a run as another user must be able to pass through it; otherwise
        // "Permission denied" would come from there and not from the service folder.
        std::filesystem::create_directories(service);
        ::chmod(lib.c_str(), 0755);
        std::filesystem::copy_file(dir.file("peers.json"), service + "/peers.json");
        // Kept so that a test can show byte for byte that the service's configuration wasn't
        // changed.
        original = quillmered::test::slurp(service + "/peers.json");
        // Must come before the first run: the file is bound over /etc/group, and the mount fails
        // if it isn't there.
        group_file("");
        if (run_boxed({"--version"}).status != 0) GTEST_SKIP() << "can't bind folders over /var/lib in a mount namespace here";
    }

    // The group file: the service's group, listing `members`.
    void group_file(const std::string& members) {
        // The fields of a group line are name, password, number and members, the last separated by
        // commas. Being listed here is not the same as holding the group, which is up to the
        // `groups` of `run_boxed`; the two can be set against each other.
        write(box.file("group"), "root:x:0:\nnogroup:x:65534:\nquillmere:x:" + std::to_string(gid) + ":" + members + "\n");
    }

    // Without `uid` the program stays root. With it, `groups` are the only supplementary groups it
    // holds, and an empty list drops those of root as well.
    quillmered::test::Outcome run_boxed(const A& args, std::optional<uid_t> uid = std::nullopt,
                                         const std::vector<gid_t>& groups = {}) {
        return run_in_mount_namespace(args, box.file("out"), box.file("err"), [&] {
            // Both mounts need root, so they come before the change of user.
            if (::mount(lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(box.file("group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                return false;
            // The order is fixed: `setgroups` and `setgid` need root's rights, which are gone
            // after `setuid`. Were the groups left for later, the calls would fail and the run
            // would end with 93.
            return !uid || (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(65534) == 0 && ::setuid(*uid) == 0);
        });
    }

    // The number ties three things together: the group's line in the group file, the owner group
    // of the service folder, and the groups a run holds. The kernel compares the number only; the
    // name comes from the group file.
    static constexpr gid_t gid = 64123;
    qm::test::TempDir box;
    std::string lib, service, original;
};

// On the host's folder the commands say where Quillmere Host changes what they would, and change
// nothing; on a folder of one's own they offer and make the edits. Completion follows them.
TEST_F(ServiceFolder, CommandsOfferOnlyWhatWorksOnTheFolderTheyRunOn) {
    const std::string d = dir.path();
    const std::string suffix = " (this command changes only a service folder named with --dir)\n";
    // These two places appear both in the reports and in the refusals, so they are written once
    // and built into each.
    const std::string role_place =
        "Quillmere Host's settings, Advanced \u2192 Private network \u2192 \u201cLighthouse role\u201d";
    const std::string relay_place =
        "Quillmere Host's settings, Remote Access \u2192 \u201cUse Quillmere\u2019s relay as a last resort\u201d";
    const std::string role_refused =
        "quillmered role: Quillmere Host keeps this computer's role: change it in " + role_place + suffix;
    const std::string relay_refused =
        "quillmered relay: Quillmere Host keeps this computer's use of the relay: change it in " + relay_place + suffix;
    // Starts with a space because the command's name and a colon go before it; allow, remove and
    // relay for one device share it.
    const std::string devices_refused =
        " Quillmere Host keeps the paired devices: change them in Quillmere Host's settings, Devices" + suffix;
    // A link that leads to the service's folder names it too.
    const std::string link = box.file("service-link");
    // The link lies in `box` and names its target by path, so inside the namespace it leads to the
    // test's folder over /var/lib, not to the machine's own.
    ASSERT_EQ(::symlink("/var/lib/quillmere", link.c_str()), 0);
    // Here only the end of the output is compared, as the line that says where or how to change a
    // setting comes last.
    struct Tail {
        A args;
        std::string out_end;  // how the output ends
        std::string err;
        int status;
    };
    // Rows without `--dir` work on the service's folder. The last two rows really edit `dir`, so
    // the reports on it stand before them: `role` would no longer answer overseer after `role
    // never`.
    for (const auto& c : std::vector<Tail>{
             {A{"relay"}, "\nChange it in " + relay_place + ".\n", "", 0},
             {A{"role"}, "Role: overseer (always help others connect).\nChange it in " + role_place + ".\n", "", 0},
             {A{"relay", "off"}, "", relay_refused, 1},
             {A{"relay", "allow"}, "", relay_refused, 1},
             {A{"relay", "refuse", "--dir", "/var/lib/quillmere/"}, "", relay_refused, 1},
             {A{"role", "never"}, "", role_refused, 1},
             {A{"role", "never", "--dir", link}, "", role_refused, 1},
             {A{"allow", "phone", "all"}, "", "quillmered allow:" + devices_refused, 1},
             {A{"remove", "phone"}, "", "quillmered remove:" + devices_refused, 1},
             {A{"relay", "phone", "on"}, "", "quillmered relay:" + devices_refused, 1},
             {A{"relay", "--dir", d},
              "\nChange it: quillmered relay allow | refuse (for all your devices) | off (this computer only).\n", "", 0},
             {A{"role", "--dir", d},
              "Role: overseer (always help others connect).\nChange it: quillmered role auto | overseer | never.\n", "", 0},
             {A{"relay", "off", "--dir", d},
              "This computer no longer uses Quillmere's relay. Your answer for your other devices is unchanged.\n", "", 0},
             {A{"role", "never", "--dir", d}, "Role: never.\n", "", 0},
         }) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        auto o = run_boxed(c.args);
        EXPECT_TRUE(o.out.ends_with(c.out_end)) << shown << "\n" << o.out;
        // Any text ends with an empty one, so the check above says nothing for the refusals. This
        // one demands that their output is empty, and that the others' is not.
        EXPECT_EQ(o.out.empty(), c.out_end.empty()) << shown << "\n" << o.out;
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.status, c.status) << shown;
    }
    EXPECT_EQ(quillmered::test::slurp(service + "/peers.json"), original);
}

// Reading the service's folder (root's and the group's, 2770) as someone else: outside the group
// they are told to join it, listed in it since this login to log in again; holding the group,
// they read it. A folder of their own that refuses them gets no word about the group.
TEST_F(ServiceFolder, SomeoneOutsideTheGroupIsToldToJoinIt) {
    // Root owns the folder and the file, and the group may read both; others are shut out. The
    // runs below are made as user 65534, who gets in only by holding `gid`.
    ASSERT_EQ(::chown(service.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(service.c_str(), 02770), 0);
    ASSERT_EQ(::chown((service + "/peers.json").c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod((service + "/peers.json").c_str(), 0640), 0);
    // Closed to everyone but its owner, so user 65534 is refused here as well, but by a folder
    // that isn't the service's.
    ASSERT_EQ(::chmod(empty.path().c_str(), 0700), 0);
    const std::string denied = "quillmered status: can't read /var/lib/quillmere/peers.json: Permission denied. ";
    // Takes the place of the outer `Case` within this test, adding who is listed in the group file
    // (`members`) and which groups the run really holds (`groups`).
    struct Case {
        std::string members;
        std::vector<gid_t> groups;
        A args;
        std::string out, err;
        int status;
    };
    // The rows pair the two in turn: neither listed nor holding, so join the group; listed but not
    // holding, as in a login from before joining, so log in again; listed and holding, so the
    // report appears. The last row is in the first one's position but on another folder, and gets
    // the plain refusal.
    for (const auto& c : std::vector<Case>{
             {"", {}, A{"status"}, "",
              denied + "Only root and members of the group quillmere may read it: join the group with \u201csudo "
                       "adduser $USER quillmere\u201d, then log out and in again\n",
              1},
             {"daemon,nobody", {}, A{"status"}, "",
              denied + "You are in the group quillmere, but this login started before you joined it: log out and in "
                       "again\n",
              1},
             {"nobody", {gid}, A{"status"},
              "The network service isn't running (no status in /var/lib/quillmere).\nPaired devices: 2 (quillmered "
              "peers)\n",
              "", 0},
             {"", {}, A{"peers", "--dir", empty.path()}, "",
              "quillmered peers: can't read " + empty.file("peers.json") + ": Permission denied\n", 1},
         }) {
        // Written before the run, since each run binds the file anew and the program reads the
        // members from it.
        group_file(c.members);
        auto o = run_boxed(c.args, 65534, c.groups);
        EXPECT_EQ(o.out, c.out) << c.members;
        EXPECT_EQ(o.err, c.err) << c.members;
        EXPECT_EQ(o.status, c.status) << c.members;
    }
}

}  // namespace
