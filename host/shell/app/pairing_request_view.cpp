/*
 * Shows a waiting pairing request as a panel with its code, the permissions to grant and the two
 * answers. A panel is thrown away at each redraw, so the choices made in it are kept outside, in a
 * map by request id held by PairingPanels. A change in a panel goes through choose(), which
 * updates the panel and reports the new choice; the map stores it, and the next panel for that
 * request starts from it. The answers go straight to the server by id.
 */
#include "host/shell/app/pairing_request_view.h"

#include "host/widgets/qt_text.h"
#include "host/widgets/symbols.h"
#include "host/linking/invite_window/invite_options.h"
#include "host/server/sessions/host_server.h"
#include "host/linking/invite_window/device_options.h"
#include "host/widgets/host_button_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace qm::host::app {

using widgets::symbolPixmap;

// A new request starts with the usual permissions and without being marked as the person's own
// device.
PairingRequestView::Choice PairingRequestView::Choice::initial() {
    return {invite_window::startingPermissions(), false};
}

// The panel keeps the request's id and not the request, so its buttons do not depend on the
// server's entry staying where it is.
PairingRequestView::PairingRequestView(server::HostServer& server, const server::PendingPairing& request, Choice choice,
                                       bool vpnAvailable, std::function<void(const Choice&)> changed, QWidget* parent)
    : QFrame(parent), server_(server), id_(request.id), choice_(choice), changed_(std::move(changed)) {
    setObjectName("pairingRequest");
    setStyleSheet("QFrame#pairingRequest { background: rgba(255,149,0,31); border-radius: 10px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);

    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    auto* symbol = new QLabel;
    symbol->setPixmap(symbolPixmap("iphone", 16, palette().color(QPalette::WindowText), devicePixelRatioF()));
    title->addWidget(symbol);
    // The name comes from the other device and a QLabel may read its text as rich text, so it is
    // escaped to appear as plain characters.
    auto* name = new QLabel("\u201c" + given(request.name).toHtmlEscaped() + "\u201d wants to connect");
    name->setWordWrap(true);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    title->addWidget(name, 1);
    column->addLayout(title);

    column->addWidget(widgets::captionLabel("Check the phone shows this code:"));
    // A request without a code yet shows a dash, and its accessible name is then just "Code ".
    auto* code = new QLabel(request.code ? text(request.code->description()) : QString("\u2014"));
    QFont big("monospace");
    big.setPixelSize(30);
    big.setWeight(QFont::DemiBold);
    code->setFont(big);
    code->setAccessibleName("Code " + (request.code ? text(request.code->description()) : QString()));
    column->addWidget(code);
    column->addWidget(widgets::captionLabel("This device will be able to:"));

    // Works on a copy of the current choice and changes only the permissions, so the own-device
    // answer is kept.
    auto* options = new widgets::DevicePermissionOptions(choice_.permissions, vpnAvailable,
                                                         [this](const wire::DevicePermissions& now) {
                                                             auto next = choice_;
                                                             next.permissions = now;
                                                             choose(next);
                                                         });
    // Once the computer's side has accepted, the permissions were already sent with the approval,
    // so they can no longer be changed here.
    options->setEnabled(!request.macAccepted);
    column->addWidget(options);
    own_ = new widgets::OwnDeviceOption(choice_.ownDevice, [this](bool on) {
        auto next = choice_;
        next.ownDevice = on;
        choose(next);
    });
    own_->update(server_.pairing(), channel::AccessDuration::never, choice_.permissions);
    // Disabled as a whole while the request waits for the phone; `update` above only decides the box.
    own_->setEnabled(!request.macAccepted);
    column->addWidget(own_);

    auto* buttons = new QHBoxLayout;
    auto* decline = new widgets::HostButton("Decline", widgets::HostButtonStyle::Kind::quiet);
    QObject::connect(decline, &QPushButton::clicked, this, [this] { server_.declinePairing(id_); });
    buttons->addWidget(decline);
    buttons->addStretch();
    auto* allow = new widgets::HostButton(request.macAccepted ? "Waiting for Phone\u2026" : "Codes Match, Allow",
                                          widgets::HostButtonStyle::Kind::primary);
    // Keeps the approval from being given a second time while the phone's answer is awaited.
    allow->setEnabled(!request.macAccepted);
    QObject::connect(allow, &QPushButton::clicked, this, [this] {
        // The own-device answer counts only while the choices still allow it.
        const bool own = invite_window::approvedOwnDevice(server_.pairing(), choice_.permissions, choice_.ownDevice);
        // Uses the choices as they stand at the click. If the permissions were changed after the
        // own-device box was ticked, the answer is worked out anew just above.
        server_.approvePairing(id_, choice_.permissions, own);
    });
    buttons->addWidget(allow);
    column->addLayout(buttons);
}

void PairingPanels::add(QVBoxLayout* layout, server::HostServer& server, bool vpnAvailable, std::function<void()> changed) {
    const auto& pending = server.pending();
    // Forgets the choices of requests that are no longer pending, so the map does not grow with
    // each phone that ever asked.
    std::erase_if(choices_, [&](const auto& entry) {
        return std::none_of(pending.begin(), pending.end(), [&](const auto& request) { return request.id == entry.first; });
    });
    for (const auto& request : pending) {
        // Inserts the initial choice only for an id not yet in the map. For example, if the person
        // changed a permission for one request and a second phone then asks, the redraw keeps the
        // first choice and gives the second request the initial one.
        const auto& choice = choices_.try_emplace(request.id, PairingRequestView::Choice::initial()).first->second;
        layout->addWidget(new PairingRequestView(server, request, choice, vpnAvailable,
                                                 [this, id = request.id, changed](const PairingRequestView::Choice& now) {
                                                     // Looked up again by id instead of holding a
                                                     // reference: the entry may have been erased since
                                                     // the panel was built, and then the change is not
                                                     // stored.
                                                     if (auto found = choices_.find(id); found != choices_.end())
                                                         found->second = now;
                                                     // Called after the map was updated, so a redraw
                                                     // started from here already builds its panels from
                                                     // the new choice.
                                                     if (changed) changed();
                                                 }));
    }
}

// The single way a choice changes after construction, for both the permissions and the own-device
// box.
void PairingRequestView::choose(const Choice& choice) {
    choice_ = choice;
    // Whether the own-device box can be used depends on the permissions, so it is brought up to
    // date with each change.
    own_->update(server_.pairing(), channel::AccessDuration::never, choice_.permissions);
    if (changed_) changed_(choice_);
}

}  // namespace qm::host::app
