// The settings window ("Quillmere Host"): the pairing requests waiting for a decision, the
// General, Devices, Remote Access and Advanced tabs (the chosen one kept under "settingsTab"),
// each drawn from the host server's state with the views of host/shell/settings; every control calls
// the server, the network service or remote access. Main thread only.
#pragma once

#include "host/shell/app/app_windows.h"
#include "host/shell/app/pairing_request_view.h"
#include "host/shell/settings/general_tab.h"
#include "host/shell/settings/linked_computer.h"
#include "host/shell/settings/unattended_section.h"

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QVBoxLayout;
class QTabBar;
class QScrollArea;

namespace qm::mesh {
struct MeshPeer;
}
namespace qm::channel {
struct TrustedPeer;
}

namespace qm::host::app {

class SettingsWindow : public QWidget {
public:
    explicit SettingsWindow(WindowContext context);
    ~SettingsWindow() override;

    // Shows the window on the stored tab, in front.
    void present();
    // Reads the state again and redraws the chosen tab (when the window is shown).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void addPairingRequests(QVBoxLayout* layout);
    void addGeneral(QVBoxLayout* layout);
    void addDevices(QVBoxLayout* layout);
    // The Devices tab's parts.
    void addComputers(QVBoxLayout* layout, bool paused);
    void addLinkedComputer(QVBoxLayout* computers, const mesh::MeshPeer& peer, const std::optional<std::string>& via);
    void addPairing(QVBoxLayout* layout, bool paused);
    void addPairedDevice(QVBoxLayout* paired, const channel::TrustedPeer& peer);
    void addRemote(QVBoxLayout* layout);
    void addAdvanced(QVBoxLayout* layout);
    void startUnattendedCheck();
    void testConnection(const std::string& key, const std::string& address);
    views::SettingsTab storedTab() const;

    WindowContext context_;
    QTabBar* tabs_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    views::PendingFollower pendingFollower_;
    std::optional<std::string> nicknameEdit_;
    std::optional<std::string> loginError_;
    std::map<std::string, views::ConnectionTest> tests_;
    PairingPanels pairingPanels_;
    views::UnattendedSection unattended_;
    std::optional<bool> unattendedNetwork_;
    int networkObserver_ = -1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host::app
