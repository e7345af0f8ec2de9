// The program's command-line invite modes, run as a user would run them: the real binary with
// its own HOME, standard input from a file, standard output and error read apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "host/invite_requests/command_line.h"
#include "host/invite_requests/invite_requests.h"
#include "kit/coding/json_coding.h"
#include "kit/pairing/administrator_invite.h"
#include "kit/pairing/pairing_records.h"
#include "tests/support/test_env.h"

namespace qm::host::invite_requests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file as raw bytes, so lengths and line ends can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Run {
    int status = -1;
    std::string out, err;
};

// `arguments` are the test's own words, quoted for the shell.
Run runHost(const test::TempDir& home, const std::string& arguments, const std::string& input = "/dev/null",
            std::chrono::milliseconds limit = 30s) {
    Run run;
    // The program's two outputs go to files in its HOME, so the one thing left on the shell's
    // standard output is the status printed by echo. Paths are wrapped in single quotes and so
    // must not contain one. The next run with the same home overwrites out and err, which is why
    // Run holds their contents and not their paths.
    const auto result = test::shell("HOME='" + home.path() + "' '" QM_HOST_PROGRAM "' " + arguments + " < '" + input +
                                        "' > '" + home.file("out") + "' 2> '" + home.file("err") + "'; echo $?",
                                    limit);
    run.status = std::atoi(result.output.c_str());
    run.out = slurp(home.file("out"));
    run.err = slurp(home.file("err"));
    return run;
}

// A signed administrator invite for some host, as the administrator's computer sends it.
std::string signedInvite() {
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
    // Standard output carries 32 bytes as base64: ten groups of three bytes make 40 characters,
    // the two bytes left over make three more and one '=' at index 43, and the newline brings the
    // size to 45.
    ASSERT_EQ(run.out.size(), 45u);
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out[43], '=');
    EXPECT_EQ(fs::file_size(home.file("admin.key")), 32u);
    struct stat st {};
    ::stat(home.file("admin.key").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto key = slurp(home.file("admin.key"));

    run = runHost(home, "--invite-keygen '" + home.file("admin.key") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Could not create a new private file.\n");
    EXPECT_EQ(slurp(home.file("admin.key")), key);

    // The loop below compares with the constant itself, so this length is what notices an edit to
    // the text.
    EXPECT_EQ(usageText.size(), 233u);
    // The cases cover a missing path, one word too many, an unknown mode, a key that decodes to
    // just three bytes (AAAA), a last argument of 0 or 1.5, and a last argument left out.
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

TEST(InviteCommandLine, SshDestinationThatIsAnOptionStartsNothing) {
    QM_REQUIRE_PROGRAM("strace");
    test::TempDir home;
    ASSERT_EQ(runHost(home, "--invite-keygen '" + home.file("k") + "'").status, 0);
    // -f follows child processes too, so an ssh started through a helper or a shell would also be
    // in the trace.
    const auto traced = test::shell("HOME='" + home.path() + "' strace -f -e trace=execve -o '" + home.file("trace") +
                                    "' '" QM_HOST_PROGRAM "' --invite-via-ssh -oProxyCommand=x " +
                                    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= '" + home.file("k") + "' 3 2>&1");
    EXPECT_NE(traced.output.find("On the administrator's Mac:"), std::string::npos) << traced.output;
    const auto trace = slurp(home.file("trace"));
    // Shows that the trace recorded something. Without this, an empty trace would pass the next
    // check.
    EXPECT_NE(trace.find("quillmere-host"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("/usr/bin/ssh"), std::string::npos) << trace;
}

TEST(InviteCommandLine, RequestModeRefusesLargeInputAndAnOpenFolderAndGivesUpWithoutAHost) {
    test::TempDir home;
    const fs::path folder = folderIn(home.path());
    // 8193 bytes is 8 KiB plus one. The refusal must leave no request behind, so the folder may be
    // absent or empty afterwards.
    std::ofstream(home.file("big")) << std::string(8193, '{');
    auto run = runHost(home, "--invite", home.file("big"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Invite message is too large.\n");
    EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder));

    std::ofstream(home.file("invite")) << signedInvite();
    // The mode is set by chmod because create_directories leaves it to the umask. With 0755 others
    // can list the folder, which is enough for a refusal.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    run = runHost(home, "--invite", home.file("invite"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Invite request directory must be private to its owner.\n");
    EXPECT_TRUE(fs::is_empty(folder));

    ::chmod(folder.c_str(), 0700);
    const auto start = std::chrono::steady_clock::now();
    run = runHost(home, "--invite", home.file("invite"));
    // A lower bound: the command has to keep waiting for ten seconds before it gives up, and
    // runHost's 30 s limit leaves room for that. It also takes its request back, as the folder
    // ends up empty.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Quillmere Host did not answer. Open the Host on the target Mac.\n");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(InviteCommandLine, RequestModeCopiesTheAnswerOfTheRunningHost) {
    test::TempDir home;
    const fs::path folder = folderIn(home.path());
    ASSERT_FALSE(requestFolder(folder));
    std::ofstream(home.file("invite")) << signedInvite();
    // A stand-in for the running host: answers the first request it finds.
    std::atomic<bool> stop = false;
    std::thread host([&] {
        while (!stop) {
            for (const auto& queued : pending(folder)) {
                Answer answer;
                // A request that cannot be read gets another name, which would show up when the
                // output is compared below.
                answer.name = queued.message ? "Studio" : "unreadable";
                answer.addresses = std::vector<std::string>{"192.0.2.4:47020"};
                (void)writePrivateFile(answer.json(), queued.answerFile);
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto run = runHost(home, "--invite", home.file("invite"));
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the process. So no ASSERT, which returns early, may stand between its start
    // and this join.
    stop = true;
    host.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"name":"Studio","addresses":["192.0.2.4:47020"]})");
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace qm::host::invite_requests

