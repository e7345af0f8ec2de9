/*
 * Holds a downloaded update's install callback until no session is active, then runs it once.
 * start() wires the framework's callbacks to this object and has to come first: until then checks
 * and the download setting do nothing. An update that arrives while sessions are active stays in
 * installNow_ until a later installIfIdle() finds none. The scripted framework feeds the same
 * callbacks from lines of a file.
 */
#include "host/shell/settings/updater.h"

#include "host/shell/settings/feed_updates.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace qm::host::views {

bool Updater::availableFrom(const std::filesystem::path& appInfo) { return UpdateSource::fromInfoFile(appInfo).available(); }

Updater::Updater(bool available, std::unique_ptr<UpdateFramework> framework, Hooks hooks)
    : available_(available), framework_(std::move(framework)), hooks_(std::move(hooks)) {}

bool Updater::automaticDownloads() const { return started_ && framework_ && framework_->automaticDownloads(); }

void Updater::setAutomaticDownloads(bool on) {
    if (started_ && framework_) framework_->setAutomaticDownloads(on);
}

void Updater::start(std::function<bool()> hasActiveSessions) {
    // Taken even when updates are unavailable or already started; an empty function keeps the
    // earlier one.
    if (hasActiveSessions) hasActiveSessions_ = std::move(hasActiveSessions);
    if (!available_ || started_ || !framework_) return;
    started_ = true;
    // The callbacks hold a plain `this`, so each one that uses it checks this weak pointer first.
    // alive_ is the last member and so is destroyed first, before framework_ and the callbacks it
    // may hold.
    std::weak_ptr<bool> alive = alive_;
    UpdateFramework::Delegate delegate;
    delegate.willInstallOnQuit = [this, alive](const UpdateFramework::Update& update, std::function<void()> install) {
        if (alive.expired()) return false;
        return willInstallOnQuit(update, std::move(install));
    };
    delegate.updateAborted = [this, alive](int code, const std::string& description) {
        if (!alive.expired()) updateAborted(code, description);
    };
    delegate.willRelaunch = [this, alive] {
        if (!alive.expired() && hooks_.setRelaunchWhenQuitting) hooks_.setRelaunchWhenQuitting(false);
    };
    delegate.supportsGentleReminders = [] { return true; };
    delegate.canCheckChanged = [this, alive] {
        if (!alive.expired()) setCanCheck(framework_->canCheckForUpdates());
    };
    framework_->start(std::move(delegate));
    setCanCheck(framework_->canCheckForUpdates());
}

void Updater::checkForUpdates() {
    if (started_ && framework_) framework_->checkForUpdates();
}

bool Updater::willInstallOnQuit(const UpdateFramework::Update& update, std::function<void()> installNow) {
    log("update: " + update.displayVersion + " (" + update.version + ") downloaded");
    installNow_ = std::move(installNow);
    setWaiting(true);
    installIfIdle();
    return true;
}

void Updater::installIfIdle() {
    if (!installNow_) return;
    if (hasActiveSessions_()) return;
    // Moved out and cleared before any hook runs, so a hook that calls back into installIfIdle()
    // finds nothing to install and the callback can't run twice.
    auto install = std::move(installNow_);
    installNow_ = nullptr;
    setWaiting(false);
    log("update: installing now that no phone is connected");
    if (hooks_.setRelaunchWhenQuitting) hooks_.setRelaunchWhenQuitting(false);
    install();
}

void Updater::updateAborted(int code, const std::string& description) {
    // Finding nothing new also arrives as an abort, and is left out of the log.
    if (code == UpdateFramework::noUpdateFound) return;
    log("update: " + description);
}

void Updater::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    if (hooks_.changed) hooks_.changed();
}

void Updater::setWaiting(bool value) {
    if (waiting_ == value) return;
    waiting_ = value;
    if (hooks_.changed) hooks_.changed();
}

void ScriptedUpdateFramework::poll() {
    std::ifstream in(script_, std::ios::binary);
    if (!in) return;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = all.rfind('\n');
    // Only whole lines past read_ count; a half-written one waits for its newline. With "update
    // 1.2 7\nabo" the newline is at 12, so 13 bytes are taken and "abo" stays for the next poll.
    if (end == std::string::npos || end + 1 <= read_) return;
    std::istringstream lines(all.substr(read_, end + 1 - read_));
    // Advanced before the callbacks run, so a poll() from inside one doesn't deliver the same
    // lines again.
    read_ = end + 1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "update" && delegate_.willInstallOnQuit) {
            Update update;
            words >> update.displayVersion >> update.version;
            const std::string version = update.version;
            delegate_.willInstallOnQuit(update, [log = log_, version] {
                if (log) log("update: installed " + version);
            });
        } else if (kind == "abort" && delegate_.updateAborted) {
            int code = 0;
            std::string description;
            words >> code;
            std::getline(words >> std::ws, description);
            delegate_.updateAborted(code, description);
        }
    }
}

}  // namespace qm::host::views
