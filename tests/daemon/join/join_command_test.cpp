// "quillmered join" run as a program against a Mac made of the host library's pieces.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "daemon/join/command.h"
#include "daemon/status/status.h"
#include "platform/crypto/crypto.h"
#include "tests/daemon/join/fake_mac.h"
#include "tests/daemon/join/run_join.h"
#include "tests/daemon/support/run_binary.h"

namespace fs = std::filesystem;
using quillmered::test::FakeMac;
using quillmered::test::Folder;
using quillmered::test::run_join;

namespace {

// The "-" stands where the invite would go, and the tests hand the invite to run_join as input. A
// folder of its own keeps each run away from the real service folder.
std::vector<std::string> join_args(const Folder& dir) { return {"join", "--dir", dir.path, "--name", "Box", "-"}; }

TEST(JoinCommand, DirectJoinWritesTheMacIntoPeersJson) {
    FakeMac mac;
    mac.listen();
    Folder dir;
    auto r = run_join(join_args(dir), mac.invite() + "\n");
    ASSERT_EQ(r.status, 0) << r.err;

    // The commit: the frame head, then exactly these members in this order.
    ASSERT_GE(mac.first_frame.size(), 5u);
    // The body starts after five bytes of head, which the size check above guarantees are there.
    const std::string body(mac.first_frame.begin() + 5, mac.first_frame.end());
    EXPECT_EQ(mac.first_frame[0], 0);
    EXPECT_EQ(mac.first_frame[1], 0);
    // The length in the head counts the zero byte after it as well as the body. With the name
    // "Box" the body is 163 characters, so this byte is 164; a commit of 256 or more would no
    // longer fit in it.
    EXPECT_EQ(mac.first_frame[3], body.size() + 1);
    EXPECT_EQ(mac.first_frame[4], 0);
    // 43 base64 characters and one "=" are exactly 32 bytes, so the pattern also pins the size of
    // the key and the commitment.
    EXPECT_TRUE(std::regex_match(
        body, std::regex(R"(\{"clientCommit":\{"version":1,"name":"Box","signingKey":"[A-Za-z0-9+/]{43}=","commitment":"[A-Za-z0-9+/]{43}="\}\})")))
        << body;
    // The two records, opened with the numbers 0 and 1.
    ASSERT_EQ(mac.records.size(), 2u) << mac.error;
    EXPECT_EQ(mac.records[0], "{\"redeemInvite\":{\"id\":\"computer\",\"secret\":\"" + qm::crypto::base64_encode(mac.secret) + "\"}}");
    // The endpoint is optional here because a machine without a usable IPv4 address has none to
    // offer. 47200 is the port told when the folder holds no status.json.
    EXPECT_TRUE(std::regex_match(
        mac.records[1],
        std::regex(R"(\{"meshJoin":\{"_0":\{("endpoint":"[0-9.]+:47200",)?"isLighthouse":false,"name":"Box","publicKey":"[A-Za-z0-9+/]{43}="\}\}\})")))
        << mac.records[1];

    // Progress goes to the error stream and the result to standard output, which is why the
    // "Linked with" text must be the very first thing in r.out.
    const auto connecting = r.err.find("Connecting to the other computer\u2026\n");
    const auto waiting = r.err.find("Waiting for approval: on \u201cMac\u201d, choose Allow Computer.\n");
    ASSERT_NE(connecting, std::string::npos) << r.err;
    EXPECT_GT(waiting, connecting);
    EXPECT_TRUE(r.out.starts_with("Linked with \u201cMac\u201d: it's mac.quillmere (10.77.")) << r.out;
    EXPECT_NE(r.out.find("It reaches this computer as box.quillmere (10.77."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The network service isn't running here: start it (quillmered install) to connect.\n"),
              std::string::npos);

    struct stat sb {};
    ASSERT_EQ(::stat(dir.file("key").c_str(), &sb), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: the key may be
    // read and written by its owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    const auto peers = quillmered::test::slurp(dir.file("peers.json"));
    // Keys travel as base64 but stand in peers.json as lowercase hex, two digits a byte; the
    // buffer's third character is for the terminating zero.
    const std::string hex = [&] {
        std::string h;
        char b[3];
        for (auto c : mac.network_key) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    }();
    EXPECT_NE(peers.find("\"public_key\": \"" + hex + "\""), std::string::npos) << peers;
    EXPECT_NE(peers.find("\"endpoint\": \"192.168.1.5:47201\""), std::string::npos) << peers;
    EXPECT_NE(peers.find("\"own\": true"), std::string::npos) << peers;
    // A finished join may leave the lock file behind, but no other file whose name begins with
    // "peers.json.".
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_FALSE(e.path().filename().string().starts_with("peers.json.") &&
                     e.path().filename() != "peers.json.lock")
            << e.path();
}

TEST(JoinCommand, RefusalsEndWithTheirTextAndLeavePeersJsonAlone) {
    struct Case {
        FakeMac::Answer answer;
        bool stranger;
        std::string text;
    } cases[] = {
        {FakeMac::Answer::close_after_records, false, "the other computer declined, or its owner cancelled the invite"},
        // Handshake failures come back inside the list of ways tried.
        {FakeMac::Answer::reject, false, "couldn't reach the other computer (127.0.0.1:PORT: the other side refused the connection (not now))"},
        {FakeMac::Answer::approve, true,
         "couldn't reach the other computer (127.0.0.1:PORT: the computer that answered isn't the one that made this invite)"},
    };
    for (const auto& c : cases) {
        FakeMac mac(c.answer);
        mac.listen();
        Folder dir;
        // The file is written without spaces after its colons, unlike the join's own output, so
        // even a rewrite with the same content would show in the comparison below.
        quillmered::test::write_file(dir.file("peers.json"), "{\"peers\":[]}\n");
        // The stranger case puts a key of 32 sevens in the invite. The Mac that answers would
        // approve, but it can't match that key, so the join has to stop by itself.
        auto invite = c.stranger ? mac.invite(300, false, "127.0.0.1", std::vector<std::uint8_t>(32, 7)) : mac.invite();
        auto r = run_join(join_args(dir), invite);
        EXPECT_EQ(r.status, 1);
        auto text = c.text;
        // The port is known only once the Mac listens, so the table carries a placeholder. The
        // first case has none and stays as it is.
        if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(mac.port()));
        EXPECT_NE(r.err.find("quillmered join: " + text), std::string::npos) << r.err;
        EXPECT_EQ(quillmered::test::slurp(dir.file("peers.json")), "{\"peers\":[]}\n");
    }
}

TEST(JoinCommand, ASilentMacIsGivenFourSeconds) {
    FakeMac mac(FakeMac::Answer::silent);
    mac.listen();
    Folder dir;
    auto r = run_join(join_args(dir), mac.invite());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("couldn't reach the other computer (127.0.0.1:" + std::to_string(mac.port()) + ": no answer)"),
              std::string::npos)
        << r.err;
    // Only the lower bound is checked, as a slow machine may add to the four seconds.
    EXPECT_GE(r.seconds, 4.0);
}

TEST(JoinCommand, BadInvitesAndNamesAreRefusedBeforeAnyConnection) {
    FakeMac mac;
    mac.listen();
    Folder dir;
    // Padded base64 comes in groups of four characters. Taking off the "=" signs, or one character
    // if there are none, leaves the last group incomplete, and the invite must then be refused
    // rather than repaired.
    auto unpadded = mac.invite();
    while (unpadded.ends_with("=")) unpadded.pop_back();
    if (unpadded.size() == mac.invite().size()) unpadded.pop_back();  // an invite with no padding: cut a character
    const std::string invite_refusal = "this isn't a Quillmere computer invite (it starts with quillmere-computer:1:)";
    // An expiry of 700 gets the same text as one of -5: too far ahead counts as expired too, while
    // the relay tests join with 300. The two rows without --dir show the order of the checks: a
    // good invite gets as far as the folder refusal, a bad one is refused for itself first.
    struct Case {
        std::vector<std::string> args;
        std::string input, text;
    } cases[] = {
        {join_args(dir), mac.invite(-5), "this invite has expired: make a new one on the other computer (Add Computer \u203a Make Invite)"},
        {join_args(dir), mac.invite(700), "this invite has expired"},
        {join_args(dir), unpadded, invite_refusal},
        {join_args(dir), "", invite_refusal},
        {{"join", "--name", "Box", "-"}, mac.invite(),
         std::string(quillmered::join::host_owns_service_folder)},
        {{"join", "--name", "Box", "-"}, "quillmere-computer:1:AAAA", invite_refusal},
        {{"join", "--dir", dir.path, "--name", "Bo\u200Dx", "-"}, mac.invite(),
         "the name must be 1\u2013256 characters, without control or invisible formatting characters (use --name)"},
        {{"join", "--dir", dir.path, "--name", " ", "-"}, mac.invite(), "the name must be"},
        {{"join", "--dir", dir.path, "--name", std::string(257, 'a'), "-"}, mac.invite(), "the name must be"},
    };
    for (const auto& c : cases) {
        auto r = run_join(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_NE(r.err.find("quillmered join: " + c.text), std::string::npos) << r.err;
    }
    // One Mac serves all the cases, so a single connection from any of them would show here.
    EXPECT_EQ(mac.accepted, 0);
}

TEST(JoinCommand, AStatusOlderThanTenSecondsCountsAsAStoppedService) {
    // The two ages lie on either side of the ten-second limit: 0 is a running service, 11 a
    // stopped one.
    for (int age : {0, 11}) {
        FakeMac mac;
        mac.listen();
        Folder dir;
        quillmere_net::daemon::Status st;
        st.listen_port = 47205;
        quillmered::test::write_file(dir.file("status.json"), st.text());
        // The age is set through the file's timestamps, and after the write, since writing would
        // set them to now again.
        timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
        ::utimensat(AT_FDCWD, dir.file("status.json").c_str(), times, 0);
        auto r = run_join(join_args(dir), mac.invite());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("The network service isn't running here") != std::string::npos, age > 10) << r.out;
        // The running service's port is the one the Mac is told.
        ASSERT_EQ(mac.records.size(), 2u);
        // This is checked for both ages, so a stale status still keeps the default port from being
        // told. A record with no endpoint passes as well.
        EXPECT_EQ(mac.records[1].find(":47200\""), std::string::npos) << mac.records[1];
    }
}

TEST(JoinCommand, WaitsForTheConfigurationLockAndKeepsWhatTheHolderAdded) {
    FakeMac mac;
    mac.listen();
    Folder dir;
    // The lock is taken before the join starts, so the join can't get to it first.
    int lock = ::open(dir.file("peers.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // 64 hex digits, the length of a 32-byte key, so that the join accepts the entry as a peer.
    const std::string other = std::string(63, '0') + "7";
    // The holder adds its peer after one second and lets go after five. A join that read
    // peers.json before it had the lock would write back a list without "Other".
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        quillmered::test::write_file(dir.file("peers.json"),
                                     "{\"peers\":[{\"name\":\"Other\",\"public_key\":\"" + other + "\"}]}\n");
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ::flock(lock, LOCK_UN);
        ::close(lock);
    });
    auto r = run_join(join_args(dir), mac.invite());
    // The thread has to be joined before the first ASSERT: a failing one returns from the test,
    // and destroying a thread that is still joinable ends the whole program.
    holder.join();
    ASSERT_EQ(r.status, 0) << r.err;
    // The lock is held for about five seconds; the half second less allows for the holder's clock
    // starting before the join's.
    EXPECT_GE(r.seconds, 4.5);
    const auto peers = quillmered::test::slurp(dir.file("peers.json"));
    EXPECT_NE(peers.find(other), std::string::npos) << peers;
    EXPECT_NE(peers.find("\"name\": \"Mac\""), std::string::npos) << peers;
}

}  // namespace
