/*
 * Opens the program's windows by scene name and keeps them for reuse or refresh. present() looks
 * the name up in a table and calls the matching method, which makes its window if needed, logs it
 * and brings it forward. The windows get callbacks that lead back into present(), so one window
 * can open another without knowing its class. The desktop-sharing windows are made in the
 * constructor, the settings, setup, linking and viewer windows when first asked for.
 */
#include "host/shell/app/window_presenter.h"

#include "host/linking/computer_link_window/program_link_window.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/log/host_log.h"
#include "host/server/sessions/host_server.h"
#include "host/server/sessions/shell_hooks.h"
#include "host/sharing/desktop_access_window/program_desktop_windows.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/shell/app/permissions.h"
#include "host/shell/popover/popover_model.h"
#include "host/shell/app/quitting.h"
#include "host/shell/app/settings_window.h"
#include "host/shell/app/setup_window.h"
#include "host/viewer/engine/desktop_viewer.h"
#include "host/viewer/window/program_viewer.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"
#include "platform/install_location/install_location.h"

#include <algorithm>
#include <string_view>

namespace qm::host::app {

namespace {

// Each present method calls this when it opens or brings back a window, except when a setup window
// is already showing.
void opened(const std::string& title) { hostLog("window \"" + title + "\" opened"); }

// Every scene and the window that shows it.
struct Scene {
    std::string_view name;
    // A pointer to a member function, so the table needs no object and can be a compile-time
    // constant; present() supplies the object.
    void (WindowPresenter::*present)(const std::string& title);
};

}  // namespace

// sharing_ can be null or have no model, so it is checked before each use here. The callbacks made
// below capture this object or the permissions by reference, which have to stay alive as long as
// the windows do.
WindowPresenter::WindowPresenter(Parts parts)
    : parts_(std::move(parts)),
      sharing_(services::desktopSharingParts(parts_.services)),
      invites_(parts_.server, parts_.settings, parts_.inviteTargets,
               [](QWidget* window) { reportWindowLayout(window, "invite"); }) {
    auto& network = services::networkParts(parts_.services);
    auto& permissions = parts_.permissions;
    // The windows of other computers viewing this screen and of offering it to them.
    desktopWindows_ = std::make_unique<desktop_window::ProgramDesktopWindows>(
        services::desktopSharingParts(parts_.services), parts_.server, network.network.get(),
        desktop_window::ProgramDesktopEnvironment{
            [&permissions] { return permissions.screenRecording(); },
            [&permissions] { return permissions.accessibility(); }, [&permissions] { permissions.refresh(); },
            [this](bool on) { parts_.shell.relaunchWhenQuitting = on; },
            [](QWidget* window, const std::string& scene) { reportWindowLayout(window, scene); }, parts_.changed});
    // "Show Its Screen" on a screen offered to this computer opens that screen in the viewer.
    if (sharing_ && sharing_->model)
        sharing_->model->onOpenOffer = [this](const desktop::DesktopSharing::OfferTarget& offered) {
            // present() goes first because it makes viewerWindow_ when there is none yet; open()
            // then points that window at the offered screen, with the key and invitation from the
            // offer.
            present("desktop-viewer", "Remote Desktop");
            if (viewerWindow_)
                viewerWindow_->open(
                    viewer::Target::forOffer(offered.name, offered.host, offered.expectedKey, offered.invitation));
        };
}

// The model belongs to the services and may outlive this object, so the callback that captures it
// is removed.
WindowPresenter::~WindowPresenter() {
    if (sharing_ && sharing_->model) sharing_->model->onOpenOffer = nullptr;
}

// An unknown scene and a sharing scene without desktop sharing end the same way: no window opens
// and the log says so. A new scene needs a row in this table and a method that takes the title.
void WindowPresenter::present(const std::string& scene, const std::string& title) {
    static constexpr Scene scenes[] = {
        {"main", &WindowPresenter::presentSettings},
        {"setup", &WindowPresenter::presentSetup},
        {"computer", &WindowPresenter::presentComputer},
        {"invite", &WindowPresenter::presentInvite},
        {"desktop-access", &WindowPresenter::presentDesktopAccess},
        {"desktop-offer", &WindowPresenter::presentDesktopOffer},
        {"desktop-viewer", &WindowPresenter::presentViewer},
    };
    const auto* found = std::find_if(std::begin(scenes), std::end(scenes),
                                     [&scene](const Scene& known) { return known.name == scene; });
    // The desktop-sharing windows exist only where the services could make desktop sharing.
    const bool sharingScene = scene == "desktop-access" || scene == "desktop-offer";
    // The availability test applies to the two sharing scenes alone, so "desktop-viewer" opens
    // even where desktop sharing could not be made.
    if (found != std::end(scenes) && (!sharingScene || desktopWindowsAvailable())) {
        (this->*found->present)(title);
        return;
    }
    // Each missing scene is logged once: asking for "desktop-offer" three times where it is
    // unavailable gives one line.
    if (std::find(missing_.begin(), missing_.end(), scene) == missing_.end()) {
        missing_.push_back(scene);
        hostLog("window \"" + title + "\" (" + scene + ") is not available in this build");
    }
}

// Brings open windows up to date after a change. A settings window is refreshed even while hidden,
// as the same one is shown again later; a hidden setup window is skipped, since its next opening
// builds a new one.
void WindowPresenter::refresh() {
    if (settingsWindow_) settingsWindow_->refresh();
    refreshSetup();
    invites_.refresh();
}

// The result tells the caller whether a setup window was on screen to be refreshed.
bool WindowPresenter::refreshSetup() {
    if (!setupWindow_ || !setupWindow_->isVisible()) return false;
    setupWindow_->refresh();
    return true;
}

// Gathers what the settings and setup windows need. Both network services have to exist, as they
// are dereferenced here. The values are matched by position, so their order has to follow the
// fields of WindowContext.
WindowContext WindowPresenter::context() {
    auto& network = services::networkParts(parts_.services);
    // This reference shares its name with the namespace. Before "::" a name can only mean a
    // namespace or type, so services::setAwayFromHome still finds the function while the captures
    // use the reference.
    auto& services = parts_.services;
    return WindowContext{parts_.server,
                         parts_.settings,
                         parts_.permissions,
                         *network.network,
                         *network.remote,
                         parts_.loginItem,
                         parts_.updater,
                         parts_.programPath,
                         [this](const std::string& scene, const std::string& title) { present(scene, title); },
                         [this](bool on) { parts_.shell.relaunchWhenQuitting = on; },
                         [&services](bool on) { services::setAwayFromHome(services, on); },
                         [&services] { return popover::awaySummary(services::awayFacts(services)); },
                         [] { return install::isInstalledInApplications(); },
                         {},
                         [&network]() -> std::optional<std::string> {
                             // The function is tested at each call, since calling an empty
                             // std::function throws; without one there is simply no status.
                             if (!network.accountNetworkStatus) return std::nullopt;
                             return network.accountNetworkStatus();
                         },
                         network.accountJoinCode,
                         network.joinAccount};
}

// Made once and then kept, so closing and reopening it returns to the same window.
void WindowPresenter::presentSettings(const std::string& title) {
    if (!settingsWindow_) settingsWindow_ = std::make_unique<SettingsWindow>(context());
    opened(title);
    settingsWindow_->present();
}

void WindowPresenter::presentSetup(const std::string& title) {
    // Each opening starts the window's state afresh.
    if (setupWindow_ && setupWindow_->isVisible()) {
        // Raising the visible window instead of building another keeps what the person has already
        // entered.
        setupWindow_->raise();
        setupWindow_->activateWindow();
        return;
    }
    auto windowContext = context();
    // Set on this copy alone, so the settings window's context has no such function from here.
    windowContext.quit = [this] { parts_.quitting.quitThroughServer(); };
    // Assigning the new window destroys the hidden one from the last opening, together with its
    // connections.
    setupWindow_ = std::make_unique<SetupWindow>(std::move(windowContext));
    // setupClosed is read when the dialog finishes, so it may be set or changed after the window
    // opens, and may be empty.
    QObject::connect(setupWindow_.get(), &QDialog::finished, setupWindow_.get(), [this] {
        if (setupClosed) setupClosed();
    });
    opened(title);
    setupWindow_->show();
    setupWindow_->raise();
    setupWindow_->activateWindow();
}

// A window still on screen is only brought forward, so a linking in progress is not cut off by
// asking for it again.
void WindowPresenter::presentComputer(const std::string& title) {
    // A window that was closed (or closed itself after linking) starts a fresh flow.
    if (!computerWindow_ || !computerWindow_->isVisible()) {
        auto& network = services::networkParts(parts_.services);
        computerWindow_ = link::makeProgramLinkWindow(
            parts_.executor, parts_.server, *network.network, *network.remote,
            [](QWidget* window) { reportWindowLayout(window, "computer"); }, network.accountJoinCode,
            network.joinAccount);
    }
    opened(title);
    computerWindow_->show();
    computerWindow_->raise();
    computerWindow_->activateWindow();
}

// The invites object manages its own window, which is why nothing is created here.
void WindowPresenter::presentInvite(const std::string& title) {
    opened(title);
    invites_.present();
}

// Expects desktop sharing to be available; present() has checked that before it calls this or
// presentDesktopOffer().
void WindowPresenter::presentDesktopAccess(const std::string& title) {
    opened(title);
    desktopWindows_->presentAccess();
}

void WindowPresenter::presentDesktopOffer(const std::string& title) {
    opened(title);
    desktopWindows_->presentOffer();
}

// The viewer window is kept between openings, and the offer callback relies on this method having
// filled viewerWindow_.
void WindowPresenter::presentViewer(const std::string& title) {
    if (!viewerWindow_)
        viewerWindow_ = viewer_window::makeProgramViewerWindow(
            parts_.viewer, parts_.server, services::networkParts(parts_.services).network.get(),
            [this](const std::string& scene, const std::string& title) { present(scene, title); },
            [](QWidget* window) { reportWindowLayout(window, "desktop-viewer"); });
    opened(title);
    viewerWindow_->present();
}

// desktopWindows_ is set in the constructor and not replaced, so it needs no null check here.
bool WindowPresenter::desktopWindowsAvailable() const { return desktopWindows_->available(); }

}  // namespace qm::host::app
