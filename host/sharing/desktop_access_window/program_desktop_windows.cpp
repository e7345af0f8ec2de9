/*
 * Builds the two desktop-sharing windows over the model in parts_ and keeps them in step with it.
 * The constructor hooks two callbacks: a model change runs through changed() to whichever windows
 * exist and then to the program, while a waiting question runs through presentAccess(false) and
 * requestAttention(). Each window receives an environment whose closures read the server, the
 * network and the parts when called, so those objects must outlive the windows.
 */
#include "host/sharing/desktop_access_window/program_desktop_windows.h"

#include "host/sharing/desktop_access_window/desktop_access_window.h"
#include "host/network/network_service/network_service.h"
#include "host/server/sessions/host_server.h"
#include "host/sharing/desktop_sharing/desktop_sharing_parts.h"
#include "host/widgets/attention.h"
#include "kit/wire/mesh_types.h"

#include <QApplication>

namespace qm::host::desktop_window {

ProgramDesktopWindows::ProgramDesktopWindows(desktop::DesktopSharingParts* parts, server::HostServer& server,
                                             NetworkService* network, ProgramDesktopEnvironment environment)
    : parts_(parts), server_(server), network_(network), env_(std::move(environment)) {
    // Without parts or a model nothing is hooked, and both present methods return early, so
    // neither window is made.
    if (!parts_ || !parts_->model) return;
    // A question: the window comes to the front without taking the focus from what the person
    // is typing into, and asks for attention.
    parts_->presentAccess = [this] {
        presentAccess(false);
        requestAttention();
    };
    parts_->model->onChange = [this] { changed(); };
}

ProgramDesktopWindows::~ProgramDesktopWindows() {
    if (parts_) {
        // Both callbacks capture this, so they are cleared before the object goes; a later model
        // change would otherwise call into a destroyed object. The parts must still be alive here.
        parts_->presentAccess = nullptr;
        if (parts_->model) parts_->model->onChange = nullptr;
    }
}

bool ProgramDesktopWindows::available() const {
    return parts_ && parts_->model;
}

void ProgramDesktopWindows::changed() {
    if (access_) access_->refresh();
    if (offer_) offer_->refresh();
    if (env_.changed) env_.changed();
}

void ProgramDesktopWindows::presentAccess(bool activate) {
    auto* parts = parts_;
    if (!parts || !parts->model) return;
    if (!access_) {
        DesktopAccessEnvironment env;
        env.model = parts->model;
        env.screenRecording = env_.screenRecording;
        env.accessibility = env_.accessibility;
        env.refreshPermissions = env_.refreshPermissions;
        // This desktop has no permission prompt or privacy pane: the program starts again after
        // it quits, and the state is read again now.
        const auto allow = [this] {
            if (env_.setRelaunchWhenQuitting) env_.setRelaunchWhenQuitting(true);
            if (env_.refreshPermissions) env_.refreshPermissions();
            if (access_) access_->refresh();
        };
        env.allowScreenRecording = allow;
        env.allowAccessibility = allow;
        // Wrapped only when the program supplied a callback, since the wrapper calls it without a
        // check. The scene text tells the two windows apart.
        if (env_.redrawn) env.redrawn = [this](QWidget* window) { env_.redrawn(window, "desktop-access"); };
        access_ = std::make_unique<DesktopAccessWindow>(std::move(env));
    }
    if (activate) return access_->present();
    access_->refresh();
    // In Qt, show() leaves a minimized window minimized, so that state needs showNormal().
    if (access_->isMinimized()) access_->showNormal();
    else access_->show();
    access_->raise();
}

void ProgramDesktopWindows::presentOffer() {
    auto* parts = parts_;
    if (!parts || !parts->model) return;
    if (!offer_) {
        ScreenOfferEnvironment env;
        env.model = parts->model;
        env.sharingPaused = [this] { return server_.sharingPaused(); };
        env.identity = [this] { return server_.signingIdentity(); };
        env.linkedNames = [this] {
            std::vector<std::string> names;
            if (network_)
                for (const auto& computer : network_->linkedComputers()) names.push_back(computer.name);
            return names;
        };
        // An empty result means either no network or no linked computer of that name. The address
        // is computed from the computer's public key.
        env.linkedAddress = [this](const std::string& name) -> std::optional<std::string> {
            if (!network_) return std::nullopt;
            const auto computer = network_->linkedComputer(name);
            if (!computer) return std::nullopt;
            return mesh::MeshConfig::overlayAddress(computer->publicKey);
        };
        env.displays = [parts] { return parts->displays ? parts->displays() : std::vector<wire::DisplayInfo>{}; };
        if (env_.redrawn) env.redrawn = [this](QWidget* window) { env_.redrawn(window, "desktop-offer"); };
        offer_ = std::make_unique<ScreenOfferWindow>(std::move(env));
    }
    offer_->present();
}

void ProgramDesktopWindows::requestAttention() {
    // Qt also counts a minimized window as visible, so a minimized access window still receives
    // the request alone.
    if (access_ && access_->isVisible()) return widgets::askForAttention(access_.get());
    for (auto* window : QApplication::topLevelWidgets()) widgets::askForAttention(window);
}

}  // namespace qm::host::desktop_window
