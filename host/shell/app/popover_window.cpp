/*
 * Draws the popover by building its whole content anew on each refresh(), from what the server and
 * the actions answer at that moment, then fits the panel to the screen and places it beside its
 * anchor. What must outlast a redraw is kept in the window, not in the widgets: the page shown,
 * the anchor, the choices of pending pairings, and when and how tall it last came up. Clicks go to
 * the server or the actions, whose changes lead to the next refresh(). As that replaces the
 * clicked button too, many slots put their work off with a zero timer until the click has
 * returned.
 */
#include "host/shell/app/popover_window.h"
#include "host/widgets/qt_text.h"

#include "host/shell/app/app_windows.h"

#include "host/shell/app/menu_bar_drop.h"
#include "host/shell/app/pairing_request_view.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/widgets/borderless_buttons.h"
#include "host/widgets/button_rule.h"
#include "host/widgets/host_button_style.h"
#include "host/widgets/menu_row.h"
#include "host/widgets/screen_fit.h"
#include "kit/service_relay/service_relay.h"
#include "host/widgets/symbols.h"
#include "host/shell/app/tray_icon.h"
#include "host/shell/popover/activity_sections.h"
#include "host/shell/popover/popover_model.h"
#include "host/shell/popover/sending_section.h"
#include "host/server/sessions/host_server.h"

#include <QCheckBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocumentFragment>
#include <QShortcut>
#include <QKeySequence>
#include <QTimer>
#include <QVBoxLayout>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace qm::host::app {

using widgets::symbolPixmap;

namespace {

// The content's width without a scroll bar. Elided names subtract the room of their neighbours
// from it: a desktop session's name gets 300 - 150 = 150 pixels.
constexpr int panelWidth = 300;

QColor colourOf(popover::StateColor color, const QPalette& palette) {
    switch (color) {
    case popover::StateColor::orange:
        return QColor(255, 149, 0);
    case popover::StateColor::green:
        return QColor(52, 199, 89);
    case popover::StateColor::red:
        return QColor(255, 59, 48);
    case popover::StateColor::dimmed: {
        QColor c = palette.color(QPalette::PlaceholderText);
        // setAlphaF() replaces the palette's own alpha and does not multiply it, so the dimmed
        // colour is 60 percent opaque in every theme. Whoever writes it into a style must keep the
        // alpha channel.
        c.setAlphaF(0.6);
        return c;
    }
    case popover::StateColor::secondary:
        break;
    }
    return palette.color(QPalette::PlaceholderText);
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: palette(mid);");
    return line;
}

widgets::MenuRow* rowButton(const QString& title, const QString& detail = {}, const QString& shortcut = {},
                            bool chevron = false) {
    // Made without a parent, like the other widgets here: the layout it is added to hands it to
    // the content, which then owns it and deletes it at the next redraw. One that is never added
    // would leak.
    return new widgets::MenuRow({title, detail, shortcut, chevron});
}

// A rounded, tinted panel whose corner radius is also its inset, with its column of items.
std::pair<QFrame*, QVBoxLayout*> tintedPanel(const QString& name, const QString& tint, int radius, int spacing) {
    auto* panel = new QFrame;
    panel->setObjectName(name);
    // The `#name` selector keeps the background and the corners on this frame; a plain QFrame rule
    // would reach the labels inside as well, since QLabel is a QFrame. For the banner the rule
    // reads `QFrame#banner` with a radius of 8px.
    panel->setStyleSheet(QString("QFrame#%1 { background: %2; border-radius: %3px; }").arg(name, tint).arg(radius));
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(radius, radius, radius, radius);
    box->setSpacing(spacing);
    return {panel, box};
}

QLabel* caption(const QString& value) {
    auto* label = new QLabel(value);
    QFont font = label->font();
    // A share of the label's own size, so captions follow the desktop's font setting: 10 points
    // become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// A Qt::Popup closes at a click outside it and is placed beside its anchor. A Qt::Window stays
// until it is hidden or closed, and place() and the Escape key leave it where it is.
PopoverWindow::PopoverWindow(server::HostServer& server, Actions actions, bool asWindow)
    : QWidget(nullptr, asWindow ? Qt::Window : Qt::Popup), server_(server), actions_(std::move(actions)) {
    setWindowTitle("Quillmere Host");
    setAcceptDrops(true);
    // The panel is as large as its scroll area, which refresh() sizes to the content.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    scroll_ = new QScrollArea;
    scroll_->setFixedWidth(panelWidth);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);
    // The rows show the other platform's key texts; here the keys are Ctrl+, and Ctrl+Q.
    auto* settingsKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    QObject::connect(settingsKey, &QShortcut::activated, this, [this] {
        hide();
        if (actions_.presentWindow) actions_.presentWindow("main", "Quillmere Host");
    });
    for (const auto key : {Qt::Key_Escape, Qt::Key_Left}) {
        auto* backKey = new QShortcut(QKeySequence(key), this);
        QObject::connect(backKey, &QShortcut::activated, this, [this, key] {
            // On the devices page both keys lead back. On the main page Left does nothing, and
            // Escape hides the panel only when it is a popup.
            if (devicesPage_) showPage(false);
            else if (key == Qt::Key_Escape && windowType() == Qt::Popup) hide();
        });
    }
    auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    QObject::connect(quitKey, &QShortcut::activated, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    refresh();
}

void PopoverWindow::popUpAt(const QRect& anchor) {
    // An empty anchor means that the icon's place is not known; a rectangle of one pixel at the
    // pointer stands in for it. The anchor is kept, because later redraws place the panel by it
    // again.
    anchor_ = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
    // The order matters: place() needs the size that refresh() works out, and moving before show()
    // keeps the panel from appearing in one spot and jumping to another.
    refresh();
    place();
    show();
    raise();
    activateWindow();
}

QRect PopoverWindow::anchorArea() const {
    // The screen is the one under the anchor's centre. With no anchor yet, or a centre that lies
    // on no screen, the primary screen is used; with no screen at all the result is empty, which
    // the callers test for.
    const QScreen* screen = anchor_ ? QGuiApplication::screenAt(anchor_->center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void PopoverWindow::place() {
    if (!anchor_ || windowType() != Qt::Popup) return;
    const QRect area = anchorArea();
    if (area.isEmpty()) return;
    // The size hint follows from the content at once, even while the panel is still hidden, so the
    // first placement already uses the final size.
    const QSize size = sizeHint();
    move(widgets::popUpFrame(*anchor_, size.width(), size.height(), area).topLeft());
}

void PopoverWindow::refresh() {
    // A true answer means that the redraw was put off and this same call handed over for later.
    // This pass must then stop here and leave the present content, with the button being pressed,
    // as it is.
    if (redrawAfterRelease(this, [this] { refresh(); })) return;
    auto* layout = replaceContent(scroll_, content_, 14, 14, 14, 10, 12);
    // A pairing request waits on the main page: it takes the popover back there.
    if (!server_.pending().empty()) devicesPage_ = false;
    // Without a source for the devices the main page is drawn even if the flag is set, so
    // addDevicesPage() can call myDevices without a test of its own.
    if (devicesPage_ && actions_.myDevices) {
        addDevicesPage(layout);
    } else {
        addHeader(layout);
        addDesktopCards(layout);
        addPairingRequests(layout);
        addAttention(layout);
        addPairingBanner(layout);
        addConnected(layout);
        addSSH(layout);
        addTransfers(layout);
        addReceived(layout);
        addRows(layout);
    }
    // Set only once its layout is filled, so the scroll area takes over a finished widget.
    // QScrollArea owns the widget it shows and deletes it when another is set, so no pointer into
    // the content may be kept across a refresh().
    scroll_->setWidget(content_);
    // The panel grows with its content up to the screen's limit and scrolls beyond it; beside the
    // tray icon, no further than the room between the icon and the screen's edge.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const bool wayland = QGuiApplication::platformName() == "wayland";
    const auto frame = windowType() == Qt::Popup ? popover::PanelFrame::popup
                       : wayland                 ? popover::PanelFrame::waylandWindow
                                                 : popover::PanelFrame::window;
    double limit = popover::panelHeightLimit(
        screen ? std::optional<double>(screen->availableGeometry().height()) : std::nullopt, frame);
    // popUpFrame() is asked for a panel as tall as the whole area, and the height of its answer is
    // the room beside the icon. If the general limit is 800 and the room 650, the limit becomes
    // 650.
    if (anchor_ && frame == popover::PanelFrame::popup) {
        const QRect area = anchorArea();
        if (!area.isEmpty())
            limit = std::min<double>(limit, widgets::popUpFrame(*anchor_, panelWidth, area.height(), area).height());
    }
    const int wanted = content_->sizeHint().height();
    // With a limit of 650, content of 500 gives a panel 500 high and 300 wide. Content of 900
    // gives 650, and the width grows by the scroll bar's own.
    scroll_->setFixedHeight(int(std::min<double>(wanted, limit)));
    // A panel that scrolls is wider by its scroll bar, so the rows keep their width.
    scroll_->setFixedWidth(panelWidth + (wanted > limit ? scroll_->verticalScrollBar()->sizeHint().width() : 0));
    // Applies the new size now, since the height() test below and the tests' report both read the
    // window's real geometry.
    adjustSize();
    // A Wayland desktop keeps a window where it put it when it came up, and a program cannot move
    // it: grown since, it may run past the screen's bottom. Shown again, the desktop places it
    // anew, whole.
    if (isVisible() && frame == popover::PanelFrame::waylandWindow && height() > shownHeight_) {
        // Showing again passes through showEvent(), which records the new height and reports the
        // layout. The same growth therefore does not bring the window up twice, and nothing is
        // left to do here.
        showAnew();
        return;
    }
    // A hidden panel is neither placed nor reported: popUpAt() places it before it is shown, and
    // showEvent() reports it.
    if (isVisible()) {
        place();
        reportLayout();
    }
}

void PopoverWindow::present() {
    // On Wayland a window brings itself forward only by showing anew: the desktop puts a window
    // that comes up in front, where the person looks; asking for the focus only marks it.
    // One that came up a moment ago (grown, say) is in front already: the desktop has not told it
    // so yet.
    const bool justShown = std::chrono::steady_clock::now() - shownAt_ < std::chrono::milliseconds(150);
    // Each condition rules out a needless flicker: a hidden window only has to be shown, an active
    // one is in front already, and a popup or a window on another platform is served by raise()
    // and activateWindow() below.
    if (isVisible() && !isActiveWindow() && !justShown && windowType() != Qt::Popup &&
        QGuiApplication::platformName() == "wayland") {
        showAnew();
        return;
    }
    show();
    raise();
    activateWindow();
}

void PopoverWindow::showAnew() {
    // show() does nothing on a visible window, so it has to be hidden first. This also runs
    // hideEvent() and showEvent(), which restarts the 150 milliseconds that present() looks at.
    hide();
    show();
    raise();
    activateWindow();
}

void PopoverWindow::dragEnterEvent(QDragEnterEvent* event) {
    // A drag has to be accepted here for Qt to send the move and drop events that follow. It is
    // refused when nobody takes files or when the drag carries no file paths.
    if (actions_.dropFiles && !droppedFilePaths(event->mimeData()).empty()) event->acceptProposedAction();
    else event->ignore();
}

void PopoverWindow::dragMoveEvent(QDragMoveEvent* event) {
    // Each move is answered by itself, with the same test as on entering, so the pointer shows the
    // same answer over the whole panel.
    if (actions_.dropFiles && !droppedFilePaths(event->mimeData()).empty()) event->acceptProposedAction();
    else event->ignore();
}

void PopoverWindow::dropEvent(QDropEvent* event) {
    auto paths = droppedFilePaths(event->mimeData());
    // The test is made again on the dropped data itself, so the deferred call below can rely on a
    // set action and at least one path.
    if (!actions_.dropFiles || paths.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Handed over once the drop has returned, so the program the files came from is not held up.
    QTimer::singleShot(0, this, [this, paths = std::move(paths)] { actions_.dropFiles(paths); });
}

void PopoverWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The height is what refresh() measures later growth against, and the time tells present()
    // that the window has only just come up.
    shownHeight_ = height();
    shownAt_ = std::chrono::steady_clock::now();
    // However it comes up (the tray, a second launch, no tray at all), the tests read where it is.
    reportLayout();
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    if (std::getenv("QUILLMERE_TEST_LAYOUT")) {
        std::fputs("layout hidden\n", stdout);
        // Output to a pipe is buffered, so without the flush a waiting test would not see the line
        // until much later.
        std::fflush(stdout);
    }
    QWidget::hideEvent(event);
}

void PopoverWindow::reportLayout() {
    // For the end-to-end tests, which click by text: every label and button with its centre on
    // the screen, once the layout has settled.
    if (!std::getenv("QUILLMERE_TEST_LAYOUT")) return;
    // The timer has this window as its context, so it is dropped if the window goes first. Several
    // calls within the delay each print a full report; all of them read the content there is when
    // they fire, not the one they were asked for.
    QTimer::singleShot(150, this, [this] {
        // The panel may have been hidden during the delay, and positions on the screen would then
        // mean nothing.
        if (!isVisible()) return;
        std::string lines = "layout begin\n";
        for (const auto* label : content_->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            // Some labels hold markup, and the tests look for what a person reads: a coloured dot
            // in a span followed by a status is reported as the dot and the status alone.
            lines += "layout label " + reportedText(QTextDocumentFragment::fromHtml(label->text()).toPlainText()) + "\n";
        }
        for (const auto* button : content_->findChildren<QAbstractButton*>()) {
            const QPoint centre = clickPoint(button);
            // The centre comes first, then the state, then the text, which may hold spaces and so
            // ends the line: `layout button 120 240 enabled Stop`.
            lines += "layout button " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " " +
                     (button->isEnabled() ? "enabled " : "disabled ") + reportedText(button) + "\n";
            if (!widgets::followsButtonStyle(button)) lines += "layout unstyled " + reportedText(button) + "\n";
            // A check box is a button to click, and also said to be one, with its state (but a menu
            // item's, which is a menu row).
            if (const auto* check = qobject_cast<const QCheckBox*>(button); check && !check->property("menuItem").toBool())
                lines += "layout check " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " " +
                         (check->isChecked() ? "on " : "off ") + reportedText(button) + "\n";
        }
        const QRect frame = frameGeometry();
        lines += "layout frame " + std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " +
                 std::to_string(frame.width()) + " " + std::to_string(frame.height()) + "\n";
        // The report is gathered in one string and written in one go, so a reader can take
        // everything between `layout begin` and `layout end` as one state of the panel.
        std::fputs((lines + "layout end\n").c_str(), stdout);
        std::fflush(stdout);
    });
}

void PopoverWindow::showPage(bool devices) {
    // The flag changes at once and the redraw waits for the event loop, because the caller is
    // often a button on the page about to be replaced. A refresh() that comes in between already
    // draws the right page.
    devicesPage_ = devices;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void PopoverWindow::addDevicesPage(QVBoxLayout* layout) {
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* back = new widgets::HostButton("\u2039 Back", widgets::HostButtonStyle::Kind::quiet);
    QObject::connect(back, &QPushButton::clicked, this, [this] { showPage(false); });
    header->addWidget(back);
    header->addStretch();
    auto* title = new QLabel("My Devices");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title);
    header->addStretch();
    // Balances the Back button on the other side, so that the title between the two stretches sits
    // near the middle of the row.
    header->addSpacing(52);
    layout->addLayout(header);
    layout->addWidget(divider());

    const auto sections = views::myDevicesSections(actions_.myDevices());
    const auto addRow = [&](QVBoxLayout* column, const views::DevicePageRow& row) {
        const QColor dot = row.online ? QColor(52, 199, 89) : QColor(150, 150, 150);
        // The line is rich text, so the name and the detail are escaped: a device called
        // `<b>Den</b>` shows those very characters and cannot change the row's look.
        const QString line = given(row.name).toHtmlEscaped() + "<br><span style='color:" + dot.name() +
                             "'>\u25CF</span> " +
                             "<span style='font-size:small'>" + text(row.detail).toHtmlEscaped() + "</span>";
        const QPixmap symbol = symbolPixmap(row.icon, 20, palette().color(QPalette::WindowText), devicePixelRatioF());
        // Only a row that is marked interactive and also names a computer becomes a button. The
        // others get the plain icon and label further down, which is also the only place the rich
        // text line is used.
        if (row.interactive && row.computer) {
            auto* button = new widgets::MenuRow({given(row.name), text(row.detail), "View", true});
            if (!symbol.isNull()) {
                button->setIcon(QIcon(symbol));
                button->setIconSize(QSize(20, 20));
            }
            if (row.tooltip) button->setToolTip(text(*row.tooltip));
            const auto peer = *row.computer;
            QObject::connect(button, &QPushButton::clicked, this, [this] {
                // Goes back to the main page as well, so the popover does not open on the devices
                // page the next time.
                showPage(false);
                if (actions_.presentWindow) actions_.presentWindow("desktop-viewer", "Remote Desktop");
            });
            column->addWidget(button);
            return;
        }
        auto* item = new QHBoxLayout;
        item->setContentsMargins(8, 6, 8, 6);
        item->setSpacing(8);
        auto* icon = new QLabel;
        icon->setPixmap(symbol);
        icon->setAccessibleName(text(row.icon));
        item->addWidget(icon, 0, Qt::AlignVCenter);
        auto* label = new QLabel(line);
        label->setTextFormat(Qt::RichText);
        if (!row.online) label->setStyleSheet("color: rgba(0,0,0,166);");
        if (row.tooltip) label->setToolTip(text(*row.tooltip));
        item->addWidget(label, 1);
        column->addLayout(item);
    };
    const auto addSection = [&](const char* title, const std::vector<views::DevicePageRow>& rows) {
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* heading = caption(title);
        heading->setStyleSheet("font-weight: 600; color: palette(mid);");
        column->addWidget(heading);
        for (const auto& row : rows) addRow(column, row);
        layout->addLayout(column);
    };
    // This computer's section is always there and takes a list of one row; the two below appear
    // only when they have rows.
    addSection("This Mac", std::vector<views::DevicePageRow>{sections.thisMac});
    if (!sections.computers.empty()) addSection("Computers", sections.computers);
    if (!sections.phones.empty()) addSection("Phones & iPads", sections.phones);
    layout->addWidget(divider());
    auto* manage = rowButton("Manage Devices\u2026");
    QObject::connect(manage, &QPushButton::clicked, this, [this] {
        // The page is reset before the panel hides, so it comes up on the main page the next time.
        // The redraw this schedules runs on the hidden panel, where it is neither placed nor
        // reported.
        showPage(false);
        hide();
        if (actions_.manageDevices) actions_.manageDevices();
    });
    layout->addWidget(manage);
}

void PopoverWindow::addHeader(QVBoxLayout* layout) {
    popover::HeaderFacts facts;
    facts.status = server_.status();
    facts.sharingPaused = server_.sharingPaused();
    facts.pendingRequests = server_.pending().size();
    facts.connectedDevices = server_.connectedDeviceIDs().size();
    facts.anyConnection = !server_.connected().empty();
    // Remote access reports its own state once it runs; until then access from away is checked.
    facts.away = actions_.away ? actions_.away()
                               : popover::awaySummary({RemoteAccess::Status::Case::checking, {}}, false, std::nullopt);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* icon = new QLabel;
    const IconState state = iconState(facts.pendingRequests, false, facts.connectedDevices, false);
    icon->setPixmap(QPixmap::fromImage(drawTrayIcon(state, devicePixelRatioF() * 32 / 18.9, palette().color(QPalette::WindowText))));
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel("Quillmere Host");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titles->addWidget(title);
    const QColor dot = colourOf(popover::statusColor(facts), palette());
    // HexArgb keeps the alpha of a dimmed dot; the default form of name() leaves it out and would
    // draw the dot at full strength.
    auto* status = caption(QString("<span style='color:%1'>\u25CF</span> %2")
                               .arg(dot.name(QColor::HexArgb), text(popover::statusText(facts)).toHtmlEscaped()));
    status->setTextFormat(Qt::RichText);
    status->setToolTip(text(popover::statusHelp(facts)));
    status->setObjectName("status");
    titles->addWidget(status);
    // The titles take the row's whole width, so the status line wraps only where it must.
    header->addLayout(titles, 1);
    layout->addLayout(header);
}

void PopoverWindow::addDesktopCards(QVBoxLayout* layout) {
    auto* sharing = actions_.desktopSharing ? actions_.desktopSharing() : nullptr;
    // Null when the host has no desktop sharing parts; the popover then simply has no cards.
    if (!sharing) return;
    using Kind = widgets::HostButtonStyle::Kind;
    for (const auto& session : sharing->sessions()) {
        // A session that nobody is viewing gets no card, though the title of the Desktop Access
        // row still counts it.
        if (!session->viewing) continue;
        auto [card, box] = tintedPanel("desktopCard", "rgba(128,128,128,30)", 10, 8);
        auto* first = new QHBoxLayout;
        first->setSpacing(8);
        // Orange marks a session whose viewer may also control this computer, green one that only
        // watches. The accessible name below says the same for those who cannot see the colour.
        const QColor dot = session->control ? colourOf(popover::StateColor::orange, palette())
                                            : colourOf(popover::StateColor::green, palette());
        auto* mark = new QLabel(QString("<span style='color:%1'>\u25CF</span>").arg(dot.name()));
        mark->setTextFormat(Qt::RichText);
        mark->setAccessibleName(session->control ? "orange" : "green");
        first->addWidget(mark);
        auto* name = new QLabel;
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        // The middle is cut out, so the start and the end of a long name stay readable; the
        // accessible name keeps all of it.
        name->setText(name->fontMetrics().elidedText(given(session->name), Qt::ElideMiddle, panelWidth - 150));
        name->setAccessibleName(given(session->name));
        first->addWidget(name);
        first->addStretch();
        first->addSpacing(4);
        first->addWidget(caption(text(popover::desktopCardStatus(session->control))));
        box->addLayout(first);
        auto* second = new QHBoxLayout;
        second->setSpacing(8);
        // The buttons act once the click is over: the session's change redraws the popover.
        const std::weak_ptr<desktop::DesktopSharing::Session> weak = session;
        // Wraps an action on a session into a slot: the click only starts a zero timer, and when
        // that fires both the model and the session are looked up again before the action runs.
        const auto later = [this, weak](std::function<void(desktop::DesktopSharing&, const desktop::DesktopSharing::SessionPtr&)> act) {
            return [this, weak, act = std::move(act)] {
                QTimer::singleShot(0, this, [this, weak, act] {
                    auto* model = actions_.desktopSharing ? actions_.desktopSharing() : nullptr;
                    if (const auto session = weak.lock(); model && session) act(*model, session);
                });
            };
        };
        if (session->control) {
            auto* takeBack = new widgets::HostButton("Take Back", Kind::quiet);
            takeBack->setToolTip(popover::takeBackHelp);
            QObject::connect(takeBack, &QPushButton::clicked, this,
                             later([](auto& model, const auto& s) { model.takeBackControl(s); }));
            // Both buttons have a stretch of 1 and share the row evenly; without control Take Back
            // is missing and Stop Sharing fills the row.
            second->addWidget(takeBack, 1);
        }
        auto* stop = new widgets::HostButton("Stop Sharing", Kind::destructive);
        QObject::connect(stop, &QPushButton::clicked, this,
                         later([](auto& model, const auto& s) { model.end(s, "Sharing ended."); }));
        second->addWidget(stop, 1);
        box->addLayout(second);
        layout->addWidget(card);
    }
}

void PopoverWindow::addPairingRequests(QVBoxLayout* layout) {
    // The choices live in pairingPanels_, a member, so a redraw does not reset what the person has
    // ticked. A choice leads only to a new layout report, not to a refresh(). With no `installed`
    // action the private-network permission counts as unavailable.
    pairingPanels_.add(layout, server_, actions_.installed && actions_.installed(), [this] { reportLayout(); });
}

void PopoverWindow::addAttention(QVBoxLayout* layout) {
    if (!actions_.attention) return;
    auto facts = actions_.attention();
    // The action supplies what the rest of the program knows; the facts about pairing come from
    // the server and are filled in here, before the rows are worked out.
    facts.pairingOpen = server_.isPairingOpen();
    if (const auto& refused = server_.refusedPairing()) {
        facts.refusedName = refused->name;
        // Passed as an age and not as a time: a refusal at second 100, drawn at second 130, gives
        // 30. It is worked out per redraw and does not advance in between.
        facts.refusedSecondsAgo = coding::Date::now().unixSeconds() - refused->at.unixSeconds();
    }
    for (const auto& row : popover::attentionRows(facts)) {
        auto* line = new QHBoxLayout;
        auto* warning = caption("\u26A0 " + text(row.text));
        line->addWidget(warning, 1);
        if (row.button) {
            auto* button = new widgets::HostButton(text(*row.button), widgets::HostButtonStyle::Kind::quiet);
            // Copied for the slot, because the rows are a temporary list that is gone when this
            // method returns, while the button lives on.
            const auto action = row.action;
            QObject::connect(button, &QPushButton::clicked, this, [this, action] {
                switch (action) {
                case popover::AttentionAction::fix:
                case popover::AttentionAction::answer:
                    // Hidden first, so that the popover does not lie over the setup window. The
                    // other actions leave it open.
                    hide();
                    if (actions_.presentWindow) actions_.presentWindow("setup", "Quillmere Setup");
                    break;
                case popover::AttentionAction::openLoginItems:
                    if (actions_.openLoginItems) actions_.openLoginItems();
                    break;
                case popover::AttentionAction::allowPairing:
                    server_.openPairing();
                    break;
                case popover::AttentionAction::allowSharingAgain:
                    if (actions_.allowSharingAgain) actions_.allowSharingAgain();
                    break;
                case popover::AttentionAction::none:
                    break;
                }
            });
            line->addWidget(button);
        }
        layout->addLayout(line);
    }
}

void PopoverWindow::addPairingBanner(QVBoxLayout* layout) {
    if (!popover::showsPairingBanner(server_.isPairingOpen(), server_.pending().size(), server_.sharingPaused())) return;
    auto [banner, box] = tintedPanel("banner", "rgba(10,132,255,26)", 8, 4);
    auto* line = new QHBoxLayout;
    auto* ready = new QLabel("Ready to pair");
    QFont bold = ready->font();
    bold.setBold(true);
    ready->setFont(bold);
    line->addWidget(ready);
    line->addStretch();
    // Pairing can be open without an end time; the banner then has neither a countdown nor a Stop
    // button.
    if (const auto until = server_.pairingOpenUntil()) {
        auto* countdown = caption({});
        countdown->setObjectName("countdown");
        const auto deadline = *until;
        // The rest is worked out from the clock at each tick and not counted down, so a late tick
        // cannot make it drift: with the deadline 60 seconds away it passes 60, and after a tick
        // that came 3 seconds later, 57.
        const auto tick = [countdown, deadline] {
            countdown->setText(text(popover::pairingCountdownText(deadline.unixSeconds() - coding::Date::now().unixSeconds())));
        };
        // Called once by hand, since the timer first fires after a second and the label would be
        // empty until then.
        tick();
        // The timer is the label's child, so it ends with the label when a redraw replaces the
        // content; otherwise each redraw would leave one more running.
        auto* timer = new QTimer(countdown);
        QObject::connect(timer, &QTimer::timeout, countdown, tick);
        timer->start(1000);
        line->addWidget(countdown);
        auto* stop = new widgets::HostButton("Stop", widgets::HostButtonStyle::Kind::quiet);
        QObject::connect(stop, &QPushButton::clicked, this, [this] { server_.closePairing(); });
        line->addWidget(stop);
    }
    box->addLayout(line);
    box->addWidget(caption(text(popover::pairingBannerHint(server_.displayName()))));
    layout->addWidget(banner);
}

void PopoverWindow::addConnected(QVBoxLayout* layout) {
    const auto devices = server_.connectedDeviceIDs();
    if (devices.empty()) return;
    auto* section = new QVBoxLayout;
    section->setSpacing(6);
    auto* label = caption("Connected");
    section->addWidget(label);
    for (const auto& device : devices) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(given(device.name)));
        const auto at = popover::connectionTime(device.connectedAt);
        auto* time = caption(text(at));
        time->setAccessibleName(text(popover::connectedAtLabel(at)));
        row->addWidget(time);
        row->addStretch();
        auto* disconnect = new widgets::HostButton("Disconnect", widgets::HostButtonStyle::Kind::quiet);
        // The device is captured by value: the list it comes from is local to this method, and the
        // click comes long after.
        QObject::connect(disconnect, &QPushButton::clicked, this, [this, device] { server_.endSessionByOwner(device); });
        row->addWidget(disconnect);
        section->addLayout(row);
        section->addWidget(caption(text(popover::permissionLine(server_.permissionFlags(device.device), server_.allowConsole()))));
    }
    auto* outgoing = actions_.outgoing ? actions_.outgoing() : nullptr;
    // The hint shows only while it is of use: the popover takes files, at least one connected
    // phone can receive them, and the Transfers section has nothing to show.
    if (actions_.dropFiles && !server_.fileReceivingPhones().empty() && (!outgoing || outgoing->transfers().empty())) {
        section->addWidget(caption("To send a file, drop it here or on the menu bar icon, or right-click it in Finder and "
                                   "choose Send to iPhone."));
    }
    layout->addLayout(section);
}

void PopoverWindow::addSSH(QVBoxLayout* layout) {
    const auto connections = actions_.sshConnections ? actions_.sshConnections() : std::vector<service_relay::Connection>{};
    if (connections.empty()) return;
    auto* section = new QVBoxLayout;
    section->setSpacing(6);
    section->addWidget(caption("SSH"));
    for (const auto& connection : connections) {
        auto* row = new QHBoxLayout;
        auto* symbol = new QLabel;
        symbol->setPixmap(symbolPixmap("terminal", 14, palette().color(QPalette::WindowText), devicePixelRatioF()));
        row->addWidget(symbol);
        row->addWidget(new QLabel(given(connection.name)));
        // The connection's start is a system clock time; it is converted so that this list and the
        // connected devices use the same wording.
        const auto at = popover::connectionTime(coding::Date::fromSystemClock(connection.since));
        auto* time = caption(text(at));
        time->setAccessibleName(text(popover::connectedAtLabel(at)));
        row->addWidget(time);
        row->addStretch();
        auto* disconnect = new widgets::HostButton("Disconnect", widgets::HostButtonStyle::Kind::quiet);
        disconnect->setAccessibleName(text(popover::sshDisconnectLabel(connection.name)));
        QObject::connect(disconnect, &QPushButton::clicked, this, [this, connection] {
            // The connection is copied a second time into the timer's closure, as the slot that
            // holds the first copy goes away with its button in the redraw.
            QTimer::singleShot(0, this, [this, connection] { server_.sshConnectionEnded(connection); });
        });
        row->addWidget(disconnect);
        section->addLayout(row);
    }
    section->addWidget(caption(popover::sshSectionNote));
    layout->addLayout(section);
}

void PopoverWindow::addTransfers(QVBoxLayout* layout) {
    auto* outgoing = actions_.outgoing ? actions_.outgoing() : nullptr;
    if (!outgoing || outgoing->transfers().empty()) return;
    // Whether a row can be retried is asked now, for each transfer; the section is then a snapshot
    // that stays as it is until the next refresh().
    const auto section =
        popover::sendingSection(outgoing->transfers(), [outgoing](const coding::Uuid& id) { return outgoing->canRetry(id); });
    // The buttons change the list, which redraws the popover: each acts once the click is over.
    const auto later = [this, outgoing](std::function<void(transfers::OutgoingTransfers&)> act) {
        return [this, outgoing, act = std::move(act)] { QTimer::singleShot(0, this, [outgoing, act] { act(*outgoing); }); };
    };
    const auto link = [](const QString& title) { return new widgets::LinkButton(title); };
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    auto* header = new QHBoxLayout;
    auto* label = caption("Transfers");
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    header->addWidget(label);
    header->addStretch();
    if (section.clear) {
        auto* clear = link("Clear");
        QObject::connect(clear, &QPushButton::clicked, this, later([](auto& engine) { engine.clearFinished(); }));
        header->addWidget(clear);
    }
    box->addLayout(header);
    for (const auto& row : section.rows) {
        auto* item = new QVBoxLayout;
        item->setSpacing(3);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        auto* symbol = new QLabel;
        symbol->setPixmap(symbolPixmap(row.symbol, 14, colourOf(row.color, palette()), devicePixelRatioF()));
        symbol->setAccessibleName(text(row.symbol));
        line->addWidget(symbol);
        auto* name = new QLabel;
        name->setText(name->fontMetrics().elidedText(given(row.name), Qt::ElideMiddle, panelWidth - 110));
        name->setAccessibleName(given(row.name));
        line->addWidget(name, 1);
        if (row.retry) {
            auto* retry = link("Retry");
            // Only the id is kept for the click, by value: the row belongs to the local section,
            // and the transfer may have moved in the list by then.
            QObject::connect(retry, &QPushButton::clicked, this, later([id = row.id](auto& engine) { engine.retry(id); }));
            line->addWidget(retry);
        }
        if (row.stop) {
            auto* stop = new widgets::SymbolButton(QString::fromUtf8("\u2715"), "Stop sending");
            QObject::connect(stop, &QPushButton::clicked, this, later([id = row.id](auto& engine) { engine.cancel(id); }));
            line->addWidget(stop);
        }
        item->addLayout(line);
        if (row.progress) {
            auto* bar = new QProgressBar;
            // The range comes before the value, as QProgressBar ignores a value outside its range
            // and the default one ends at 100. The fraction is scaled to a thousand steps: 0.3337
            // becomes 333, the cast dropping the rest.
            bar->setRange(0, 1000);
            bar->setValue(int(*row.progress * 1000));
            bar->setTextVisible(false);
            bar->setFixedHeight(6);
            item->addWidget(bar);
        }
        auto* status = caption(text(row.status));
        status->setAccessibleName(text(row.status));
        item->addWidget(status);
        box->addLayout(item);
    }
    layout->addLayout(box);
}

void PopoverWindow::addReceived(QVBoxLayout* layout) {
    const auto files = actions_.receivedFiles ? actions_.receivedFiles() : std::vector<Actions::ReceivedFile>{};
    if (files.empty()) return;
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    auto* header = new QHBoxLayout;
    auto* label = caption("Received");
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    header->addWidget(label);
    header->addStretch();
    auto* clear = new widgets::LinkButton("Clear");
    // The list changes, which redraws the popover: it goes once the click is over.
    QObject::connect(clear, &QPushButton::clicked, this, [this] {
        QTimer::singleShot(0, this, [this] {
            if (actions_.clearReceived) actions_.clearReceived();
        });
    });
    header->addWidget(clear);
    box->addLayout(header);
    const QString home = QDir::homePath();
    for (const auto& file : files) {
        auto* item = new QVBoxLayout;
        item->setSpacing(3);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        auto* symbol = new QLabel;
        symbol->setPixmap(symbolPixmap("arrow.down.circle", 14, colourOf(popover::StateColor::green, palette()), devicePixelRatioF()));
        line->addWidget(symbol);
        auto* name = new QLabel;
        name->setText(name->fontMetrics().elidedText(given(file.name), Qt::ElideMiddle, panelWidth - 130));
        name->setAccessibleName(given(file.name));
        line->addWidget(name, 1);
        auto* open = new widgets::LinkButton("Open Folder");
        const QString folder = QString::fromStdString(file.folder);
        // The folder is copied into the slot, and the panel hides before the file manager is
        // opened. fromLocalFile() takes the path literally, so a `#` or a space in a folder's name
        // does not break the address.
        QObject::connect(open, &QPushButton::clicked, this, [this, folder] {
            hide();
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        });
        line->addWidget(open);
        item->addLayout(line);
        item->addWidget(caption(text(popover::receivedDetail(file.folder, file.at, home.toStdString()))));
        box->addLayout(item);
    }
    layout->addLayout(box);
}

void PopoverWindow::addRows(QVBoxLayout* layout) {
    const bool paused = server_.sharingPaused();
    // Makes the slot for a row that opens a window: the popover hides first, then the window is
    // presented. The strings are moved into the slot, as it outlives this call.
    const auto present = [this](std::string scene, std::string title) {
        return [this, scene = std::move(scene), title = std::move(title)] {
            hide();
            if (actions_.presentWindow) actions_.presentWindow(scene, title);
        };
    };
    auto* top = new QVBoxLayout;
    top->setSpacing(0);
    const auto add = [&](QVBoxLayout* group, QPushButton* button, std::function<void()> action, bool enabled = true) {
        // A disabled button sends no click, so the actions need no test of their own for the state
        // that disabled them.
        button->setEnabled(enabled);
        QObject::connect(button, &QPushButton::clicked, this, std::move(action));
        group->addWidget(button);
    };
    add(top, rowButton("View a Computer\u2026"), present("desktop-viewer", "Remote Desktop"));
    // Pausing closes the ways to let others in: this row and those for pairing, adding a computer
    // and inviting. Viewing another computer stays possible.
    add(top, rowButton("Share My Screen\u2026"), present("desktop-offer", "Share My Screen"), !paused);
    auto* sharing = actions_.desktopSharing ? actions_.desktopSharing() : nullptr;
    add(top, rowButton(text(popover::desktopAccessTitle(sharing ? sharing->sessions().size() : 0))),
        present("desktop-access", "Desktop Access"));
    layout->addLayout(top);
    layout->addWidget(divider());
    auto* first = new QVBoxLayout;
    first->setSpacing(0);
    // A menu item that is a check box: its box starts where the rows' titles do, and its title is
    // a menu item's, in title case.
    auto* pause = new QCheckBox("Pause Sharing");
    pause->setProperty("menuItem", true);
    // Set before the signal is connected; the other way round, each redraw while paused would send
    // the state back to the server as if the person had ticked the box.
    pause->setChecked(paused);
    QObject::connect(pause, &QCheckBox::toggled, this, [this](bool on) { server_.setSharingPaused(on); });
    auto* pauseRow = new QHBoxLayout;
    pauseRow->setContentsMargins(widgets::MenuRow::horizontalInset, widgets::MenuRow::verticalInset - 2, 0,
                                 widgets::MenuRow::verticalInset - 2);
    pauseRow->addWidget(pause);
    first->addLayout(pauseRow);
    // While pairing is open there is nothing to start, so the row is left out, and
    // addPairingBanner() shows the open pairing instead when its own conditions hold.
    if (!server_.isPairingOpen()) {
        add(first, rowButton("Pair New Device\u2026", "Nearby"), [this] { server_.openPairing(); }, !paused);
    }
    add(first, rowButton("Add Computer\u2026"), present("computer", "Add Computer"), !paused);
    add(first, rowButton("Invite a Phone\u2026", "QR code"), present("invite", "Invite a Phone"), !paused);
    layout->addLayout(first);
    layout->addWidget(divider());

    auto* second = new QVBoxLayout;
    second->setSpacing(0);
    if (actions_.myDevices) {
        auto* devices = rowButton("My Devices", {}, {}, true);
        devices->setToolTip("Shows the devices on your Quillmere network");
        // The one row that changes the page inside the popover, so it does not hide the panel; the
        // chevron marks that.
        add(second, devices, [this] { showPage(true); });
    }
    add(second, rowButton("Settings\u2026", {}, "\u2318,"), present("main", "Quillmere Host"));
    // The row is missing in two cases: no action was given, or the action says that there is no
    // updater to offer. Its title and whether it is enabled are read at each redraw.
    if (actions_.updateRow)
        if (const auto row = actions_.updateRow())
            add(second, rowButton(text(row->title)), [this] {
                if (actions_.checkForUpdates) actions_.checkForUpdates();
            }, row->enabled);
    add(second, rowButton("Quit Quillmere Host", {}, "\u2318Q"), [this] {
        if (actions_.quit) actions_.quit();
    });
    layout->addLayout(second);
}

}  // namespace qm::host::app
