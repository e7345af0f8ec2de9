#include "host/shell/app/tray_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace qm::host::app {

IconState iconState(std::size_t pendingRequests, bool desktopWaiting, std::size_t connectedDevices, bool desktopViewing) {
    if (pendingRequests > 0 || desktopWaiting) return IconState::attention;
    if (connectedDevices > 0 || desktopViewing) return IconState::connected;
    return IconState::idle;
}

QString iconLabel(IconState state) {
    switch (state) {
    case IconState::attention:
        return QStringLiteral("Quillmere access request");
    case IconState::connected:
        return QStringLiteral("Quillmere Host, device connected");
    case IconState::idle:
        break;
    }
    return QStringLiteral("Quillmere Host");
}

QColor trayInk(platform_desktop_settings::PanelShade panel, const QColor& text) {
    using platform_desktop_settings::PanelShade;
    switch (panel) {
        case PanelShade::dark: return QColor(0xf6, 0xf5, 0xf4);   // GNOME's light symbols on its dark top bar
        case PanelShade::light: return QColor(0x2e, 0x34, 0x36);  // the dark symbols of a light panel
        case PanelShade::unknown: break;
    }
    return text;
}

QImage drawTrayIcon(IconState state, double scale, const QColor& ink) {
    // The drawing is 27 x 22 units at 0.7 points per unit, its origin at the top left here.
    constexpr double unit = 0.7;
    const int width = int(std::ceil(27 * unit * scale - 1e-9));
    const int height = int(std::ceil(22 * unit * scale - 1e-9));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(unit * scale, unit * scale);
    // Screen, stroked 2 units wide.
    painter.setPen(QPen(ink, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(1, 1, 25, 15.5), 4, 4);
    // Stand.
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRoundedRect(QRectF(9, 19.5, 9, 2.5), 1.25, 1.25);
    if (state != IconState::idle) {
        // A transparent ring cut around the dot, then the dot.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.drawEllipse(QRectF(16, 11, 12, 12));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setBrush(state == IconState::attention ? QColor(255, 149, 0) : QColor(52, 199, 89));
        painter.drawEllipse(QRectF(17.5, 12.5, 9, 9));
    }
    painter.end();
    image.setDevicePixelRatio(scale);
    return image;
}

}  // namespace qm::host::app
