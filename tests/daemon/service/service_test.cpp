// The service's pieces on temporary folders: hosts-file names, configuration loading, answer
// keeping, the service folder and the systemd installer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/daemon_config/settings.h"
#include "core/keys/key_text.h"
#include "daemon/memory/path_log.h"
#include "daemon/memory/service_memory.h"
#include "daemon/status/status.h"
#include "core/node/events.h"
#include "daemon/service/entry.h"
#include "daemon/service/failure_window.h"
#include "daemon/service/install.h"
#include "daemon/service/loading.h"
#include "daemon/service/log.h"
#include "daemon/service/names.h"
#include "daemon/service/reports.h"
#include "daemon/service/service_folder.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace {

namespace qd = quillmere_net::daemon;
namespace service = quillmered::service;

using quillmered::test::make_old;
using quillmered::test::Stderr;
using quillmered::test::slurp;
using quillmered::test::without_times;
using quillmered::test::write_file;

qd::PeerEntry peer(std::string name, std::string key_prefix) {
    qd::PeerEntry p;
    p.name = std::move(name);
    p.public_key = key_prefix + std::string(64 - key_prefix.size(), '0');
    return p;
}

TEST(Names, KeepsTheBlockInTheFilesLineEndingsAndTakesItOut) {
    qm::test::TempDir dir;
    const std::string hosts = dir.file("hosts");
    write_file(hosts, "127.0.0.1 localhost\r\n::1 localhost");
    make_old(hosts);
    quillmered::names::Names names(hosts);
    Stderr err;
    names.sync({peer("Bee", "0a0b"), peer("Cat", "1415")});
    EXPECT_EQ(slurp(hosts),
              "127.0.0.1 localhost\r\n::1 localhost\r\n"
              "# Quillmere names: begin (written by the Quillmere network service; lines up to the end marker are "
              "replaced)\r\n10.77.10.12\tbee.quillmere\r\n10.77.20.22\tcat.quillmere\r\n# Quillmere names: end\r\n");
    // Unchanged peers write nothing, so the file keeps its time.
    make_old(hosts);
    struct stat before {};
    ::stat(hosts.c_str(), &before);
    names.sync({peer("Bee", "0a0b"), peer("Cat", "1415")});
    struct stat after {};
    ::stat(hosts.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    names.apply({}, true);
    EXPECT_EQ(slurp(hosts), "127.0.0.1 localhost\r\n::1 localhost\r\n");
    EXPECT_EQ(without_times(err.text()), "quillmered: 2 .quillmere names in " + hosts + "\nquillmered: took the .quillmere names out of " +
                              hosts + "\n");
}

TEST(Names, RewriteKeepsAPersonsLinesInsideTheBlockAndDropsStaleOnes) {
    const std::string begin =
        "# Quillmere names: begin (written by the Quillmere network service; lines up to the end marker are replaced)";
    const quillmere_net::hosts::Table table = {{"bee.quillmere", {10, 77, 10, 12}}};
    struct C {
        std::string before;
        std::string after;
    };
    const std::vector<C> cases = {
        {"a\n" + begin + "\n10.77.1.2\told.quillmere\n# mine\n10.77.1.3 stale.quillmere\n# Quillmere names: end\nz\n",
         "a\n" + begin + "\n10.77.10.12\tbee.quillmere\n# Quillmere names: end\n# mine\nz\n"},
        {"a", "a\n" + begin + "\n10.77.10.12\tbee.quillmere\n# Quillmere names: end\n"},
        {"", begin + "\n10.77.10.12\tbee.quillmere\n# Quillmere names: end\n"},
        {begin + "\n10.77.300.1\tx.quillmere\n10.78.1.1\ty.quillmere\n# Quillmere names: end\n",
         begin + "\n10.77.10.12\tbee.quillmere\n# Quillmere names: end\n10.77.300.1\tx.quillmere\n10.78.1.1\ty.quillmere\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(quillmered::names::rewrite(c.before, table), c.after) << c.before;
    // Twice is the same as once, and no entries take the block out again.
    const auto once = quillmered::names::rewrite(cases[0].before, table);
    EXPECT_EQ(quillmered::names::rewrite(once, table), once);
    EXPECT_EQ(quillmered::names::rewrite(once, {}), "a\n# mine\nz\n");
}

TEST(Names, LeavesAFreshlyWrittenFileForTheNextTickAndCreatesAMissingOne) {
    qm::test::TempDir dir;
    const std::string hosts = dir.file("hosts");
    write_file(hosts, "127.0.0.1 localhost\n");
    quillmered::names::Names names(hosts);
    Stderr err;
    names.sync({peer("Bee", "0a0b")});
    EXPECT_EQ(slurp(hosts), "127.0.0.1 localhost\n");

    const std::string missing = dir.file("none");
    quillmered::names::Names fresh(missing);
    fresh.sync({});
    EXPECT_FALSE(std::ifstream(missing).good());
    fresh.sync({peer("Bee", "0a0b")});
    EXPECT_NE(slurp(missing).find("10.77.10.12\tbee.quillmere\n"), std::string::npos);
    EXPECT_EQ(without_times(err.text()), "quillmered: 1 .quillmere name in " + missing + "\n");
}

TEST(Names, WritesWhereALinkedHostsFileReallyLivesAndKeepsItsMode) {
    qm::test::TempDir dir;
    const std::string real = dir.file("real-hosts");
    write_file(real, "127.0.0.1 localhost\n");
    ::chmod(real.c_str(), 0640);
    make_old(real);
    const std::string link = dir.file("hosts");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    quillmered::names::Names names(link);
    Stderr err;
    names.sync({peer("Bee", "0a0b")});
    struct stat sb {};
    ASSERT_EQ(::lstat(link.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    EXPECT_NE(slurp(real).find("10.77.10.12\tbee.quillmere\n"), std::string::npos);
    ASSERT_EQ(::stat(real.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    EXPECT_EQ(without_times(err.text()), "quillmered: 1 .quillmere name in " + link + "\n");
}

TEST(Names, ReportsTheSameFailureOnce) {
    // A path under a regular file fails for root too.
    qm::test::TempDir dir;
    write_file(dir.file("file"), "x");
    const std::string hosts = dir.file("file") + "/hosts";
    quillmered::names::Names names(hosts);
    Stderr err;
    names.sync({peer("Bee", "0a0b")});
    names.sync({peer("Bee", "0a0b")});
    const auto text = without_times(err.text());
    EXPECT_TRUE(text.starts_with("quillmered: can't write .quillmere names to " + hosts + ": ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

class Loading : public ::testing::Test {
protected:
    std::string peers_path() { return dir.file("peers.json"); }
    std::string grants_path() { return dir.file("grants.json"); }
    qm::test::TempDir dir;
    service::Key32 own{};
};

TEST_F(Loading, DropsExpiredPeersAndAddressClashesAndTellsWhen) {
    qd::DaemonConfig c;
    auto gone = peer("Gone", "0101");
    gone.expires_at = 1000;
    auto later = peer("Later", "0202");
    later.expires_at = 1500;
    auto me = peer("Me", "0000");  // the own key's overlay address
    auto first = peer("First", "0303");
    auto clash = peer("Clash", "0303");
    clash.public_key[63] = '1';
    c.peers = {gone, later, me, first, clash};
    write_file(peers_path(), qd::write(c));
    Stderr err;
    auto loaded = service::load(peers_path(), grants_path(), own, 1000);
    std::vector<std::string> names;
    for (const auto& p : loaded.config.peers) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Later", "First"}));
    EXPECT_EQ(loaded.next_expiry, 1500u);
    EXPECT_TRUE(loaded.peers_stamp);
    EXPECT_FALSE(loaded.grants_stamp);
    EXPECT_EQ(without_times(err.text()),
              "quillmered: not letting \u201cMe\u201d on: its private network address is already in use by this "
              "computer or a device that was here first\n"
              "quillmered: not letting \u201cClash\u201d on: its private network address is already in use by this "
              "computer or a device that was here first\n");
}

TEST_F(Loading, ABadFileStartsEmptyAndAMissingOneSilently) {
    {
        Stderr err;
        auto loaded = service::load(peers_path(), grants_path(), own, 1000);
        EXPECT_TRUE(loaded.config.peers.empty());
        EXPECT_EQ(without_times(err.text()), "");
    }
    write_file(peers_path(), "{\"peers\": 1}");
    write_file(grants_path(), "not json");
    Stderr err;
    auto loaded = service::load(peers_path(), grants_path(), own, 1000);
    EXPECT_TRUE(loaded.config.peers.empty());
    const auto text = without_times(err.text());
    EXPECT_TRUE(text.starts_with("quillmered: ignoring bad peers.json (")) << text;
    EXPECT_NE(text.find("); starting with no paired devices\nquillmered: ignoring grants.json ("), std::string::npos)
        << text;
}

TEST_F(Loading, ALinkOrAFifoAsAConfigurationFileIsRefusedUnreadAndAGoodFileThenApplies) {
    qd::DaemonConfig c;
    c.peers = {peer("Bee", "0a0b")};
    const std::string good = qd::write(c);
    // The link's target is a file the service could read: what it holds must not be taken.
    const std::string elsewhere = dir.file("elsewhere.json");
    write_file(elsewhere, good);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); },
         "a symbolic link"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "a folder"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (const std::string file : {"peers.json", "grants.json"}) {
            const std::string path = dir.file(file);
            k.plant(path);
            Stderr err;
            auto loaded = service::load(peers_path(), grants_path(), own, 1000);
            EXPECT_TRUE(loaded.config.peers.empty());
            EXPECT_EQ(without_times(err.text()), "quillmered: refusing " + file + ": it is " + k.kind + ", not a regular file\n");
            const auto planted = file == "peers.json" ? loaded.peers_stamp : loaded.grants_stamp;
            EXPECT_TRUE(planted);
            if (std::string(k.name) == "folder") ::rmdir(path.c_str());
            else ::unlink(path.c_str());
        }
        // A good file put in the link's place is read, and counts as a change.
        k.plant(peers_path());
        const auto refused = service::load(peers_path(), grants_path(), own, 1000);
        if (std::string(k.name) == "folder") ::rmdir(peers_path().c_str());
        else ::unlink(peers_path().c_str());
        write_file(peers_path(), good);
        EXPECT_NE(service::stamp_of(peers_path()), refused.peers_stamp);
        auto loaded = service::load(peers_path(), grants_path(), own, 1000);
        ASSERT_EQ(loaded.config.peers.size(), 1u);
        EXPECT_EQ(loaded.config.peers[0].name, "Bee");
        ::unlink(peers_path().c_str());
    }
}

TEST(StatusWrites, AFullDiskIsSaidOnceAndSoIsItsRecovery) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "mounting a small file system needs root";
    qm::test::TempDir dir;
    const std::string folder = dir.file("service");
    const std::string log = dir.file("log");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // In a mount namespace of its own, a child fills a 64 KiB tmpfs and writes the status the
    // way the service loop does, turn after turn, before and after space returns.
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(2);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(3);
        const std::string filler = folder + "/filler";
        int f = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (::write(f, block.data(), block.size()) > 0) {
        }
        ::close(f);
        qd::Status status;
        status.listen_port = 47200;
        status.peers.resize(8);
        service::StatusWrites writes;
        for (int turn = 0; turn < 3; ++turn) writes.after(qd::write_status(folder, status));
        if (!writes.failing()) ::_exit(4);
        ::unlink(filler.c_str());
        for (int turn = 0; turn < 3; ++turn) writes.after(qd::write_status(folder, status));
        if (writes.failing() || !qd::previous_listen_port(folder)) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << slurp(log);
    const std::string text = slurp(log);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("quillmered: ")));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "quillmered: can't write status.json (No space left on device); \u201cquillmered status\u201d "
                         "shows an old report until it can again",
                         "quillmered: status.json is written again"}))
        << text;
}

// The log as systemd's journal and the log file get it: a child's standard error is a file named
// in JOURNAL_STREAM as systemd names the journal's stream, and its log file was filled up to the
// limit beforehand. The journal gets the bare texts (it stamps and names lines itself), the file
// every line with its time; past the limit the file keeps its last lines, from a line's start.
TEST(Log, TheJournalGetsBareLinesAndTheFileTimedOnesKeepingItsEndPastTheLimit) {
    qm::test::TempDir dir;
    const std::string journal = dir.file("journal"), file = dir.file("quillmered.log");
    std::string filler;
    for (int i = 0; filler.size() + 64 < service::log_file_limit; ++i) filler += "old line " + std::to_string(i) + "\n";
    write_file(file, filler);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        struct stat sb {};
        if (fd < 0 || ::dup2(fd, 2) < 0 || ::fstat(2, &sb) != 0) ::_exit(2);
        const std::string stream = std::to_string(sb.st_dev) + ":" + std::to_string(sb.st_ino);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        if (service::open_log_file(file)) ::_exit(3);
        service::say("tunnel up");
        service::say("a line of its own\x01");
        service::fail("can't go on");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(slurp(journal), "tunnel up\na line of its own\\x01\nstopped: can't go on\n");
    const std::string kept = slurp(file);
    EXPECT_LE(kept.size(), service::log_file_kept + 200);
    EXPECT_GT(kept.size(), service::log_file_kept / 2);
    EXPECT_EQ(kept.rfind("old line ", 0), 0u) << kept.substr(0, 40);
    EXPECT_NE(filler.find("\n" + kept.substr(0, kept.find("\n") + 1)), std::string::npos) << "not a whole line";
    // The last old line survives whole, right before the first new one.
    const auto last_old = filler.substr(filler.rfind("old line "));
    const auto ours = kept.find(last_old);
    ASSERT_NE(ours, std::string::npos);
    EXPECT_EQ(without_times(kept.substr(ours + last_old.size())),
              "quillmered: tunnel up\nquillmered: a line of its own\\x01\nquillmered: stopped: can't go on\n");
    // A standard error that is no journal keeps the whole lines; one that is the log file
    // itself (a unit appending it there) gets each line once, with its time too.
    pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(2);
        ::unsetenv("JOURNAL_STREAM");
        if (service::open_log_file(file)) ::_exit(3);
        service::say("once");
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string after = slurp(file);
    EXPECT_EQ(without_times(after.substr(kept.size())), "quillmered: once\n");
}

TEST(KeepHeard, KeepsTheNewestAnswerAndWritesOnlyOnChange) {
    qm::test::TempDir dir;
    const std::string path = dir.file("service.json");
    std::optional<quillmere_net::service::Answer> known;
    EXPECT_FALSE(service::keep_heard({}, known, path, 5000));
    EXPECT_TRUE(service::keep_heard({{true, 200}, {false, 100}}, known, path, 5000));
    EXPECT_EQ(known, (quillmere_net::service::Answer{true, 200}));
    EXPECT_EQ(qd::ServiceMemory::load(path), known);
    ::unlink(path.c_str());
    EXPECT_FALSE(service::keep_heard({{true, 200}}, known, path, 5000));
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_TRUE(service::keep_heard({{false, 200}}, known, path, 5000));
    EXPECT_FALSE(known->allowed);
    EXPECT_FALSE(service::keep_heard({{true, 200}}, known, path, 5000));
}

TEST(Reports, SaysEachPathChangeOnceAndCollectsPassedOnAnswers) {
    namespace node = quillmere_net::node;
    auto bee = peer("Bee", "0a0b");
    auto key = *quillmere_net::keys::unhex32(bee.public_key);
    const auto direct = node::Path::direct(quillmere_net::candidates::SocketAddr::v4({192, 0, 2, 7}, 47200));
    node::Event answer = node::Event::simple(node::Event::Kind::service, key);
    answer.allowed = true;
    answer.at = 77;
    qd::PathLog log;
    Stderr err;
    auto answers = service::log_paths({node::Event::path_event(key, direct), node::Event::path_event(key, direct),
                                       node::Event::simple(node::Event::Kind::local_candidates, key), answer},
                                      {bee}, log);
    EXPECT_EQ(answers, (std::vector<quillmere_net::service::Answer>{{true, 77}}));
    const auto text = err.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(" quillmered: Bee (0a0b0000): direct to 192.0.2.7:47200\n"), std::string::npos) << text;
    service::log_knocks(0);
    service::log_knocks(1);
    EXPECT_TRUE(err.text().ends_with(" quillmered: 1 device(s) knocked; calling the addresses they left\n"));
}

TEST(FailureWindow, TellsTheFirstFailureAndGivesUpAfterTenSeconds) {
    using service::FailureWindow;
    using namespace std::chrono_literals;
    FailureWindow w;
    const auto t0 = FailureWindow::Instant{} + 100s;
    EXPECT_EQ(w.failed(t0), FailureWindow::Step::tell);
    EXPECT_EQ(w.failed(t0 + 3s), FailureWindow::Step::quiet);
    w.succeeded();
    // A new run is told again and has its own ten seconds.
    EXPECT_EQ(w.failed(t0 + 5s), FailureWindow::Step::tell);
    EXPECT_EQ(w.failed(t0 + 14999ms), FailureWindow::Step::quiet);
    EXPECT_EQ(w.failed(t0 + 15s), FailureWindow::Step::give_up);
}

TEST(PrepareDir, MakesMissingFoldersAndRefusesOnesAnybodyMayWrite) {
    qm::test::TempDir dir;
    const std::string nested = dir.file("a/b/service");
    EXPECT_FALSE(service::prepare_dir(nested));
    struct stat sb {};
    ASSERT_EQ(::lstat(nested.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & S_IRWXO, 0u) << "nobody else may look in";
    const std::string open = dir.file("open");
    ::mkdir(open.c_str(), 0777);
    ::chmod(open.c_str(), 0777);
    ::chown(open.c_str(), 65534, 65534);
    auto refused = service::prepare_dir(open);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "the service folder " + open + " may be written by anyone; refusing to use it");
    ::stat(open.c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 0777, 0777u);
}

// As root: root's folder, new or left by an older version (0775, readable by everyone), becomes
// root's and the service group's alone, set through its descriptor; a folder reached through a
// link keeps its mode, wherever the link leads.
TEST(PrepareDir, AsRootGivesRootsFolderToTheGroupAloneAndNeverChangesALinksTarget) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a folder's owner needs root";
    qm::test::TempDir dir;
    auto stat_of = [](const std::string& path) {
        struct stat sb {};
        EXPECT_EQ(::lstat(path.c_str(), &sb), 0) << path;
        return sb;
    };
    const std::string made = dir.file("made");
    const std::string old = dir.file("old");
    ASSERT_EQ(::mkdir(old.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(old.c_str(), 0775), 0);
    for (const auto& path : {made, old}) {
        EXPECT_FALSE(service::prepare_dir(path)) << path;
        const auto sb = stat_of(path);
        EXPECT_EQ(sb.st_mode & 07777, 02770u) << path;
        EXPECT_EQ(sb.st_uid, 0u);
        EXPECT_EQ(sb.st_gid, service::platform::service_group());
    }
    const std::string target = dir.file("target");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("linked").c_str()), 0);
    EXPECT_FALSE(service::prepare_dir(dir.file("linked")));
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0755u);
}

TEST(Install, WritesTheUnitAndEnablesItThroughTheGivenCommands) {
    qm::test::TempDir dir;
    std::vector<std::string> commands;
    quillmered::service::platform::Installer in;
    in.unit_folder = dir.path();
    in.program = "/usr/local/sbin/quillmered";
    in.command = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        commands.push_back(line);
        return std::nullopt;
    };
    EXPECT_FALSE(quillmered::service::platform::install(in));
    const auto unit = slurp(dir.file("quillmered.service"));
    EXPECT_NE(unit.find("ExecStart=/usr/local/sbin/quillmered\n"), std::string::npos);
    EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
    EXPECT_EQ(unit.find("StandardError="), std::string::npos);  // the journal has it, and the daemon its file
    // The unit is the checked-in one; only the program's path is this installation's.
    std::string shipped = slurp(qm::test::sourcePath("daemon/quillmered.service"));
    EXPECT_EQ(quillmered::service::platform::unit_text("/usr/local/sbin/quillmered"), shipped);
    const auto elsewhere = quillmered::service::platform::unit_text("/opt/qm/sbin/quillmered");
    shipped.replace(shipped.find("/usr/local/sbin/quillmered"), 26, "/opt/qm/sbin/quillmered");
    EXPECT_EQ(elsewhere, shipped);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "systemctl daemon-reload");
    EXPECT_EQ(commands.back(), "systemctl enable --now quillmered.service");

    commands.clear();
    EXPECT_FALSE(quillmered::service::platform::uninstall(in));
    EXPECT_FALSE(std::ifstream(dir.file("quillmered.service")).good());
    EXPECT_EQ(commands, (std::vector<std::string>{"systemctl disable --now quillmered.service", "systemctl daemon-reload"}));

    in.command = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
        if (argv[1] == "enable") return std::string("systemctl enable failed with status 1");
        return std::nullopt;
    };
    EXPECT_EQ(quillmered::service::platform::install(in), "systemctl enable failed with status 1");
}

}  // namespace
