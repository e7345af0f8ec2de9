/*
 * Shows the host either as a tray icon or as the popover in a window, and changes from window to
 * icon once, when a tray turns up. The constructor first guesses the panel's shade from the
 * environment; readPanel() later corrects that guess from screen pixels and redraws. State changes
 * enter through redraw(), which gathers them in iconNow() and paints them in drawIcon(). Whether
 * tray_ is visible is the switch the other methods go by: it decides if redraw() paints, where
 * reopen() shows the popover and whether lookForTray() still has work.
 */
#include "host/shell/app/tray_presence.h"

#include "host/server/log/host_log.h"
#include "host/server/sessions/host_server.h"
#include "host/server/sessions/shell_hooks.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/shell/app/permissions.h"
#include "host/shell/app/popover_window.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/settings/settings_store.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>

namespace qm::host::app {

namespace desktop_settings = platform_desktop_settings;

namespace {

// How often, without a tray, the program looks for one that came later.
constexpr int trayWatchMilliseconds = 2000;
// How long after the icon shows its panel is read (the tray places it first).
constexpr int panelReadDelayMilliseconds = 800;

const char* shadeName(desktop_settings::PanelShade shade) {
    return shade == desktop_settings::PanelShade::dark    ? "dark"
           : shade == desktop_settings::PanelShade::light ? "light"
                                                          : "unknown";
}

}  // namespace

// The shade is worked out before showIcon(), because drawIcon() picks its ink from panelShade_.
TrayPresence::TrayPresence(Parts parts, bool trayAvailable)
    : parts_(std::move(parts)),
      iconDrop_(parts_.executor, [] { return MenuBarIconDrop::trayIconWindows(); },
                [](std::string_view line) { hostLog(std::string(line)); }) {
    const char* desktopNames = std::getenv("XDG_CURRENT_DESKTOP");
    desktopName_ = desktopNames ? desktopNames : "";
    // Only the desktop's name is known at first: swayBar is filled on the next line when sway
    // runs, and besideIcon by readPanel() once the icon has a place.
    panelFacts_ = desktop_settings::PanelFacts{desktopName_, std::nullopt, std::nullopt};
    if (std::getenv("SWAYSOCK")) panelFacts_.swayBar = desktop_settings::runningSwayBarBackground();
    panelShade_ = desktop_settings::trayPanelShade(panelFacts_);

    // The activation reason is ignored, so each kind of click toggles the popover.
    QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason) {
        if (parts_.popover.isVisible()) parts_.popover.hide();
        else showPopover();
    });
    // Files dropped on the tray icon go where drops on the popover go, when the tray gives the
    // icon a window of its own (a legacy tray); otherwise the search gives up quietly.
    iconDrop_.onDrop = parts_.dropFiles;
    if (trayAvailable) {
        hostLog(std::string("tray: the panel is ") + shadeName(panelShade_) +
                (panelFacts_.swayBar ? " (sway's bar)" : ""));
        showIcon();
    } else {
        hostLog("no system tray: the Quillmere Host window stands in for the tray icon");
        // A missing setupComplete counts as not set up, so the window waits for setupClosed().
        if (parts_.settings.boolean("setupComplete").value_or(false)) parts_.popover.show();
        else standInWaitsForSetup_ = true;
    }
    // A tray that appears later takes over from the window.
    QObject::connect(&trayWatch_, &QTimer::timeout, &trayWatch_, [this] { lookForTray(); });
    if (!trayAvailable) trayWatch_.start(trayWatchMilliseconds);

    parts_.shell.reopenHandler = [this] { reopen(); };
    parts_.shell.pairingRequestHandler = parts_.shell.reopenHandler;
}

// Both handlers capture this object and the shell hooks outlive it, so they are emptied here; a
// later pairing request would otherwise call into a destroyed object.
TrayPresence::~TrayPresence() {
    parts_.shell.reopenHandler = nullptr;
    parts_.shell.pairingRequestHandler = nullptr;
}

void TrayPresence::redraw() {
    // Nothing is lost by skipping a hidden icon: showIcon() and lookForTray() draw the current
    // state before they show it.
    if (tray_.isVisible()) drawIcon();
}

void TrayPresence::reopen() {
    if (tray_.isVisible()) showPopover();
    else parts_.popover.present();
}

// Acts at most once. The flag is cleared here or when a tray takes over, so closing a later setup
// window does not bring the popover up again.
void TrayPresence::setupClosed() {
    if (!standInWaitsForSetup_) return;
    standInWaitsForSetup_ = false;
    parts_.popover.show();
}

// One pass over the sessions is enough, as iconState() ranks the results: with one session asking
// and another viewing, the icon shows attention.
IconState TrayPresence::iconNow() const {
    bool asking = false, viewing = false;
    if (parts_.sharing && parts_.sharing->model)
        for (const auto& session : parts_.sharing->model->sessions()) {
            asking = asking || session->isAsking();
            viewing = viewing || session->viewing;
        }
    return iconState(parts_.server.pending().size(), asking, parts_.server.connectedDeviceIDs().size(), viewing);
}

void TrayPresence::drawIcon() {
    const auto state = iconNow();
    QIcon icon;
    const QColor ink = trayInk(panelShade_, QApplication::palette().color(QPalette::WindowText));
    // Two sizes let Qt choose by the screen's pixel ratio: 18.9 x 15.4 points round up to 19 x 16
    // pixels at 1.0 and 38 x 31 at 2.0.
    for (const double scale : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(drawTrayIcon(state, scale, ink)));
    tray_.setIcon(icon);
    // While the desktop shows that the screen is shared (GNOME's top bar), the tray says so.
    tray_.setToolTip(parts_.desktop.showsSharing() ? iconLabel(state) + ", " + sharingLabel : iconLabel(state));
}

void TrayPresence::showPopover() {
    parts_.permissions.refresh();
    parts_.popover.popUpAt(tray_.geometry());
}

// The icon is drawn before show() so that the tray has a picture to place, and the panel is read
// after it, since the geometry means something only once the icon is placed.
void TrayPresence::showIcon() {
    drawIcon();
    tray_.show();
    readPanel();
    iconDrop_.install();
}

void TrayPresence::readPanel() {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    // With tray_ as the context, the delayed call is dropped if this object goes away first.
    QTimer::singleShot(panelReadDelayMilliseconds, &tray_, [this] {
        const QRect at = tray_.geometry();
        // A tray that reports no geometry, or one outside the screens, leaves the first guess in
        // force.
        auto* screen = at.isEmpty() ? nullptr : QGuiApplication::screenAt(at.center());
        if (!screen) return;
        const QRect area = screen->geometry();
        // Two more columns are taken on each side, then cut to the screen. At a pixel ratio of 1,
        // an icon 24 wide at x 1896 on a 1920 wide screen gives a strip from 1894, 26 wide.
        const QRect strip = at.adjusted(-2, 0, 2, 0).intersected(area);
        const QImage picture =
            screen->grabWindow(0, strip.x() - area.x(), strip.y() - area.y(), strip.width(), strip.height()).toImage();
        if (picture.isNull()) return;
        std::vector<desktop_settings::Rgb> samples;
        const auto take = [&](int x, int y) {
            // Columns cut off at the screen's edge are skipped here: in a strip 26 wide with the
            // icon at 2, columns 26 and 27 do not exist, while 0 and 1 still give samples.
            if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height()) return;
            const QColor c = picture.pixelColor(x, y);
            samples.push_back({static_cast<unsigned char>(c.red()), static_cast<unsigned char>(c.green()),
                               static_cast<unsigned char>(c.blue())});
        };
        const int left = at.x() - strip.x(), right = left + at.width();  // the icon's columns
        for (int y = 0; y < picture.height(); ++y)
            for (const int x : {left - 2, left - 1, right, right + 1}) take(x, y);
        // The top and bottom pixels of the icon's outer columns are its corners, which add samples
        // even when a side is cut off.
        for (const int x : {left, left + 1, right - 2, right - 1})
            for (const int y : {0, picture.height() - 1}) take(x, y);
        panelFacts_.besideIcon = desktop_settings::panelColourFrom(samples);
        const auto seen = desktop_settings::trayPanelShade(panelFacts_);
        hostLog(std::string("tray: the panel beside the icon is ") + shadeName(seen) + ", the icon is drawn for it");
        if (seen == panelShade_) return;
        panelShade_ = seen;
        drawIcon();
    });
}

void TrayPresence::lookForTray() {
    if (tray_.isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    hostLog("system tray available: the icon replaces the window");
    // Cleared so that closing the setup window later does not open the popover beside the new
    // icon.
    standInWaitsForSetup_ = false;
    parts_.popover.hide();
    // As a popup the window closes on a click outside it, which suits one opened from an icon.
    // Changing the flags needs a hidden window, hence hide() first.
    parts_.popover.setWindowFlags(Qt::Popup);
    drawIcon();
    tray_.show();
    readPanel();
    trayWatch_.stop();
    iconDrop_.install();
}

}  // namespace qm::host::app
