/*
 * Builds the running host and takes it down again. A launch first tries to pass its URL to an
 * instance that is already up and ends there if that works. Otherwise settings, services, server,
 * viewer, windows, popover and tray are built in that order, as locals of one function that refer
 * to each other. Objects needing something built later are given it afterwards, through callbacks
 * or an attach call. The server starts only from inside the event loop, through a zero timer, and
 * once the loop has ended the shutdown steps run before the locals are destroyed in reverse order.
 */
#include "host/shell/app/application.h"
#include "host/network/network_service/network_service.h"
#include "host/network/presence/presence_seams.h"
#include "host/server/log/host_log.h"
#include "host/server/log/log_file.h"
#include "host/server/sessions/host_server.h"
#include "host/shell/app/linux_words_filter.h"
#include "host/shell/app/permission_watch.h"
#include "host/shell/app/permissions.h"
#include "host/shell/app/popover_actions.h"
#include "host/shell/app/popover_window.h"
#include "host/shell/app/quitting.h"
#include "host/shell/app/redraws.h"
#include "host/shell/app/relaunch.h"
#include "host/shell/app/send_dialogs.h"
#include "host/shell/app/single_instance.h"
#include "host/shell/app/tray_presence.h"
#include "host/shell/app/updater_wiring.h"
#include "host/shell/app/url_hand_in.h"
#include "host/shell/app/window_presenter.h"
#include "host/shell/runtime/qt_main_executor.h"
#include "host/shell/settings/login_item.h"
#include "host/shell/settings/setup_steps.h"
#include "host/shell/settings/updater.h"
#include "host/widgets/screen_fit.h"
#include "host/viewer/engine/desktop_viewer.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/outgoing_service.h"
#include "kit/rendezvous/directory_note_board.h"
#include "kit/transfers/hand_in.h"
#include "kit/transfers/outgoing_transfers.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/service_discovery/avahi_discovery.h"
#include "platform/settings/settings_store.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

namespace qm::host::app {

namespace {

// The URL a launch was given, if its first argument is one.
std::string urlArgument(int argc, char** argv) {
    // Only the first argument is looked at; an empty string stands for a launch without a URL,
    // which the start step below then skips.
    if (argc < 2) return {};
    const std::string first = argv[1];
    return first.find("://") != std::string::npos ? first : std::string();
}

// Needs the QApplication to exist, and runs before any window is built, so the name, the entry and
// both window helpers apply from the first one on.
void prepare(QApplication& application) {
    QApplication::setApplicationName("Quillmere Host");
    // The windows' Wayland app id, by which desktops find their entry and icon.
    QGuiApplication::setDesktopFileName("app.quillmere.host");
    // The program lives on in the tray, so closing its last window must not end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    installLinuxWords(application);
    widgets::keepWindowsOnScreen(application);
}

// The result holds plain pointers to the executor, settings and shell, which the caller must
// therefore keep alive for as long as anything uses it. The secret store is shared instead.
server::HostEnvironment hostEnvironment(runtime::Executor& executor, settings::SettingsStore& settings,
                                        const std::filesystem::path& secretsFolder, server::ShellHooks& shell) {
    server::HostEnvironment env;
    env.executor = &executor;
    env.settings = &settings;
    env.secrets = std::make_shared<secret_store::FileSecretStore>(secretsFolder);
    std::string problem;
    env.discovery = service_discovery::AvahiDiscovery::connect(&problem);
    // Discovery is optional: without it the reason is logged and the start goes on with an empty
    // pointer, which the viewer's environment below takes over as it is.
    if (!env.discovery) hostLog("no service discovery: " + problem);
    env.shell = &shell;
    return env;
}

// Services get the very executor, settings, secret store and shell the server has, so both sides
// work on one state rather than on two copies of it.
services::ServiceEnvironment serviceEnvironment(const server::HostEnvironment& env,
                                                std::shared_ptr<platform_desktop::DesktopBackend> desktop) {
    services::ServiceEnvironment serviceEnv;
    serviceEnv.executor = env.executor;
    serviceEnv.settings = env.settings;
    serviceEnv.secrets = env.secrets;
    serviceEnv.shell = env.shell;
    serviceEnv.desktop = std::move(desktop);
    return serviceEnv;
}

// The viewer shares the server's discovery connection instead of opening a second one.
viewer::DesktopViewer::Environment viewerEnvironment(const server::HostEnvironment& env) {
    viewer::DesktopViewer::Environment viewerEnv;
    viewerEnv.executor = env.executor;
    viewerEnv.settings = env.settings;
    viewerEnv.discovery = env.discovery;
    return viewerEnv;
}

// Files to phones: the hand-in asks through the program's dialogs, and a transfer that fails
// shows its alert.
void sendThroughDialogs(services::OutgoingParts* outgoing) {
    // The outgoing parts may be missing, and then there is nothing to connect to the dialogs.
    if (!outgoing) return;
    outgoing->handIn->setPresenter(presentHandInDialog);
    outgoing->transfers->onProblem = [](const std::string& title, const std::string& message) {
        presentAlert(title, message);
    };
}

// Once the event loop runs, `serve`; or, with the setting "cloudCheck", the check of the
// person's note board in its place: it writes, reads back and deletes test notes on the board (the
// relay's, or the configured folder), says how each step went, and the program ends.
void startOnceRunning(const settings::SettingsStore& settings, std::shared_ptr<secret_store::SecretStore> secrets,
                      std::function<void()> serve) {
    // An unset "cloudCheck" counts as off, so a normal start needs no setting.
    if (settings.boolean("cloudCheck").value_or(false)) {
        QTimer::singleShot(0, QCoreApplication::instance(), [secrets = std::move(secrets)] {
            const int status = runCloudCheck(*configuredNoteBoard(secrets), std::cout);
            std::cout.flush();
            // Ends the process without running destructors or exit handlers, so the output has to
            // be flushed first, or its last lines could be lost. The status of the check becomes
            // the exit status.
            std::_Exit(status);
        });
    } else {
        QTimer::singleShot(0, QCoreApplication::instance(), std::move(serve));
    }
}

}  // namespace

// The order of the locals matters: a later one may hold references to earlier ones and is
// destroyed before them. Keep a new object below everything it refers to.
int runApplication(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask.
    Quitting::blockQuitSignals();
    const std::string programPath = ownProgramPath();
    const std::string url = urlArgument(argc, argv);
    bool handedOff = false;
    // Claimed before the QApplication is made, so a launch that only hands over its URL ends with
    // status 0 without opening a display. The claim is held in a local until this function
    // returns.
    const auto instance = UrlHandIn::claim(url, handedOff);
    if (handedOff) return 0;

    QApplication application(argc, argv);
    prepare(application);
    const auto settingsFile = settings::SettingsStore::defaultsFile();
    const auto secretsFolder = secret_store::FileSecretStore::defaultDirectory();
    // Without a place for both the settings and the secrets nothing can be kept, so the start ends
    // with status 2 before any service exists.
    if (!settingsFile || !secretsFolder) {
        std::fprintf(stderr, "quillmere-host: needs HOME or the XDG folders\n");
        return 2;
    }
    QtMainExecutor executor;
    settings::SettingsStore settings(*settingsFile, settings::SettingsStore::Sharing::lockedFile,
                                     [](const std::string& line) { hostLog(line); });
    server::ShellHooks shell;
    const auto env = hostEnvironment(executor, settings, *secretsFolder, shell);
    const auto desktop = services::chooseDesktop(executor, settings);
    services::HostServices services(serviceEnvironment(env, desktop));
    services::installAll(services);
    UpdaterWiring updates(executor, settings, *settingsFile, shell);
    auto& updater = updates.updater();
    // A local set of hooks, completed with the two entries below before the server is constructed
    // from it.
    auto hooks = services.hooks();
    hooks.installUpdateIfIdle = [&updater] { updater.installIfIdle(); };
    // A phone waiting for the person to allow it asks for attention, as another computer waiting
    // to see the screen does through its window.
    hooks.requestAttention = [] { requestAttention(); };
    // Server and services need each other: the services supply the hooks first, and are attached
    // to the server as soon as it exists.
    server::HostServer server(env, hooks);
    services.attach(server);
    auto* outgoing = services::outgoingParts(services);
    sendThroughDialogs(outgoing);
    Quitting quitting(shell);
    // Set only here because the quitting object is built after the updater wiring.
    updates.relaunch = [&quitting] { quitting.quitToRelaunch(); };

    // The program's one desktop viewer. An unlinked computer: a session with it ends and its
    // pinned identity goes, by either of its private-network addresses.
    viewer::DesktopViewer desktopViewer(viewerEnvironment(env));
    auto& network = services::networkParts(services);
    services::HostServices::chain(network.network->onUnlinkComputer,
                                  [&desktopViewer](const std::string& ipv4, const std::string& ipv6) {
                                      desktopViewer.forget(ipv4);
                                      desktopViewer.forget(ipv6);
                                  });
    Permissions permissions(Permissions::of(desktop));
    // Where no default autostart path can be found, the entry goes beside the settings file:
    // settings in /a/b/ give /a/b/autostart.desktop.
    views::LoginItem loginItem(views::LoginItem::defaultPath().value_or(settingsFile->parent_path() / "autostart.desktop"),
                               programPath);
    // A failed upgrade is only logged; the host runs without it.
    if (auto error = loginItem.upgradeEntry()) hostLog("login item: couldn't update the autostart entry: " + *error);
    // Made before the windows because they and the permission watch take its requester when they
    // are built. What it redraws is attached further down, once the tray and popover exist too.
    Redraws redraws(services);
    WindowPresenter windows({executor, server, settings, services, shell, permissions, loginItem, updater, desktopViewer,
                             quitting, programPath, hooks.inviteTargets, redraws.requester()});
    PermissionWatch permissionWatch(desktop, executor, permissions, windows, redraws.requester());
    auto* sharing = services::desktopSharingParts(services);
    updates.watchUse(server, sharing, desktopViewer);

    PopoverActions actions(server, settings, services, permissions, updater, windows, quitting);
    // Asked once: the popover gets the opposite of the answer the tray gets, and a tray that
    // appears later changes neither value.
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    PopoverWindow popover(server, actions.actions(), !trayAvailable);
    // A hidden popover is left alone when the updater's state changes.
    updates.changed = [&popover] {
        if (popover.isVisible()) popover.refresh();
    };
    TrayPresence tray({executor, server, settings, shell, permissions, popover, *desktop, sharing,
                       [&actions](std::vector<std::string> paths) { actions.dropFiles(std::move(paths)); }},
                      trayAvailable);
    // The windows are older than the tray, so this link can be made only now.
    windows.setupClosed = [&tray] { tray.setupClosed(); };
    redraws.attach(server, tray, popover, windows);
    UrlHandIn handIn(instance.get(), shell, outgoing);

    // The lambda refers to this function's locals, which is sound because it runs inside exec()
    // below, while they all exist. The URL of this launch is taken last, after the server and the
    // updater were started.
    startOnceRunning(settings, env.secrets, [&] {
        // A missing "setupComplete" counts as not done, so a first start opens the setup window.
        if (!settings.boolean("setupComplete").value_or(false)) windows.present("setup", views::setupTitle);
        server.start();
        updates.start();
        if (!url.empty()) handIn.take(url);
    });

    const int status = application.exec();
    // Runs while the server, the viewer and the windows still exist; they are destroyed only when
    // this function returns.
    updates.close();
    // What the windows were told through goes before they do.
    redraws.detach();
    // There may be no log file, and then there is nothing to flush.
    if (auto* file = hostLogFile()) file->flush();
    // Read after the loop has ended, so a relaunch asked for at any time during the run still
    // counts.
    if (shell.relaunchWhenQuitting) relaunchAfterExit(programPath);
    return status;
}

}  // namespace qm::host::app
