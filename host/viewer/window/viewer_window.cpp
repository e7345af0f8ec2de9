#include "host/viewer/window/viewer_window.h"
#include "host/wording/linux_words.h"

#include "host/viewer/engine/desktop_viewer.h"
#include "host/viewer/window/desktop_canvas.h"
#include "host/widgets/dialog_buttons.h"
#include "host/widgets/host_button_style.h"
#include "host/widgets/menu_row.h"
#include "host/widgets/symbols.h"

#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace qm::host::viewer_window {

namespace {

using Kind = widgets::HostButtonStyle::Kind;

QString qt(const std::string& s) { return QString::fromStdString(wording::linuxWords(s)); }

// The symbols of the pages: the shields as text glyphs, a computer drawn from the program's own
// set `size` points square in the label's colour.
void showSymbol(QLabel* label, const std::string& symbol, int size) {
    if (symbol == "checkmark.shield") return label->setText(QString::fromUtf8("\u2713"));
    if (symbol == "exclamationmark.shield" || symbol == "exclamationmark.triangle")
        return label->setText(QString::fromUtf8("\u26A0"));
    label->setPixmap(widgets::symbolPixmap("desktopcomputer", size, label->palette().color(QPalette::WindowText),
                                           label->devicePixelRatioF()));
}

QLabel* titleLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// A page's symbol, a glyph or a picture: on one line, so that its height follows what it shows.
QLabel* symbolLabel(QWidget* parent) {
    auto* label = titleLabel(parent);
    label->setWordWrap(false);
    return label;
}

QLabel* detailLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// A centred column 420 wide with 24 of padding, as the pages around a session are.
QWidget* pageColumn(QVBoxLayout*& column) {
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    auto* inner = new QWidget(page);
    inner->setFixedWidth(420);
    column = new QVBoxLayout(inner);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    outer->addStretch();
    outer->addWidget(inner, 0, Qt::AlignVCenter);
    outer->addStretch();
    return page;
}

}  // namespace

ViewerWindow::ViewerWindow(ViewerWindowContext context) : context_(std::move(context)) {
    setWindowTitle("Remote Desktop");
    setMinimumSize(640, 440);
    resize(960, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar_ = new QToolBar(this);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    control_ = toolbar_->addAction("Request Control", this, [this] {
        // Past the input gate: asking is allowed while only viewing.
        context_.viewer.sendDirect(wire::msg::DesktopRequest{true, false});
    });
    // The tool bar draws its own buttons; the two that open menus open them at once.
    const auto menuItem = [this](const QString& title, const QString& help, QMenu* menu) {
        auto* action = toolbar_->addAction(title);
        action->setToolTip(help);
        action->setMenu(menu);
        if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(action)))
            button->setPopupMode(QToolButton::InstantPopup);
        return action;
    };
    displaysMenu_ = new QMenu(this);
    displaysAction_ = menuItem("Display", "Choose which display to show", displaysMenu_);
    actualSize_ = toolbar_->addAction("Actual Size");
    actualSize_->setCheckable(true);
    connect(actualSize_, &QAction::toggled, this, [this](bool on) { context_.viewer.setActualSize(on); });
    auto* keyboardMenu = new QMenu(this);
    physicalKeys_ = keyboardMenu->addAction("Send Physical Keys");
    physicalKeys_->setCheckable(true);
    connect(physicalKeys_, &QAction::toggled, this, [this](bool on) { context_.viewer.setPhysicalKeys(on); });
    appSwitcher_ = keyboardMenu->addAction("Send App Switcher", this, [this] {
        const auto modifier = viewer::appSwitcherModifier(context_.viewer.hostPlatform());
        context_.viewer.send(wire::msg::KeyDown{48, modifier});
        context_.viewer.send(wire::msg::KeyUp{48, modifier});
    });
    menuItem("Keyboard", "Keyboard options", keyboardMenu);
    auto* end = toolbar_->addAction("Disconnect", this, [this] { context_.viewer.disconnect(std::string(viewer::texts::disconnected)); });
    end->setToolTip("End this session");
    layout->addWidget(toolbar_);

    subtitle_ = new QLabel(this);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setObjectName("subtitle");
    layout->addWidget(subtitle_);

    stack_ = new QStackedWidget(this);
    stack_->addWidget(makeList());
    stack_->addWidget(makeConnecting());
    stack_->addWidget(makeCodeCheck());
    stack_->addWidget(makeLive());
    stack_->addWidget(makeEnded());
    layout->addWidget(stack_, 1);

    QPointer<ViewerWindow> self(this);
    observer_ = context_.viewer.observe([self] {
        if (self) self->refresh();
    });
    refresh();
}

ViewerWindow::~ViewerWindow() { context_.viewer.unobserve(observer_); }

QWidget* ViewerWindow::makeList() {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    auto* outer = new QHBoxLayout(holder);
    auto* inner = new QWidget(holder);
    inner->setMaximumWidth(520);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(24);
    auto* symbol = symbolLabel(inner);
    showSymbol(symbol, "display", 40);
    column->addWidget(symbol);
    auto* title = titleLabel(inner);
    title->setText("View a Computer");
    column->addWidget(title);
    auto* detail = detailLabel(inner);
    detail->setText("Choose one of your computers, or type the name or IP address of one running Quillmere.");
    column->addWidget(detail);

    auto* addressRow = new QHBoxLayout;
    address_ = new QLineEdit(inner);
    address_->setPlaceholderText("Computer name or IP address");
    address_->setMinimumHeight(36);
    connect_ = new widgets::HostButton("Connect", Kind::primary, inner);
    connect_->setDefault(true);
    connect_->setEnabled(false);
    connect(address_, &QLineEdit::textChanged, this, [this](const QString& text) {
        connect_->setEnabled(!text.trimmed().isEmpty());
    });
    connect(address_, &QLineEdit::returnPressed, this, [this] { connectTyped(); });
    connect(connect_, &QPushButton::clicked, this, [this] { connectTyped(); });
    addressRow->addWidget(address_, 1);
    addressRow->addWidget(connect_);
    column->addLayout(addressRow);

    rows_ = new QVBoxLayout;
    rows_->setSpacing(6);
    column->addLayout(rows_);
    column->addStretch();
    outer->addStretch();
    outer->addWidget(inner, 1);
    outer->addStretch();
    scroll->setWidget(holder);
    return scroll;
}

QWidget* ViewerWindow::makeConnecting() {
    QVBoxLayout* column = nullptr;
    auto* page = pageColumn(column);
    auto* progress = new QProgressBar(page);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    column->addWidget(progress);
    connectingTitle_ = titleLabel(page);
    connectingDetail_ = detailLabel(page);
    column->addWidget(connectingTitle_);
    column->addWidget(connectingDetail_);
    auto* cancel = new widgets::HostButton("Cancel", Kind::secondary, page);
    cancel->setFixedWidth(120);
    cancel->setShortcut(Qt::Key_Escape);
    connect(cancel, &QPushButton::clicked, this, [this] {
        context_.viewer.disconnect(std::string(viewer::texts::disconnected));
        window_.choosing = true;
        refresh();
    });
    column->addWidget(cancel, 0, Qt::AlignHCenter);
    return page;
}

QWidget* ViewerWindow::makeCodeCheck() {
    QVBoxLayout* column = nullptr;
    auto* page = pageColumn(column);
    auto* symbol = symbolLabel(page);
    showSymbol(symbol, "checkmark.shield", 40);
    column->addWidget(symbol);
    auto* title = titleLabel(page);
    title->setText("Check the Code");
    column->addWidget(title);
    codeDetail_ = detailLabel(page);
    column->addWidget(codeDetail_);
    code_ = new QLabel(page);
    QFont mono("monospace");
    mono.setPointSize(28);
    mono.setBold(true);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    code_->setFont(mono);
    code_->setAlignment(Qt::AlignCenter);
    code_->setStyleSheet("QLabel { border: 1px solid rgba(0,0,0,40); border-radius: 10px; padding: 12px; }");
    column->addWidget(code_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* cancel = new widgets::HostButton("Cancel", Kind::secondary, page);
    cancel->setShortcut(Qt::Key_Escape);
    connect(cancel, &QPushButton::clicked, this, [this] {
        context_.viewer.disconnect(std::string(viewer::texts::disconnected));
        window_.choosing = true;
        refresh();
    });
    auto* match = new widgets::HostButton("Codes Match", Kind::primary, page);
    connect(match, &QPushButton::clicked, this, [this] { context_.viewer.confirmCode(); });
    buttons->addWidget(cancel, 1);
    buttons->addWidget(match, 1);
    column->addLayout(buttons);
    return page;
}

QWidget* ViewerWindow::makeLive() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    canvas_ = new DesktopCanvas(context_.viewer, page);
    layout->addWidget(canvas_);
    note_ = new QLabel(canvas_);
    note_->setStyleSheet("QLabel { background: rgba(255,255,255,220); border-radius: 12px; padding: 8px 14px; }");
    note_->hide();
    notice_ = new QLabel(canvas_);
    notice_->setStyleSheet("QLabel { color: rgba(255,255,255,217); background: rgba(255,255,255,26); border: 1px "
                           "solid rgba(255,255,255,31); border-radius: 12px; padding: 8px 14px; }");
    return page;
}

QWidget* ViewerWindow::makeEnded() {
    QVBoxLayout* column = nullptr;
    auto* page = pageColumn(column);
    endedSymbol_ = symbolLabel(page);
    endedTitle_ = titleLabel(page);
    endedDetail_ = detailLabel(page);
    column->addWidget(endedSymbol_);
    column->addWidget(endedTitle_);
    column->addWidget(endedDetail_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* others = new widgets::HostButton("Other Computers", Kind::secondary, page);
    connect(others, &QPushButton::clicked, this, [this] {
        window_.choosing = true;
        refresh();
    });
    endedSecond_ = new widgets::HostButton({}, Kind::primary, page);
    connect(endedSecond_, &QPushButton::clicked, this, [this] {
        if (viewer::endButtons(context_.viewer).forgets) confirmForget();
        else reconnect();
    });
    buttons->addWidget(others, 1);
    buttons->addWidget(endedSecond_, 1);
    column->addLayout(buttons);
    return page;
}

void ViewerWindow::present() {
    context_.viewer.startBrowsing();
    if (context_.viewer.mode().empty()) window_.choosing = true;
    show();
    raise();
    activateWindow();
    refresh();
    if (page_ == viewer::ViewerPage::list) address_->setFocus();
}

void ViewerWindow::open(viewer::Target target) {
    present();
    connectTo(std::move(target));
    refresh();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    context_.viewer.stopBrowsing();
    context_.viewer.disconnect(std::string(viewer::texts::disconnected));
    QWidget::closeEvent(event);
}

void ViewerWindow::connectTo(viewer::Target target) {
    window_.choosing = false;
    context_.viewer.connect(std::move(target), context_.identity ? context_.identity() : std::nullopt, 0);
}

void ViewerWindow::connectTyped() {
    auto target = viewer::typedTarget(address_->text().toStdString(), context_.linkedByName);
    if (target) connectTo(std::move(*target));
}

void ViewerWindow::reconnect() {
    const auto& target = context_.viewer.target();
    if (!target) return;
    window_.choosing = false;
    context_.viewer.connect(target->withoutInvitation(), context_.identity ? context_.identity() : std::nullopt, 0);
}

void ViewerWindow::confirmForget() {
    if (forgetShown_) return;
    forgetShown_ = true;
    QMessageBox box(QMessageBox::Warning, qt(viewer::forgetTitle(context_.viewer)), qt(viewer::forgetTitle(context_.viewer)),
                    QMessageBox::NoButton, this);
    box.setInformativeText(qt(std::string(viewer::forgetMessage)));
    auto* forget = widgets::addDialogButton(box, "Forget and Reconnect", QMessageBox::DestructiveRole, Kind::destructive);
    auto* cancel = widgets::addDialogButton(box, "Cancel", QMessageBox::RejectRole, Kind::secondary);
    box.setEscapeButton(cancel);
    box.setDefaultButton(cancel);
    if (context_.shown) context_.shown(&box);
    box.exec();
    forgetShown_ = false;
    if (box.clickedButton() == forget) {
        context_.viewer.forgetIdentity();
        reconnect();
    }
}

void ViewerWindow::fillList() {
    const auto linked = context_.linked ? context_.linked() : std::vector<LinkedRow>{};
    std::set<std::string> reachable;
    for (const auto& row : linked)
        if (row.reach.online) reachable.insert(row.computer.name);
    const auto nearby = viewer::nearbyComputers(context_.viewer.nearby(),
                                                context_.ownServiceName ? context_.ownServiceName() : std::nullopt,
                                                reachable);
    std::string key;
    for (const auto& row : linked) key += row.computer.name + "|" + row.reach.detail + "\n";
    key += "--\n";
    for (const auto& host : nearby) key += host.name + "|" + host.displayName() + "|" + host.endpoint.address + "\n";
    if (key == lastListKey_) return;
    lastListKey_ = key;

    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    auto section = [&](const char* title) {
        auto* label = new QLabel(title);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        rows_->addWidget(label);
    };
    auto row = [&](const std::string& name, const std::string& detail, bool online, std::function<void()> action) {
        const QString dot = online ? QString::fromUtf8("\u25CF") : QString::fromUtf8("\u25CB");
        auto* button = new widgets::MenuRow({qt(wording::givenName(name)), dot + " " + qt(detail), {}, true});
        button->setToolTip("View Screen");
        connect(button, &QPushButton::clicked, this, std::move(action));
        rows_->addWidget(button);
    };
    if (!linked.empty()) {
        section("My Computers");
        for (const auto& r : linked) {
            const auto computer = r.computer;
            row(computer.name, r.reach.detail, r.reach.online, [this, computer] {
                connectTo(viewer::Target::atAddress(computer.name, computer.overlayAddress));
            });
        }
    }
    if (!nearby.empty()) {
        section("On This Network");
        for (const auto& host : nearby) {
            const auto target = viewer::Target::nearby(host.displayName(), host.name, host.endpoint.address, host.endpoint.port);
            row(host.displayName(), "Nearby", true, [this, target] { connectTo(target); });
        }
    }
    if (linked.empty() && nearby.empty()) {
        auto* box = new QWidget;
        box->setObjectName("emptyNotice");
        box->setStyleSheet("#emptyNotice { background: rgba(0,0,0,10); border: 1px solid rgba(0,0,0,20); border-radius: 10px; }");
        auto* line = new QHBoxLayout(box);
        auto* symbol = new QLabel;
        showSymbol(symbol, "desktopcomputer", 24);
        line->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        auto* none = new QLabel("No computers yet");
        QFont font = none->font();
        font.setWeight(QFont::Medium);
        none->setFont(font);
        auto* hint = new QLabel("Link your other Macs and PCs to see them here, wherever they are.");
        hint->setWordWrap(true);
        texts->addWidget(none);
        texts->addWidget(hint);
        line->addLayout(texts, 1);
        auto* add = new widgets::HostButton(QString::fromUtf8("Add Computer\u2026"), Kind::pill);
        connect(add, &QPushButton::clicked, this, [this] {
            if (context_.presentWindow) context_.presentWindow("computer", "Add Computer");
        });
        line->addWidget(add);
        rows_->addWidget(box);
    }
}

void ViewerWindow::refresh() {
    auto& viewer = context_.viewer;
    // A new connection's pages replace the list.
    if (!viewer.mode().empty()) window_.choosing = false;
    page_ = viewer::pageFor(viewer, window_);
    subtitle_->setText(qt(viewer::subtitle(viewer, page_)));
    subtitle_->setVisible(!subtitle_->text().isEmpty());
    toolbar_->setVisible(page_ == viewer::ViewerPage::live);
    switch (page_) {
    case viewer::ViewerPage::list:
        fillList();
        stack_->setCurrentIndex(0);
        break;
    case viewer::ViewerPage::connecting: {
        const auto t = viewer::connectingTexts(viewer);
        connectingTitle_->setText(qt(t.title));
        connectingDetail_->setText(qt(t.detail));
        stack_->setCurrentIndex(1);
        break;
    }
    case viewer::ViewerPage::codeCheck:
        codeDetail_->setText(qt(viewer::codeCheckTexts(viewer).detail));
        code_->setText(qt(viewer.code().value_or("")));
        code_->setAccessibleName(qt("Code " + viewer.code().value_or("")));
        stack_->setCurrentIndex(2);
        break;
    case viewer::ViewerPage::live: {
        stack_->setCurrentIndex(3);
        canvas_->surfaceUpdate();
        const auto button = viewer::controlButton(viewer);
        control_->setText(qt(button.label));
        control_->setEnabled(button.enabled);
        control_->setToolTip(qt(button.help));
        const auto& displays = viewer.displays();
        displaysAction_->setVisible(displays.size() >= 2);
        displaysMenu_->clear();
        for (const auto& d : displays) {
            auto* action = displaysMenu_->addAction(qt(d.name), this, [this, id = d.id] { context_.viewer.selectDisplay(id); });
            action->setCheckable(true);
            action->setChecked(viewer.selected() == d.id);
        }
        {
            const QSignalBlocker a(actualSize_), p(physicalKeys_);
            actualSize_->setChecked(viewer.actualSize());
            physicalKeys_->setChecked(viewer.physicalKeys());
        }
        actualSize_->setToolTip(qt(viewer::actualSizeHelp(viewer.actualSize())));
        appSwitcher_->setEnabled(viewer.canControl());
        // The passing note: any status but the viewing ones, gone after 6 s unless it asks for approval.
        if (viewer.status() != lastStatus_) {
            lastStatus_ = viewer.status();
            const auto note = viewer::statusNote(lastStatus_);
            note_->setVisible(note.has_value());
            if (note) {
                note_->setText(QString::fromUtf8("\u24D8 ") + qt(*note));
                note_->adjustSize();
                note_->move((canvas_->width() - note_->width()) / 2, 12);
                if (!viewer::mentionsApproval(*note)) {
                    QPointer<QLabel> label(note_);
                    const std::string shown = *note;
                    QTimer::singleShot(6000, note_, [this, label, shown] {
                        if (label && context_.viewer.status() == shown) label->hide();
                    });
                }
            }
        }
        notice_->setVisible(!viewer.hasFrame());
        notice_->setText(qt(viewer::pictureNotice(viewer)));
        notice_->adjustSize();
        notice_->move((canvas_->width() - notice_->width()) / 2, (canvas_->height() - notice_->height()) / 2);
        break;
    }
    case viewer::ViewerPage::ended: {
        const auto t = viewer::endedTexts(viewer);
        showSymbol(endedSymbol_, t.symbol, 40);
        endedTitle_->setText(qt(t.title));
        endedTitle_->setStyleSheet(t.warning ? "color: #c76a00;" : "");
        endedDetail_->setText(qt(t.detail));
        endedSecond_->setText(qt(viewer::endButtons(viewer).second));
        endedSecond_->setKind(viewer::endButtons(viewer).forgets ? Kind::secondary : Kind::primary);
        stack_->setCurrentIndex(4);
        break;
    }
    }
    if (page_ != viewer::ViewerPage::live) lastStatus_.clear();
    if (context_.shown && isVisible()) context_.shown(this);
}

}  // namespace qm::host::viewer_window
