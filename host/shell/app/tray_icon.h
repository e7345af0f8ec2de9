// The tray icon: a small screen on a stand, with an orange dot while someone waits for the
// user's answer and a green one while a device is connected. Drawn as vectors at the screen's
// pixel ratio, in a colour for the panel it sits on (trayInk): light on a dark panel, dark on a
// light one, whatever the applications' colours; the palette's text colour only where nothing
// tells what the panel is.
#pragma once

#include "platform/desktop_settings/panel_shade.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <cstddef>

namespace qm::host::app {

enum class IconState { idle, connected, attention };

// attention: a pairing request or a desktop-sharing session waits; connected: a device is
// connected or a computer is viewing; idle otherwise.
IconState iconState(std::size_t pendingRequests, bool desktopWaiting, std::size_t connectedDevices, bool desktopViewing);
QString iconLabel(IconState state);
// Added to the label while the desktop shows that the screen is shared.
inline const QString sharingLabel = QStringLiteral("the screen is shared");
// 18.9 x 15.4 points at `scale` device pixels per point; `ink` draws the symbol.
QImage drawTrayIcon(IconState state, double scale, const QColor& ink);
// The symbol's colour on the tray's panel: the light or dark symbols' colour of the desktops'
// own panels, or `text` (the palette's) where the panel's shade is unknown.
QColor trayInk(platform_desktop_settings::PanelShade panel, const QColor& text);

}  // namespace qm::host::app
