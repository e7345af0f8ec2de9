// Keeping Quillmere Host current, with one rule of our own: a downloaded update installs only
// while no phone or computer uses this one. The work of checking a signed feed, downloading and
// installing belongs to an update framework behind `UpdateFramework` (the program's is
// FeedUpdateFramework, feed_updates.h), offered only when an update key and an "https://" feed
// are named; without them the inert one stands in and updates come through apt. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::host::views {

// What the updater asks of an update framework.
class UpdateFramework {
public:
    struct Update {
        std::string displayVersion;
        std::string version;
    };
    // Calls from the framework, on the main thread.
    struct Delegate {
        // A downloaded update installs when the program quits, or at once through `installNow`;
        // true: the program takes over when it installs.
        std::function<bool(const Update& update, std::function<void()> installNow)> willInstallOnQuit;
        std::function<void(int code, const std::string& description)> updateAborted;
        std::function<void()> willRelaunch;
        std::function<bool()> supportsGentleReminders;
        // The framework's can-check state changed; read it with canCheckForUpdates().
        std::function<void()> canCheckChanged;
    };
    static constexpr int noUpdateFound = 1001;

    virtual ~UpdateFramework() = default;
    // Creates the controller and starts its updater at once.
    virtual void start(Delegate delegate) = 0;
    // A check the person asked for, with the framework's own interface.
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticDownloads() const = 0;
    virtual void setAutomaticDownloads(bool on) = 0;
};

// The framework that ships: nothing to check, nothing to install.
class InertUpdateFramework final : public UpdateFramework {
public:
    void start(Delegate) override {}
    void checkForUpdates() override {}
    bool canCheckForUpdates() const override { return false; }
    bool automaticDownloads() const override { return false; }
    void setAutomaticDownloads(bool) override {}
};

// A framework whose announcements a test writes to a file, a line each, read on every poll():
// "update <display version> <version>" is an update downloaded; "abort <code> <description>"
// ends a check with that error. Installing only logs "update: installed <version>".
class ScriptedUpdateFramework final : public UpdateFramework {
public:
    ScriptedUpdateFramework(std::filesystem::path script, std::function<void(const std::string&)> log)
        : script_(std::move(script)), log_(std::move(log)) {}
    void start(Delegate delegate) override { delegate_ = std::move(delegate); }
    void checkForUpdates() override { poll(); }
    bool canCheckForUpdates() const override { return true; }
    bool automaticDownloads() const override { return automatic_; }
    void setAutomaticDownloads(bool on) override { automatic_ = on; }
    void poll();

private:
    std::filesystem::path script_;
    std::function<void(const std::string&)> log_;
    Delegate delegate_;
    std::size_t read_ = 0;
    bool automatic_ = true;
};

class Updater {
public:
    // Whether the info file holds a non-empty "QMUpdatePublicKey" and a "QMUpdateFeedURL"
    // beginning with "https://"; a missing or unreadable file, or any other type, counts as absent.
    static bool availableFrom(const std::filesystem::path& appInfo);

    struct Hooks {
        std::function<void(const std::string&)> log;
        std::function<void(bool)> setRelaunchWhenQuitting;
        std::function<void()> changed;  // an observable value changed
    };
    Updater(bool available, std::unique_ptr<UpdateFramework> framework, Hooks hooks);

    bool isAvailable() const { return available_; }
    // Why updates are off ("no update feed is set"), for the General tab; nothing while they are on.
    const std::optional<std::string>& offReason() const { return offReason_; }
    void setOffReason(std::optional<std::string> reason) { offReason_ = std::move(reason); }
    bool canCheckForUpdates() const { return canCheck_; }
    bool waitingToInstall() const { return waiting_; }
    bool automaticDownloads() const;
    void setAutomaticDownloads(bool on);

    // Called once when the host server starts; `hasActiveSessions` asks whether anything uses
    // this computer now.
    void start(std::function<bool()> hasActiveSessions);
    void checkForUpdates();
    void installIfIdle();

    // The popover's line while an update waits.
    static constexpr const char* readyLine = "Update ready: installs when phones disconnect";

private:
    bool willInstallOnQuit(const UpdateFramework::Update& update, std::function<void()> installNow);
    void updateAborted(int code, const std::string& description);
    void setCanCheck(bool value);
    void setWaiting(bool value);
    void log(const std::string& line) const {
        if (hooks_.log) hooks_.log(line);
    }

    bool available_;
    std::optional<std::string> offReason_;
    std::unique_ptr<UpdateFramework> framework_;
    Hooks hooks_;
    bool started_ = false;
    bool canCheck_ = false;
    bool waiting_ = false;
    std::function<void()> installNow_;
    std::function<bool()> hasActiveSessions_ = [] { return false; };
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host::views
