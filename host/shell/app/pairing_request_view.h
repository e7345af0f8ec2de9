// The panel of one pairing request, as the popover and the settings window show it: the phone's
// name, the code both screens show, what the phone will be able to do, whether it is one of the
// person's own devices, and "Decline" or "Codes Match, Allow". The choices live with the window
// that shows the panel (it is drawn afresh on every change of the server), reported through
// `changed`; nothing is stored before the allow button. Main thread only.
#pragma once

#include "kit/wire/permissions.h"

#include <QFrame>

#include <functional>
#include <map>
#include <string>

class QVBoxLayout;

namespace qm::host::server {
class HostServer;
struct PendingPairing;
}  // namespace qm::host::server

namespace qm::host::widgets {
class DevicePermissionOptions;
class OwnDeviceOption;
}  // namespace qm::host::widgets

namespace qm::host::app {

class PairingRequestView : public QFrame {
public:
    struct Choice {
        wire::DevicePermissions permissions;
        bool ownDevice = false;
        // What a fresh panel starts with: screen, audio, control, clipboard and files; not own.
        static Choice initial();
    };

    // `vpnAvailable`: the private-network permission may be chosen (the program is installed).
    PairingRequestView(server::HostServer& server, const server::PendingPairing& request, Choice choice,
                       bool vpnAvailable, std::function<void(const Choice&)> changed, QWidget* parent = nullptr);

private:
    void choose(const Choice& choice);

    server::HostServer& server_;
    std::string id_;
    Choice choice_;
    std::function<void(const Choice&)> changed_;
    widgets::OwnDeviceOption* own_ = nullptr;
};

// The panels of a window that shows the pending requests (the popover, the settings window):
// one per request, in order, each with the choices its request keeps across the window's redraws
// for as long as it is pending.
class PairingPanels {
public:
    // `changed` is told of each choice made.
    void add(QVBoxLayout* layout, server::HostServer& server, bool vpnAvailable, std::function<void()> changed = {});

private:
    std::map<std::string, PairingRequestView::Choice> choices_;
};

}  // namespace qm::host::app
