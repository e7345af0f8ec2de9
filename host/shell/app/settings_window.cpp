/*
 * Draws the settings window from the host's current state and draws it again, whole, when
 * something changes. present() and refresh() lead to build(), which reads the chosen tab from the
 * settings store and calls that tab's add method; the controls call the services in context_ and
 * mostly queue another build. Widgets last only until the next build, so what must outlive them
 * (the nickname being typed, the login error, connection tests, the unattended check) is kept in
 * members. Pings and the unattended check run on their own threads and hand their results back to
 * the main thread.
 */
#include "host/shell/app/settings_window.h"
#include "constants/settings_names.h"
#include "host/linking/computer_link_window/access_rules_editor.h"
#include "host/linking/invite_window/device_options.h"
#include "host/widgets/host_button_style.h"
#include "host/shell/app/pairing_request_view.h"
#include "host/widgets/qt_text.h"

#include "host/server/activity/device_activity.h"
#include "host/linking/grant_exchange/permission_summary.h"
#include "host/shell/app/permissions.h"
#include "host/network/network_service/network_service.h"
#include "host/shell/popover/popover_model.h"
#include "host/network/remote_access/remote_access.h"
#include "host/services/restart/mac_restart.h"
#include "host/server/sessions/host_server.h"
#include "host/wording/date_texts.h"
#include "host/shell/settings/device_detail.h"
#include "host/shell/settings/devices_tab.h"
#include "host/shell/app/account_code_window.h"
#include "host/shell/settings/login_item.h"
#include "host/shell/settings/network_tabs.h"
#include "host/shell/settings/updater.h"
#include "kit/wire/mesh_types.h"
#include "kit/unattended/unattended_advice.h"
#include "platform/crypto/digests.h"
#include "platform/settings/settings_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

namespace qm::host::app {

namespace {

using Kind = widgets::HostButtonStyle::Kind;
namespace names = qm::constants::settings;

// States other than the three named fall to grey, the same grey that settingsCaption uses by
// default, so they read as ordinary secondary text.
QColor colourOf(popover::StateColor color) {
    switch (color) {
    case popover::StateColor::orange:
        return QColor(255, 149, 0);
    case popover::StateColor::green:
        return QColor(40, 160, 70);
    case popover::StateColor::red:
        return QColor(255, 59, 48);
    default:
        return QColor(110, 110, 110);
    }
}

// Small secondary text. The size is a share of the label's own font, so it follows the desktop's
// setting: 10 points become 9. It wraps because the scroll area shows no horizontal scroll bar.
QLabel* settingsCaption(const QString& value, const QColor& colour = QColor(110, 110, 110)) {
    auto* label = new QLabel(value);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    label->setWordWrap(true);
    label->setStyleSheet(QString("color: %1;").arg(colour.name()));
    return label;
}

QLabel* bold(const QString& value) {
    auto* label = new QLabel(value);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// A grouped section: a titled box holding a column.
QVBoxLayout* section(QVBoxLayout* layout, const QString& title = {}) {
    auto* box = new QGroupBox(title);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(6);
    layout->addWidget(box);
    return column;
}

// A label (with an optional second line) on the left, a widget on the right.
void labelled(QVBoxLayout* column, const QString& label, QWidget* value, const QString& detail = {}) {
    auto* row = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(new QLabel(label));
    if (!detail.isEmpty()) titles->addWidget(settingsCaption(detail));
    row->addLayout(titles, 1);
    // Without a widget the row is the title and its detail alone, which gives a long detail the
    // full width to wrap in; addComputers relies on this for the account's state.
    if (value) row->addWidget(value, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(row);
}

QLabel* selectable(const QString& value) {
    auto* label = new QLabel(value);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A switch with its title and a second line.
QCheckBox* toggle(QVBoxLayout* column, const QString& title, bool on, const QString& detail = {},
                  const QColor& detailColour = QColor(110, 110, 110)) {
    auto* check = new QCheckBox(title);
    // Set before the caller can connect to toggled, so drawing the current state never runs the
    // handler that would write it back. Callers have to keep that order: toggle() first, connect
    // after.
    check->setChecked(on);
    column->addWidget(check);
    if (!detail.isEmpty()) {
        auto* line = settingsCaption(detail, detailColour);
        // The indent sets the second line under the title instead of under the check mark.
        line->setContentsMargins(24, 0, 0, 0);
        column->addWidget(line);
    }
    return check;
}

// The text form of a public key under which tests_ files a computer's connection test; the row and
// testConnection must use the same form to meet at one entry.
std::string hexKey(const std::vector<std::uint8_t>& key) { return crypto::hex_lower(key); }

}  // namespace

// Sets up the frame that stays for the window's life: the scroll area, the network observer and
// the timer. The content comes later, from present() or refresh(), so nothing is drawn for a
// window that is not shown.
SettingsWindow::SettingsWindow(WindowContext context) : QWidget(nullptr, Qt::Window), context_(std::move(context)) {
    setWindowTitle("Quillmere Host");
    setObjectName("settings");
    resize(560, 600);
    setMinimumSize(520, 420);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);
    networkObserver_ = context_.network.addObserver([this] {
        // The unattended check's findings depend on whether the private network ran when it
        // started. If that has changed since, the visible window checks again.
        // startUnattendedCheck records the new state before anything else, so the next report with
        // the same state starts no further check.
        if (unattendedNetwork_ && *unattendedNetwork_ != context_.network.isRunning() && isVisible()) startUnattendedCheck();
        refresh();
    });
    // Remote access reports its changes to the services; the window looks again each second.
    auto* tick = new QTimer(this);
    // Each second the drawn facts are folded into one string and compared with the last. Status 2
    // with the text "On", reachable, kept awake, not relaying, service used and no person set
    // gives "2Onek-u-", followed by the account's state. A fact shown on the remote tab that is
    // missing from this string would not redraw the window by itself.
    QObject::connect(tick, &QTimer::timeout, this, [this, last = std::string()]() mutable {
        const auto& remote = context_.remote;
        const std::string now = std::to_string(int(remote.status().which)) + remote.status().text +
                                (remote.enabled() ? "e" : "-") + (remote.keepAwakeForRemote() ? "k" : "-") +
                                (remote.relayForOtherMacs() ? "r" : "-") + (remote.service().used() ? "u" : "-") +
                                (remote.service().person ? "p" : "-") +
                                (context_.accountNetwork ? context_.accountNetwork().value_or("") : std::string());
        // An empty last marks the first tick, which only records the state: the content was built
        // from the same services and needs no redraw.
        if (now != last && !last.empty()) refresh();
        last = now;
        if (isVisible()) reportWindowLayout(this, "main");
    });
    tick->start(1000);
    // Gives the follower its starting count. The result is dropped, so opening the window does not
    // by itself change the stored tab; later counts go through refresh().
    pendingFollower_.observe(context_.server.pending().size());
}

SettingsWindow::~SettingsWindow() {
    *alive_ = false;
    // The observer's function holds this window, so it has to be gone before the window is. The
    // network service must therefore still exist when the window is destroyed.
    if (networkObserver_ >= 0) context_.network.removeObserver(networkObserver_);
}

// The chosen tab is kept in the settings store, not in the tab bar, which each build replaces. A
// missing value is read as the empty string and left to settingsTabFromRaw to map to a tab.
views::SettingsTab SettingsWindow::storedTab() const {
    return views::settingsTabFromRaw(context_.settings.string(views::settingsTabKey).value_or(""));
}

// Permissions are read again first because the general and advanced tabs draw them. The build
// comes before show(), since refresh() builds only a visible window and the first content would
// otherwise be missing.
void SettingsWindow::present() {
    context_.permissions.refresh();
    build();
    show();
    raise();
    activateWindow();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first showing starts the check; a later one finds its facts, or a check still running,
    // and starts none. Fresh facts then come from the button, a withdrawn grant or a change of the
    // private network.
    if (!unattended_.checking() && !unattended_.facts()) startUnattendedCheck();
}

// The follower hears the number of pending requests even while the window is hidden. When it names
// a tab, that goes into the settings store, so a hidden window opens on it the next time; a
// visible one turns to it in the build below.
void SettingsWindow::refresh() {
    if (const auto tab = pendingFollower_.observe(context_.server.pending().size()))
        context_.settings.set(views::settingsTabKey, std::string(views::rawValue(*tab)));
    if (isVisible()) build();
}

void SettingsWindow::build() {
    // A true answer ends this build before the old content is touched; the function handed over is
    // there to build at a later moment. Keep this test first: nothing above it may change the
    // window.
    if (redrawAfterRelease(this, [this] { build(); })) return;
    auto* layout = replaceContent(scroll_, content_, 20, 14, 20, 20, 12);
    addPairingRequests(layout);

    tabs_ = new QTabBar;
    tabs_->setAccessibleName("Section");
    for (const auto tab : {views::SettingsTab::general, views::SettingsTab::devices, views::SettingsTab::remote,
                           views::SettingsTab::advanced})
        tabs_->addTab(text(std::string(views::tabTitle(tab))));
    // Tab positions are used as enum values in both directions, here and in the handler below, so
    // the list above has to keep the enum's order. A tab inserted in the middle of one but not the
    // other would open the wrong page.
    const auto chosen = storedTab();
    // Selected before the handler is connected. The other way round, restoring a tab other than
    // the first would emit currentChanged, store the tab and queue a build, and that build would
    // do the same again without end.
    tabs_->setCurrentIndex(int(chosen));
    QObject::connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        context_.settings.set(views::settingsTabKey, std::string(views::rawValue(views::SettingsTab(index))));
        // Turning to another tab gives up an unsaved nickname: the next general tab starts from
        // the stored one again.
        nicknameEdit_.reset();
        // Queued, not called: the build replaces the very tab bar whose signal is being handled.
        // The handlers below defer for the same reason. With the window as the timer's context, a
        // window destroyed in the meantime drops the call.
        QTimer::singleShot(0, this, [this] { build(); });
    });
    auto* tabRow = new QHBoxLayout;
    tabRow->addStretch();
    tabRow->addWidget(tabs_);
    tabRow->addStretch();
    layout->addLayout(tabRow);

    switch (chosen) {
    case views::SettingsTab::general:
        addGeneral(layout);
        break;
    case views::SettingsTab::devices:
        addDevices(layout);
        break;
    case views::SettingsTab::remote:
        addRemote(layout);
        break;
    case views::SettingsTab::advanced:
        addAdvanced(layout);
        break;
    }
    layout->addStretch();
    // Handed to the scroll area last, once the layout is filled. The stretch before it takes the
    // spare height, so that a short tab keeps its sections at the top.
    scroll_->setWidget(content_);
    reportWindowLayout(this, "main");
}

// Called above the tab bar, so a waiting request is seen on each tab. The installed hook may be
// absent, which counts as not installed.
void SettingsWindow::addPairingRequests(QVBoxLayout* layout) {
    pairingPanels_.add(layout, context_.server, context_.installed && context_.installed());
}

void SettingsWindow::addGeneral(QVBoxLayout* layout) {
    auto& server = context_.server;
    auto* first = section(layout);
    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    header->addWidget(bold(given(server.displayName())));
    // The away hook is optional; without it the status line is made with an empty away title.
    const auto away = context_.away ? context_.away().title : std::string();
    header->addWidget(settingsCaption(text(views::generalStatusLine(server.sharingPaused(), server.status(), away))));
    first->addLayout(header);

    // Holds the text being typed across builds. With "Desk" stored and "Desk 2" typed, a redraw
    // caused by the network fills the new field with "Desk 2" again. It is taken from the server
    // only when nothing is held: at first, or after a change of tab.
    if (!nicknameEdit_) nicknameEdit_ = server.nickname();
    auto* nicknameRow = new QWidget;
    auto* nicknameLine = new QHBoxLayout(nicknameRow);
    nicknameLine->setContentsMargins(0, 0, 0, 0);
    auto* field = new QLineEdit(QString::fromStdString(*nicknameEdit_));
    field->setPlaceholderText(given(server.systemName()));
    field->setAccessibleName("Device nickname");
    auto* save = new widgets::HostButton("Save", Kind::quiet);
    save->setEnabled(views::nicknameSaveEnabled(*nicknameEdit_, server.nickname()));
    // textEdited comes from typing alone, not from text set by code. The Save button is updated in
    // place because a build on each keystroke would replace the field and take the cursor with it.
    // Field and button belong to the same row and go together, so the captured pointer lasts as
    // long as the signal can come.
    QObject::connect(field, &QLineEdit::textEdited, this, [this, save](const QString& now) {
        nicknameEdit_ = now.toStdString();
        save->setEnabled(views::nicknameSaveEnabled(*nicknameEdit_, context_.server.nickname()));
    });
    QObject::connect(save, &QPushButton::clicked, this, [this] {
        context_.server.setNickname(nicknameEdit_.value_or(""));
        // Read back from the server, so that the field shows the nickname as it is now held,
        // whatever was made of the typed text.
        nicknameEdit_ = context_.server.nickname();
        QTimer::singleShot(0, this, [this] { build(); });
    });
    nicknameLine->addWidget(field, 1);
    nicknameLine->addWidget(save);
    labelled(first, "Device nickname", nicknameRow);
    auto* pause = toggle(first, "Pause sharing", server.sharingPaused(),
                         "No phone can connect until you turn this off. Anyone connected now is disconnected.");
    QObject::connect(pause, &QCheckBox::toggled, this, [this](bool on) { context_.server.setSharingPaused(on); });

    const auto connected = server.connectedDeviceIDs();
    // The section is left out when nobody is connected, instead of standing there empty.
    if (!connected.empty()) {
        auto* now = section(layout, "Connected now");
        for (const auto& device : connected) now->addWidget(new QLabel("\U0001F4F1  " + given(device.name)));
    }

    auto* permissions = section(layout, "Permissions");
    // Both rows only show the state that present() read; there is no control here, and grants are
    // withdrawn on the advanced tab.
    const auto permissionRow = [&](const QString& title, const QString& detail, bool granted) {
        auto* state = new QLabel(granted ? "\u2713 Allowed" : "Not allowed");
        state->setStyleSheet(granted ? "color: #28a046;" : "color: #ff9500;");
        labelled(permissions, title, state, detail);
    };
    permissionRow("Screen Recording", "Lets your phone see this Mac's screen", context_.permissions.screenRecording());
    permissionRow("Accessibility", "Lets your phone control the mouse and keyboard", context_.permissions.accessibility());

    auto* last = section(layout);
    auto* login = toggle(last, "Open Quillmere Host when I log in", context_.loginItem.enabled());
    // The error of the last switch is kept in a member because the build that follows the click
    // makes new widgets. The box itself is drawn from loginItem again, so a switch that failed
    // shows the real state with the reason under it, and a later success clears the text.
    if (loginError_) last->addWidget(settingsCaption(text(*loginError_), QColor(255, 59, 48)));
    QObject::connect(login, &QCheckBox::toggled, this, [this](bool on) {
        const auto outcome = views::switchLoginItem(context_.loginItem, on);
        loginError_ = outcome.error;
        QTimer::singleShot(0, this, [this] { build(); });
    });
    // Three outcomes: an available updater gives the switch, an unavailable one with a reason
    // gives that reason as a line, and one without a reason gives nothing at all.
    if (context_.updater.isAvailable()) {
        auto* automatic = toggle(last, "Install updates automatically", context_.updater.automaticDownloads(),
                                 "Updates install while no phone is connected, so a session is never cut off.");
        QObject::connect(automatic, &QCheckBox::toggled, this,
                         [this](bool on) { context_.updater.setAutomaticDownloads(on); });
    } else if (const auto& off = context_.updater.offReason()) {
        last->addWidget(settingsCaption(text("Updates are off: " + *off + ".")));
    }
    auto* again = new widgets::HostButton("Run Setup Again\u2026", Kind::quiet);
    QObject::connect(again, &QPushButton::clicked, this, [this] {
        if (context_.presentWindow) context_.presentWindow("setup", "Quillmere Setup");
    });
    labelled(last, "Setup", again);
}

// Pings a linked computer on its overlay address without holding up the window. The test object
// under this key keeps the state and result, and the row's button and result line are drawn from
// it. The ping program can be replaced through a setting; otherwise the usual path is used.
void SettingsWindow::testConnection(const std::string& key, const std::string& address) {
    const std::string program = context_.settings.string("pingProgram").value_or("/usr/bin/ping");
    const auto command = views::pingCommand(program, address);
    std::weak_ptr<bool> alive = alive_;
    // The test is given three functions: the probe, which blocks until ping ends; the runner,
    // which decides where the probe runs; and the notice that something drawn has changed, which
    // queues a build.
    tests_[key].start([command] { return views::runQuietly(command); },
                      [this, alive](views::ConnectionTest::Probe work, std::function<void(bool)> done) {
                          // Made here on the main thread and looked at again only there. The
                          // worker thread just carries it, since it must not touch the window.
                          QPointer<SettingsWindow> window(this);
                          std::thread([work = std::move(work), done = std::move(done), window] {
                              // Runs on the worker thread and may take as long as ping does;
                              // called directly, it would freeze the event loop for that time.
                              const bool answered = work();
                              // Posted to the application, which outlasts this window, and run on
                              // the main thread. The window is tested there before done is called,
                              // because the test that done reports to is a member of the window:
                              // if the window went during the ping, the result is dropped.
                              QMetaObject::invokeMethod(
                                  qApp, [window, done, answered] {
                                      if (window) done(answered);
                                  },
                                  Qt::QueuedConnection);
                          }).detach();
                          (void)alive;
                      },
                      [this] { QTimer::singleShot(0, this, [this] { build(); }); });
}

// The devices tab, from linked computers down to recent activity. Pausing is read once and handed
// on, so that the buttons which would let something new in are disabled alike throughout one
// build.
void SettingsWindow::addDevices(QVBoxLayout* layout) {
    const bool paused = context_.server.sharingPaused();
    addComputers(layout, paused);
    addPairing(layout, paused);
    auto& server = context_.server;
    auto* paired = section(layout, "Paired devices");
    const auto& state = server.pairing();
    if (state.peers.empty()) paired->addWidget(settingsCaption("No devices yet."));
    for (const auto& peer : state.peers) addPairedDevice(paired, peer);

    // Stays empty while the server has no identity; the rows are then made without a key to
    // compare with. The bytes are copied into the vector type that myDeviceRows takes.
    const std::optional<std::vector<std::uint8_t>> ownKey =
        server.identity() ? std::optional(std::vector<std::uint8_t>(server.identity()->publicKey().begin(),
                                                                    server.identity()->publicKey().end()))
                          : std::nullopt;
    // No device list, no section: both the rows and the button to leave need one.
    if (state.deviceList) {
        auto* mine = section(layout, "My devices");
        for (const auto& row : views::myDeviceRows(*state.deviceList, ownKey))
            labelled(mine, given(row.name), new QLabel(text(row.value)));
        auto* leave = new widgets::HostButton("Leave My Devices", Kind::destructive);
        QObject::connect(leave, &QPushButton::clicked, this, [this] {
            context_.server.leaveDeviceList();
            QTimer::singleShot(0, this, [this] { build(); });
        });
        mine->addWidget(leave, 0, Qt::AlignLeft);
        mine->addWidget(settingsCaption(text(views::myDevicesFooter(state.managesDeviceList()))));
    }

    const auto& entries = server.activity().entries();
    if (!entries.empty()) {
        auto* recent = section(layout, "Recent activity");
        // One moment for all rows, so their relative dates are measured from the same time and
        // cannot disagree within a build.
        const auto when = coding::Date::now();
        for (const auto& entry : views::recentActivity(entries))
            labelled(recent, given(entry.device), settingsCaption(text(views::relativeDate(entry.date, when))),
                     text(entry.action));
    }
}

// The linked computers, those joined through another one, and the account they may share. Only the
// button to add one depends on pausing; the rows stay usable while sharing is paused.
void SettingsWindow::addComputers(QVBoxLayout* layout, bool paused) {
    auto& network = context_.network;
    auto* computers = section(layout, "Computers");
    auto* add = new widgets::HostButton("Add Computer\u2026", Kind::pill);
    add->setEnabled(!paused);
    QObject::connect(add, &QPushButton::clicked, this, [this] { context_.presentWindow("computer", "Add Computer"); });
    computers->addWidget(add, 0, Qt::AlignLeft);
    // Two sources go into one list. Computers linked directly carry no second value; those known
    // through another computer carry how they came. That value alone decides later between
    // "Unlink" and "Remove" and whether "Joined through" is shown.
    std::vector<std::pair<mesh::MeshPeer, std::optional<std::string>>> linked;
    for (const auto& peer : network.linkedComputerPeers()) linked.emplace_back(peer, std::nullopt);
    for (const auto& named : network.linkedComputerNames()) linked.emplace_back(named.peer, named.how);
    for (const auto& [peer, via] : linked) addLinkedComputer(computers, peer, via);
    // Missing both when the hook is absent and when it has nothing to say; the row is then left
    // out, while the button to join below stays.
    if (const auto account = context_.accountNetwork ? context_.accountNetwork() : std::nullopt) {
        // A short state stands beside the title; a reason the board gave is a sentence, which goes
        // under the title across the row and wraps there.
        if (views::valueStandsBesideTitle(*account)) {
            labelled(computers, "Computers on your account", selectable(text(*account)));
        } else {
            labelled(computers, "Computers on your account", nullptr, text(*account));
        }
    }
    auto* account = new widgets::HostButton("Join My Account\u2026", Kind::pill);
    QObject::connect(account, &QPushButton::clicked, this,
                     [this] { showAccountCodeWindow(this, context_.accountJoinCode, context_.joinAccount); });
    labelled(computers, "Your account", account,
             "This computer's join code, for your other computers, and a place for theirs.");
    computers->addWidget(settingsCaption("Computers on the same account join each other on their own. Computers on "
                                 "another account join through a computer they're linked to."));
}

// One computer's row: its buttons, access rules, address, health and the last test result. The
// peer belongs to a list that is gone when addComputers returns, so the handlers copy the keys
// they need and hold no reference to it.
void SettingsWindow::addLinkedComputer(QVBoxLayout* computers, const mesh::MeshPeer& peer,
                                       const std::optional<std::string>& via) {
    auto& network = context_.network;
    const auto nameForKey = givenNames([&network](const std::string& key) { return network.displayName(key); });
    const std::string key = hexKey(peer.publicKey);
    const std::string address = mesh::MeshConfig::overlayAddress(peer.publicKey);
    // Creates an idle test the first time a computer is drawn. The entry outlives the row, so a
    // ping begun before a build still shows its state on the new button.
    auto& test = tests_[key];
    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    auto* view = new widgets::HostButton("View Screen", Kind::quiet);
    QObject::connect(view, &QPushButton::clicked, this,
                     [this] { context_.presentWindow("desktop-viewer", "Remote Desktop"); });
    auto* ping = new widgets::HostButton(text(test.buttonTitle()), Kind::quiet);
    // The ping goes to an overlay address, so the test is told whether the private network runs
    // and decides from that, and from its own state, whether it can be started.
    ping->setEnabled(test.buttonEnabled(network.isRunning()));
    QObject::connect(ping, &QPushButton::clicked, this, [this, key, address] { testConnection(key, address); });
    auto* unlink = new widgets::HostButton(via ? "Remove" : "Unlink", Kind::destructive);
    if (via) unlink->setToolTip(text(views::removeHelp(peer.name)));
    const auto publicKey = peer.publicKey;
    QObject::connect(unlink, &QPushButton::clicked, this, [this, publicKey] { context_.network.unlinkComputer(publicKey); });
    line->addWidget(view);
    line->addWidget(ping);
    line->addWidget(unlink);
    labelled(computers, given(peer.name), buttons);
    if (via) computers->addWidget(settingsCaption("Joined through " + given(*via)));
    // What this computer may reach here over the private network, and its editor.
    const auto rulesKey = peer.publicKey;
    // The button is given functions instead of the rules themselves. They are read when it asks,
    // so rules changed after this build are seen. No entry under the key gives an empty list.
    auto* access = new link::ComputerAccessButton(
        peer.name,
        [this, rulesKey] {
            const auto& rules = context_.network.accessRules();
            const auto found = rules.find(rulesKey);
            return found == rules.end() ? std::vector<std::string>{} : found->second;
        },
        [this, rulesKey](const std::vector<std::string>& rules) -> std::optional<std::string> {
            // The refusal goes back to the editor as text; no value means that the network service
            // took the rules.
            if (const auto error = context_.network.setAccessRules(rules, rulesKey)) return std::string(errorText(*error));
            return std::nullopt;
        },
        nullptr, [](QWidget* editor) { reportWindowLayout(editor, "access-rules"); });
    computers->addWidget(access, 0, Qt::AlignLeft);
    // May be empty, as when nothing is known of the peer. The status line copes with that by
    // itself, but the hint is read only after a test.
    const auto health = network.peerSummary(peer.publicKey);
    auto* status = selectable(text(views::linkedComputerStatusLine(address, health, nameForKey)));
    status->setStyleSheet("color: #6e6e6e;");
    computers->addWidget(status);
    if (health)
        if (const auto hint = health->hintText()) computers->addWidget(settingsCaption(text(*hint)));
    auto* six = settingsCaption(text(mesh::MeshConfig::overlayAddress6(peer.publicKey)));
    six->setTextInteractionFlags(Qt::TextSelectableByMouse);
    six->setToolTip("This Mac's IPv6 address on the private network: no other device can have it.");
    computers->addWidget(six);
    // Drawn in the window's normal text colour, not the caption's grey, so that the answer to the
    // click stands out among the lines around it. Empty until a test has something to tell.
    if (!test.result().empty()) computers->addWidget(settingsCaption(text(test.result()), palette().color(QPalette::WindowText)));
}

// Pairing on the local network, invites for use from elsewhere, and the invites not yet used.
// While pairing is open, the button to stop it takes the place of the one that opens it; the
// invite button is offered either way.
void SettingsWindow::addPairing(QVBoxLayout* layout, bool paused) {
    auto& server = context_.server;
    auto* pairing = section(layout);
    if (server.isPairingOpen()) {
        pairing->addWidget(bold("Ready to pair"));
        auto* stop = new widgets::HostButton("Stop", Kind::quiet);
        QObject::connect(stop, &QPushButton::clicked, this, [this] { context_.server.closePairing(); });
        pairing->addWidget(stop, 0, Qt::AlignLeft);
    } else {
        auto* pair = new widgets::HostButton("Pair New Device\u2026", Kind::pill);
        pair->setEnabled(!paused);
        QObject::connect(pair, &QPushButton::clicked, this, [this] { context_.server.openPairing(); });
        labelled(pairing, "Add an iPhone or iPad", pair,
                 "Opens pairing for 5 minutes. Both screens show the same 6-digit code to confirm.");
    }
    auto* invite = new widgets::HostButton("Invite a Phone\u2026", Kind::pill);
    invite->setEnabled(!paused);
    QObject::connect(invite, &QPushButton::clicked, this, [this] { context_.presentWindow("invite", "Invite a Phone"); });
    labelled(pairing, "Pair from anywhere", invite,
             "A one-time QR code: the phone scans it and pairs without a code, from any network that reaches this Mac.");
    // The same moment serves the row and the list below, so an invite that expires between the two
    // calls cannot be counted in one and missing from the other.
    const auto now = coding::Date::now();
    if (const auto row = views::unusedInvitesRow(server.pairing().invites, now)) {
        auto* cancel = new widgets::HostButton("Cancel All", Kind::quiet);
        // Copied at build time: the click hands over the invites that were counted beside the
        // button. One created after this build is not in the list.
        const auto shown = server.pairing().invites.outstanding(now);
        QObject::connect(cancel, &QPushButton::clicked, this, [this, shown] {
            auto& host = context_.server;
            // The canceller reaches the server only through these functions. Each runs at the
            // moment of the click, so the pairing state is the current one and not the one drawn,
            // and a changed state is stored through savePairing.
            views::InviteCanceller canceller{[&host]() -> const pairing::HostPairingState& { return host.pairing(); },
                                             [&host] { return host.trustReady(); },
                                             [&host](pairing::HostPairingState state) { return host.savePairing(std::move(state)); },
                                             [&host](std::string device, std::string action) {
                                                 host.recordActivity(std::move(device), std::move(action));
                                             }};
            views::cancelAllInvites(shown, canceller);
            QTimer::singleShot(0, this, [this] { build(); });
        });
        labelled(pairing, text(row->countLine), cancel, text(row->untilLine));
    }
    pairing->addWidget(settingsCaption("Without an invite, new devices can only pair on this network. Away from home, only "
                               "paired devices can connect."));
}

// Collects what is known of a device into facts and lets deviceDetail decide what is shown. The
// widgets below follow that decision and test no rule of their own, so a change in who may be
// edited or added belongs in deviceDetail.
void SettingsWindow::addPairedDevice(QVBoxLayout* paired, const channel::TrustedPeer& peer) {
    auto& server = context_.server;
    const auto& state = server.pairing();
    views::DeviceDetailFacts facts;
    facts.invitedOn = server.addedByName(peer);
    // These flags are optional in the stored peer; one that is absent counts as no.
    facts.grantSuspended = peer.grantSuspended.value_or(false);
    facts.ownDevice = peer.ownDevice.value_or(false);
    facts.fromDeviceList = peer.fromDeviceList.value_or(false);
    facts.hasDeviceList = state.deviceList.has_value();
    facts.managesDeviceList = state.managesDeviceList();
    facts.listMember = state.deviceList && state.deviceList->isMember(peer.publicKey);
    facts.accessExpires = peer.accessExpires;
    facts.flags = server.permissionFlags(peer.id());
    // Being a manager is noted in the device list and not in the peer, so it is looked up there;
    // without a list or a membership the field is left as it was constructed.
    if (state.deviceList)
        if (const auto member = state.deviceList->member(peer.publicKey)) facts.listManager = member->manager;
    facts.reachNames = server.grantSourceText(peer);
    const auto detail = views::deviceDetail(facts);
    auto* box = new QGroupBox(given(peer.name));
    box->setCheckable(false);
    auto* column = new QVBoxLayout(box);
    if (detail.shortForm) {
        // Read without a test, so deviceDetail may choose the short form only when invitedOn is
        // set.
        labelled(column, "Invited on", new QLabel(text(*facts.invitedOn)));
        if (detail.suspendedNote) column->addWidget(settingsCaption(text(*detail.suspendedNote), QColor(255, 149, 0)));
        column->addWidget(settingsCaption(text(permissionSummary(facts.flags))));
    }
    if (detail.ownDeviceText) column->addWidget(settingsCaption(text(*detail.ownDeviceText)));
    if (detail.showsManagerToggle) {
        auto* manager = new QCheckBox("May add devices");
        // Set before connecting, as in toggle(): drawing the box must not send the value back to
        // the server.
        manager->setChecked(facts.listManager);
        const auto key = peer.publicKey;
        QObject::connect(manager, &QCheckBox::toggled, this, [this, key](bool on) {
            context_.server.setDeviceListManager(key, on);
            QTimer::singleShot(0, this, [this] { build(); });
        });
        column->addWidget(manager);
    }
    if (detail.offersOwnDeviceButton) {
        auto* own = new widgets::HostButton("Add to My Devices", Kind::pill);
        own->setToolTip("It joins your devices: it can open your other Macs and add more devices. Not for someone "
                        "else's phone.");
        // The peer is captured by value. The server's list may have changed by the time of the
        // click, and a reference into it could point at nothing.
        QObject::connect(own, &QPushButton::clicked, this, [this, peer] {
            context_.server.markOwnDevice(peer);
            QTimer::singleShot(0, this, [this] { build(); });
        });
        column->addWidget(own, 0, Qt::AlignLeft);
    }
    if (detail.editable) {
        // Every click stores the whole set at once, taking the right to add devices from a
        // device whose access here becomes limited.
        column->addWidget(new widgets::DevicePermissionOptions(facts.flags, true, [this, peer](const wire::DevicePermissions& now) {
            context_.server.demoteLimitedDevice(now, peer);
            QTimer::singleShot(0, this, [this] { build(); });
        }));
    }
    labelled(column, "Access expires", new QLabel(text(views::accessExpiresText(peer.accessExpires))));
    // The expiry is shown for each device, but the menu to change it comes only with the editable
    // form.
    if (detail.editable) {
        auto* change = new widgets::HostButton("Change Access Expiry", Kind::quiet);
        // Owned by its button, so menu, actions and handlers go with the row at the next build.
        // Each action carries its own copy of the duration, as the loop's variable does not last
        // until the click.
        auto* menu = new QMenu(change);
        for (const auto& choice : views::expiryChoices) {
            QObject::connect(menu->addAction(choice.title), &QAction::triggered, this,
                             [this, peer, duration = choice.duration] {
                                 context_.server.setAccessDuration(duration, peer);
                                 QTimer::singleShot(0, this, [this] { build(); });
                             });
        }
        change->setMenu(menu);
        column->addWidget(change, 0, Qt::AlignLeft);
    }
    if (detail.reachText) labelled(column, "Can also reach", new QLabel(text(*detail.reachText)));
    // The label comes from deviceDetail too, so the wording can fit the kind of device while the
    // click takes the same path for each of them.
    auto* remove = new widgets::HostButton(text(detail.removeLabel), Kind::destructive);
    QObject::connect(remove, &QPushButton::clicked, this,
                     [this, peer] {
                         context_.server.removeDevices(peer, std::nullopt, false, false);
                         QTimer::singleShot(0, this, [this] { build(); });
                     });
    column->addWidget(remove, 0, Qt::AlignLeft);
    paired->addWidget(box);
}

// Reaching this computer from outside: the main switch, the switches that depend on it and the
// private network's state. Most handlers queue a build, after which each switch shows what the
// service holds; a change that did not take effect springs back.
void SettingsWindow::addRemote(QVBoxLayout* layout) {
    auto& remote = context_.remote;
    auto& network = context_.network;
    auto* first = section(layout);
    // Without the hook an empty summary is used, so the detail then rests on the remote status
    // alone.
    const popover::AwaySummary away = context_.away ? context_.away() : popover::AwaySummary{};
    const auto awayDetail = views::awayToggleDetail(remote.status(), away);
    auto* reach = toggle(first, "Reach this Mac away from home", remote.enabled(), text(awayDetail.text),
                         colourOf(awayDetail.color));
    QObject::connect(reach, &QCheckBox::toggled, this, [this](bool on) {
        // Goes through the hook and not straight to remote, unlike the switches below it. Without
        // the hook nothing changes, and the queued build sets the box back.
        if (context_.setAwayFromHome) context_.setAwayFromHome(on);
        QTimer::singleShot(0, this, [this] { build(); });
    });
    // The dependent switches exist only while the main one is on. Turning it off takes them from
    // view at the next build without writing to their stored values here.
    if (remote.enabled()) {
        auto* awake = toggle(first, "Keep this Mac awake", remote.keepAwakeForRemote(),
                             "While plugged in, the Mac won't go to sleep on its own, so you can reach it from "
                             "anywhere. The display can still turn off.");
        QObject::connect(awake, &QCheckBox::toggled, this, [this](bool on) {
            context_.remote.setKeepAwakeForRemote(on);
            QTimer::singleShot(0, this, [this] { build(); });
        });
        auto* relay = toggle(first, "Relay for my other Macs", remote.relayForOtherMacs(),
                             "When your phone can't reach another of your Macs directly, it can connect through this "
                             "one. Only your own devices can, and this Mac can't see what they send.");
        QObject::connect(relay, &QCheckBox::toggled, this, [this](bool on) {
            context_.remote.setRelayForOtherMacs(on);
            QTimer::singleShot(0, this, [this] { build(); });
        });
        auto* service = toggle(first, text(std::string(names::relay_service_toggle)), remote.service().used(),
                               text(views::relayToggleDetail(remote.status(), remote.enabled(), remote.service())));
        QObject::connect(service, &QCheckBox::toggled, this, [this](bool on) {
            context_.remote.setUsedHere(on);
            QTimer::singleShot(0, this, [this] { build(); });
        });
        if (views::showsStopRelayButton(remote.service())) {
            auto* stop = new widgets::HostButton("Stop Using the Relay on All My Devices", Kind::destructive);
            stop->setToolTip("Your other devices hear it from this Mac the next time they are connected to it, and "
                             "stop using Quillmere\u2019s relay.");
            QObject::connect(stop, &QPushButton::clicked, this, [this] {
                context_.remote.giveServiceAnswer(false);
                QTimer::singleShot(0, this, [this] { build(); });
            });
            first->addWidget(stop, 0, Qt::AlignLeft);
        }
    }

    auto* second = section(layout);
    const auto row = views::privateNetworkRow(network.serviceStatus(), network.isRunning(), network.error(),
                                              network.startProblem(), context_.installed ? context_.installed() : false);
    auto* button = new widgets::HostButton(text(row.button), Kind::secondary);
    button->setEnabled(row.buttonEnabled);
    // The status as drawn is what the click acts on, so the button does what its label said even
    // if the status changed a moment ago. Enabled turns the network off, waiting for approval does
    // nothing, and the rest turn it on.
    const auto status = network.serviceStatus();
    QObject::connect(button, &QPushButton::clicked, this, [this, status] {
        if (status == ServiceStatus::enabled) context_.network.turnOff();
        else if (status != ServiceStatus::requiresApproval) context_.network.turnOn();
    });
    auto* line = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(new QLabel("Private network"));
    titles->addWidget(settingsCaption(text(row.detail.text), colourOf(row.detail.color)));
    line->addLayout(titles, 1);
    line->addWidget(button, 0, Qt::AlignVCenter);
    second->addLayout(line);
    // A separate line from the detail above, in red, so that an error can stand beside the current
    // state and does not replace it.
    if (row.error) second->addWidget(settingsCaption(text(*row.error), QColor(255, 59, 48)));
    second->addWidget(settingsCaption("Quillmere tries your router and your private network, and uses whichever works."));
}

// Gathers the facts for "Running on its own" on a thread of its own and keeps them in unattended_.
// The network's state is read here once, and the same value is both recorded for the observer to
// compare and given to the thread, so the two cannot differ.
void SettingsWindow::startUnattendedCheck() {
    const bool running = context_.network.isRunning();
    unattendedNetwork_ = running;
    unattended_.checkStarted();
    ReadinessSources sources;
    // A port from the settings replaces the one that ReadinessSources starts with; an absent
    // setting leaves that in place.
    if (const auto port = context_.settings.integer("unattendedSshPort")) sources.sshPort = std::uint16_t(*port);
    if (const auto port = context_.settings.integer("unattendedScreenSharingPort"))
        sources.screenSharingPort = std::uint16_t(*port);
    QPointer<SettingsWindow> window(this);
    std::thread([window, running, sources] {
        // Works only on the copies captured above. Neither the window nor its services are touched
        // from this thread.
        auto facts = readiness(running, sources);
        QMetaObject::invokeMethod(
            qApp, [window, facts]() mutable {
                // The window may have been closed and destroyed while the check ran; its facts are
                // then dropped.
                if (!window) return;
                // On Wayland the desktop decides who may see and control the screen.
                const auto& permissions = window->context_.permissions;
                // Filled in here and not on the worker, because permissions belongs to the main
                // thread. Away from Wayland the field stays as readiness() left it.
                if (permissions.onWayland()) {
                    using Access = unattended::WaylandAccess;
                    // The order matters: when the desktop asks through dialogs, that wins even if
                    // a grant is also kept here. Only when neither holds is nobody asking. The two
                    // values after it are the current grants for screen and control.
                    facts.wayland = Access{permissions.asksInDialogs()  ? Access::Asking::dialogEachStart
                                           : permissions.grantedHere() ? Access::Asking::grantedHere
                                                                       : Access::Asking::nobody,
                                           permissions.screenRecording(), permissions.accessibility()};
                }
                window->unattended_.checkEnded(facts);
                // Builds only if the window is visible; otherwise the facts wait in unattended_
                // for the next build.
                window->refresh();
            },
            Qt::QueuedConnection);
    }).detach();
    // Shows at once that a check is running: the build takes the button's title and whether it can
    // be pressed from unattended_.
    refresh();
}

// Console access, the private network's inner state, the advice for running unattended with the
// grants kept here, and the connection. It is drawn from what is already known; the check that
// supplies the advice is started elsewhere and brings its own refresh.
void SettingsWindow::addAdvanced(QVBoxLayout* layout) {
    auto& server = context_.server;
    auto& network = context_.network;
    auto* first = section(layout);
    auto* console = toggle(first, "Allow Console and scripts", server.allowConsole(),
                           "Devices you enable in Paired Devices can open a shell and run scripts as your Mac user. "
                           "Turning this off ends active shells and scripts.");
    QObject::connect(console, &QCheckBox::toggled, this, [this](bool on) { context_.server.setAllowConsole(on); });

    auto* privateNetwork = section(layout, text(std::string(names::private_network_section)));
    // Without rows there is nothing to restart either, so the button and the lighthouse line go
    // with them. The role below stays, since it can be chosen while the network is down.
    if (const auto rows = views::networkStatusRows(network.daemon(), network.serviceStatus())) {
        for (const auto& [label, value] : rows->rows) labelled(privateNetwork, text(label), selectable(text(value)));
        auto* restart = new widgets::HostButton("Restart Private Network", Kind::quiet);
        restart->setEnabled(!network.restarting());
        QObject::connect(restart, &QPushButton::clicked, this, [this] {
            auto& service = context_.network;
            // The status drawn may be old by the time of the click, so it is read again first. A
            // service that is no longer enabled, or is already restarting, is left alone: the
            // button restarts and does not turn the network on.
            service.refresh();
            if (service.serviceStatus() == ServiceStatus::enabled && !service.restarting()) service.registerService(true);
        });
        privateNetwork->addWidget(restart, 0, Qt::AlignLeft);
        labelled(privateNetwork, "Lighthouse now", new QLabel(rows->lighthouse ? "Yes" : "No"));
    } else {
        privateNetwork->addWidget(settingsCaption("Not running."));
    }
    auto* role = new QComboBox;
    role->setObjectName(text(std::string(names::lighthouse_role_row)));
    role->setAccessibleName(text(std::string(names::lighthouse_role_row)));
    role->setProperty("layoutArea", true);
    for (const auto& choice : views::roleChoices) role->addItem(choice.title);
    // The position in the list is taken as the role's enum value, here and when one is picked, so
    // roleChoices must stay in the enum's order.
    role->setCurrentIndex(int(network.role()));
    // activated comes only from a person's choice. With currentIndexChanged, a change made by code
    // would be written back as if it had been picked.
    QObject::connect(role, &QComboBox::activated, this, [this](int index) {
        context_.network.setRole(NetworkService::Role(index));
    });
    labelled(privateNetwork, text(std::string(names::lighthouse_role_row)), role,
             "Lighthouses help your devices find each other. Automatic picks always-on Macs.");
    const auto nameForKey = givenNames([&network](const std::string& key) { return network.displayName(key); });
    for (const auto& peer : views::peerRows(network.daemon(), network.serviceStatus(), nameForKey))
        labelled(privateNetwork, given(peer.name), new QLabel(text(peer.route)),
                 peer.hint ? text(*peer.hint) : QString());

    auto* running = section(layout, "Running on its own");
    // Facts are missing until the first check has ended, so this is what a newly opened window
    // shows.
    if (!unattended_.facts()) {
        running->addWidget(settingsCaption("Checking this Mac\u2026"));
    } else {
        const auto& facts = *unattended_.facts();
        auto* summary = new QLabel(text(unattended::UnattendedAdvice::summary(facts)));
        summary->setWordWrap(true);
        QFont medium = summary->font();
        medium.setWeight(QFont::Medium);
        summary->setFont(medium);
        running->addWidget(summary);
        for (const auto& line : unattended::UnattendedAdvice::lines(facts)) {
            using Status = unattended::UnattendedLine::Status;
            // Whatever is neither good nor a caution gets the red cross, so a status added later
            // would be drawn as a failure until it has a case here.
            const QString symbol = line.status == Status::good      ? "<span style='color:#28a046'>\u2714</span>"
                                   : line.status == Status::caution ? "<span style='color:#ff9500'>\u26A0</span>"
                                                                    : "<span style='color:#ff3b30'>\u2716</span>";
            auto* row = new QHBoxLayout;
            auto* mark = new QLabel(symbol);
            mark->setTextFormat(Qt::RichText);
            // One width for the three symbols, so that the titles beside them begin at the same
            // place.
            mark->setFixedWidth(16);
            row->addWidget(mark, 0, Qt::AlignTop);
            auto* column = new QVBoxLayout;
            column->setSpacing(3);
            column->addWidget(new QLabel(text(line.title)));
            column->addWidget(settingsCaption(text(line.detail)));
            // Only some lines have a remedy; it stands in italics to set it apart from the finding
            // above it.
            if (line.fix) {
                auto* fix = settingsCaption(text(*line.fix));
                QFont italic = fix->font();
                italic.setItalic(true);
                fix->setFont(italic);
                column->addWidget(fix);
            }
            row->addLayout(column, 1);
            running->addLayout(row);
        }
    }
    // The grants kept here, each taken back beside its line; a stop from the desktop's indicator,
    // lifted here.
    auto& permissions = context_.permissions;
    if (const auto stopped = permissions.stoppedAtDesktop()) {
        auto* line = new QHBoxLayout;
        line->addWidget(settingsCaption(text("Stopped: " + *stopped + ". Nothing is shared until you allow it again."),
                                        QColor(255, 149, 0)),
                        1);
        auto* allowAgain = new widgets::HostButton("Allow Again", Kind::secondary);
        QObject::connect(allowAgain, &QPushButton::clicked, this, [this] {
            context_.permissions.allowAgain();
            // Permissions are read again before the window is drawn, or the build would still find
            // the stop and show this line once more.
            context_.permissions.refresh();
            refresh();
        });
        line->addWidget(allowAgain, 0, Qt::AlignVCenter);
        running->addLayout(line);
    }
    // Shown only where grants can be taken back from here; elsewhere the two rows are left out
    // altogether.
    if (permissions.withdrawable()) {
        // One row for each grant: a button to withdraw it if it is held, else a plain note. The
        // last argument picks which of the two grants the button acts on and what it is called for
        // screen readers, as the visible title is the same on both.
        const auto grantRow = [&](const char* title, bool granted, bool screen) {
            auto* line = new QHBoxLayout;
            line->addWidget(new QLabel(title), 1);
            if (granted) {
                auto* withdraw = new widgets::HostButton("Withdraw", Kind::secondary);
                withdraw->setAccessibleName(screen ? "Withdraw screen sharing" : "Withdraw remote control");
                QObject::connect(withdraw, &QPushButton::clicked, this, [this, screen] {
                    if (screen) context_.permissions.withdrawScreenRecording();
                    else context_.permissions.withdrawAccessibility();
                    context_.permissions.refresh();
                    // A new check instead of a plain refresh, because the advice above can rest on
                    // the grants: on Wayland they are part of its facts. It redraws the window as
                    // well.
                    startUnattendedCheck();
                });
                line->addWidget(withdraw, 0, Qt::AlignVCenter);
            } else {
                line->addWidget(settingsCaption("Not allowed"), 0, Qt::AlignVCenter);
            }
            running->addLayout(line);
        };
        // A grant held by the stop reads as refused: it is still the person's to take back.
        grantRow("Screen sharing", permissions.screenRecording() || permissions.screenRefused(), true);
        // The same rule as for the screen: with control not in force but marked as refused, the
        // row still offers "Withdraw".
        grantRow("Remote control", permissions.accessibility() || permissions.accessibilityRefused(), false);
    }
    auto* again = new widgets::HostButton(text(unattended_.buttonTitle()), Kind::quiet);
    // Disabled during a check, so a second click cannot start another beside it; the build after
    // checkEnded enables it again.
    again->setEnabled(!unattended_.checking());
    QObject::connect(again, &QPushButton::clicked, this, [this] { startUnattendedCheck(); });
    running->addWidget(again, 0, Qt::AlignLeft);
    running->addWidget(settingsCaption("Restart Mac in Quillmere on your phone restarts this Mac so it comes back, FileVault "
                               "included. Nothing here changes a setting."));

    auto* connection = section(layout, "Connection");
    // Port and status can be selected with the mouse, so that they can be copied from here.
    labelled(connection, "Port", selectable(QString::number(context_.remote.port())));
    labelled(connection, "Status", selectable(text(server.status())));
}

}  // namespace qm::host::app
