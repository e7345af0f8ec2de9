// The updater on its real framework: a feed and a package served over HTTPS by a local server
// with a certificate of a throw-away authority, the install step the program's own (run
// directly, as pkexec would run it: the tests that install need root), with a stand-in for
// apt-get that records what it was handed. One framework serves every case in turn, so each
// check is also a "Check Again".
#include "host/shell/settings/feed_updates.h"
#include "kit/coding/base64.h"
#include "kit/updates/update_feed.h"
#include "platform/crypto/digests.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::host::views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A view of the string's own bytes, not a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file that cannot be opened reads as an empty string. The tests lean on this: an empty record
// means that apt-get was not started.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the content of an existing file. The stream is a temporary, so the file is closed, and
// its bytes written out, by the end of the statement.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FeedUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        pki = test::make_test_pki(dir.path(), "updates", {"localhost"}, {"127.0.0.1"});
        ASSERT_TRUE(pki.ok);
        fs::create_directories(root);
        server = std::make_unique<test::LineProcess>(std::vector<std::string>{
            test::buildPath("tests/tools/https_files/https_files"), "--cert", pki.cert_file, "--key", pki.key_file,
            "--root", root.string()});
        // The server's port is known only once it prints this line; the number is what follows the
        // last space. Waiting for it also means that the server listens before the first check.
        const auto line = server->waitForText("listening on port", 10s);
        ASSERT_TRUE(line) << server->transcriptText();
        base = "https://127.0.0.1:" + line->substr(line->rfind(' ') + 1);
        // The stand-in for apt-get: records its arguments, the digest of the package it was
        // handed and the install step's peak memory (its parent's, in kB), and fails when told to.
        const auto record = (fs::path(dir.path()) / "installed").string();
        // In the script, "for last; do :; done" leaves the last argument, the package's path, in
        // $last, and $PPID is the process that started the script. A run appends five lines: three
        // arguments, the digest and the peak in kB. They are written before the test for the
        // "refuse" file, so a refused run is recorded as well.
        writeFile(apt, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\nfor last; do :; done\n"
                       "sha256sum \"$last\" | cut -d' ' -f1 >> '" + record + "'\n"
                       "sed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\) kB/\\1/p' /proc/$PPID/status >> '" + record + "'\nif [ -e '" +
                       (fs::path(dir.path()) / "refuse").string() +
                       "' ]; then echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2; exit 100; fi\n");
        ::chmod(apt.c_str(), 0755);
        ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
        ::setenv("QUILLMERE_UPDATE_APT", apt.c_str(), 1);
        ::setenv("QUILLMERE_UPDATE_SPOOL", spool.c_str(), 1);

        FeedUpdateFramework::Settings settings;
        // The framework gets the public half of the key pair; the secret half stays with the test,
        // which signs feeds and packages.
        settings.source = {base + "/feed.json", coding::base64Encode(key)};
        // Served versions are compared with this one: 2.0 is newer, while 0.0.9 and 0.1.0 itself
        // are not.
        settings.runningVersion = "0.1.0";
        settings.folder = fs::path(dir.path()) / "cache" / "updates";
        settings.installer = {test::buildPath("host/shell/lib/quillmere/quillmere-install-update")};
        FeedUpdateFramework::Hooks hooks;
        // The worker's part runs at once, then its main-thread step.
        hooks.background = [](std::function<std::function<void()>()> work) { work()(); };
        // The updater below writes to the same list, so the tests see the lines of both in the
        // order they happened.
        hooks.log = [this](const std::string& line) { log.push_back(line); };
        hooks.showReport = [this](const UpdateCheckReport& report) { reports.push_back(report); };
        hooks.programReplaced = [] { return false; };
        auto owned = std::make_unique<FeedUpdateFramework>(settings, hooks);
        framework = owned.get();
        updater = std::make_unique<Updater>(true, std::move(owned),
                                            Updater::Hooks{[this](const std::string& line) { log.push_back(line); }, {}, {}});
        // The callback reads the field each time it is asked, so a test can connect or disconnect
        // the phone by assigning to it.
        updater->start([this] { return phoneConnected; });
    }
    // The environment belongs to the whole process, so values left behind would reach later tests;
    // one case also points SSL_CERT_FILE at a path of its own.
    void TearDown() override {
        for (const char* name : {"SSL_CERT_FILE", "QUILLMERE_UPDATE_APT", "QUILLMERE_UPDATE_SPOOL"}) ::unsetenv(name);
    }

    // Serves `release` (signed with `signer`) and `package`.
    void publish(updates::Release release, const std::string& package, const crypto::Key32& signer) {
        writeFile(root / "quillmere-host_2.0_amd64.deb", package);
        writeFile(root / "feed.json", [&] {
            const auto feed = updates::writeFeed(release, signer);
            return std::string(feed.begin(), feed.end());
        }());
    }
    // Size, digest and signature are taken from the given bytes, and the package is signed with
    // the fixture's own key. A release made here is thus consistent in itself; the tests create a
    // mismatch through publish.
    updates::Release release(const std::string& version, const std::string& package) const {
        updates::Release r;
        r.version = version;
        r.displayVersion = version;
        r.package = base + "/quillmere-host_2.0_amd64.deb";
        r.size = package.size();
        r.sha256 = crypto::sha256_hex(bytesOf(package));
        const auto signature = updates::signPackage(bytesOf(package), secret);
        r.packageSignature.assign(signature.begin(), signature.end());
        return r;
    }
    std::string installed() const { return readFile(fs::path(dir.path()) / "installed"); }
    // Asks as the person does, and gives what the check logged.
    std::vector<std::string> checkAgain() {
        // Cleared first, so the returned lines belong to this check alone. The two
        // canCheckForUpdates tests make sure that no check was running before, and that this one
        // has ended.
        log.clear();
        EXPECT_TRUE(updater->canCheckForUpdates());
        updater->checkForUpdates();
        EXPECT_TRUE(updater->canCheckForUpdates());
        return log;
    }

    // Members are initialised in the order they are declared: dir must come before the paths built
    // from it, and secret before the public key derived from it. The temporary folder is also
    // destroyed last, after the server that serves files from it.
    test::TempDir dir;
    test::TestPki pki;
    fs::path root = fs::path(dir.path()) / "served";
    fs::path apt = fs::path(dir.path()) / "apt-get";
    fs::path spool = fs::path(dir.path()) / "spool";
    std::unique_ptr<test::LineProcess> server;
    std::string base;
    // A fixed key keeps the signatures the same from run to run. What the tests need is that it
    // differs from the stranger's key used further down.
    crypto::Key32 secret = [] {
        crypto::Key32 s{};
        s.fill(0x42);
        return s;
    }();
    crypto::Key32 key = crypto::ed25519_public(secret);
    FeedUpdateFramework* framework = nullptr;
    std::unique_ptr<Updater> updater;
    std::vector<std::string> log;
    std::vector<UpdateCheckReport> reports;
    // While this is true a downloaded update waits; when it is false a check goes on to install in
    // the same call.
    bool phoneConnected = false;
};

// What apt-get was handed, line by line: its words, the package's path and that file's digest.
std::vector<std::string> linesOf(const std::string& text) {
    // A final line break does not add an empty line, so five written lines give a size of five.
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Follows one update through its stages: downloaded but held back by the phone, installed when
// idle, then offered again and refused by the installer.
TEST_F(FeedUpdates, AGoodUpdateIsVerifiedAndWaitsForThePhoneBeforeTheInstallerHasIt) {
    if (!test::running_as_root()) GTEST_SKIP() << "the install step's folder must be one only root can change";
    const std::string package = "!<arch>\ndebian-binary   a package of version 2.0";
    publish(release("2.0", package), package, secret);
    // Holds the update between download and install, so the cached file, its folder and the report
    // can be looked at before apt-get runs.
    phoneConnected = true;
    EXPECT_EQ(checkAgain(), (std::vector<std::string>{"update: 2.0 (2.0) downloaded"}));
    EXPECT_TRUE(updater->waitingToInstall());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back().kind, UpdateCheckReport::Kind::updateReady);
    EXPECT_EQ(reports.back().title, "Quillmere Host 2.0 is ready");
    const auto downloaded = fs::path(dir.path()) / "cache" / "updates" / "quillmere-host-update.deb";
    EXPECT_EQ(readFile(downloaded), package);
    // Only the owner may enter the cache folder, so other ordinary users cannot read or replace
    // the waiting package.
    EXPECT_EQ((fs::status(downloaded.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(installed(), "");

    phoneConnected = false;
    log.clear();
    updater->installIfIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"update: installing now that no phone is connected",
                                             "update: installed 2.0 (2.0)"}));
    // apt-get had the install step's copy in the spool, with the release's bytes; the copy is
    // gone once it is installed.
    const auto handed = linesOf(installed());
    // Three arguments, the digest and the peak memory. An ASSERT, because the lines are indexed
    // next.
    ASSERT_EQ(handed.size(), 5u) << installed();
    EXPECT_EQ(handed[0], "install");
    EXPECT_EQ(handed[1], "-y");
    EXPECT_EQ(fs::path(handed[2]).parent_path(), spool);
    EXPECT_EQ(fs::path(handed[2]).extension(), ".deb");
    // The digest was taken by the script from the file it was handed, so it vouches for the bytes
    // at that moment and not for the download.
    EXPECT_EQ(handed[3], crypto::sha256_hex(bytesOf(package)));
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_EQ((fs::status(spool).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(downloaded));

    // The installer refuses: the problem is logged, and the next check offers the update again.
    writeFile(fs::path(dir.path()) / "refuse", "");
    // No phone is connected now, so the single call downloads, tries to install and logs the
    // problem, which ends with the installer's own error line.
    EXPECT_EQ(checkAgain(), (std::vector<std::string>{
                                "update: 2.0 (2.0) downloaded", "update: installing now that no phone is connected",
                                "update: Couldn't install 2.0: E: Sub-process /usr/bin/dpkg returned an error code (1)."}));
    // A failed install does not leave the update waiting; it takes another check to bring it back.
    EXPECT_FALSE(updater->waitingToInstall());
}

// The updater row: the verified package waits in this user's cache, maybe for hours,
// until nothing uses the computer; whatever takes its place there meanwhile never reaches
// apt-get. The install step checks the copy it makes in its own folder.
TEST_F(FeedUpdates, APackageChangedInTheCacheWhileItWaitsIsNotInstalled) {
    if (!test::running_as_root()) GTEST_SKIP() << "the install step's folder must be one only root can change";
    const std::string package = "!<arch>\ndebian-binary   a package of version 2.0";
    std::string evil = package;
    // Replaces the final "2.0" with "6.6": the length is unchanged, so the size check passes and
    // the digest has to catch it.
    evil.replace(evil.size() - 3, 3, "6.6");
    const auto downloaded = fs::path(dir.path()) / "cache" / "updates" / "quillmere-host-update.deb";
    const auto other = fs::path(dir.path()) / "other.deb";
    // Holds the right bytes on purpose: the link has to be refused for being a link, as its
    // content would pass the size and digest checks.
    writeFile(other, package);
    struct Row {
        // Each change is a function, run after the download has been verified and before the
        // install step starts.
        const char* what;
        std::function<void()> meanwhile;
        std::string logged;
    } rows[] = {
        {"other bytes of the same size", [&] { writeFile(downloaded, evil); },
         "update: Couldn't install 2.0: The downloaded update does not match the feed's digest."},
        {"a longer file", [&] { writeFile(downloaded, package + "more"); },
         "update: Couldn't install 2.0: The downloaded update is not the size the feed gives."},
        {"a link to a file elsewhere",
         [&] {
             // The download has to go first, because create_symlink fails when the path already
             // exists. The expected message ends with the system's text for ELOOP, which open
             // reports for a link it was told not to follow.
             fs::remove(downloaded);
             fs::create_symlink(other, downloaded);
         },
         "update: Couldn't install 2.0: The downloaded update could not be opened: Too many levels of symbolic links."},
    };
    publish(release("2.0", package), package, secret);
    for (const auto& row : rows) {
        // Set again for each row, since the row before ended with the phone disconnected and this
        // check would otherwise install before the file could be changed.
        phoneConnected = true;
        ASSERT_EQ(checkAgain(), (std::vector<std::string>{"update: 2.0 (2.0) downloaded"})) << row.what;
        row.meanwhile();
        phoneConnected = false;
        log.clear();
        updater->installIfIdle();
        EXPECT_EQ(log, (std::vector<std::string>{"update: installing now that no phone is connected", row.logged}))
            << row.what;
        EXPECT_EQ(installed(), "") << row.what << ": apt-get was handed something";
        EXPECT_TRUE(fs::is_empty(spool)) << row.what;
        // Clears away what the row left behind, so the next download starts without it. For the
        // link this removes the link itself, not the file it points to.
        fs::remove(downloaded);
    }
}

// A package of tens of megabytes is checked as it is read: neither the program nor the install
// step holds it whole (both once did: the check read the whole file, and the signature check
// copied it again).
TEST_F(FeedUpdates, ALargePackageIsCheckedWithoutHoldingIt) {
    std::string package(64 << 20, '\0');
    // Writes one byte in each 4096-byte step, its value the step's number modulo 256, so the
    // content is not one long run of zeros.
    for (std::size_t i = 0; i < package.size(); i += 4096) package[i] = char(i >> 12);
    publish(release("2.0", package), package, secret);
    phoneConnected = true;
    // The peak of this process's memory from now on.
    const auto residentKilobytes = [](const char* field) {
        // A status line looks like "VmRSS:    1234 kB": stol skips the blanks after the field's
        // name and stops at the unit. A field that is not found gives 0.
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
        return 0L;
    };
    // Writing 5 to clear_refs makes Linux reset the peak to the present resident size. Without it,
    // the peak reached while the package was built, signed and written would be counted as the
    // check's.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The test's own 64 MiB string is already resident and so part of this figure; the difference
    // below is what the check itself adds.
    const long before = residentKilobytes("VmRSS:");
    ASSERT_EQ(checkAgain(), (std::vector<std::string>{"update: 2.0 (2.0) downloaded"}));
    const long grown = residentKilobytes("VmHWM:") - before;
    std::printf("checking a 64 MiB package took the program's memory %ld kB higher\n", grown);
    // The package is 65'536 kB, so a limit of 16'000 kB leaves room for buffers but not for one
    // whole copy.
    EXPECT_LT(grown, 16'000);
    // Skipped only at this point, so the program's own share is still measured without root.
    if (!test::running_as_root()) GTEST_SKIP() << "the install step's folder must be one only root can change";
    phoneConnected = false;
    updater->installIfIdle();
    const auto handed = linesOf(installed());
    ASSERT_EQ(handed.size(), 5u) << installed();
    // Compares the digest of the file apt-get received with that of the original, so the low
    // memory use was not bought with a truncated copy.
    EXPECT_EQ(handed[3], crypto::sha256_hex(bytesOf(package)));
    // The install step's peak, once it has copied and checked the package.
    std::printf("the install step's memory peaked at %s kB\n", handed[4].c_str());
    EXPECT_LT(std::stol(handed[4]), 16'000);
}

// No phone is connected in this test, so a package that was wrongly accepted would go straight to
// the installer. As each row must stop before that, the test does not need root.
TEST_F(FeedUpdates, RefusesWhatIsNotTheRelease) {
    const std::string package = "!<arch>\ndebian-binary   a package of version 2.0";
    crypto::Key32 stranger{};
    stranger.fill(0x43);
    std::string altered = package;
    // Flips the lowest bit of the last byte, turning "0" into "1": the size still fits, so the
    // digest must refuse it.
    altered.back() ^= 1;
    // The rows run in order against the same served folder, and some depend on what earlier ones
    // left: the redirect file stays until the missing-feed row deletes it. An empty log list means
    // silence for an upToDate row, but for a failed row it asks for the looser comparison in the
    // loop.
    struct Row {
        const char* what;
        std::function<void()> serve;
        std::vector<std::string> logged;
        UpdateCheckReport::Kind report;
    } rows[] = {
        {"a feed signed with another key", [&] { publish(release("2.0", package), package, stranger); },
         {"update: The update feed is not signed with the update key."}, UpdateCheckReport::Kind::failed},
        {"a package that is not the feed's", [&] { publish(release("2.0", package), altered, secret); },
         {"update: The downloaded update does not match the feed's digest."}, UpdateCheckReport::Kind::failed},
        {"a package larger than the feed says", [&] { publish(release("2.0", package), package + "more", secret); },
         {"update: Couldn't download the update. The download is larger than expected."}, UpdateCheckReport::Kind::failed},
        {"an older version", [&] { publish(release("0.0.9", package), package, secret); }, {},
         UpdateCheckReport::Kind::upToDate},
        {"the same version", [&] { publish(release("0.1.0", package), package, secret); }, {},
         UpdateCheckReport::Kind::upToDate},
        {"a feed moved to a plain HTTP address",
         [&] { writeFile(root / "feed.json.location", "http://127.0.0.1/feed.json"); },
         {"update: Couldn't read the update feed. The server redirected to an address that is not https://."},
         UpdateCheckReport::Kind::failed},
        {"a missing feed",
         [&] {
             // The redirect goes as well as the feed, since with it in place the server would
             // answer with the redirect instead of a 404.
             fs::remove(root / "feed.json.location");
             fs::remove(root / "feed.json");
         },
         {"update: Couldn't read the update feed. The server answered 404."}, UpdateCheckReport::Kind::failed},
        {"a server whose certificate is not trusted",
         [&] {
             // A good release is served again, so the certificate is the one thing wrong. This row
             // has to stay last: the variable keeps its value until TearDown, and later requests
             // would fail in the same way.
             publish(release("2.0", package), package, secret);
             ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
         },
         {}, UpdateCheckReport::Kind::failed},
    };
    for (const auto& row : rows) {
        row.serve();
        reports.clear();
        const auto logged = checkAgain();
        // The end of a certificate error comes from the TLS library and may vary, so just the
        // beginning is compared: rfind with position 0 gives 0 exactly when the line starts with
        // the text. The report must then carry the same detail as the log.
        if (row.logged.empty() && row.report == UpdateCheckReport::Kind::failed) {
            ASSERT_EQ(logged.size(), 1u) << row.what;
            EXPECT_EQ(logged[0].rfind("update: Couldn't read the update feed. Couldn't download from 127.0.0.1: The "
                                      "server's certificate could not be verified",
                                      0),
                      0u)
                << logged[0];
            EXPECT_EQ("update: " + reports[0].detail, logged[0]);
        } else {
            EXPECT_EQ(logged, row.logged) << row.what;
        }
        // Each check gives one report, also when the version is not newer and nothing is logged.
        ASSERT_EQ(reports.size(), 1u) << row.what;
        EXPECT_EQ(reports[0].kind, row.report) << row.what;
        EXPECT_FALSE(updater->waitingToInstall()) << row.what;
    }
    // Checked once after the loop, because the record is appended to and would still show a
    // package handed over by an earlier row.
    EXPECT_EQ(installed(), "") << "nothing reached the installer";
    // A refused package must not stay in the cache, where it could be mistaken for one waiting to
    // be installed.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "cache" / "updates" / "quillmere-host-update.deb"));
}

// Each of the last three rows spoils one part of the good source, and the reason must name that
// part. The word "key" is enough here, so the key's form is not judged at this stage, just that
// there is one.
TEST(UpdateSource, OnlyAKeyAndAnHttpsFeedTurnUpdatesOn) {
    struct Row {
        UpdateSource source;
        std::optional<std::string> off;
    } rows[] = {
        {{"https://updates.example.org/feed.json", "key"}, std::nullopt},
        {{"", "key"}, "no update feed is set"},
        {{"http://updates.example.org/feed.json", "key"}, "the update feed is not an https:// address"},
        {{"https://updates.example.org/feed.json", ""}, "no update key is set"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.source.offReason(), row.off) << row.source.feedURL;
        // Both answers must agree: a source is available exactly when it gives no reason to be
        // off.
        EXPECT_EQ(row.source.available(), !row.off);
    }
}

}  // namespace
}  // namespace qm::host::views
