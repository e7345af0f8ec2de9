/*
 * Shows one window with two faces: a form that makes a pairing invite, and the QR code of an
 * invite that is still live. Controls write into form_, make turns form_ into an invite through
 * the server, and build picks the face from invite_ and isLive, replacing the whole content
 * widget. A one-second ticker updates the countdown and notices an invite that has ended, while
 * refresh takes in changes on the server. A reach beyond this computer, and enrolling an
 * administrator, first go through the owner check. CopiedInvite follows a copied invite on the
 * clipboard and removes it when it ends.
 */
#include "host/linking/invite_window/invite_window.h"
#include "host/wording/linux_words.h"
#include "host/linking/invite_window/device_options.h"
#include "host/widgets/host_button_style.h"

#include "host/linking/grant_exchange/permission_summary.h"
#include "host/linking/invite_requests/command_line.h"
#include "host/linking/owner_auth/owner_auth.h"
#include "host/sharing/privacy/private_from_capture.h"
#include "host/server/sessions/host_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace qm::host::invite_window {

namespace {

QString qtext(std::string_view text) { return QString::fromStdString(wording::linuxWords(text)); }

QLabel* caption(const QString& value, bool secondary = true) { return widgets::captionLabel(value, secondary); }

using ButtonKind = widgets::HostButtonStyle::Kind;

// Made without a parent; the layout it is added to supplies one, so it is deleted along with the
// face it belongs to.
QPushButton* button(const QString& title, ButtonKind kind) { return new widgets::HostButton(title, kind); }

// Lists all records, ended ones included. The result serves as a snapshot that inviteListChanged
// compares with an earlier one.
std::vector<std::string> recordIDs(const pairing::HostPairingState& pairing) {
    std::vector<std::string> ids;
    for (const auto& record : pairing.invites.records) ids.push_back(record.id);
    return ids;
}

// Brings the window back in front after the system's password prompt took the focus: at once
// and again 0.3 s later (the prompt may still be closing). A window closed or hidden meanwhile is
// left alone.
void bringWindowForward(const QPointer<QWidget>& window) {
    if (!window || !window->isVisible()) return;
    window->raise();
    window->activateWindow();
}

// The owner check with the window that was in front brought back afterwards, whatever the answer.
void authenticateOwner(owner_auth::OwnerAuth& auth, const std::string& reason,
                       std::function<void(owner_auth::Verdict)> done) {
    // Taken before the check starts, since the active window may be another one, or none, once the
    // prompt is up. The QPointer becomes null if the window is deleted, so the late timer below
    // finds nothing to raise.
    const QPointer<QWidget> front = QApplication::activeWindow();
    auth.authenticate(reason, [front, done = std::move(done)](owner_auth::Verdict verdict) {
        bringWindowForward(front);
        QTimer::singleShot(300, [front] { bringWindowForward(front); });
        done(std::move(verdict));
    });
}

constexpr int contentWidth = 380;
constexpr const char* copyHelp = "Anyone with the link can pair until it's used or expires. Send it only somewhere private.";

}  // namespace

// With side 260 and 29 modules, 240 / 29 gives 8 pixels each and an image of 29 * 8 + 20 = 252, so
// the result can be smaller than asked. A code with more modules than pixels gets scale 1 and
// comes out larger than `side`. None is returned when the text can't be encoded.
std::optional<QImage> qrImage(const std::string& text, int side) {
    const auto modules = invite_requests::qrModules(text);
    if (!modules || modules->width <= 0) return std::nullopt;
    // Whole pixels per module (at least 8 when the code is small), a white margin of 10 around.
    constexpr int margin = 10;
    const int scale = std::max(1, (side - 2 * margin) / modules->width);
    const int size = modules->width * scale + 2 * margin;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int row = 0; row < modules->width; ++row)
        for (int column = 0; column < modules->width; ++column)
            if (modules->at(row, column))
                for (int y = 0; y < scale; ++y) {
                    auto* line = reinterpret_cast<QRgb*>(image.scanLine(margin + row * scale + y));
                    std::fill(line + margin + column * scale, line + margin + (column + 1) * scale, qRgb(0, 0, 0));
                }
    return image;
}

// ---- CopiedInvite ----

CopiedInvite::CopiedInvite(server::HostServer& server) : server_(server), expiry_(std::make_unique<QTimer>()) {
    expiry_->setSingleShot(true);
    // The timer belongs to this object and takes the connection with it, so no timeout can call
    // check on a destroyed CopiedInvite.
    QObject::connect(expiry_.get(), &QTimer::timeout, [this] { check(); });
}

CopiedInvite::~CopiedInvite() = default;

bool CopiedInvite::copy(const pairing::PairingInvite& invite) {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    const auto text = invite.text();
    auto* data = new QMimeData;
    data->setText(qtext(text));
    // These two extra formats mark the entry as confidential for clipboard managers that honour
    // them; other programs see plain text.
    data->setData("org.nspasteboard.ConcealedType", QByteArray());
    data->setData("x-kde-passwordManagerHint", "secret");
    clipboard->clear();
    // The clipboard takes ownership of `data`, so it is not deleted here.
    clipboard->setMimeData(data);
    id_ = invite.id;
    // Kept in the converted form that went onto the clipboard; check compares against it, and the
    // raw text might differ.
    text_ = qtext(text);
    const double left = invite.expires.secondsSinceReference - coding::Date::now().secondsSinceReference;
    // 300 seconds left gives 300,500 ms. The extra half second puts the check after the expiry: an
    // earlier one would find the invite still outstanding and, with a single-shot timer, not come
    // back by itself. A second copy restarts the timer for the newer invite.
    expiry_->start(int(std::clamp(left, 0.0, 600.0) * 1000) + 500);
    return true;
}

void CopiedInvite::check() {
    if (id_.empty()) return;
    std::vector<std::string> outstanding;
    for (const auto& record : server_.pairing().invites.outstanding(coding::Date::now())) outstanding.push_back(record.id);
    auto* clipboard = QGuiApplication::clipboard();
    // Both tests are needed: another program may have taken the clipboard over, or this one may
    // have put other text there since.
    const bool ours = clipboard && clipboard->ownsClipboard() && clipboard->text() == text_;
    // Still usable, so everything is kept, including the running timer.
    if (std::find(outstanding.begin(), outstanding.end(), id_) != outstanding.end()) return;
    if (clearCopiedInvite(id_, outstanding, ours)) clipboard->clear();
    // Forgotten whether or not the clipboard was cleared, so later checks leave alone whatever the
    // person copies next.
    id_.clear();
    text_.clear();
    expiry_->stop();
}

// ---- InviteWindow ----

InviteWindow::InviteWindow(InviteWindowEnvironment environment, std::optional<pairing::PairingInvite> invite)
    : env_(std::move(environment)), invite_(std::move(invite)) {
    // Recorded before invite_ can be reset. A window opened with a ready invite offers no new code
    // and doesn't close itself when the invite is used.
    presentedFromSetup_ = invite_.has_value();
    setWindowTitle("Invite a Phone");
    setObjectName("invite");
    // Closing only hides the window; the object lives on until its owner deletes it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    // Lets the window follow the size of whichever face it holds and keeps the person from
    // resizing it.
    outer_->setSizeConstraint(QLayout::SetFixedSize);
    // The starting snapshot: without it, invites from before the window opened would look like a
    // change at the first refresh.
    inviteIDs_ = recordIDs(env_.server.pairing());
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    QObject::connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    ticker_->start();
    copiedReset_ = new QTimer(this);
    copiedReset_->setSingleShot(true);
    QObject::connect(copiedReset_, &QTimer::timeout, this, [this] {
        // Two seconds after a copy the button returns to its first label. copied_ is part of the
        // face key, so changing it is enough to have the face drawn again.
        copied_ = false;
        build();
    });
    // The window is kept out of captures from its first mapping; the code shows once that holds.
    privacy::excludedFromCapture(this);
    build();
}

InviteWindow::~InviteWindow() { *alive_ = false; }

// None while the server has no identity yet; inviteReach then leaves this computer's key out of
// the list.
std::optional<DeviceKey> InviteWindow::ownKey() const {
    const auto& identity = env_.server.identity();
    if (!identity) return std::nullopt;
    const auto& key = identity->publicKey();
    return DeviceKey(key.begin(), key.end());
}

// Asked afresh at each call, so two calls can differ; without a callback there are no targets.
std::vector<InviteTarget> InviteWindow::targets() const { return env_.targets ? env_.targets() : std::vector<InviteTarget>{}; }

// The moment of expiry already counts as ended. The server's list is consulted as well, because an
// invite can be used or withdrawn long before its date.
bool InviteWindow::isLive(const pairing::PairingInvite& invite) const {
    const auto now = coding::Date::now();
    if (now.secondsSinceReference >= invite.expires.secondsSinceReference) return false;
    const auto outstanding = env_.server.pairing().invites.outstanding(now);
    return std::any_of(outstanding.begin(), outstanding.end(), [&](const auto& r) { return r.id == invite.id; });
}

void InviteWindow::refresh() {
    // Comes first because it may drop invite_, which decides the face the later rebuild draws.
    inviteListChanged();
    rebuildSoon(false);
}

// Reacts only when the record IDs differ from the last snapshot, and touches invite_ only when its
// own record is gone. createInvite and cancelInvite take a new snapshot themselves, so their
// changes are not seen here as news.
void InviteWindow::inviteListChanged() {
    auto ids = recordIDs(env_.server.pairing());
    if (ids == inviteIDs_) return;
    inviteIDs_ = std::move(ids);
    if (!invite_ || std::find(inviteIDs_.begin(), inviteIDs_.end(), invite_->id) != inviteIDs_.end()) return;
    // Copied out because the reset on the next line destroys the invite that holds it.
    const std::string id = invite_->id;
    invite_.reset();
    if (!presentedFromSetup_ && env_.server.pairing().wasRedeemed(id)) close();
}

// Gathers several requests into one build on the next turn of the event loop, forced if at least
// one of them asked for that. The delay also lets a control finish its signal before the face it
// sits on is replaced.
void InviteWindow::rebuildSoon(bool force) {
    forcePending_ = forcePending_ || force;
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Both flags are cleared before building, so a request made during the build queues
        // another one instead of being lost.
        rebuildPending_ = false;
        const bool force = forcePending_;
        forcePending_ = false;
        build(force);
    });
}

// A fingerprint of what the face shows from the server and the targets. A host that isn't paused,
// with no administrator, peers or device list and one target "Desk", gives "make00100|Desk".
// Answers in form_ and the message texts are not in it, so a change to those alone appears only
// through a forced build.
std::string InviteWindow::faceKey(bool live) const {
    if (live) return "invite " + invite_->id + (copied_ ? " copied" : "");
    const auto& pairing = env_.server.pairing();
    std::string key = "make";
    for (bool flag : {env_.server.sharingPaused(), pairing.administrator.has_value(), pairing.peers.empty(),
                      pairing.deviceList.has_value(), pairing.deviceList && pairing.managesDeviceList()})
        key += flag ? '1' : '0';
    for (const auto& target : targets()) key += "|" + target.name;
    return key;
}

// Runs each second, and also straight from build so the countdown is right at once. An ended
// invite stays in invite_, but the form's key then matches on later ticks and build returns early,
// so typed text is not disturbed.
void InviteWindow::tick() {
    if (!invite_) return;
    if (!isLive(*invite_)) {
        // Expired or withdrawn: the form again, without the failure row.
        build(false);
        return;
    }
    if (countdown_) {
        const double left = invite_->expires.secondsSinceReference - coding::Date::now().secondsSinceReference;
        countdown_->setText(qtext("Works once, for " + remainingText(left) + " more."));
    }
}

void InviteWindow::build(bool force) {
    const bool live = invite_ && isLive(*invite_);
    const std::string face = faceKey(live);
    // The code is not drawn again while it stays on show: only its countdown changes. The form
    // keeps its controls (and what is typed in them) unless what it shows changed.
    if (!force && face == shownFace_ && content_) {
        if (live) tick();
        return;
    }
    shownFace_ = face;
    if (content_) {
        // The old face is hidden now and deleted later, because build may be running inside a
        // click on one of its own buttons.
        content_->hide();
        content_->deleteLater();
    }
    // The label belonged to the old face; cleared here, tick can't write to it after it is
    // deleted. buildInviteFace sets it again.
    countdown_ = nullptr;
    content_ = new QWidget;
    // The 380 of content plus the two side margins of 24 make 428.
    content_->setFixedWidth(contentWidth + 48);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    if (live) buildInviteFace(layout);
    else buildMakeFace(layout);
    outer_->addWidget(content_);
    adjustSize();
    // Called last, when the new face is in the layout and sized.
    if (env_.rebuilt) env_.rebuilt(this);
}

// Needs invite_ to be set; build comes here only for a live invite.
void InviteWindow::buildInviteFace(QVBoxLayout* layout) {
    auto* title = new QLabel("Scan with Quillmere on your phone");
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* code = new QLabel;
    code->setAlignment(Qt::AlignCenter);
    code->setStyleSheet("background: white; border-radius: 8px;");
    // If no code can be made, the white square stays empty and the invite can still be copied.
    if (const auto image = qrImage(invite_->text())) code->setPixmap(QPixmap::fromImage(*image));
    code->setFixedSize(260, 260);
    layout->addWidget(new privacy::PrivateFromCapture(code), 0, Qt::AlignCenter);

    countdown_ = caption("", true);
    countdown_->setAlignment(Qt::AlignCenter);
    layout->addWidget(countdown_);
    // Fills in the countdown just created; otherwise it would stay blank until the next tick.
    tick();

    const auto& records = env_.server.pairing().invites.records;
    // Permissions and reach are read from the server's record, found by ID. If the record is gone
    // these lines are simply left out.
    const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == invite_->id; });
    if (record != records.end()) {
        if (record->permissions) {
            auto* summary = caption(qtext(permissionSummary(*record->permissions)), false);
            summary->setAlignment(Qt::AlignCenter);
            layout->addWidget(summary);
        }
        auto* reach = caption(qtext(reachText(record->reach, targets(), ownKey())), false);
        reach->setAlignment(Qt::AlignCenter);
        layout->addWidget(reach);
    }
    auto* how = caption("On the phone, choose Add Mac \u2192 Scan Invite. Access starts when the phone pairs.");
    how->setAlignment(Qt::AlignCenter);
    layout->addWidget(how);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* copy = button(copied_ ? "Copied" : "Copy Invite", ButtonKind::primary);
    copy->setIcon(style()->standardIcon(copied_ ? QStyle::SP_DialogApplyButton : QStyle::SP_FileDialogDetailedView));
    copy->setToolTip(copyHelp);
    QObject::connect(copy, &QPushButton::clicked, this, [this] { copyInvite(); });
    row->addWidget(copy, 1);
    if (!presentedFromSetup_) {
        auto* again = button("New Code", ButtonKind::secondary);
        again->setEnabled(!env_.server.sharingPaused());
        // Goes through make with the answers now in form_, so a reach beyond this computer asks
        // for the owner again.
        QObject::connect(again, &QPushButton::clicked, this, [this] { make(); });
        row->addWidget(again);
    }
    auto* cancel = button("Cancel Invite", ButtonKind::destructive);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { cancelInvite(); });
    row->addWidget(cancel);
    layout->addLayout(row);
}

// Creates the controls anew from form_ at each build, so a rebuild loses no answers. Handlers
// write back to form_ and, where other parts of the form depend on the answer, ask for a later
// rebuild instead of building at once.
void InviteWindow::buildMakeFace(QVBoxLayout* layout) {
    const auto& pairing = env_.server.pairing();
    const auto targetList = targets();

    auto* header = new QHBoxLayout;
    auto* symbol = new QLabel("\u25A6");
    QFont big = symbol->font();
    big.setPointSizeF(big.pointSizeF() * 2.2);
    symbol->setFont(big);
    symbol->setStyleSheet("color: #2f6fde;");
    header->addWidget(symbol, 0, Qt::AlignTop);
    auto* headerText = new QVBoxLayout;
    auto* title = new QLabel("Invite a Phone");
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    title->setFont(bold);
    headerText->addWidget(title);
    headerText->addWidget(caption("Makes a one-time QR code. A phone that scans it can pair with this Mac without "
                                  "comparing a code on both screens."));
    header->addLayout(headerText, 1);
    layout->addLayout(header);

    if (pairing.administrator) {
        auto* ssh = new QVBoxLayout;
        ssh->setSpacing(6);
        auto* note = caption("An administrator can make invites for this Mac over SSH.");
        note->setAlignment(Qt::AlignCenter);
        ssh->addWidget(note);
        auto* off = button("Turn Off SSH Invites", ButtonKind::destructive);
        QObject::connect(off, &QPushButton::clicked, this, [this] { turnOffSSHInvites(); });
        ssh->addWidget(off, 0, Qt::AlignCenter);
        layout->addLayout(ssh);
    } else {
        // Enrolment: the key an administrator made with --invite-keygen, pasted here.
        auto* ssh = new QVBoxLayout;
        ssh->setSpacing(6);
        ssh->addWidget(caption("To let an administrator make invites for this Mac over SSH, paste their key."));
        auto* row = new QHBoxLayout;
        auto* field = new QLineEdit;
        field->setPlaceholderText("Administrator key");
        // Longer than the 44 characters of a key, which leaves room for blanks pasted around it.
        field->setMaxLength(64);
        field->setText(keyDraft_);
        // The draft outlives the field, so a rebuild in the middle of typing keeps the text.
        // textEdited fires for a person's edits only, not for the setText above.
        QObject::connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { keyDraft_ = text; });
        row->addWidget(field, 1);
        auto* allow = button("Allow SSH Invites", ButtonKind::secondary);
        QObject::connect(allow, &QPushButton::clicked, this,
                         [this, field] { enrolAdministrator(field->text().toStdString()); });
        row->addWidget(allow);
        ssh->addLayout(row);
        layout->addLayout(ssh);
    }
    if (!enrollmentMessage_.empty()) layout->addWidget(caption(qtext(enrollmentMessage_), false));

    auto* box = new QFrame;
    box->setObjectName("options");
    box->setStyleSheet("QFrame#options { background: rgba(128,128,128,20); border: 1px solid rgba(0,0,0,20); "
                       "border-radius: 10px; }");
    auto* options = new QVBoxLayout(box);
    options->setContentsMargins(12, 12, 12, 12);
    options->setSpacing(10);

    // Reach: only when there is another computer to reach.
    if (!targetList.empty()) {
        auto* reach = new QVBoxLayout;
        reach->setSpacing(6);
        auto* pickerRow = new QHBoxLayout;
        pickerRow->addWidget(new QLabel("Can reach"));
        auto* picker = new QComboBox;
        for (auto scope : allScopes) picker->addItem(qtext(scopeTitle(scope)));
        // The items were added in the order of allScopes, so a position means the same scope here
        // and in the handler.
        picker->setCurrentIndex(int(std::find(allScopes.begin(), allScopes.end(), form_.scope) - allScopes.begin()));
        // `activated` is sent for a person's choice only, so setting the index above does not come
        // back as one.
        QObject::connect(picker, &QComboBox::activated, this, [this](int index) {
            // This can change the duration as well, which the rebuild then shows in the other box.
            form_.changeScope(allScopes[std::size_t(index)]);
            rebuildSoon();
        });
        pickerRow->addWidget(picker, 1);
        reach->addLayout(pickerRow);
        if (form_.scope == InviteScope::chosen) {
            for (const auto& target : targetList) {
                auto* tick = new QCheckBox(qtext(wording::givenName(target.name)));
                tick->setChecked(form_.chosen.count(target.deviceKey) != 0);
                // The key is captured by value because targetList ends with this function. A
                // ticked key stays in form_.chosen after its target has gone; inviteReach passes
                // over it.
                QObject::connect(tick, &QCheckBox::toggled, this, [this, key = target.deviceKey](bool on) {
                    if (on) form_.chosen.insert(key);
                    else form_.chosen.erase(key);
                    rebuildSoon();
                });
                reach->addWidget(tick);
            }
            reach->addWidget(caption("This Mac is always included."));
        } else if (form_.scope == InviteScope::allAlways) {
            reach->addWidget(caption("Every device you link later will let this one in too. Best kept for your own devices."));
        }
        options->addLayout(reach);
    }

    // What the phone may do.
    auto* access = new QVBoxLayout;
    access->setSpacing(6);
    // Hands back the whole permission value at each change. The rebuild follows because the
    // own-device choice further down depends on it. Without a vpnAvailable callback the private
    // network counts as unavailable.
    access->addWidget(new widgets::DevicePermissionOptions(form_.permissions, env_.vpnAvailable ? env_.vpnAvailable() : false,
                                                           [this](const wire::DevicePermissions& now) {
                                                               form_.permissions = now;
                                                               rebuildSoon();
                                                           }));
    auto* durationRow = new QHBoxLayout;
    durationRow->addWidget(new QLabel("Access expires after"));
    auto* duration = new QComboBox;
    for (auto d : channel::AccessDurations::allCases) duration->addItem(qtext(channel::AccessDurations::displayText(d)));
    const auto& cases = channel::AccessDurations::allCases;
    duration->setCurrentIndex(int(std::find(cases.begin(), cases.end(), form_.duration) - cases.begin()));
    QObject::connect(duration, &QComboBox::activated, this, [this](int index) {
        // Marks the duration as picked, so later scope changes leave it alone.
        form_.chooseDuration(channel::AccessDurations::allCases[std::size_t(index)]);
        rebuildSoon();
    });
    durationRow->addWidget(duration, 1);
    access->addLayout(durationRow);
    options->addLayout(access);

    if (form_.offersCanInvite(targetList)) {
        auto* canInvite = new QCheckBox("Can invite others");
        canInvite->setChecked(form_.canInvite);
        canInvite->setToolTip("Makes this device an owner: your Macs will honour invites it makes, and removals too. "
                              "For your own devices only.");
        // Needs no rebuild, since nothing else on the form depends on this answer. createInvite
        // reads it only for an invite with a reach.
        QObject::connect(canInvite, &QCheckBox::toggled, this, [this](bool on) { form_.canInvite = on; });
        options->addWidget(canInvite);
    }

    // Starts from the answer in effect, which may be a default. ownDeviceChoice is set only by an
    // actual toggle, so until then the default goes on following the form.
    auto* own = new widgets::OwnDeviceOption(form_.ownDevice(pairing), [this](bool on) {
        form_.ownDeviceChoice = on;
        rebuildSoon();
    });
    // The widget starts usable and with an empty caption; this call brings both in line with the
    // form.
    own->update(pairing, form_.duration, form_.permissions);
    options->addWidget(own);
    layout->addWidget(box);

    layout->addWidget(caption("Unused codes expire automatically after 5 minutes."));
    if (!failure_.empty()) {
        auto* banner = new QLabel(qtext("\u26A0  " + failure_));
        banner->setWordWrap(true);
        banner->setStyleSheet("background: rgba(255,149,0,31); border-radius: 8px; padding: 10px;");
        layout->addWidget(banner);
    }
    auto* makeButton = button("Make Invite", ButtonKind::primary);
    makeButton->setEnabled(form_.makeEnabled(env_.server.sharingPaused()));
    makeButton->setDefault(true);
    makeButton->setAutoDefault(true);
    QObject::connect(makeButton, &QPushButton::clicked, this, [this] { make(); });
    layout->addWidget(makeButton);
}

// Without a reach the invite concerns this computer alone and is made directly. With one, the
// owner has to be confirmed first, and where no check is available nothing is made.
void InviteWindow::make() {
    const auto reach = inviteReach(form_.scope, form_.chosen, targets(), ownKey());
    if (!reach) {
        createInvite(std::nullopt);
        return;
    }
    if (!env_.ownerAuth) {
        enrollmentMessage_ = owner_auth::noAuthorityMessage;
        build();
        return;
    }
    // The answer may arrive after the window is gone. The weak pointer is tested before `this` is
    // touched, and the reach is carried by value as it was before the prompt.
    std::weak_ptr<bool> alive = alive_;
    authenticateOwner(*env_.ownerAuth, ownerReason, [this, alive, reach](owner_auth::Verdict verdict) {
        if (alive.expired()) return;
        if (!verdict.owner) {
            // Nothing is made, and the form says why.
            enrollmentMessage_ = verdict.message.empty()
                                     ? "No invite was made: you weren't confirmed as this Mac's owner."
                                     : verdict.message;
            build();
            return;
        }
        createInvite(reach);
    });
}

void InviteWindow::createInvite(std::optional<channel::InviteReach> reach) {
    auto& server = env_.server;
    // Worked out before `reach` is moved into the call below. An invite without a reach never lets
    // the phone invite others, whatever the form still holds.
    const bool canInvite = reach ? form_.canInvite : false;
    invite_ = server.makeInvite("menu", form_.permissions, form_.duration, form_.ownDevice(server.pairing()),
                                std::move(reach), canInvite);
    // Empty when an invite was made, and also when the server names no reason; otherwise the
    // banner on the form gets the refusal's text.
    failure_ = invite_ || !server.inviteRefusal() ? std::string() : server::inviteRefusalText(*server.inviteRefusal());
    copied_ = false;
    if (invite_) enrollmentMessage_.clear();
    // Takes the new record into the snapshot, so the next refresh doesn't mistake it for a change
    // from outside.
    inviteIDs_ = recordIDs(server.pairing());
    build();
}

void InviteWindow::copyInvite() {
    // Tested again because the face can lag behind the server by up to a tick.
    if (!invite_ || !isLive(*invite_)) return;
    copied_ = env_.clipboard && env_.clipboard->copy(*invite_);
    if (!copied_) return;
    // A second copy within the two seconds starts them over.
    copiedReset_->start(2000);
    build();
}

void InviteWindow::cancelInvite() {
    if (!invite_) return;
    auto& server = env_.server;
    // Works on a copy of the pairing state; the server's own changes only through savePairing, and
    // the activity entry is written only if that succeeds.
    auto copy = server.pairing();
    copy.invites.cancel(invite_->id);
    if (server.savePairing(std::move(copy))) server.recordActivity("Invite", "Cancelled");
    invite_.reset();
    copied_ = false;
    inviteIDs_ = recordIDs(server.pairing());
    // Must follow the save, because check asks the server which invites are outstanding and clears
    // the clipboard only for one that no longer is.
    if (env_.clipboard) env_.clipboard->check();
    build();
}

// Takes effect without an owner check; only enrolling asks for one.
void InviteWindow::turnOffSSHInvites() {
    enrollmentMessage_ = env_.server.setInviteAdministrator(std::nullopt) ? "SSH invites are off." : "Couldn't save the change.";
    build();
}

// The key's form is tested before the owner is asked, so a mistyped key brings up no prompt. Each
// outcome ends in `show`, which also empties the key field.
void InviteWindow::enrolAdministrator(const std::string& text) {
    const auto key = administratorKeyFromText(text);
    const auto show = [this](std::string message) {
        enrollmentMessage_ = std::move(message);
        keyDraft_.clear();
        build();
    };
    if (!key) {
        show("That isn't an administrator key. Paste the 44 characters that quillmere-host --invite-keygen printed.");
        return;
    }
    if (!env_.ownerAuth) {
        show(owner_auth::noAuthorityMessage);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // `show` holds `this`, so it may be called only after the test that the window is still there.
    // The key is captured by value and is the one that was pasted when the button was clicked.
    authenticateOwner(*env_.ownerAuth, administratorReason, [this, alive, key, show](owner_auth::Verdict verdict) {
        if (alive.expired()) return;
        if (!verdict.owner) {
            show(verdict.message.empty() ? "SSH invites stay off: the owner check said no." : verdict.message);
            return;
        }
        show(env_.server.setInviteAdministrator(*key) ? "SSH invites are on: the administrator with this key can make "
                                                        "invites for this Mac."
                                                      : "Couldn't save the change.");
    });
}

}  // namespace qm::host::invite_window
