// The update's install step in this process: the command line it takes, and what it refuses
// before anything reaches the installer (a stand-in that records it was called).
#include "host/shell/update_install/update_install.h"

#include "kit/coding/base64.h"
#include "platform/crypto/digests.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::host::update_install {
namespace {

namespace fs = std::filesystem;

// The span only points into the string, so the string has to outlive it; every caller here passes
// a member or parameter that does.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Size, digest, signature and key all come from the one package text and the one seed, so the
// command line agrees with itself and a test can spoil a single part of it.
struct Signed {
    std::string package = "!<arch>\ndebian-binary   version 2.0";
    crypto::Key32 seed = [] {
        crypto::Key32 s{};
        s.fill(0x42);
        return s;
    }();
    std::vector<std::string> arguments(const std::string& path) const {
        const auto signature = updates::signPackage(bytesOf(package), seed);
        // The order matters to the refusal table below, which replaces words by index: 1 is the
        // size, 3 the digest, 5 the signature, 7 the key, 8 the "--" and 9 the path.
        return {"--size", std::to_string(package.size()), "--sha256", crypto::sha256_hex(bytesOf(package)), "--signature",
                coding::base64Encode(signature), "--key", coding::base64Encode(crypto::ed25519_public(seed)), "--", path};
    }
};

TEST(UpdateInstall, TakesOnlyACompleteCommandLine) {
    const Signed s;
    // Nothing creates this file: the command line is judged by its words alone.
    const auto good = s.arguments("/home/p/.cache/quillmere/updates/quillmere-host-update.deb");
    std::string problem;
    const auto request = readArguments(good, problem);
    ASSERT_TRUE(request) << problem;
    EXPECT_EQ(request->package, "/home/p/.cache/quillmere/updates/quillmere-host-update.deb");
    EXPECT_EQ(request->release.size, s.package.size());
    EXPECT_EQ(request->key, crypto::ed25519_public(s.seed));
    // Without "--" the last word is the package.
    auto bare = good;
    // Of the ten words the last but one, index 8, is the "--"; the path moves up into its place.
    bare.erase(bare.end() - 2);
    EXPECT_TRUE(readArguments(bare, problem)) << problem;

    // Changes a copy, so each row has one wrong word and the refusal can only come from that.
    const auto with = [&](std::size_t index, std::string value) {
        auto changed = good;
        changed[index] = std::move(value);
        return changed;
    };
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        const char* problem;
    } rows[] = {
        {"no size", std::vector<std::string>(good.begin() + 2, good.end()), "usage: "},
        {"a size of nothing", with(1, "0"), "--size is not a package's size"},
        {"a size past the largest package", with(1, std::to_string(updates::largestPackage + 1)), "--size is not"},
        {"a size with a sign", with(1, "+47"), "--size is not"},
        {"a digest in capitals", with(3, std::string(64, 'A')), "--sha256 is not"},
        {"a short digest", with(3, std::string(63, 'a')), "--sha256 is not"},
        {"a signature of 63 bytes", with(5, coding::base64Encode(std::vector<std::uint8_t>(63, 1))), "--signature is not"},
        {"a key that is no Base64", with(7, "key"), "--key is not"},
        {"a relative package", with(9, "quillmere-host-update.deb"), "the package's path is not absolute"},
        {"an option it does not know", [&] {
             // Put in front of the good options, so the reader meets it first.
             auto more = good;
             more.insert(more.begin(), "--installer");
             return more;
         }(), "what is --installer?"},
        {"two packages", [&] {
             // After "--" the words are packages, so this one makes a second.
             auto more = good;
             more.push_back("/tmp/other.deb");
             return more;
         }(), "what is"},
        {"nothing", {}, "usage: "},
    };
    for (const auto& row : rows) {
        // Cleared so that an earlier row's message can't pass for this one's.
        problem.clear();
        EXPECT_FALSE(readArguments(row.arguments, problem)) << row.what;
        // Searching backwards from position 0 matches only at the start, so a row may give just
        // the beginning of its message.
        EXPECT_EQ(problem.rfind(row.problem, 0), 0u) << row.what << ": " << problem;
    }
}

// As pkexec runs it: the person's own file, opened with their rights, copied into a folder only
// root can change.
class UpdateInstallAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, which needs root for its chown
        // calls.
        if (!test::running_as_root()) GTEST_SKIP() << "the install step runs as root";
        // The script leaves a file behind as its record. The temporary stream closes at the end of
        // the statement, so the script is whole before it is run.
        std::ofstream(apt) << "#!/bin/sh\necho called >> '" << called.string() << "'\n";
        ::chmod(apt.c_str(), 0755);
        setup.spool = spool;
        setup.installer = {apt.string(), "install", "-y"};
        fs::create_directories(home);
        ::chmod(dir.path().c_str(), 0755);
        // Written without a newline, since size and digest are those of the exact text. Root
        // writes it, so root owns it until a test changes that.
        std::ofstream(package) << s.package;
    }
    // The install's status and what it said.
    std::pair<int, std::string> install(const fs::path& path) {
        std::string problem;
        // Goes through the real command line, so the request is one the step could be given.
        const auto request = readArguments(s.arguments(path.string()), problem);
        EXPECT_TRUE(request) << problem;
        ::testing::internal::CaptureStderr();
        const int status = update_install::install(*request, setup);
        return {status, ::testing::internal::GetCapturedStderr()};
    }
    bool apted() const { return fs::exists(called); }

    // Must stay first: members are initialised in the order they are declared, and the paths below
    // are built from it.
    test::TempDir dir;
    fs::path spool = fs::path(dir.path()) / "spool";
    fs::path home = fs::path(dir.path()) / "home";
    fs::path package = home / "update.deb";
    fs::path apt = fs::path(dir.path()) / "apt-get";
    fs::path called = fs::path(dir.path()) / "called";
    Signed s;
    update_install::Setup setup;
};

TEST_F(UpdateInstallAsRoot, RefusesWhatIsNotThePersonsOwnFileOrNotRootsFolder) {
    // Leftovers of a stopped run go; the package installs.
    fs::create_directories(spool);
    // The empty folder checked after the install shows that both this file and the install's own
    // copy are gone.
    std::ofstream((spool / "quillmere-host-update-abc123.deb").string()) << "old";
    EXPECT_EQ(install(package), (std::pair<int, std::string>{0, ""}));
    EXPECT_TRUE(apted());
    EXPECT_TRUE(fs::is_empty(spool));
    // The record stays until it is removed, so without this a later check would see the earlier
    // call.
    fs::remove(called);

    // Asked by another person (pkexec's PKEXEC_UID), the package must be theirs, and is opened
    // with their rights.
    setup.requester = 65534;
    // Root still owns the package here while user 65534 asks for it.
    EXPECT_EQ(install(package),
              (std::pair<int, std::string>{1, "The downloaded update is not a file of the person asking for it.\n"}));
    ASSERT_EQ(::chown(package.c_str(), 65534, 65534), 0);
    EXPECT_EQ(install(package).first, 0);
    fs::remove(called);
    ::chmod(home.c_str(), 0700);
    // The file belongs to user 65534, but only root can now pass through its folder. Root itself
    // could open it, so the refusal shows that the person's rights were used.
    EXPECT_EQ(install(package),
              (std::pair<int, std::string>{1, "The downloaded update could not be opened: Permission denied.\n"}));
    ::chmod(home.c_str(), 0755);
    setup.requester.reset();
    // Back to root's own file with no requester, so the next refusal can only be about the folder.
    ASSERT_EQ(::chown(package.c_str(), 0, 0), 0);

    // A folder for the copies that others may write.
    ::chmod(spool.c_str(), 0770);
    EXPECT_EQ(install(package), (std::pair<int, std::string>{1, "The folder for updates, " + spool.string() +
                                                                    ", is not one only root can change.\n"}));
    ::chmod(spool.c_str(), 0700);
    // Something that is not a file.
    EXPECT_EQ(install(home),
              (std::pair<int, std::string>{1, "The downloaded update is not a file of the person asking for it.\n"}));
    // The record was last removed after the successful install, so this covers each refusal since
    // then.
    EXPECT_FALSE(apted());
    EXPECT_TRUE(fs::is_empty(spool));
}

}  // namespace
}  // namespace qm::host::update_install
