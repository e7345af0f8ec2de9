/*
 * Finds, downloads and installs updates from a signed feed. check hands the slow work to the
 * background hook, and finishCheck then reports the outcome and gives the delegate a function that
 * starts the install. install runs a separate program and, on success, clears the cached package
 * and may relaunch. Background work uses copies of the settings; what touches the object sits in
 * the function that the work returns, behind a check that the object still exists. start must come
 * first for the delegate to hear anything.
 */
#include "host/shell/settings/feed_updates.h"

#include "host/shell/settings/run_program.h"
#include "kit/coding/base64.h"
#include "kit/coding/json_coding.h"
#include "kit/updates/https_download.h"
#include "kit/updates/package_file.h"
#include "kit/updates/package_version.h"
#include "kit/updates/update_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qm::host::views {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds feedIdle{30};
constexpr std::chrono::seconds packageIdle{60};
constexpr const char* packageName = "quillmere-host-update.deb";

// The last line the installer wrote, or how it ended.
std::string installerProblem(const ProgramRun& run) {
    // With no process there is neither output nor a wait status to read, so this case comes before
    // the others.
    if (!run.started()) return std::string("the installer could not be started (") + std::strerror(run.spawnError) + ")";
    std::string errors = run.errors;
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    // Trailing newlines had to go first, or this would find the final one and leave nothing.
    // "Unpacking\nThe signature is wrong.\n" ends up as "The signature is wrong", and the caller
    // adds the full stop.
    if (const auto newline = errors.rfind('\n'); newline != std::string::npos) errors.erase(0, newline + 1);
    // The install step's own lines are sentences; the log line ends in its own full stop.
    if (!errors.empty() && errors.back() == '.') errors.pop_back();
    if (!errors.empty()) return errors;
    // Only a normal exit carries a status; an installer ended by a signal falls through to the
    // last text.
    if (WIFEXITED(run.waitStatus)) return "the installer ended with status " + std::to_string(WEXITSTATUS(run.waitStatus));
    return "the installer was stopped";
}

}  // namespace

// A file that can't be opened or is too large leaves both values empty, which offReason then
// reports as a missing feed. Nothing is thrown for it.
UpdateSource UpdateSource::fromInfoFile(const fs::path& appInfo) {
    UpdateSource source;
    std::ifstream file(appInfo, std::ios::binary);
    if (!file) return source;
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.size() > 65536) return source;
    const auto text = [&](const char* name) -> std::string {
        // A session per entry: an entry of another type leaves only that one empty.
        coding::ReadSession session(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        if (session.failed() || !session.root().isObject()) return {};
        auto member = session.root().optionalMember(name);
        if (!member) return {};
        std::string value = member->string();
        // string() on an entry of another type shows up as a failed session, so the value is
        // trusted only after this test.
        return session.failed() ? std::string() : value;
    };
    source.feedURL = text("QMUpdateFeedURL");
    source.publicKey = text("QMUpdatePublicKey");
    return source;
}

bool UpdateSource::available() const { return !offReason(); }

// Gives the first reason that applies, in the order address, scheme, key; nothing means that
// updates can be used.
std::optional<std::string> UpdateSource::offReason() const {
    if (feedURL.empty()) return "no update feed is set";
    if (feedURL.rfind("https://", 0) != 0) return "the update feed is not an https:// address";
    if (publicKey.empty()) return "no update key is set";
    return std::nullopt;
}

// The outcome of one check, copied from the background work into the function that follows it.
// release and package are filled in only when code is 0.
struct FeedUpdateFramework::Found {
    int code = 0;  // 0: an update is ready
    std::string problem;
    updates::Release release;
    std::string package;
};

FeedUpdateFramework::FeedUpdateFramework(Settings settings, Hooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

FeedUpdateFramework::~FeedUpdateFramework() { *alive_ = false; }

// pkexec asks for authorisation and runs the install step as root; the options and the package
// path are appended in install.
std::vector<std::string> FeedUpdateFramework::defaultInstaller() {
    return {"/usr/bin/pkexec", installStep().string()};
}

fs::path FeedUpdateFramework::installStep() {
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    if (error) return "/usr/lib/quillmere/quillmere-install-update";
    // Goes from the program's folder to its sibling lib, so another prefix works as well:
    // /opt/q/bin/host gives /opt/q/lib/quillmere/quillmere-install-update.
    return (program.parent_path().parent_path() / "lib" / "quillmere" / "quillmere-install-update").lexically_normal();
}

std::optional<fs::path> FeedUpdateFramework::defaultFolder() {
    // A relative or empty value is ignored and HOME is tried next, since a relative path would
    // depend on the working directory.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "quillmere" / "updates";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "quillmere" / "updates";
    return std::nullopt;
}

void FeedUpdateFramework::start(Delegate delegate) {
    delegate_ = std::move(delegate);
    started_ = true;
    if (delegate_.canCheckChanged) delegate_.canCheckChanged();
}

void FeedUpdateFramework::setAutomaticDownloads(bool on) {
    // A check already under way keeps the settings it copied.
    settings_.automatic = on;
    if (hooks_.saveAutomatic) hooks_.saveAutomatic(on);
}

void FeedUpdateFramework::scheduledCheck() {
    if (settings_.automatic) check(false);
}

void FeedUpdateFramework::setBusy(bool& flag, bool on) {
    // Asked before and after the change, so the delegate hears only of a real difference and not
    // of each flag that is set.
    const bool could = canCheckForUpdates();
    flag = on;
    if (could != canCheckForUpdates() && delegate_.canCheckChanged) delegate_.canCheckChanged();
}

void FeedUpdateFramework::check(bool asked) {
    // Without a background hook nothing starts and no flag is set, as nothing would ever clear it.
    if (!canCheckForUpdates() || !hooks_.background) return;
    setBusy(checking_, true);
    // Held weakly, so that a pending check doesn't keep the marker alive; once it has expired, the
    // returned function must not touch this object.
    std::weak_ptr<bool> alive = alive_;
    hooks_.background([this, alive, asked, settings = settings_]() -> std::function<void()> {
        Found found;
        const auto finish = [&]() -> std::function<void()> {
            // Captures found by value, because the local one is gone by the time this function
            // runs.
            return [this, alive, asked, found] {
                if (!alive.expired()) finishCheck(asked, found);
            };
        };
        const auto fail = [&](int code, std::string problem) {
            found.code = code;
            found.problem = std::move(problem);
            return finish();
        };
        // From here each step rests on the one before: the key verifies the feed, and the feed's
        // release supplies the size and signature data that the package is checked against.
        const auto key = updates::readPublicKey(settings.source.publicKey);
        if (!key) return fail(feedFailed, "The update key is not an Ed25519 public key.");
        const auto feed = updates::downloadText(settings.source.feedURL, {updates::largestFeed, feedIdle});
        if (!feed) return fail(feedFailed, "Couldn't read the update feed. " + feed.error());
        const auto release = updates::readFeed(
            std::span(reinterpret_cast<const std::uint8_t*>(feed->data()), feed->size()), *key);
        if (!release) return fail(feedFailed, std::string(updates::problemText(release.error())));
        // A release equal to or older than the running version counts as no update, so the feed
        // can't cause a downgrade.
        if (!updates::validPackageVersion(settings.runningVersion) ||
            updates::comparePackageVersions(release->version, settings.runningVersion) <= 0)
            return fail(noUpdateFound, "Quillmere Host " + settings.runningVersion + " is the newest version.");

        std::error_code error;
        fs::create_directories(settings.folder, error);
        ::chmod(settings.folder.c_str(), 0700);
        // Downloads go to the .part name, and only a package that passed its check is renamed. A
        // file that arrives under the final name has therefore been checked in full.
        const fs::path partial = settings.folder / (std::string(packageName) + ".part");
        const fs::path package = settings.folder / packageName;
        if (auto problem = updates::downloadFile(release->package, partial, {release->size, packageIdle})) {
            fs::remove(partial, error);
            return fail(downloadFailed, "Couldn't download the update. " + *problem);
        }
        // Checked as it is read: a package is never held whole.
        const int downloaded = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        auto problem = updates::checkPackageFile(downloaded, *release, *key);
        if (downloaded >= 0) ::close(downloaded);
        if (problem) {
            fs::remove(partial, error);
            return fail(downloadFailed, problem->text());
        }
        // Both names are in the same folder, so the rename replaces an older package in one step,
        // without a half-written file in between.
        fs::rename(partial, package, error);
        if (error) return fail(downloadFailed, "Couldn't keep the downloaded update: " + error.message() + ".");
        found.release = *release;
        found.package = package.string();
        return finish();
    });
}

void FeedUpdateFramework::finishCheck(bool asked, const Found& found) {
    // Cleared before any callback, so the delegate and the report hook run with the check already
    // over.
    setBusy(checking_, false);
    if (found.code != 0) {
        if (delegate_.updateAborted) delegate_.updateAborted(found.code, found.problem);
        // A failed scheduled check reaches the delegate but shows no report; only a check that the
        // person asked for does.
        if (asked && hooks_.showReport) {
            if (found.code == noUpdateFound)
                hooks_.showReport({UpdateCheckReport::Kind::upToDate, "You\u2019re up to date", found.problem});
            else
                hooks_.showReport({UpdateCheckReport::Kind::failed, "Couldn\u2019t update Quillmere Host", found.problem});
        }
        return;
    }
    if (asked && hooks_.showReport)
        hooks_.showReport({UpdateCheckReport::Kind::updateReady, "Quillmere Host " + found.release.displayVersion + " is ready",
                           "It installs as soon as no phone or computer is using this one."});
    if (!delegate_.willInstallOnQuit) return;
    std::weak_ptr<bool> alive = alive_;
    // Nothing is installed yet: the delegate holds this function and chooses when to call it. It
    // carries its own copy of found, since the reference ends with this call.
    delegate_.willInstallOnQuit({found.release.displayVersion, found.release.version}, [this, alive, found] {
        if (!alive.expired()) install(found.package, found.release);
    });
}

void FeedUpdateFramework::install(const std::string& package, const updates::Release& release) {
    setBusy(installing_, true);
    // The install step checks the package again against what the feed said, in a copy only
    // root can change: the package waited in this user's cache since it was checked here.
    std::vector<std::string> command = settings_.installer;
    // Read again from the settings, because found doesn't carry the key.
    const auto key = updates::readPublicKey(settings_.source.publicKey);
    // The facts come from the verified feed, not from the file on disk. "--" ends the options, so
    // the path after it can't be read as one.
    command.insert(command.end(), {"--size", std::to_string(release.size), "--sha256", release.sha256, "--signature",
                                   coding::base64Encode(release.packageSignature), "--key",
                                   key ? coding::base64Encode(*key) : std::string(), "--", package});
    const std::string version = release.version, displayVersion = release.displayVersion;
    std::weak_ptr<bool> alive = alive_;
    hooks_.background([this, alive, command, package, version, displayVersion]() -> std::function<void()> {
        // Blocks until the installer has ended, which is why it runs in the background part.
        const ProgramRun run = runProgram(command, true);
        return [this, alive, run, package, version, displayVersion] {
            if (alive.expired()) return;
            setBusy(installing_, false);
            // Returns before the cleanup and the relaunch, so after a failure the package stays in
            // the cache and this program keeps running.
            if (!run.succeeded()) {
                if (delegate_.updateAborted)
                    delegate_.updateAborted(installFailed, "Couldn't install " + displayVersion + ": " + installerProblem(run) + ".");
                return;
            }
            // The cached package goes before the log says so, so that whoever reads the line finds
            // the cache as the install left it.
            std::error_code error;
            fs::remove(package, error);
            if (hooks_.log) hooks_.log("update: installed " + displayVersion + " (" + version + ")");
            // The package replaced the running program: the new one starts as this one quits.
            if (hooks_.programReplaced && hooks_.programReplaced() && hooks_.relaunch) hooks_.relaunch();
        };
    });
}

}  // namespace qm::host::views
