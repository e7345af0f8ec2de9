/*
 * Picks one update framework at construction, hands it to an Updater and connects both to timers,
 * settings, the report window and the shell. Slow work runs on detached threads, and its result
 * comes back to the main thread through gate_. The expected order is construction, watchUse(),
 * start() and, once the event loop has ended, close(). From start() on, the updater asks busy()
 * whether it may install, and watchUse() prompts it to look again.
 */
#include "host/shell/app/updater_wiring.h"

#include "constants/build_version.h"
#include "host/server/log/host_log.h"
#include "host/server/sessions/host_server.h"
#include "host/shell/app/relaunch.h"
#include "host/shell/app/update_window.h"
#include "host/shell/settings/feed_updates.h"
#include "host/shell/settings/updater.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/viewer/engine/desktop_viewer.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "host/wiring/host_services.h"
#include "kit/wire/pairing_records.h"
#include "platform/settings/settings_store.h"

#include <cstdlib>
#include <thread>

namespace qm::host::app {

namespace {

constexpr int firstCheckMilliseconds = 60 * 1000;
// 86,400,000 milliseconds, which fits the int that QTimer takes.
constexpr int dailyMilliseconds = 24 * 3600 * 1000;
constexpr int scriptPollMilliseconds = 500;

void updateLog(const std::string& line) { hostLog(line); }

}  // namespace

// The gate has to exist before chooseFramework(), because the background hook copies it.
UpdaterWiring::UpdaterWiring(runtime::Executor& executor, settings::SettingsStore& settings,
                             const std::filesystem::path& settingsFile, server::ShellHooks& shell)
    : gate_(runtime::ExecutorGate::make(executor)), shell_(shell) {
    chooseFramework(settings, settingsFile);
}

// Defined here because destroying the unique_ptr needs the complete Updater type, which the header
// only declares.
UpdaterWiring::~UpdaterWiring() = default;

// A test script wins over a feed, and a feed over the inert framework. The updater owns whichever
// is chosen; feed_ and script_ are plain pointers into it, and at most one of them is set.
void UpdaterWiring::chooseFramework(settings::SettingsStore& settings, const std::filesystem::path& settingsFile) {
    // Updates come from the signed feed the settings or the application's info file name; tests
    // may name a file of update announcements in its place.
    auto source = views::UpdateSource::fromInfoFile(pairing::PairingInvite::appInfoPath());
    // The two settings override separately: with only updateFeedURL set, the key still comes from
    // the info file.
    if (const auto feed = settings.string("updateFeedURL")) source.feedURL = *feed;
    if (const auto key = settings.string("updatePublicKey")) source.publicKey = *key;
    std::unique_ptr<views::UpdateFramework> framework;
    if (const char* script = std::getenv("QUILLMERE_TEST_UPDATE_SCRIPT"); script && *script) {
        auto scripted = std::make_unique<views::ScriptedUpdateFramework>(script, updateLog);
        // The pointer is kept before ownership moves on, as scripted is null afterwards.
        script_ = scripted.get();
        framework = std::move(scripted);
    } else if (source.available()) {
        views::FeedUpdateFramework::Settings feedSettings;
        feedSettings.source = source;
        feedSettings.runningVersion = qm::constants::build_version();
        // Without a default folder, a settings file at /a/b/settings gives /a/b/updates.
        feedSettings.folder =
            views::FeedUpdateFramework::defaultFolder().value_or(settingsFile.parent_path() / "updates");
        feedSettings.installer = views::FeedUpdateFramework::defaultInstaller();
        // Tests run the install step without pkexec (as root), or name a stand-in for it.
        if (const char* installer = std::getenv("QUILLMERE_UPDATE_INSTALLER"); installer && *installer)
            feedSettings.installer = {installer};
        feedSettings.automatic = settings.boolean("updateAutomatically").value_or(true);
        views::FeedUpdateFramework::Hooks hooks;
        // The work runs on the new thread and returns a second function, which the gate posts to
        // the executor. The thread holds its own share of the gate, so it may finish after this
        // object is gone.
        hooks.background = [gate = gate_](std::function<std::function<void()>()> work) {
            std::thread([gate, work = std::move(work)] { gate->post(work()); }).detach();
        };
        hooks.log = updateLog;
        // Settings are captured by reference, so the store has to outlive the updater.
        hooks.saveAutomatic = [&settings](bool on) { settings.set("updateAutomatically", on); };
        // "Check Again" leads back into the updater, whose next report replaces this window.
        // updater_ is still null while this hook is made and is read only when the button is used.
        hooks.showReport = [this](const views::UpdateCheckReport& report) {
            presentUpdateReport(report, [this] { updater_->checkForUpdates(); });
        };
        hooks.programReplaced = [] { return ownProgramReplaced(); };
        // The public function is looked up at the call, so the program can set it after
        // construction; the changed hook below works the same way.
        hooks.relaunch = [this] {
            if (relaunch) relaunch();
        };
        auto feed = std::make_unique<views::FeedUpdateFramework>(std::move(feedSettings), std::move(hooks));
        feed_ = feed.get();
        framework = std::move(feed);
    } else {
        framework = std::make_unique<views::InertUpdateFramework>();
        hostLog("update: off: " + source.offReason().value_or(""));
    }
    updater_ = std::make_unique<views::Updater>(source.available(), std::move(framework),
                                                views::Updater::Hooks{updateLog,
                                                                      [this](bool on) { shell_.relaunchWhenQuitting = on; },
                                                                      [this] {
                                                                          if (changed) changed();
                                                                      }});
    if (!updater_->isAvailable()) updater_->setOffReason(source.offReason());

    // With automatic updates on, the feed is read a minute after the start and then daily.
    if (feed_) {
        // The timer repeats: the first tick comes after 60 seconds and stretches the interval to a
        // day, so the second follows 24 hours after the first.
        QObject::connect(&schedule_, &QTimer::timeout, &schedule_, [this] {
            schedule_.setInterval(dailyMilliseconds);
            feed_->scheduledCheck();
        });
        schedule_.start(firstCheckMilliseconds);
    }
    if (script_) {
        QObject::connect(&scriptPoll_, &QTimer::timeout, &scriptPoll_, [this] { script_->poll(); });
        scriptPoll_.start(scriptPollMilliseconds);
    }
}

// Call this before start(): until then busy() finds no users and answers false. The server,
// sharing parts and viewer are kept as pointers and have to outlive this object's use of them.
void UpdaterWiring::watchUse(server::HostServer& server, desktop::DesktopSharingParts* sharing,
                             viewer::DesktopViewer& viewer) {
    server_ = &server;
    sharing_ = sharing;
    viewer_ = &viewer;
    if (sharing && sharing->model)
        services::HostServices::chain(sharing->model->onChange, [this] { updater_->installIfIdle(); });
    viewer.observe([this] { updater_->installIfIdle(); });
}

// Any one user is enough to hold an install back. Parts that are null count as unused, so a
// program without desktop sharing is judged by its server and viewer alone.
bool UpdaterWiring::busy() const {
    return (server_ && server_->sessionsActiveOrStarting()) ||
           (sharing_ && sharing_->model && !sharing_->model->sessions().empty()) || (viewer_ && viewer_->hasChannel());
}

// The updater gets a function, not a value, so each question is answered from the state at that
// moment.
void UpdaterWiring::start() {
    updater_->start([this] { return busy(); });
}

void UpdaterWiring::close() { gate_->close(); }

}  // namespace qm::host::app
