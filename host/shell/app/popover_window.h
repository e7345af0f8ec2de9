// The popover under the tray icon (or, without a tray, the small "Quillmere Host" window): the
// header with the status line, the pairing requests to decide, who is connected, and the rows of
// the application's actions. Built from the host server's state with the popover models each
// time that state changes; clicks call the server. Main thread only.
#pragma once

#include "host/shell/app/pairing_request_view.h"
#include "host/shell/popover/activity_sections.h"
#include "host/shell/popover/popover_model.h"
#include "host/shell/settings/my_devices.h"
#include "kit/wire/permissions.h"

#include <QRect>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace qm::host::server {
class HostServer;
}
namespace qm::transfers {
class OutgoingTransfers;
}
namespace qm::host::desktop {
class DesktopSharing;
}
namespace qm::service_relay {
struct Connection;
}

namespace qm::host::app {

class PopoverWindow : public QWidget {
public:
    struct Actions {
        std::function<void(const std::string& scene, const std::string& title)> presentWindow;
        std::function<void()> quit;
        // What the attention rows read beyond the server: permissions, the network service,
        // the relay question, setup. Empty: no such rows.
        std::function<popover::AttentionFacts()> attention;
        // The away-from-home summary. Empty: still checking.
        std::function<popover::AwaySummary()> away;
        // Opens the system's place to approve the network service. Empty: nothing.
        std::function<void()> openLoginItems;
        // Lifts the person's stop of the sharing from the desktop's indicator. Empty: nothing.
        std::function<void()> allowSharingAgain;
        // Files dropped on the popover, as absolute paths. Empty: drops are refused.
        std::function<void(std::vector<std::string>)> dropFiles;
        // What the "My Devices" page lists. Empty: no such page.
        std::function<views::MyDevicesFacts()> myDevices;
        // Opens the settings window on its Devices tab.
        std::function<void()> manageDevices;
        // The updater's row under Settings: its title ("Check for Updates…", or the waiting
        // update's line) and whether it may be clicked; nothing while no updates are offered.
        struct UpdateRow {
            std::string title;
            bool enabled = false;
        };
        std::function<std::optional<UpdateRow>()> updateRow;
        std::function<void()> checkForUpdates;
        // The files being sent to phones (their section and its buttons). Empty or null: none.
        std::function<transfers::OutgoingTransfers*()> outgoing;
        // Whether the program lies where it may offer the private network (its install place).
        std::function<bool()> installed;
        // The other computers viewing or asking to view this screen (their cards, the count of
        // "Desktop Access…"). Empty or null: none.
        std::function<desktop::DesktopSharing*()> desktopSharing;
        // The SSH connections carried through the private network now. Empty: no such section.
        std::function<std::vector<service_relay::Connection>()> sshConnections;
        // The files devices sent lately, newest first, and forgetting them ("Clear"). Empty: no
        // "Received" section.
        struct ReceivedFile {
            std::string name;
            std::string folder;
            coding::Date at;
        };
        std::function<std::vector<ReceivedFile>()> receivedFiles;
        std::function<void()> clearReceived;
    };
    // `asWindow`: a normal window (no tray) instead of a popup.
    PopoverWindow(server::HostServer& server, Actions actions, bool asWindow);

    // Reads the server's state again and redraws.
    void refresh();
    // Shows the popover beside `anchor` (the tray icon's rectangle on the screen; the pointer's
    // place when empty): under it or over it, within the screen's available area, never over it.
    void popUpAt(const QRect& anchor);
    // Shows the window (no tray) in front, where the person looks.
    void present();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void addHeader(QVBoxLayout* layout);
    void addDesktopCards(QVBoxLayout* layout);
    void addPairingRequests(QVBoxLayout* layout);
    void reportLayout();
    void addAttention(QVBoxLayout* layout);
    void addPairingBanner(QVBoxLayout* layout);
    void addConnected(QVBoxLayout* layout);
    void addSSH(QVBoxLayout* layout);
    void addRows(QVBoxLayout* layout);
    void addTransfers(QVBoxLayout* layout);
    void addReceived(QVBoxLayout* layout);
    void addDevicesPage(QVBoxLayout* layout);
    void showPage(bool devices);
    void showAnew();
    // Puts the popup beside its anchor again (its height changed).
    void place();
    QRect anchorArea() const;

    server::HostServer& server_;
    Actions actions_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    PairingPanels pairingPanels_;
    bool devicesPage_ = false;
    int shownHeight_ = 0;  // the height it came up with, and when
    std::chrono::steady_clock::time_point shownAt_{};
    std::optional<QRect> anchor_;
};

}  // namespace qm::host::app
