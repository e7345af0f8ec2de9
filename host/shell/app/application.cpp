#include "host/shell/app/application.h"
#include "host/shell/app/permission_watch.h"
#include "host/shell/app/permissions.h"
#include "host/shell/app/linux_words_filter.h"
#include "host/shell/app/popover_actions.h"
#include "host/shell/app/popover_window.h"
#include "host/shell/app/quitting.h"
#include "host/shell/app/qt_text.h"
#include "host/shell/app/relaunch.h"
#include "host/shell/app/send_dialogs.h"
#include "host/shell/app/single_instance.h"
#include "host/shell/app/tray_presence.h"
#include "host/shell/app/url_hand_in.h"
#include "host/shell/app/window_presenter.h"
#include "host/shell/app/updater_wiring.h"
#include "host/shell/widgets/screen_fit.h"
#include "host/server/log/host_log.h"
#include "host/server/log/log_file.h"
#include "host/shell/runtime/qt_main_executor.h"
#include "host/server/server/host_server.h"
#include "host/network/network_service/daemon_service_manager.h"
#include "host/network/network_service/network_service.h"
#include "host/network/presence/presence_seams.h"
#include "host/network/remote_access/remote_access.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/outgoing_service.h"
#include "kit/transfers/hand_in.h"
#include "kit/transfers/outgoing_transfers.h"
#include "host/shell/settings/login_item.h"
#include "host/shell/settings/my_devices.h"
#include "host/shell/settings/setup_steps.h"
#include "host/shell/settings/feed_updates.h"
#include "host/shell/settings/updater.h"
#include "kit/service_relay/service_relay.h"
#include "host/viewer/engine/desktop_viewer.h"
#include "kit/pairing/pairing_records.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_settings/panel_shade.h"
#include "platform/install_location/install_location.h"
#include "kit/rendezvous/directory_note_board.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/service_discovery/avahi_discovery.h"
#include "platform/settings/settings_store.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace qm::host::app {

namespace {

using namespace std::chrono_literals;

// The URL a launch was given, if its first argument is one.
std::string urlArgument(int argc, char** argv) {
    if (argc < 2) return {};
    const std::string first = argv[1];
    return first.find("://") != std::string::npos ? first : std::string();
}

}  // namespace

int runApplication(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask.
    Quitting::blockQuitSignals();
    const std::string programPath = ownProgramPath();
    const std::string url = urlArgument(argc, argv);

    bool handedOff = false;
    const auto instance = UrlHandIn::claim(url, handedOff);
    if (handedOff) return 0;

    QApplication application(argc, argv);
    QApplication::setApplicationName("Quillmere Host");
    // The windows' Wayland app id, by which desktops find their entry and icon.
    QGuiApplication::setDesktopFileName("app.quillmere.host");
    QApplication::setQuitOnLastWindowClosed(false);
    installLinuxWords(application);
    widgets::keepWindowsOnScreen(application);

    const auto settingsFile = settings::SettingsStore::defaultsFile();
    const auto secretsFolder = secret_store::FileSecretStore::defaultDirectory();
    if (!settingsFile || !secretsFolder) {
        std::fprintf(stderr, "quillmere-host: needs HOME or the XDG folders\n");
        return 2;
    }
    QtMainExecutor executor;
    settings::SettingsStore settings(*settingsFile, settings::SettingsStore::Sharing::lockedFile,
                                     [](const std::string& line) { hostLog(line); });
    server::ShellHooks shell;
    server::HostEnvironment env;
    env.executor = &executor;
    env.settings = &settings;
    env.secrets = std::make_shared<secret_store::FileSecretStore>(*secretsFolder);
    std::string problem;
    env.discovery = service_discovery::AvahiDiscovery::connect(&problem);
    if (!env.discovery) hostLog("no service discovery: " + problem);
    env.shell = &shell;

    services::ServiceEnvironment serviceEnv;
    serviceEnv.executor = &executor;
    serviceEnv.settings = &settings;
    serviceEnv.secrets = env.secrets;
    serviceEnv.shell = &shell;
    const auto desktop = services::chooseDesktop(executor, settings);
    serviceEnv.desktop = desktop;
    services::HostServices services(serviceEnv);
    services::installAll(services);
    UpdaterWiring updates(executor, settings, *settingsFile, shell);
    auto& updater = updates.updater();
    auto hooks = services.hooks();
    hooks.installUpdateIfIdle = [&updater] { updater.installIfIdle(); };
    // A phone waiting for the person to allow it asks for attention, as another computer waiting
    // to see the screen does through its window.
    hooks.requestAttention = [] { requestAttention(); };
    server::HostServer server(env, hooks);
    services.attach(server);

    // Files to phones: the hand-in asks through the program's dialogs, and a transfer that fails
    // shows its alert.
    auto* outgoing = services::outgoingParts(services);
    if (outgoing) {
        outgoing->handIn->setPresenter(presentHandInDialog);
        outgoing->transfers->onProblem = [](const std::string& title, const std::string& message) {
            presentAlert(title, message);
        };
    }

    Quitting quitting(shell);

    PopoverWindow* popoverPointer = nullptr;
    // The program's one desktop viewer.
    viewer::DesktopViewer::Environment viewerEnv;
    viewerEnv.executor = &executor;
    viewerEnv.settings = &settings;
    viewerEnv.discovery = env.discovery;
    viewer::DesktopViewer desktopViewer(std::move(viewerEnv));
    // An unlinked computer: a session with it ends and its pinned identity goes, by either of
    // its private-network addresses.
    services::HostServices::chain(services::networkParts(services).network->onUnlinkComputer,
                                  [&desktopViewer](const std::string& ipv4, const std::string& ipv6) {
                                      desktopViewer.forget(ipv4);
                                      desktopViewer.forget(ipv6);
                                  });
    Permissions permissions(Permissions::of(desktop));
    auto& network = services::networkParts(services);
    const auto loginFile = views::LoginItem::defaultPath();
    views::LoginItem loginItem(loginFile.value_or(std::filesystem::path(*settingsFile).parent_path() / "autostart.desktop"),
                               programPath);
    if (auto error = loginItem.upgradeEntry()) hostLog("login item: couldn't update the autostart entry: " + *error);
    // The tray icon and the windows drawn from the state redraw through this once they exist.
    std::function<void()> redrawWindows;
    const auto stateChanged = [&redrawWindows] {
        if (redrawWindows) redrawWindows();
    };
    services.sshConnections().changed = stateChanged;
    services.receivedFiles().changed = stateChanged;
    WindowPresenter windows({executor, server, settings, services, shell, permissions, loginItem, updater, desktopViewer,
                             quitting, programPath, hooks.inviteTargets, stateChanged});
    PermissionWatch permissionWatch(desktop, executor, permissions, windows, stateChanged);
    auto* sharingParts = services::desktopSharingParts(services);
    updates.watchUse(server, sharingParts, desktopViewer);
    PopoverActions actions(server, settings, services, permissions, updater, windows, quitting);

    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    PopoverWindow popover(server, actions.actions(), !trayAvailable);
    popoverPointer = &popover;
    updates.changed = [&popover] {
        if (popover.isVisible()) popover.refresh();
    };
    TrayPresence tray({executor, server, settings, shell, permissions, popover, *desktop, sharingParts,
                       [&actions](std::vector<std::string> paths) { actions.dropFiles(std::move(paths)); }},
                      trayAvailable);
    windows.setupClosed = [&tray] { tray.setupClosed(); };

    // Changes come in bursts and often from a click in the popover itself: redraw once, after
    // the event that caused them is over.
    bool redrawPending = false;
    // Sending progress redraws the popover at most ten times a second.
    bool transfersRedrawPending = false;
    if (outgoing) {
        outgoing->transfers->onChange = [&] {
            if (transfersRedrawPending) return;
            transfersRedrawPending = true;
            QTimer::singleShot(100, &application, [&] {
                transfersRedrawPending = false;
                if (popoverPointer->isVisible()) popoverPointer->refresh();
            });
        };
    }
    redrawWindows = [&] {
        if (redrawPending) return;
        redrawPending = true;
        QTimer::singleShot(0, &application, [&] {
            redrawPending = false;
            tray.redraw();
            if (popoverPointer->isVisible()) popoverPointer->refresh();
            windows.refresh();
        });
    };
    server.setObserver(stateChanged);
    // The popover's rows follow the network service too (its approval row, My Devices).
    const int networkObserver = network.network->addObserver(stateChanged);

    // Later launches and the file manager hand their line to this instance.
    UrlHandIn handIn(instance.get(), shell, outgoing);

    // The check of the person's note board replaces serving: it writes, reads back and deletes
    // test notes on the board (the relay's, or the configured folder) and says how each step went.
    if (settings.boolean("cloudCheck").value_or(false)) {
        QTimer::singleShot(0, &application, [secrets = env.secrets] {
            const auto board = configuredNoteBoard(secrets);
            const int status = runCloudCheck(*board, std::cout);
            std::cout.flush();
            std::_Exit(status);
        });
    } else {
        QTimer::singleShot(0, &application, [&] {
            if (!settings.boolean("setupComplete").value_or(false)) windows.present("setup", views::setupTitle);
            server.start();
            updates.start();
            if (!url.empty()) handIn.take(url);
        });
    }

    // An installed update that replaced this program: it starts again, the new one.
    updates.relaunch = [&quitting] { quitting.quitToRelaunch(); };

    const int status = application.exec();
    updates.close();
    // What the windows were told through goes before they do.
    services.sshConnections().changed = nullptr;
    services.receivedFiles().changed = nullptr;
    server.setObserver(nullptr);
    network.network->removeObserver(networkObserver);
    redrawWindows = nullptr;
    if (auto* file = hostLogFile()) file->flush();
    if (shell.relaunchWhenQuitting) relaunchAfterExit(programPath);
    return status;
}

}  // namespace qm::host::app
