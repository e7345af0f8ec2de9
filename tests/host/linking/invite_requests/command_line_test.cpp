// The program's command-line invite modes, run as a user would run them: the real binary with
// its own HOME, standard input from a file, standard output and error read apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "host/linking/invite_requests/command_line.h"
#include "host/linking/invite_requests/invite_requests.h"
#include "kit/coding/json_coding.h"
#include "kit/pairing/administrator_invite.h"
#include "kit/wire/pairing_records.h"
#include "kit/pairing/invite_ledger.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::host::invite_requests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one call of the program left behind. The two streams are kept apart so that a test can
// demand text on one and silence on the other.
struct Run {
    int status = -1;
    std::string out, err;
};

// `arguments` are the test's own words, quoted for the shell.
Run runHost(const test::TempDir& home, const std::string& arguments, const std::string& input = "/dev/null",
            std::chrono::milliseconds limit = 30s) {
    Run run;
    // Both streams of the program go to files, so the only thing left on the shell's own output is
    // the number from "echo $?", which becomes the status below. The files "out" and "err" lie in
    // the home and are overwritten by the next run, so their text is copied into the result here.
    // With the default input the program meets the end of its standard input at once.
    const auto result = test::shell("HOME='" + home.path() + "' '" + qm::test::buildPath(QM_HOST_PROGRAM) + "' " + arguments + " < '" + input +
                                        "' > '" + home.file("out") + "' 2> '" + home.file("err") + "'; echo $?",
                                    limit);
    run.status = std::atoi(result.output.c_str());
    run.out = slurp(home.file("out"));
    run.err = slurp(home.file("err"));
    return run;
}

// A signed administrator invite for some host, as the administrator's computer sends it.
std::string signedInvite() {
    // The signing key (32 bytes of 7) and the host key (32 bytes of 9) are fixed, but the record
    // and the date 90 seconds ahead follow the clock. The message must therefore be made shortly
    // before it is used and cannot be stored as a constant.
    pairing::InviteLedger ledger;
    const auto now = coding::Date::now();
    auto minted = ledger.mint(now, 300, "command line", {});
    crypto::SecretKey32 signer;
    signer.bytes().fill(7);
    const std::vector<std::uint8_t> hostKey(32, 9);
    const auto invite =
        pairing::AdministratorInvite::make(minted.record, hostKey, coding::Date{now.secondsSinceReference + 90}, signer);
    const auto bytes = coding::encode(*invite);
    return std::string(bytes->begin(), bytes->end());
}

TEST(InviteCommandLine, KeygenWritesAPrivateKeyOnceAndWrongCallsGetTheUsage) {
    test::TempDir home;
    auto run = runHost(home, "--invite-keygen '" + home.file("admin.key") + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    // The output is 32 bytes in padded Base64 and a newline. 32 is 10 x 3 + 2, so ten full groups
    // give 40 characters and the last two bytes give three more and one "=": 44 characters with
    // the "=" at index 43, then the newline as the 45th.
    ASSERT_EQ(run.out.size(), 45u);
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out[43], '=');
    // The file holds the raw 32 bytes, with no text encoding and no newline.
    EXPECT_EQ(fs::file_size(home.file("admin.key")), 32u);
    struct stat st {};
    ::stat(home.file("admin.key").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto key = slurp(home.file("admin.key"));

    // A second call on the same path has to fail and leave the first key byte for byte.
    // Overwriting it would lose a key whose public half may already have been handed out.
    run = runHost(home, "--invite-keygen '" + home.file("admin.key") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Could not create a new private file.\n");
    EXPECT_EQ(slurp(home.file("admin.key")), key);

    // Pins the length of the text without its final newline, which the program adds when it
    // prints. Any edit to the usage text has to change this number too.
    EXPECT_EQ(usageText.size(), 243u);
    // Each entry is wrong in its own way: too few or too many words, an unknown mode, a word after
    // a mode that takes none, a key that is too short ("AAAA" decodes to three bytes), a last
    // argument of 0 or 1.5, and a key without its closing "=". All of them must end in the same
    // usage text and print nothing on standard output.
    for (const char* wrong : {"--invite-keygen", "--invite-keygen a b", "--invite-bogus", "--invite x",
                              "--invite-via-ssh a b", "--invite-via-ssh u@h AAAA k 3",
                              "--invite-via-ssh u@h AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= k 0",
                              "--invite-via-ssh u@h AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= k 1.5",
                              "--invite-via-ssh u@h AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA k"}) {
        run = runHost(home, wrong);
        EXPECT_EQ(run.status, 1) << wrong;
        EXPECT_EQ(run.err, std::string(usageText) + "\n") << wrong;
        EXPECT_EQ(run.out, "") << wrong;
    }
}

// ssh takes a destination that begins with "-" as an option, and ProxyCommand names a command for
// it to run. The trace of every execve shows whether ssh was started at all, which the exit status
// alone could not tell.
TEST(InviteCommandLine, SshDestinationThatIsAnOptionStartsNothing) {
    QM_REQUIRE_PROGRAM("strace");
    test::TempDir home;
    // A real key file is made first, so that a missing key cannot be what stops the traced run.
    ASSERT_EQ(runHost(home, "--invite-keygen '" + home.file("k") + "'").status, 0);
    // -f makes strace follow child processes, which is where a started ssh would appear. The trace
    // has its own file, and 2>&1 puts the program's message into the captured output.
    const auto traced = test::shell("HOME='" + home.path() + "' strace -f -e trace=execve -o '" + home.file("trace") +
                                    "' '" + qm::test::buildPath(QM_HOST_PROGRAM) + "' --invite-via-ssh -oProxyCommand=x " +
                                    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= '" + home.file("k") + "' 3 2>&1");
    EXPECT_NE(traced.output.find("On the administrator's computer:"), std::string::npos) << traced.output;
    const auto trace = slurp(home.file("trace"));
    // Shows that the trace recorded something. With an empty trace the check for ssh below would
    // pass without proving anything.
    EXPECT_NE(trace.find("quillmere-host"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("/usr/bin/ssh"), std::string::npos) << trace;
}

TEST(InviteCommandLine, RequestModeRefusesLargeInputAndAnOpenFolderAndGivesUpWithoutAHost) {
    test::TempDir home;
    const fs::path folder = folderIn(home.path());
    // One byte over the limit of 8,192.
    std::ofstream(home.file("big")) << std::string(8193, '{');
    auto run = runHost(home, "--invite", home.file("big"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Invite message is too large.\n");
    // Holds when the folder does not exist as well as when it is empty: the refusal must leave no
    // request behind, whether or not the folder was made.
    EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder));

    std::ofstream(home.file("invite")) << signedInvite();
    // The umask decides the mode of a new directory, so the 0755 is set explicitly afterwards.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    run = runHost(home, "--invite", home.file("invite"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Invite request directory must be private to its owner.\n");
    EXPECT_TRUE(fs::is_empty(folder));

    ::chmod(folder.c_str(), 0700);
    // With the folder private again the request is queued, but nobody answers. The program has to
    // wait at least ten seconds before it gives up, and the 30 second limit of runHost leaves room
    // for that.
    const auto start = std::chrono::steady_clock::now();
    run = runHost(home, "--invite", home.file("invite"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Quillmere Host did not answer. Open the Host on the target computer.\n");
    // The request is taken back on giving up, so a host opened later does not find one whose
    // sender has gone.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(InviteCommandLine, RequestModeCopiesTheAnswerOfTheRunningHost) {
    test::TempDir home;
    const fs::path folder = folderIn(home.path());
    // The folder has to exist before the thread starts to list it. It is made by the same function
    // the host code offers, so it has the private mode the program insists on.
    ASSERT_FALSE(requestFolder(folder));
    std::ofstream(home.file("invite")) << signedInvite();
    // A stand-in for the running host: answers the first request it finds.
    std::atomic<bool> stop = false;
    // The thread uses the folder and the flag by reference, so it is joined before either goes out
    // of scope. Listing takes a request out of the folder, so each one is answered once.
    std::thread host([&] {
        while (!stop) {
            for (const auto& queued : pending(folder)) {
                Answer answer;
                // A request that does not parse is listed without a message. It would give the
                // name "unreadable" and so fail the comparison of the output below.
                answer.name = queued.message ? "Studio" : "unreadable";
                answer.addresses = std::vector<std::string>{"192.0.2.4:47020"};
                (void)writePrivateFile(answer.json(), queued.answerFile);
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto run = runHost(home, "--invite", home.file("invite"));
    stop = true;
    host.join();
    EXPECT_EQ(run.status, 0) << run.err;
    // The answer is passed on as it was written, with no newline added and without the members
    // that were not set.
    EXPECT_EQ(run.out, R"({"name":"Studio","addresses":["192.0.2.4:47020"]})");
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace qm::host::invite_requests

namespace qm::host::invite_requests {
namespace {

// The SSH invite against a real sshd in a namespace of the test's own; the target's host program
// is a stand-in that answers like a running host. The administrator's ssh and the target's shell
// find their settings in a home bound over /root inside the namespace's own mounts.
TEST(InviteCommandLine, SshInvitePrintsACodeThatReadsAsTheInvite) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("zbarimg");
    QM_REQUIRE_PROGRAM("ssh-keygen");
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs /usr/sbin/sshd, which is not installed";
    test::TempDir dir;
    test::NetNamespace ns("ssh");
    ASSERT_TRUE(ns.ok());
    const std::string home = dir.file("home");
    fs::create_directories(home + "/.ssh");
    // Makes one key pair for the server and one for the client, whose public half becomes the list
    // of accepted keys. Neither has a passphrase, since nobody is there to type one.
    ASSERT_EQ(test::shell("ssh-keygen -q -t ed25519 -N '' -f '" + dir.file("hostkey") + "' && ssh-keygen -q -t ed25519 -N '' -f '" +
                          home + "/.ssh/id' && cp '" + home + "/.ssh/id.pub' '" + dir.file("authorized_keys") + "'")
                  .exit_status,
              0);
    // The identity path is the one seen after the home is bound over /root. The host key is new in
    // every run, so it is neither checked nor remembered. BatchMode turns a failed login into an
    // error where ssh would otherwise prompt and hang.
    std::ofstream(home + "/.ssh/config") << "Host 127.0.0.1\n  IdentityFile /root/.ssh/id\n  StrictHostKeyChecking no\n"
                                            "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n";
    // Root may log in by key only. StrictModes is off because sshd would otherwise judge the owner
    // and mode of the directories above the key list, which here lie in a temporary directory.
    std::ofstream(dir.file("sshd_config"))
        << "Port 22\nListenAddress 127.0.0.1\nHostKey " << dir.file("hostkey") << "\nPidFile " << dir.file("sshd.pid")
        << "\nAuthorizedKeysFile " << dir.file("authorized_keys")
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
           "UsePAM no\nStrictModes no\n";
    // The target's program: takes the request and answers with a name and an address.
    std::ofstream(dir.file("target")) << "#!/bin/sh\ncat > '" << dir.file("request")
                                      << "'\nprintf '%s' '{\"name\":\"Studio\",\"addresses\":[\"192.0.2.4:47020\"]}'\n";
    ::chmod(dir.file("target").c_str(), 0755);
    // Where sshd is built to use this directory for privilege separation, it does not start
    // without it.
    test::shell("mkdir -p /run/sshd");
    // The target's shell reads the same home (root's own start-up files stay out of it).
    auto sshd = ns.spawn({"sh", "-c", "mount --bind '" + home + "' /root && exec /usr/sbin/sshd -D -e -f '" +
                                          dir.file("sshd_config") + "'"},
                         dir.file("sshd.log"));
    // Waits up to 50 x 100 ms, or five seconds, for a listener on port 22. If none appears the
    // test goes on, and the status check below prints the server's log.
    for (int i = 0; i < 50 && ns.run({"ss", "-Htln", "sport = :22"}).output.empty(); ++i) std::this_thread::sleep_for(100ms);

    ASSERT_EQ(runHost(dir, "--invite-keygen '" + dir.file("admin.key") + "'").status, 0);
    const std::string hostKey = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=";  // 32 bytes of 9
    const auto run = ns.shell("mount --bind '" + home + "' /root && QUILLMERE_INVITE_REMOTE_PROGRAM='" + dir.file("target") +
                              "' '" + qm::test::buildPath(QM_HOST_PROGRAM) + "' --invite-via-ssh root@127.0.0.1 " + hostKey + " '" +
                              dir.file("admin.key") + "' 3 > '" + dir.file("out") + "'; echo status=$?");
    const auto out = slurp(dir.file("out"));
    ASSERT_NE(run.output.find("status=0"), std::string::npos) << run.output << sshd.log();
    // The request that reached the target is the signed invite.
    EXPECT_TRUE(coding::decode<pairing::AdministratorInvite>(
        coding::ByteView(reinterpret_cast<const std::uint8_t*>(slurp(dir.file("request")).data()),
                         slurp(dir.file("request")).size())));
    // Only text that ends in a newline is collected, so the invite is the last entry only if the
    // program ends its output with one.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_GE(lines.size(), 3u) << out;
    const std::string text = lines.back();
    EXPECT_EQ(text.rfind("QMINVITE1.", 0), 0u) << text;
    EXPECT_EQ(lines[lines.size() - 2],
              "Scan or paste privately in Quillmere. Anyone with this invite can pair until it is used or expires.");
    std::string qr;
    // All but the last two lines are the drawn code: of 17 lines, 0 to 14. They are joined with no
    // newline at the end, the form in which textQR returns a code.
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) qr += (i ? "\n" : "") + lines[i];
    std::ofstream(dir.file("qr.txt")) << qr;
    ASSERT_EQ(test::run({"python3", qm::test::sourcePath(QM_QR_PNG), dir.file("qr.txt"), dir.file("qr.pgm")}).exit_status, 0);
    // The scanned code must hold exactly the text printed under it, so scanning and pasting give
    // the same invite. The newline comes from the reader's output.
    EXPECT_EQ(test::read_qr_codes(dir.file("qr.pgm")), text + "\n");
}

}  // namespace
}  // namespace qm::host::invite_requests
