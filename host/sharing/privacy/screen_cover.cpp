/*
 * Puts up the cover in two steps, so that captures can leave it out before it appears. The show
 * method makes the windows unmapped and writes their numbers to the exclusion, and refresh maps
 * them when handed those same numbers. Taking it down runs the other way: windows first, exclusion
 * last. The list of windows is the state: while it is empty the cover is down, and hide and
 * refresh do nothing.
 */
#include "host/sharing/privacy/screen_cover.h"
#include "host/wording/linux_words.h"

#include "host/sharing/privacy/capture_privacy.h"
#include "platform/capture/window_exclusion.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>

#include <vector>

namespace qm::host::privacy {

namespace {

class CoverWindow final : public QRasterWindow {
public:
    explicit CoverWindow(QScreen* screen) {
        setScreen(screen);
        // The flags are set before create, so the native window is made with them from the start.
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                 Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
        setGeometry(screen->geometry());
        // Makes the native window without mapping it, which gives it a number while nothing is
        // visible yet.
        create();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), Qt::black);
        QFont font = painter.font();
        font.setPixelSize(18);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        // An alpha of 128 out of 255 draws the text at about half strength over the black.
        painter.setPen(QColor(255, 255, 255, 128));
        painter.drawText(QRect(QPoint(), size()), Qt::AlignCenter, QString::fromStdString(wording::linuxWords(ScreenCover::message)));
    }
};

}  // namespace

struct ScreenCover::Impl {
    std::shared_ptr<platform_capture::WindowExclusion> exclusion;
    std::vector<std::unique_ptr<CoverWindow>> windows;
    bool revealed = false;
};

ScreenCover::ScreenCover(std::shared_ptr<platform_capture::WindowExclusion> exclusion) : impl_(std::make_unique<Impl>()) {
    impl_->exclusion = std::move(exclusion);
}

ScreenCover::~ScreenCover() { hide(); }

std::optional<ScreenCover::Windows> ScreenCover::show() {
    if (!impl_->windows.empty()) return std::nullopt;
    for (QScreen* screen : QGuiApplication::screens()) impl_->windows.push_back(std::make_unique<CoverWindow>(screen));
    const auto numbers = windowNumbers();
    // The set holds one entry per numbered window, so a smaller size means a window lacks a
    // number: two screens with one number take everything down again. An empty set covers having
    // no screens.
    if (numbers.empty() || numbers.size() != impl_->windows.size()) {
        hide();
        return std::nullopt;
    }
    // Every frame read from now on leaves the cover out, before it is ever mapped.
    if (impl_->exclusion) impl_->exclusion->setCover(numbers);
    return numbers;
}

ScreenCover::Windows ScreenCover::windowNumbers() const {
    Windows out;
    // The handle is tested first because winId would otherwise create a native window.
    for (const auto& window : impl_->windows)
        if (window->handle())
            if (auto number = windowNumber(std::uint64_t(window->winId()))) out.insert(*number);
    return out;
}

void ScreenCover::refresh(const Windows& expected) {
    // A late confirmation must not map a newer cover: if {5, 6} was shown, hidden and replaced by
    // {8, 9}, a call with {5, 6} does nothing.
    if (impl_->windows.empty() || windowNumbers() != expected) return;
    for (const auto& window : impl_->windows) {
        window->show();
        window->raise();
    }
    // Requests to the window system are sent and handled before the cover is reported as revealed.
    QGuiApplication::sync();
    impl_->revealed = true;
}

void ScreenCover::hide() {
    // Makes repeated calls harmless, including the destructor's, and leaves the exclusion
    // untouched when this cover isn't up.
    if (impl_->windows.empty()) return;
    for (const auto& window : impl_->windows) window->hide();
    impl_->windows.clear();
    impl_->revealed = false;
    // The server has taken the windows down before the captures stop leaving them out.
    QGuiApplication::sync();
    if (impl_->exclusion) impl_->exclusion->setCover({});
}

bool ScreenCover::revealed() const { return impl_->revealed; }

}  // namespace qm::host::privacy
