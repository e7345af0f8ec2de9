// The update framework of this program: it reads the signed update feed, downloads a newer
// package over HTTPS, checks its size, digest and signature as it reads it, announces it to the
// Updater (which waits until nothing uses this computer) and installs it through the installer
// command ("pkexec quillmere-install-update", which checks the package again in a folder only
// root can change and hands that copy to apt-get), then restarts the program when the package
// replaced it. Checks run when the person asks and, with automatic updates on, on a schedule the
// program's timer drives. Main thread; the network and the installer run on a worker through
// `Background`.
#pragma once

#include "host/shell/settings/updater.h"
#include "kit/updates/update_feed.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::host::views {

// Where updates come from, read from the settings ("updateFeedURL", "updatePublicKey") before
// the application's info file ("QMUpdateFeedURL", "QMUpdatePublicKey").
struct UpdateSource {
    std::string feedURL;
    std::string publicKey;  // Base64 of the publisher's Ed25519 public key

    // The entries of the application's info file; empty where one is missing or not a text.
    static UpdateSource fromInfoFile(const std::filesystem::path& appInfo);
    // The Updater's rule: a key and an "https://" feed.
    bool available() const;
    // Why updates are off, for the log and the General tab; nothing while they are on.
    std::optional<std::string> offReason() const;
};

// What a check the person asked for found, for the framework's own window.
struct UpdateCheckReport {
    enum class Kind { upToDate, updateReady, failed } kind = Kind::upToDate;
    std::string title;
    std::string detail;
};

class FeedUpdateFramework final : public UpdateFramework {
public:
    // Runs `work` on a worker thread, then the step it returns on the main thread.
    using Background = std::function<void(std::function<std::function<void()>()> work)>;

    struct Settings {
        UpdateSource source;
        std::string runningVersion;
        std::filesystem::path folder;         // downloads; made 0700 when needed
        // The release's --size, --sha256, --signature and --key, then "--" and the package's
        // path follow these words.
        std::vector<std::string> installer;
        bool automatic = true;
    };
    struct Hooks {
        Background background;
        std::function<void(const std::string&)> log;
        std::function<void(bool)> saveAutomatic;
        std::function<void(const UpdateCheckReport&)> showReport;  // checks the person asked for
        std::function<bool()> programReplaced;                     // the running program's file was replaced
        std::function<void()> relaunch;
    };
    // Problem codes of updateAborted besides noUpdateFound.
    static constexpr int feedFailed = 1;
    static constexpr int downloadFailed = 2;
    static constexpr int installFailed = 3;

    FeedUpdateFramework(Settings settings, Hooks hooks);
    ~FeedUpdateFramework() override;

    void start(Delegate delegate) override;
    void checkForUpdates() override { check(true); }
    bool canCheckForUpdates() const override { return started_ && !checking_ && !installing_; }
    bool automaticDownloads() const override { return settings_.automatic; }
    void setAutomaticDownloads(bool on) override;
    // The schedule's check: only with automatic updates on.
    void scheduledCheck();

    // The default installer words and downloads folder.
    static std::vector<std::string> defaultInstaller();
    // The install step beside this program: <prefix>/lib/quillmere/quillmere-install-update for
    // <prefix>/bin/quillmere-host.
    static std::filesystem::path installStep();
    static std::optional<std::filesystem::path> defaultFolder();

private:
    struct Found;
    void check(bool asked);
    void finishCheck(bool asked, const Found& found);
    void install(const std::string& package, const updates::Release& release);
    void setBusy(bool& flag, bool on);

    Settings settings_;
    Hooks hooks_;
    Delegate delegate_;
    bool started_ = false;
    bool checking_ = false;
    bool installing_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host::views
