// The "Invite a Phone" window (scene "invite"): a form of what the phone may do, for how long and
// which of the person's computers it may reach, then a one-time QR code with its countdown, kept
// out of captures, that can be copied (as a concealed clipboard item), replaced or cancelled. The
// window closes itself once a phone redeemed its invite. It also turns SSH invites on (a pasted
// administrator key, after the owner check) and off. Its answers live only as long as the window.
// Main (GUI) thread only.
#pragma once

#include "host/linking/invite_window/invite_options.h"
#include "kit/wire/pairing_records.h"

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace qm::host::server {
class HostServer;
}
namespace qm::host::owner_auth {
class OwnerAuth;
}

namespace qm::host::invite_window {

// The QR code of a text (level M) as an image about `side` pixels across with whole pixels per
// module and a white margin; none when no code can be made.
std::optional<QImage> qrImage(const std::string& text, int side = 240);

// The invite last copied to the clipboard. Once it is no longer outstanding it leaves the
// clipboard, when the clipboard still holds it. The program keeps one; check() runs on every
// change of the host's state and at the invite's expiry.
class CopiedInvite {
public:
    explicit CopiedInvite(server::HostServer& server);
    ~CopiedInvite();
    // The invite's text as plain text with the concealed markers clipboard managers honour.
    // False when the clipboard could not take it.
    bool copy(const pairing::PairingInvite& invite);
    void check();

private:
    server::HostServer& server_;
    std::string id_;
    QString text_;
    std::unique_ptr<QTimer> expiry_;
};

struct InviteWindowEnvironment {
    server::HostServer& server;
    // The owner check before invites that reach other computers and before enrolling an
    // administrator; none: both are refused.
    owner_auth::OwnerAuth* ownerAuth = nullptr;
    // The linked computers an invite can reach, looked up afresh each time.
    std::function<std::vector<InviteTarget>()> targets;
    // Whether the private-network permission can be offered.
    std::function<bool()> vpnAvailable;
    CopiedInvite* clipboard = nullptr;
    // Runs after every rebuild (the tests' layout report).
    std::function<void(QWidget*)> rebuilt;
};

class InviteWindow : public QDialog {
public:
    // With an invite: shown at once (the window does not close itself when it is redeemed).
    explicit InviteWindow(InviteWindowEnvironment environment,
                          std::optional<pairing::PairingInvite> invite = std::nullopt);
    ~InviteWindow() override;

    // The host's state changed: a redeemed, cancelled or expired invite leaves the window.
    void refresh();

private:
    // Builds the face anew when what it shows changed, or always with `force`.
    void build(bool force = true);
    std::string faceKey(bool live) const;
    void tick();
    void buildMakeFace(QVBoxLayout* layout);
    void buildInviteFace(QVBoxLayout* layout);
    bool isLive(const pairing::PairingInvite& invite) const;
    void make();
    void createInvite(std::optional<channel::InviteReach> reach);
    void copyInvite();
    void cancelInvite();
    void turnOffSSHInvites();
    void enrolAdministrator(const std::string& text);
    void inviteListChanged();
    void rebuildSoon(bool force = true);
    std::optional<DeviceKey> ownKey() const;
    std::vector<InviteTarget> targets() const;

    InviteWindowEnvironment env_;
    InviteForm form_;
    std::optional<pairing::PairingInvite> invite_;
    // What the banner says when no invite could be made; empty: no banner.
    std::string failure_;
    bool copied_ = false;
    bool presentedFromSetup_ = false;
    std::string enrollmentMessage_;
    std::vector<std::string> inviteIDs_;
    QWidget* content_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
    QLabel* countdown_ = nullptr;
    std::string shownFace_;
    QTimer* ticker_ = nullptr;
    QTimer* copiedReset_ = nullptr;
    bool rebuildPending_ = false;
    bool forcePending_ = false;
    QString keyDraft_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host::invite_window
