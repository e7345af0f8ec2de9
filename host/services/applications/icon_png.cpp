// Icons come from the icon theme (the desktop's, or hicolor when the platform names none), a file
// when Icon= is a path, or the legacy pixmaps folder; they are drawn onto a transparent square.
#include <QBuffer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>

#include "host/services/applications/app_catalog.h"

namespace qm::host {
namespace {

// Platform themes without a desktop behind them (offscreen, plain xcb) give Qt no icon folders
// and no theme: add the XDG ones once, and fall back to hicolor, which every theme extends.
void prepareThemeLookup() {
    static bool done = false;
    if (done) return;
    done = true;
    QStringList paths = QIcon::themeSearchPaths();
    auto add = [&](const QString& dir) {
        if (dir.startsWith('/') && !paths.contains(dir)) paths << dir;
    };
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    add(dataHome.startsWith('/') ? dataHome + QStringLiteral("/icons")
                                 : qEnvironmentVariable("HOME") + QStringLiteral("/.local/share/icons"));
    add(qEnvironmentVariable("HOME") + QStringLiteral("/.icons"));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const auto& dir : dataDirs.split(':', Qt::SkipEmptyParts)) add(dir + QStringLiteral("/icons"));
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
}

QIcon findIcon(const QString& name) {
    if (name.isEmpty()) return {};
    if (name.startsWith('/')) return QFileInfo(name).isFile() ? QIcon(name) : QIcon();
    prepareThemeLookup();
    QIcon icon = QIcon::fromTheme(name);
    if (!icon.isNull()) return icon;
    for (const char* ext : {".png", ".svg", ".xpm"}) {
        const QString path = QStringLiteral("/usr/share/pixmaps/") + name + QLatin1String(ext);
        if (QFileInfo(path).isFile()) return QIcon(path);
    }
    return {};
}

}  // namespace

void prepareIconRendering() {
    if (QCoreApplication::instance()) return;
    static char name[] = "quillmere-host";
    static char platformOption[] = "-platform";
    static char platformName[] = "offscreen";
    static char* argv[] = {name, platformOption, platformName, nullptr};
    static int argc = 3;
    // Lives as long as the process, as the program's own application object would.
    new QGuiApplication(argc, argv);
}

std::optional<std::vector<std::uint8_t>> renderIconPNG(const platform_applications::DesktopApp& app, int edge) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || edge <= 0) return std::nullopt;
    const QIcon icon = findIcon(QString::fromStdString(app.entry.icon));
    if (icon.isNull()) return std::nullopt;
    QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icon.paint(&painter, QRect(0, 0, edge, edge));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty()) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qm::host
