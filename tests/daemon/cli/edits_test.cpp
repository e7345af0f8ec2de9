// The configuration edits, the device lookup and the status report, on temporary folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "daemon/cli/cli.h"
#include "daemon/cli/health_line.h"
#include "tests/support/test_env.h"

namespace {

namespace cli = quillmered::cli;
namespace qd = quillmere_net::daemon;

// Sixty digits, so that a four-digit prefix plus this tail gives a 64-digit key equal to the one
// peer() builds from the same prefix.
const std::string key_tail(60, '0');

qd::PeerEntry peer(std::string name, std::string key_prefix, bool own = false) {
    qd::PeerEntry p;
    p.name = std::move(name);
    p.public_key = key_prefix + std::string(64 - key_prefix.size(), '0');
    p.own = own;
    return p;
}

// Each test gets a new fixture and so its own folder, holding three devices whose order the tests
// rely on: 0 is the own laptop, 1 is "Phone" and 2 is "phone". The last two differ in letter case
// alone, which makes that name ambiguous on purpose.
class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        qd::DaemonConfig c;
        c.peers = {peer("Work Laptop", "0a0b", true), peer("Phone", "1415"), peer("phone", "2a2b")};
        save(c);
    }
    // The stream is a temporary, so it is flushed and closed when the statement ends and the next
    // read sees the whole file. An existing file is overwritten in place and keeps its mode.
    void save(const qd::DaemonConfig& c) { std::ofstream(dir.file("peers.json")) << qd::write(c); }
    // Reads the file anew at each call, so a test sees what an edit really stored. The result is a
    // copy: changing it has no effect until save(). The file must parse, since the result is
    // dereferenced unchecked.
    qd::DaemonConfig config() { return *cli::read_config(dir.path()).config; }
    // The qualified name is needed here: inside this class a plain Folder means the fixture
    // itself.
    cli::Folder folder() { return {dir.path(), true}; }
    qm::test::TempDir dir;
    std::ostringstream out;
};

TEST_F(Folder, FindMatchesByNameHostAddressAndKeyPrefix) {
    auto peers = config().peers;
    struct Q {
        std::string query;
        std::string name;  // empty: an error starting with `error`
        std::string error;
    };
    // Queries are trimmed and compared without regard to case. Eight key digits (2A2B0000) find a
    // device, while seven (2a2b000) are taken for an unknown name. "phone" fits two devices and is
    // refused rather than settled by the first match or by exact case.
    const std::vector<Q> table = {
        {"  work LAPTOP ", "Work Laptop", ""},
        {"work-laptop.quillmere", "Work Laptop", ""},
        {"work-laptop", "Work Laptop", ""},
        {"10.77.10.12", "Work Laptop", ""},
        {"2A2B0000", "phone", ""},
        {"2a2b000", "", "no paired device called \u201c2a2b000\u201d"},
        {"phone", "", "more than one device matches \u201cphone\u201d: use its .quillmere name or address"},
    };
    for (const auto& q : table) {
        auto found = cli::find(peers, q.query);
        if (q.name.empty()) {
            EXPECT_FALSE(found.peer) << q.query;
            EXPECT_TRUE(found.error.starts_with(q.error)) << q.query << ": " << found.error;
        } else {
            // ASSERT leaves the test here, so the next line never dereferences a missing peer.
            ASSERT_TRUE(found.peer) << q.query << ": " << found.error;
            EXPECT_EQ(found.peer->name, q.name) << q.query;
        }
    }
}

TEST_F(Folder, AllowSplitsTrimsAndLowerCasesRules) {
    struct A {
        std::vector<std::string> words;
        std::vector<std::string> stored;
        std::string said;
    };
    // An empty stored list means everything is allowed. The first row leaves three rules behind,
    // so the second shows that ALL clears them. In the third, splitting at commas yields nothing
    // but empty pieces, which are dropped without an error.
    const std::vector<A> table = {
        {{"TCP:22,udp:5353-5354", " any:8765 "}, {"tcp:22", "udp:5353-5354", "any:8765"},
         "\u201cWork Laptop\u201d may reach only tcp:22, udp:5353-5354, any:8765 on this computer.\n"},
        {{"ALL"}, {}, "\u201cWork Laptop\u201d may reach everything on this computer.\n"},
        {{",,", ","}, {}, "\u201cWork Laptop\u201d may reach everything on this computer.\n"},
    };
    for (const auto& a : table) {
        // The stream is shared by the whole test and would otherwise still hold the text of the
        // row before.
        out.str("");
        // The edits return an optional message, so false means success.
        EXPECT_FALSE(cli::allow(folder(), "work laptop", a.words, out));
        EXPECT_EQ(config().peers[0].allow, a.stored);
        EXPECT_EQ(out.str(), a.said);
    }
    // "all" counts as a word on its own; beside another rule it is refused as if it were a
    // malformed rule.
    auto e = cli::allow(folder(), "work laptop", {"all", "tcp:22"}, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "\u201call\u201d isn't a rule: use tcp:22, udp:5353-5354 or any:8765, or all");
}

TEST_F(Folder, RelayForOneDeviceWithoutAnAnswerLeavesOnlyThatDeviceWaiting) {
    auto c = config();
    // A mark left from earlier, set while the relay is not yet allowed. Allowing the relay for the
    // phone must clear it, or the laptop would come along unasked.
    c.peers[0].offsite = true;
    save(c);
    EXPECT_FALSE(cli::relay_device(folder(), "1415000000", "on", out));
    c = config();
    EXPECT_TRUE(c.relay_allowed);
    EXPECT_FALSE(c.peers[0].offsite);
    EXPECT_TRUE(c.peers[1].offsite);
    EXPECT_FALSE(c.peers[2].offsite);
}

TEST_F(Folder, AnsweringTwiceInOneSecondLetsTheLaterAnswerCount) {
    EXPECT_FALSE(cli::answer(folder(), std::string("allow"), out));
    auto first = config().service;
    EXPECT_FALSE(cli::answer(folder(), std::string("refuse"), out));
    auto second = config().service;
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->allowed);
    EXPECT_FALSE(second->allowed);
    // Both calls usually fall within the same second, so the clock alone could give equal stamps.
    // The later answer has to be stamped strictly higher to win.
    EXPECT_GT(second->at, first->at);
    // The same answer again changes nothing but clears the switch-off.
    EXPECT_FALSE(cli::answer(folder(), std::string("off"), out));
    EXPECT_TRUE(config().service_off_here);
    EXPECT_FALSE(cli::answer(folder(), std::string("refuse"), out));
    // The comparison covers the stamp too: repeating an answer does not give it a newer one.
    EXPECT_EQ(config().service, second);
    EXPECT_FALSE(config().service_off_here);
    // An own device can't be taken off the relay alone while the answer allows it.
    EXPECT_FALSE(cli::answer(folder(), std::string("allow"), out));
    auto e = cli::relay_device(folder(), "work laptop", "off", out);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with("that is one of your own devices")) << *e;
}

// An answer stamped ahead of this computer's clock (another device's clock ran fast): switching
// off here is recorded no older than it, and a new answer still wins over it, even at the
// largest stamp.
TEST_F(Folder, AnAnswerAheadOfTheClockIsStillOvertaken) {
    // One more than this value wraps to 0, which would make the newest answer look like the
    // oldest.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint64_t ahead : {std::uint64_t{4'000'000'000}, most}) {
        auto c = config();
        c.service = quillmere_net::service::Answer{false, ahead};
        // The second round reuses the file of the first, so both start without a switch-off.
        c.service_off_here.reset();
        save(c);
        EXPECT_FALSE(cli::answer(folder(), std::string("off"), out));
        EXPECT_EQ(config().service_off_here, ahead);
        EXPECT_FALSE(cli::answer(folder(), std::string("allow"), out));
        const auto given = config().service;
        ASSERT_TRUE(given);
        EXPECT_TRUE(given->allowed);
        // 4000000000 is followed by 4000000001, while the largest stamp stays as it is because
        // nothing lies above it.
        EXPECT_EQ(given->at, ahead == most ? most : ahead + 1);
        // Compared with a refusal one older, since at the largest stamp the new answer and the one
        // it replaced share the same number.
        EXPECT_TRUE(quillmere_net::service::wins(*given, quillmere_net::service::Answer{false, ahead - 1}));
    }
}

TEST_F(Folder, RemovingTwiceFailsTheSecondTime) {
    EXPECT_FALSE(cli::remove(folder(), "work laptop", out));
    EXPECT_EQ(config().peers.size(), 2u);
    auto e = cli::remove(folder(), "work laptop", out);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "no paired device called \u201cwork laptop\u201d (see quillmered peers)");
}

TEST_F(Folder, AChangeThatDoesNotReadBackLeavesTheFileAlone) {
    std::ifstream before_in(dir.file("peers.json"));
    std::string before((std::istreambuf_iterator<char>(before_in)), {});
    // The edit itself reports no error, so the refusal has to come from update_config checking the
    // result before it replaces the file.
    auto e = cli::update_config(dir.path(), [](qd::DaemonConfig& c) -> cli::Error {
        c.peers[0].public_key = "not a key";
        return std::nullopt;
    });
    ASSERT_TRUE(e);
    std::ifstream after_in(dir.file("peers.json"));
    std::string after((std::istreambuf_iterator<char>(after_in)), {});
    EXPECT_EQ(after, before);
    // A refused change must not leave a half-made copy beside the file either; the lock file may
    // stay.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("peers.json.") &&
                     entry.path().filename() != "peers.json.lock")
            << entry.path();
}

TEST_F(Folder, EditsKeepTheFileFromOthersAndAPrivateKeyFilePrivate) {
    // Device names, keys and addresses: a file others could read loses their bits, the group's
    // stay; a file that was the group's to write keeps that.
    for (const auto& [before, after] : std::vector<std::pair<mode_t, mode_t>>{{0644, 0640}, {0664, 0660}, {0600, 0600}}) {
        // Saving comes before chmod, and role() then has to write the file for the mode to be put
        // right.
        save(config());
        ::chmod(dir.file("peers.json").c_str(), before);
        EXPECT_FALSE(cli::role(folder(), "auto", out));
        struct stat sb {};
        ASSERT_EQ(::lstat(dir.file("peers.json").c_str(), &sb), 0);
        // The mask drops the file type bits. The edit clears the last octal digit and leaves the
        // others: 0664 becomes 0660.
        EXPECT_EQ(sb.st_mode & 0777, after) << std::oct << before;
    }
    auto c = config();
    // With a private key inside, the group loses its access as well: 0644 ends as 0600, not 0640.
    c.private_key = std::string(64, '1');
    save(c);
    ::chmod(dir.file("peers.json").c_str(), 0644);
    EXPECT_FALSE(cli::role(folder(), "auto", out));
    struct stat sb {};
    ASSERT_EQ(::stat(dir.file("peers.json").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(Folder, StatusReportWarnsAboutAnOldStatusAfterThirtySeconds) {
    qd::Status st;
    st.overlay_ip = "10.77.1.2";
    st.overlay_ip6 = "fd71:6c6d:7265:100::";
    st.interface = "qm0";
    st.listen_port = 47200;
    qd::PeerStatus ps;
    // Must equal the laptop's key in the saved configuration.
    ps.public_key = "0a0b" + key_tail;
    ps.name = "Work Laptop";
    ps.path = "direct";
    // The path above says "direct", yet the report expects "Not connected": the health decides
    // what is shown.
    ps.health = qd::Health{"none", "", std::string("trying")};
    st.peers = {ps};
    std::ofstream(dir.file("status.json")) << st.text();
    // Sets the file's times back instead of waiting, as the report judges the age of the status by
    // its file.
    auto age = [&](int seconds) {
        auto t = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, dir.file("status.json").c_str(), times, 0);
    };
    const std::string report =
        "This computer: 10.77.1.2 on qm0 (UDP 47200), role auto\n"
        "Its IPv6 address, which no other device can have: fd71:6c6d:7265:100::\n"
        "Quillmere's relay: not used (quillmered relay)\n"
        "  work-laptop.quillmere        10.77.10.12     Not connected\n"
        "                               fd71:6c6d:7265:a0b::\n"
        "                               Looking for a way to reach it.\n";
    age(29);
    EXPECT_FALSE(cli::status(dir.path(), out));
    EXPECT_EQ(out.str(), report);
    out.str("");
    age(40);
    EXPECT_FALSE(cli::status(dir.path(), out));
    // The match stops at the first digit, because a second may pass between setting the time and
    // reading it, turning 40 into 41.
    EXPECT_TRUE(out.str().starts_with("The network service may have stopped: its status is 4")) << out.str();
    EXPECT_TRUE(out.str().ends_with(report));

    // A service that listens on its control socket runs, though its status can't be written.
    ASSERT_EQ(::mkdir(dir.file("control").c_str(), 0750), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("control/control.sock");
    // sun_path is a small fixed array and a temporary folder's path can be long. Strictly less
    // leaves room for the closing zero that the copy below includes.
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing here accepts: the kernel completes connections into the backlog, so listening is
    // enough to look alive.
    ASSERT_EQ(::listen(listener, 4), 0);
    out.str("");
    EXPECT_FALSE(cli::status(dir.path(), out));
    EXPECT_TRUE(out.str().starts_with(
        "The network service is running but can't write its status (see its log): this report is 4"))
        << out.str();
    EXPECT_TRUE(out.str().ends_with(report));
    ::close(listener);
}

TEST(HealthLine, NamesForDisplay) {
    // The zero-width space and the right-to-left override are dropped along with the outer spaces,
    // so a name can't hide characters or turn the text around it.
    EXPECT_EQ(cli::shown_name("  \u200bBob\u202e  "), "Bob");
    // Nothing printable remains, so a general name stands in for an empty one.
    EXPECT_EQ(cli::shown_name("\x01\x7f"), "A device");
    // Forty characters are kept and the ellipsis is added after them.
    EXPECT_EQ(cli::shown_name(std::string(41, 'x')), std::string(40, 'x') + "\u2026");
    qd::DaemonConfig c;
    qd::PeerStatus ps;
    // The configuration is empty, so this key belongs to no known device and the line has to speak
    // of "another of your devices" without a name.
    ps.health = qd::Health{"device", "ab" + std::string(62, '0'), std::string("no-answer")};
    auto line = cli::health_line(ps, c);
    EXPECT_EQ(line.connection, "Through another of your devices");
    EXPECT_EQ(line.hint, "Its addresses don't answer directly: a firewall on its network may block Quillmere.");
}

}  // namespace

namespace {

// What a person refused the service's folder is told, for each way the refusal comes about.
TEST(DeniedHint, TellsWhoIsOutsideTheGroupToJoinItAndWhoJoinedToLogInAgain) {
    const std::string join =
        "Only root and members of the group quillmere may read it: join the group with \u201csudo adduser $USER "
        "quillmere\u201d, then log out and in again";
    const std::string again =
        "You are in the group quillmere, but this login started before you joined it: log out and in again";
    // The four flags of access are, in order: root, the group exists, this process is in it, and
    // the user is listed in it. Listed but not in it is the case for logging in again, since a
    // process keeps the groups it got at login.
    struct Case {
        int error;
        cli::Access access;
        std::string hint;
    };
    for (const auto& c : std::vector<Case>{
             {EACCES, {false, true, false, false}, join},
             {EPERM, {false, true, false, false}, join},
             {EACCES, {false, true, false, true}, again},
             // Nothing the group would change: root, a member, no group here, another failure.
             {EACCES, {true, true, false, false}, ""},
             {EACCES, {false, true, true, true}, ""},
             {EACCES, {false, false, false, false}, ""},
             {EIO, {false, true, false, false}, ""},
             {ENOENT, {false, true, false, false}, ""},
         })
        EXPECT_EQ(cli::denied_hint(c.error, c.access), c.hint)
            << c.error << " root " << c.access.root << " group " << c.access.group_exists << " in "
            << c.access.in_group << " listed " << c.access.listed_in_group;
}

}  // namespace
