#include "host/widgets/symbols.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <string>

namespace qm::host::widgets {

namespace {

// Drawn on a 24-unit square with `currentColor` for the stroke and fill, replaced when drawn.
struct BundledSymbol {
    std::string_view name;
    std::string_view svg;
    const char* themeName;  // the icon theme's name of the same meaning
};

constexpr BundledSymbol bundledSymbols[] = {
    {"iphone",
     R"(<rect x="6" y="1.5" width="12" height="21" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <rect x="10" y="3.5" width="4" height="1.2" rx="0.6" fill="currentColor"/>)",
     "phone"},
    {"terminal",
     R"(<rect x="2" y="3.5" width="20" height="17" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M6.5 9l3.5 3-3.5 3M12 15.5h5" fill="none" stroke="currentColor" stroke-width="1.6"/>)",
     "utilities-terminal"},
    {"ipad",
     R"(<rect x="3" y="2" width="18" height="20" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <circle cx="12" cy="19.5" r="0.9" fill="currentColor"/>)",
     "tablet"},
    {"laptopcomputer",
     R"(<rect x="4" y="4" width="16" height="11" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M1.5 18.5h21l-1 1.5h-19z" fill="currentColor"/>)",
     "computer-laptop"},
    {"desktopcomputer",
     R"(<rect x="2" y="3" width="20" height="13" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M10 16v3.5M14 16v3.5M7.5 20.5h9" stroke="currentColor" stroke-width="1.6" fill="none"/>)",
     "computer"},
    {"arrow.up.circle",
     R"(<circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M12 17.5V7M7.5 11.5L12 7l4.5 4.5" fill="none" stroke="currentColor" stroke-width="1.8"/>)",
     "go-up"},
    {"arrow.down.circle",
     R"(<circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M12 6.5V17M7.5 12.5L12 17l4.5-4.5" fill="none" stroke="currentColor" stroke-width="1.8"/>)",
     "go-down"},
    {"pause.circle",
     R"(<circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M9.5 7.5v9M14.5 7.5v9" fill="none" stroke="currentColor" stroke-width="2"/>)",
     "media-playback-pause"},
    {"checkmark.circle.fill",
     R"(<circle cx="12" cy="12" r="11" fill="currentColor"/>
        <path d="M6.5 12.5l3.5 3.5 7.5-8" fill="none" stroke="#ffffff" stroke-width="2.2"/>)",
     "emblem-ok"},
    {"xmark.circle",
     R"(<circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="1.6"/>
        <path d="M8 8l8 8M16 8l-8 8" fill="none" stroke="currentColor" stroke-width="1.8"/>)",
     "process-stop"},
    {"exclamationmark.triangle.fill",
     R"(<path d="M12 1.8L23 21.5H1z" fill="currentColor"/>
        <path d="M12 8.5v6.5" stroke="#ffffff" stroke-width="2.2"/><circle cx="12" cy="18" r="1.3" fill="#ffffff"/>)",
     "dialog-warning"},
};

const BundledSymbol* findSymbol(std::string_view name) {
    for (const auto& symbol : bundledSymbols)
        if (symbol.name == name) return &symbol;
    return nullptr;
}

}  // namespace

bool hasBundledSymbol(std::string_view name) { return findSymbol(name) != nullptr; }

QPixmap symbolPixmap(std::string_view name, int size, const QColor& colour, qreal ratio) {
    const int pixels = qMax(1, qRound(size * ratio));
    const auto* symbol = findSymbol(name);
    const auto themed = [&](const QString& themeName) {
        const QIcon icon = QIcon::fromTheme(themeName);
        return icon.isNull() ? QPixmap() : icon.pixmap(QSize(size, size), ratio);
    };
    if (!symbol) return themed(QString::fromUtf8(name.data(), qsizetype(name.size())));
    std::string drawing = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">";
    drawing += symbol->svg;
    drawing += "</svg>";
    const std::string hex = colour.name(QColor::HexRgb).toStdString();
    for (auto at = drawing.find("currentColor"); at != std::string::npos; at = drawing.find("currentColor", at))
        drawing.replace(at, 12, hex);
    QSvgRenderer renderer(QByteArray::fromStdString(drawing));
    if (!renderer.isValid()) return themed(QString::fromUtf8(symbol->themeName));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(colour.alphaF());
        renderer.render(&painter);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace qm::host::widgets
