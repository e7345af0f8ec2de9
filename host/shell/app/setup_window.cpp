/*
 * Draws a setup dialog from a snapshot of the app's state and rebuilds it whenever that snapshot
 * changes. A one-second timer refreshes permissions and network, then compares a key made from the
 * current facts with the key of the last drawing; only a difference leads to a full rebuild. The
 * button handlers act on the shared context (permissions, remote access, server, settings) and
 * never edit widgets in place. What the facts don't hold, such as the current invite, the chosen
 * access and the last error texts, lives in members so that it survives a rebuild. The scroll area
 * and its outer layout are made once, before the first build, while the content and the footer are
 * replaced each time.
 */
#include "host/shell/app/setup_window.h"
#include "host/widgets/host_button_style.h"
#include "host/widgets/qt_text.h"

#include "host/shell/app/permissions.h"
#include "host/shell/app/tray_icon.h"
#include "host/linking/invite_window/invite_window.h"
#include "host/sharing/privacy/private_from_capture.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/shell/settings/login_item.h"
#include "host/shell/settings/setup_steps.h"
#include "host/wording/rights.h"
#include "platform/settings/settings_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <spawn.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. startDetached passes it on so that the new copy
// starts with the same environment.
extern char** environ;

namespace qm::host::app {

using Kind = widgets::HostButtonStyle::Kind;

namespace {

// The smaller size is relative to the label's own font: 10 pt becomes 9 pt. A caller that sets
// another style sheet replaces the grey, as the login error does.
QLabel* secondary(const QString& value, bool small = false) {
    auto* label = new QLabel(value);
    label->setWordWrap(true);
    label->setStyleSheet("color: #6e6e6e;");
    if (small) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
    }
    return label;
}

// Returns the frame and hands its inner layout back through the reference, overwriting whatever
// the caller passed. The frame owns that layout, so the caller only fills it.
QFrame* roundedBox(QVBoxLayout*& column) {
    auto* box = new QFrame;
    box->setObjectName("box");
    // The object name limits the style to this one frame. QLabel is a QFrame too, so a plain
    // QFrame selector would give each label inside the box its own border and background.
    box->setStyleSheet("QFrame#box { background: rgba(128,128,128,20); border: 1px solid rgba(0,0,0,20); "
                       "border-radius: 10px; }");
    column = new QVBoxLayout(box);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(0);
    return box;
}

// Starts the copy the person moved to, in a session of its own, and does not wait for it.
void startDetached(const std::string& program) {
    // An argument list must end with a null pointer. The const_cast only satisfies the C
    // signature; posix_spawn does not write to the strings.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Nothing of this program's but the standard streams: its sockets stay its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes descriptor 3 and everything above it in the child; 0, 1 and 2 stay open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

// A wrapped label of a known width gets the height its text needs there.
void fitLabel(QLabel* label, int width) {
    // The height is worked out once, from the font and style the label has now, so set word wrap,
    // font and style sheet before calling this. A later change of any of them needs another call.
    label->setFixedWidth(width);
    label->setMinimumHeight(label->heightForWidth(width));
}

// Label widths below are computed from these two numbers rather than measured: 560 less 28 on
// either side leaves 504 for the content. Changing one of them changes the wrapping everywhere.
constexpr int windowWidth = 560;
constexpr int padding = 28;

}  // namespace

SetupWindow::SetupWindow(WindowContext context) : QDialog(nullptr), context_(std::move(context)) {
    setWindowTitle(views::setupTitle);
    setObjectName("setup");
    // Closing only hides the dialog, so the object and its members stay valid for whoever holds
    // it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The starting choices depend on whether the app is installed. An empty callback counts as not
    // installed, as it does in facts().
    invitePermissions_ = views::initialInvitePermissions(context_.installed ? context_.installed() : false);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer_->addWidget(scroll_, 1);
    setFixedWidth(windowWidth);
    // Permissions and the network service are looked at again each second; a change redraws.
    auto* tick = new QTimer(this);
    // The context is refreshed first because refresh() compares what the context reports at that
    // moment; in the other order a change would show one tick late.
    QObject::connect(tick, &QTimer::timeout, this, [this] {
        context_.permissions.refresh();
        context_.network.refresh();
        refresh();
        reportWindowLayout(this, "setup");
    });
    tick->start(1000);
    build();
}

// Collects everything the steps and the footer depend on into one plain value, so that a single
// drawing works from one snapshot. It only reads; refreshing the sources is left to the timer and
// the button handlers.
views::SetupFacts SetupWindow::facts() const {
    views::SetupFacts facts;
    facts.installed = context_.installed ? context_.installed() : false;
    facts.screenRecording = context_.permissions.screenRecording();
    facts.accessibility = context_.permissions.accessibility();
    facts.relay = context_.remote.service();
    facts.pairedDevices = context_.server.pairing().peers.size();
    facts.sharingPaused = context_.server.sharingPaused();
    facts.serviceStatus = context_.network.serviceStatus();
    facts.systemDialogs = context_.permissions.asksInDialogs();
    facts.grantedHere = context_.permissions.grantedHere();
    facts.stoppedAtDesktop = context_.permissions.stoppedAtDesktop();
    facts.wayland = context_.permissions.onWayland();
    facts.screenDialogOpen = context_.permissions.screenDialogOpen();
    facts.accessibilityDialogOpen = context_.permissions.accessibilityDialogOpen();
    facts.screenRefused = context_.permissions.screenRefused();
    facts.accessibilityRefused = context_.permissions.accessibilityRefused();
    facts.screenFailure = context_.permissions.screenFailure();
    facts.accessibilityFailure = context_.permissions.accessibilityFailure();
    facts.screenUnavailable = context_.permissions.screenUnavailable();
    facts.accessibilityUnavailable = context_.permissions.accessibilityUnavailable();
    return facts;
}

// Turns the facts into a string that changes when the drawing should. A new fact that alters what
// is shown must be added here too, or the window keeps its old look until something else changes.
// Error texts kept in members are not part of the key, which is why their handlers call build()
// directly.
std::string SetupWindow::factsKey(const views::SetupFacts& facts) const {
    // The sign keeps a missing text apart from an empty one: no value gives "-", an empty string
    // gives "+".
    const auto text = [](const std::optional<std::string>& t) { return t ? "+" + *t : std::string("-"); };
    // The invite's remaining time enters as whole minutes, so a code on show causes a redraw once
    // a minute for its countdown and not at each tick.
    return std::to_string(facts.installed) + std::to_string(facts.screenRecording) +
           std::to_string(facts.accessibility) + std::to_string(facts.screenDialogOpen) +
           std::to_string(facts.accessibilityDialogOpen) + std::to_string(facts.screenRefused) +
           std::to_string(facts.accessibilityRefused) + std::to_string(!facts.relay.unasked()) +
           std::to_string(facts.relay.used()) + std::to_string(facts.pairedDevices) +
           std::to_string(facts.sharingPaused) + std::to_string(int(facts.serviceStatus)) + "/" +
           std::to_string(inviteMinutesLeft()) + "/" + text(facts.screenFailure) + "/" +
           text(facts.accessibilityFailure) + "/" + text(facts.screenUnavailable) + "/" +
           text(facts.accessibilityUnavailable) + "/" + text(facts.stoppedAtDesktop);
}

void SetupWindow::refresh() {
    // Redraw only when something shown changed, so a click in progress is not lost.
    if (factsKey(facts()) == lastKey_) return;
    build();
}

// Replaces the whole content from fresh facts. Handlers that change a member and then need a
// redraw queue this through a zero timer, because the control whose signal is still running is
// among the widgets being replaced.
void SetupWindow::build() {
    // When this returns true nothing is drawn now, and the callback builds later. lastKey_ is
    // untouched in that case, so a refresh in between still sees the difference.
    if (redrawAfterRelease(this, [this] { build(); })) return;
    const auto facts = this->facts();
    lastKey_ = factsKey(facts);

    // Both point into the content about to be replaced. They are set again only if a code is
    // drawn, and fitToScreen takes null to mean there is none.
    pairingCode_ = nullptr;
    pairingCancel_ = nullptr;
    auto* layout = replaceContent(scroll_, content_, padding, padding, padding, 8, 18);
    addHeader(layout);
    QVBoxLayout* list = nullptr;
    layout->addWidget(roundedBox(list));
    bool first = true;
    for (const auto& step : views::setupSteps(facts)) {
        addStep(list, step, first);
        first = false;
    }
    addAccess(layout);
    addChoices(layout, facts);
    addFooter(facts);

    // The content goes into the scroll area after its layout is filled; QScrollArea does not show
    // a layout added afterwards. The footer is added outside the scroll area, so its button stays
    // in view however long the content is.
    scroll_->setWidget(content_);
    outer_->addWidget(footer_);
    // Needs both the content and the footer in their final form, since it adds up their size
    // hints.
    fitToScreen();
    reportWindowLayout(this, "setup");
}

void SetupWindow::addHeader(QVBoxLayout* layout) {
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* icon = new QLabel;
    // The icon is painted in the palette's text colour as it is at this build.
    icon->setPixmap(QPixmap::fromImage(drawTrayIcon(IconState{}, 60.0 / 22.0, palette().color(QPalette::WindowText))));
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(60, 60);
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    auto* welcome = new QLabel("Welcome to Quillmere");
    QFont big = welcome->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    welcome->setFont(big);
    titles->addWidget(welcome);
    titles->addWidget(secondary("A few quick steps so your iPhone and iPad can use this Mac."));
    header->addLayout(titles, 1);
    layout->addLayout(header);
}

// Lays out one step as badge, text column and buttons, with any notes below the row. The first
// step gets no dividing line above it.
void SetupWindow::addStep(QVBoxLayout* list, const views::SetupStep& step, bool first) {
    if (!first) {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setStyleSheet("color: rgba(0,0,0,30); margin-left: 38px;");
        list->addWidget(line);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->setContentsMargins(0, 6, 0, 6);
    auto* badge = new QLabel(step.done ? "\u2713" : QString::number(step.number));
    badge->setFixedSize(26, 26);
    badge->setAlignment(Qt::AlignCenter);
    // A radius of 13 is half the 26 pixel badge, which makes it a circle.
    badge->setStyleSheet(step.done ? "background: #28a046; color: white; border-radius: 13px; font-weight: bold;"
                                   : "background: rgba(10,132,255,38); border-radius: 13px; font-weight: bold;");
    row->addWidget(badge, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* title = new QLabel(text(step.title));
    title->setWordWrap(true);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);
    auto* detail = secondary(text(step.detail));
    column->addWidget(detail);
    row->addLayout(column, 1);
    // The buttons must be in the row before the text is measured, because the text gets only the
    // width they leave.
    addStepButtons(row, step);
    int controlsWidth = 0;
    for (int i = 0; i < row->count(); ++i)
        if (auto* button = qobject_cast<QPushButton*>(row->itemAt(i)->widget()))
            controlsWidth += button->sizeHint().width() + row->spacing();
    // Content width less the box's 10 pixel margins, the badge and the gap after it: 560 - 56 - 20
    // - 26 - 12 = 446. Each button takes its own width plus one gap, so a single 100 pixel button
    // leaves 334 for title and detail.
    const int textWidth = windowWidth - 2 * padding - 2 * 10 - 26 - row->spacing() - controlsWidth;
    fitLabel(title, textWidth);
    fitLabel(detail, textWidth);
    list->addLayout(row);
    // Notes span the whole box, 560 - 56 - 20 = 484 pixels. The 38 pixel left margin is the badge
    // (26) plus the row spacing (12), so their text lines up with the step's title.
    const auto note = [&](const QString& value, const char* colour) {
        auto* label = new QLabel(value);
        label->setWordWrap(true);
        label->setStyleSheet(QString("color: %1; margin-left: 38px; margin-bottom: 8px;").arg(colour));
        fitLabel(label, windowWidth - 2 * padding - 2 * 10);
        list->addWidget(label);
    };
    // The error of a failed move belongs to the move step alone, and comes before the step's own
    // note when both exist.
    if (step.action == views::StepAction::move && moveError_) note(text(*moveError_), "#d0302a");
    if (step.note) note(text(*step.note), "#6e6e6e");
}

// Adds the controls that fit the step's state: a finished permission step may offer to withdraw
// the grant, an unfinished one offers its action. Other finished steps get no button.
void SetupWindow::addStepButtons(QHBoxLayout* row, const views::SetupStep& step) {
    const bool grant = step.action == views::StepAction::allowScreen ||
                       step.action == views::StepAction::allowAccessibility;
    if (step.done && grant && context_.permissions.withdrawable()) {
        // A grant kept here is taken back here: what runs on it ends at once.
        auto* withdraw = new widgets::HostButton("Withdraw", Kind::secondary);
        withdraw->setAccessibleName(step.action == views::StepAction::allowScreen ? "Withdraw screen sharing"
                                                                                   : "Withdraw remote control");
        // The action is captured by value because step is a reference that serves only while the
        // window is being built, whereas the click comes later.
        QObject::connect(withdraw, &QPushButton::clicked, this, [this, action = step.action] {
            auto& permissions = context_.permissions;
            if (action == views::StepAction::allowScreen) permissions.withdrawScreenRecording();
            else permissions.withdrawAccessibility();
            permissions.refresh();
            refresh();
        });
        row->addWidget(withdraw, 0, Qt::AlignTop);
    }
    if (!step.done) {
        switch (step.action) {
        case views::StepAction::move: {
            auto* move = new widgets::HostButton("Move to Applications", Kind::secondary);
            QObject::connect(move, &QPushButton::clicked, this, [this] {
                views::MoveSettings settings;
                // Both values fall back to the defaults already in MoveSettings when the setting
                // is absent.
                settings.pkexec = context_.settings.string("pkexecPath").value_or(settings.pkexec);
                settings.target = context_.settings.string("applicationsFolder").value_or(settings.target);
                moveError_ = views::moveToApplications(settings, context_.programPath);
                // On success the new copy is started first, then relaunching is switched off, and
                // only then does this one quit. The setting has to be in place before quit() is
                // called.
                if (!moveError_) {
                    startDetached(views::movedProgram(settings));
                    if (context_.setRelaunchWhenQuitting) context_.setRelaunchWhenQuitting(false);
                    if (context_.quit) context_.quit();
                    return;
                }
                // Shows the new error, or a different one than before: moveError_ is overwritten
                // by each attempt.
                QTimer::singleShot(0, this, [this] { build(); });
            });
            row->addWidget(move, 0, Qt::AlignTop);
            break;
        }
        case views::StepAction::allowScreen:
        case views::StepAction::allowAccessibility: {
            // The system's dialog follows "Allow…"; a grant kept here is made by "Allow"; where
            // nobody is asked (X11) the button looks again.
            const auto& permissions = context_.permissions;
            // The order of the tests matters: a system dialog takes precedence over a grant kept
            // here, and "Check Again" remains when neither applies.
            auto* allow = new widgets::HostButton(permissions.asksInDialogs() ? "Allow\u2026"
                                                  : permissions.grantedHere() ? "Allow"
                                                                              : "Check Again",
                                                  Kind::secondary);
            allow->setEnabled(step.actionEnabled);
            QObject::connect(allow, &QPushButton::clicked, this, [this, action = step.action] {
                auto& permissions = context_.permissions;
                if (permissions.asksInDialogs() || permissions.grantedHere()) {
                    // The system's dialog opens (its answer comes later, and the step's note
                    // says what to answer meanwhile), or the grant is kept at once.
                    if (action == views::StepAction::allowScreen) permissions.askScreenRecording();
                    else permissions.askAccessibility();
                    // A grant kept here takes effect at once, so the state is read again for the
                    // refresh below to draw it. With a system dialog the answer is still to come,
                    // and the timer picks it up.
                    if (permissions.grantedHere()) permissions.refresh();
                    refresh();
                    return;
                }
                // X11 has no permission prompt and no privacy pane to open: read the state again.
                permissions.refresh();
                refresh();
            });
            row->addWidget(allow, 0, Qt::AlignTop);
            break;
        }
        case views::StepAction::answerRelay: {
            auto* refuse = new widgets::HostButton("Don\u2019t Allow", Kind::secondary);
            auto* allow = new widgets::HostButton("Allow", Kind::primary);
            // Neither answer redraws by itself. The relay's state is part of the key, so the next
            // tick sees the change and rebuilds, at most about a second later.
            QObject::connect(refuse, &QPushButton::clicked, this, [this] { context_.remote.giveServiceAnswer(false); });
            QObject::connect(allow, &QPushButton::clicked, this, [this] { context_.remote.giveServiceAnswer(true); });
            row->addWidget(refuse, 0, Qt::AlignTop);
            row->addWidget(allow, 0, Qt::AlignTop);
            break;
        }
        case views::StepAction::showPairingCode: {
            auto* show = new widgets::HostButton("Show Pairing Code", Kind::primary);
            show->setEnabled(step.actionEnabled);
            QObject::connect(show, &QPushButton::clicked, this, [this] { showPairingCode(); });
            row->addWidget(show, 0, Qt::AlignTop);
            break;
        }
        }
    }
}

// Draws the permissions and duration for the next invite, followed by the pairing code if one is
// active. Choices are stored in members as they are made, so a rebuild shows them unchanged.
void SetupWindow::addAccess(QVBoxLayout* layout) {
    auto* accessTitle = new QLabel("What the phone can do");
    accessTitle->setStyleSheet("color: #6e6e6e; font-weight: 600; margin-left: 4px;");
    auto* access = new QVBoxLayout;
    access->setSpacing(8);
    access->addWidget(accessTitle);
    QVBoxLayout* options = nullptr;
    access->addWidget(roundedBox(options));
    options->setContentsMargins(12, 12, 12, 12);
    // Each right carries pointers to its getter and setter, so a right added to the list gets a
    // working checkbox without a change here.
    for (const auto& right : wording::rights()) {
        auto* check = new QCheckBox(text(std::string(right.sentence)));
        // Set before the signal is connected, so that filling in the stored value does not run the
        // handler.
        check->setChecked((invitePermissions_.*right.get)());
        if (right.set == &wire::DevicePermissions::setPrivateNetwork) check->setToolTip(text(std::string(wording::privateNetworkHint)));
        QObject::connect(check, &QCheckBox::toggled, this, [this, set = right.set](bool on) { (invitePermissions_.*set)(on); });
        options->addWidget(check);
    }
    auto* duration = new QComboBox;
    // The array is static because the handler below indexes it long after this function has
    // returned. "Always" stands for an access that never expires, hence the value never.
    static const std::pair<const char*, channel::AccessDuration> durations[] = {
        {"Always", channel::AccessDuration::never},   {"1 hour", channel::AccessDuration::hour},
        {"6 hours", channel::AccessDuration::sixHours}, {"24 hours", channel::AccessDuration::day},
        {"7 days", channel::AccessDuration::week}};
    for (const auto& [title, value] : durations) {
        duration->addItem(title);
        // The item just added is the last one, so its index is count() - 1: for "1 hour" the count
        // is 2 and the index 1.
        if (value == duration_) duration->setCurrentIndex(duration->count() - 1);
    }
    // activated fires only when the person picks an entry, not for setCurrentIndex above. The
    // index matches the array because the items were added in its order.
    QObject::connect(duration, &QComboBox::activated, this, [this](int index) { duration_ = durations[index].second; });
    auto* durationRow = new QHBoxLayout;
    durationRow->addWidget(new QLabel("Access"));
    durationRow->addStretch();
    durationRow->addWidget(duration);
    options->addLayout(durationRow);
    // While a code is on show its access is fixed: the choices make room for it.
    auto* accessBox = new QWidget;
    accessBox->setLayout(access);
    access->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(accessBox);
    addPairingCode(layout);
    // Must come after addPairingCode, which drops an invite that has run out; tested earlier, the
    // choices would stay hidden although no code is shown.
    accessBox->setVisible(!invite_);
}

void SetupWindow::addChoices(QVBoxLayout* layout, const views::SetupFacts& facts) {
    // Holds the reason the last request for a code was refused; the next successful one empties
    // it.
    if (!inviteFailure_.empty()) {
        auto* banner = new QLabel(text("\u26A0  " + inviteFailure_));
        banner->setWordWrap(true);
        banner->setStyleSheet("background: rgba(255,149,0,31); border-radius: 8px; padding: 10px;");
        layout->addWidget(banner);
    }
    if (views::showsApproveButton(facts)) {
        auto* approve = new widgets::HostButton("Approve Quillmere in Login Items\u2026", Kind::secondary);
        QObject::connect(approve, &QPushButton::clicked, this, [this] { context_.network.refresh(); });
        layout->addWidget(approve, 0, Qt::AlignLeft);
    }
    auto* login = new QCheckBox("Open Quillmere Host when I log in");
    login->setChecked(context_.loginItem.enabled());
    QObject::connect(login, &QCheckBox::toggled, this, [this](bool on) {
        // The rebuild sets the box from the login item's actual state, so a switch that did not
        // take effect shows the old state again, with the error under it. A switch without an
        // error clears the earlier text.
        loginError_ = views::switchLoginItem(context_.loginItem, on).error;
        QTimer::singleShot(0, this, [this] { build(); });
    });
    layout->addWidget(login);
    if (loginError_) {
        auto* error = secondary(text(*loginError_), true);
        error->setStyleSheet("color: #d0302a;");
        layout->addWidget(error);
    }
}

void SetupWindow::addFooter(const views::SetupFacts& facts) {
    // The footer sits in the outer layout and not in the scrolled content, so it has to be removed
    // here or each build would add another. It is hidden at once because deleteLater leaves it
    // alive until control returns to the event loop.
    if (footer_) {
        outer_->removeWidget(footer_);
        footer_->hide();
        footer_->deleteLater();
    }
    footer_ = new QWidget;
    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(padding, 10, padding, padding);
    // Without a tray (GNOME without an indicator extension) the host's own window stays in its place.
    auto* keeps = secondary(QSystemTrayIcon::isSystemTrayAvailable()
                                ? "Quillmere Host keeps running in the menu bar. Open it again any time to see its window."
                                : "Quillmere Host keeps running. This desktop shows no tray icons, so its window stays "
                                  "on the screen instead.",
                            true);
    footer->addWidget(keeps, 1);
    auto* done = new widgets::HostButton(text(views::finishTitle(facts)), Kind::primary);
    // Makes Return press this button.
    done->setDefault(true);
    done->setAutoDefault(true);
    QObject::connect(done, &QPushButton::clicked, this, [this] { finish(); });
    footer->addWidget(done, 0, Qt::AlignBottom);
    // The label gets what the button leaves: with a 100 pixel button and a spacing of 6 that is
    // 560 - 56 - 100 - 6 - 4 = 394 pixels.
    fitLabel(keeps, windowWidth - 2 * padding - done->sizeHint().width() - footer->spacing() - 4);
}

// Gives the window the height its content wants, up to what the screen offers, and lets the
// content scroll beyond that.
void SetupWindow::fitToScreen() {
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    // Room for the window's title bar and a panel.
    const int room = shown ? shown->availableGeometry().height() - 64 : 10000;
    const int wanted = content_->sizeHint().height() + footer_->sizeHint().height();
    const bool scrolls = wanted > room;
    // The labels have fixed widths made for 560 pixels, so the window grows by the scroll bar
    // instead of letting the bar cover them: a 14 pixel bar makes it 574 wide.
    const int scrollBar = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    setFixedWidth(windowWidth + scrollBar);
    resize(windowWidth + scrollBar, std::min(wanted, room));
    // Only a window that fills the room is moved, to just below the top edge; a shorter one stays
    // where the person put it.
    if (shown && scrolls) move(x(), shown->availableGeometry().top() + 24);
    if (pairingCode_) {
        // The whole pairing box where it fits (down to its Cancel button), the code itself first.
        QPointer<QWidget> code = pairingCode_, cancel = pairingCancel_;
        // Waits for the event loop so that the new content has been laid out, since scrolling
        // needs the widgets' real positions. The second call has the last word when both don't
        // fit.
        QTimer::singleShot(0, this, [this, code, cancel] {
            if (cancel) scroll_->ensureWidgetVisible(cancel, 0, 10);
            if (code) scroll_->ensureWidgetVisible(code, 0, 10);
        });
    }
}

// Asks the server for an invite with the permissions and duration chosen at this moment; later
// changes to the choices don't reach it. A new request replaces the invite held here.
void SetupWindow::showPairingCode() {
    auto& server = context_.server;
    invite_ = server.makeInvite("setup", invitePermissions_, duration_, server.pairing().peers.empty(), std::nullopt, false);
    // The text stays empty when an invite was made, and also when the server gives no reason for
    // refusing.
    inviteFailure_ = invite_ || !server.inviteRefusal()
                         ? std::string()
                         : server::inviteRefusalText(*server.inviteRefusal(), "a pairing code");
    QTimer::singleShot(0, this, [this] { build(); });
}

// Gives -1 without an invite, 0 when the server no longer lists it as outstanding, and otherwise
// the minutes left. The -1 keeps "no invite" apart from "just ended" in the key.
int SetupWindow::inviteMinutesLeft() const {
    if (!invite_) return -1;
    const auto now = coding::Date::now();
    const auto outstanding = context_.server.pairing().invites.outstanding(now);
    if (std::none_of(outstanding.begin(), outstanding.end(), [&](const auto& r) { return r.id == invite_->id; }))
        return 0;
    // Rounded up, so the last seconds still count as a minute: 61 seconds give 2, 60 give 1, and 0
    // comes only at the expiry itself. A time already past is held at 0.
    return std::max(0, int(std::ceil((invite_->expires.secondsSinceReference - now.secondsSinceReference) / 60)));
}

// Draws the active invite's code with its countdown and Cancel button. An invite that is used up
// or expired is forgotten here, which brings the access choices back.
void SetupWindow::addPairingCode(QVBoxLayout* layout) {
    if (!invite_) return;
    if (inviteMinutesLeft() <= 0) {
        invite_.reset();
        return;
    }
    auto* box = new QVBoxLayout;
    box->setSpacing(10);
    auto* title = new QLabel("Scan with Quillmere on your phone");
    title->setStyleSheet("font-weight: 600;");
    title->setAlignment(Qt::AlignCenter);
    box->addWidget(title);
    // The code is a bearer secret: shown only while this window is kept out of every capture.
    auto* code = new QLabel;
    code->setAlignment(Qt::AlignCenter);
    // If no image can be made the label stays empty, while the countdown and the Cancel button
    // still appear.
    if (const auto image = invite_window::qrImage(invite_->text())) code->setPixmap(QPixmap::fromImage(*image));
    auto* shownCode = new privacy::PrivateFromCapture(code);
    shownCode->setObjectName("pairing code");
    shownCode->setProperty("layoutArea", true);
    // Kept for fitToScreen, which scrolls to the code. The wrapper is stored, not the label inside
    // it.
    pairingCode_ = shownCode;
    box->addWidget(shownCode, 0, Qt::AlignCenter);
    auto* remaining = secondary(QString("Works once, for %1 min more.").arg(inviteMinutesLeft()), true);
    remaining->setAlignment(Qt::AlignCenter);
    box->addWidget(remaining);
    auto* cancel = new widgets::HostButton("Cancel Invite", Kind::destructive);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        // The cancellation is made on a copy and takes effect through savePairing; the activity is
        // recorded only if that succeeds. The invite's id is needed for this, so invite_ is reset
        // afterwards.
        auto copy = context_.server.pairing();
        copy.invites.cancel(invite_->id);
        if (context_.server.savePairing(std::move(copy))) context_.server.recordActivity("Invite", "Cancelled");
        invite_.reset();
        QTimer::singleShot(0, this, [this] { build(); });
    });
    box->addWidget(cancel, 0, Qt::AlignCenter);
    pairingCancel_ = cancel;
    layout->addLayout(box);
}

// Reads the facts afresh and marks setup as complete only if every step is done. Otherwise the
// window just closes and the stored value is left as it was.
void SetupWindow::finish() {
    if (views::allStepsDone(facts())) context_.settings.set(views::setupCompleteKey, true);
    close();
}

}  // namespace qm::host::app
