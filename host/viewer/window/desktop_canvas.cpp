/*
 * Paints the other computer's screen and turns Qt's mouse, wheel, key and input method events into
 * calls on input_. Pictures come in through the viewer's picture handler and are passed to the GUI
 * thread, where showPicture keeps the newest one for paintEvent. The same view() values go into
 * painting and pointer input, so both work from one geometry. Input is released when the canvas
 * loses focus or its window is deactivated, and for the latter the canvas watches its top-level
 * window.
 */
#include "host/viewer/window/desktop_canvas.h"

#include "host/viewer/engine/desktop_viewer.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

namespace qm::host::viewer_window {

namespace {

// Maps by key position in meaning, with no swap of Control and Command: Shift with Super gives the
// shift and command bits.
wire::KeyModifiers modifiersOf(Qt::KeyboardModifiers m) {
    std::uint8_t raw = 0;
    if (m & Qt::ShiftModifier) raw |= wire::KeyModifiers::shift;
    if (m & Qt::ControlModifier) raw |= wire::KeyModifiers::control;
    if (m & Qt::AltModifier) raw |= wire::KeyModifiers::option;
    if (m & Qt::MetaModifier) raw |= wire::KeyModifiers::command;  // Super
    return wire::KeyModifiers(raw);
}

// NoButton gives nothing, so the press and release handlers then send nothing.
std::optional<wire::MouseButton> buttonOf(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton: return wire::MouseButton::left;
    case Qt::RightButton: return wire::MouseButton::right;
    case Qt::NoButton: return std::nullopt;
    default: return wire::MouseButton::middle;  // every other button
    }
}

}  // namespace

DesktopCanvas::DesktopCanvas(viewer::DesktopViewer& viewer, QWidget* parent)
    : QWidget(parent), viewer_(viewer), input_(viewer) {
    // Without tracking, Qt reports moves only while a button is held, and the remote pointer would
    // not follow.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Tells Qt not to clear the background, so paintEvent has to fill the whole area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName("desktopCanvas");
    setProperty("layoutArea", true);
    // The handler can be called off the GUI thread, so it posts the picture to the application
    // object. A posted call may run after the canvas is gone; self is then null and the picture is
    // dropped.
    QPointer<DesktopCanvas> self(this);
    viewer_.setPictureHandler([self](std::shared_ptr<const media::PixelBuffer> picture) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, picture = std::move(picture)]() mutable {
                if (self) self->showPicture(std::move(picture));
            },
            Qt::QueuedConnection);
    });
}

// The viewer is held by reference and must outlive the canvas; clearing the handler stops further
// pictures from being posted.
DesktopCanvas::~DesktopCanvas() { viewer_.setPictureHandler({}); }

// Width and height are in Qt's logical pixels, with the device ratio passed beside them.
viewer::CanvasView DesktopCanvas::view() const {
    return {double(width()), double(height()), devicePixelRatioF(), hasFocus()};
}

// input_ gets the new picture size and scale before the repaint, because paintEvent asks it for
// the rectangle.
void DesktopCanvas::surfaceUpdate() {
    input_.update(viewer_.imageSize(), viewer_.actualSize());
    update();
}

void DesktopCanvas::showPicture(std::shared_ptr<const media::PixelBuffer> picture) {
    // The QImage made below refers to the picture's memory without copying it, so picture_ must be
    // held for as long as image_ is in use.
    picture_ = std::move(picture);
    if (picture_) {
        // BGRA rows are Qt's RGB32 on a little-endian machine: shown without a conversion.
        image_ = QImage(picture_->data(), picture_->width(), picture_->height(), int(picture_->bytesPerRow()),
                        QImage::Format_RGB32);
    } else {
        image_ = QImage();
    }
    update();
}

void DesktopCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image_.isNull() || !viewer_.hasFrame()) {
        if (image_.isNull()) return;
    }
    const auto r = input_.videoRect(view());
    if (r.empty()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(r.x, r.y, r.width, r.height), image_);
}

void DesktopCanvas::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);  // a click takes the keyboard
    if (const auto button = buttonOf(event->button()))
        input_.buttonDown(*button, event->position().x(), event->position().y(), view());
}

void DesktopCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (const auto button = buttonOf(event->button())) input_.buttonUp(*button);
}

// The third argument tells a drag, with some button held, from a plain move.
void DesktopCanvas::mouseMoveEvent(QMouseEvent* event) {
    input_.pointer(event->position().x(), event->position().y(), event->buttons() != Qt::NoButton, view());
}

void DesktopCanvas::wheelEvent(QWheelEvent* event) {
    // Points from precise devices, lines from wheels, as delivered.
    double dx = 0, dy = 0;
    if (!event->pixelDelta().isNull()) {
        dx = event->pixelDelta().x();
        dy = event->pixelDelta().y();
    } else {
        // One wheel notch is 120 units, so an angle of -240 becomes -2 lines; smaller steps stay
        // fractions.
        dx = event->angleDelta().x() / 120.0;
        dy = event->angleDelta().y() / 120.0;
    }
    const bool momentum = event->phase() == Qt::ScrollMomentum;
    if (input_.scroll(dx, dy, momentum, event->modifiers() & Qt::AltModifier, event->position().x(),
                      event->position().y(), view()))
        update();
    event->accept();
}

// The native scan code names the physical key, while the text carries what the local layout made
// of it.
viewer::KeyPress DesktopCanvas::keyPress(const QKeyEvent& event) const {
    return {event.nativeScanCode(), modifiersOf(event.modifiers()), event.text().toStdString()};
}

void DesktopCanvas::keyPressEvent(QKeyEvent* event) {
    const auto route = input_.keyDown(keyPress(*event));
    // Giving up focus leads to focusOutEvent, which releases the input.
    if (route == viewer::CanvasInput::KeyRoute::released) clearFocus();
    // The base class leaves the event unaccepted, so a parent widget can still handle it.
    if (route == viewer::CanvasInput::KeyRoute::ignored) QWidget::keyPressEvent(event);
    else event->accept();
}

void DesktopCanvas::keyReleaseEvent(QKeyEvent* event) {
    if (event->isAutoRepeat()) return;  // the key stays down; its repeats come as presses
    input_.keyUp(keyPress(*event));
    event->accept();
}

void DesktopCanvas::inputMethodEvent(QInputMethodEvent* event) {
    // While composing, "ni" as preedit only sets the marked text. A later event with a commit
    // string and no preedit commits first, then clears the mark. An event with both empty also
    // commits an empty text, which covers a cancelled composition.
    if (!event->commitString().isEmpty() || event->preeditString().isEmpty()) {
        input_.commit(event->commitString().toStdString());
    }
    input_.setMarked(event->preeditString().toStdString());
    event->accept();
}

QVariant DesktopCanvas::inputMethodQuery(Qt::InputMethodQuery query) const {
    // The candidate window shows at the pointer.
    if (query == Qt::ImCursorRectangle) return QRect(mapFromGlobal(QCursor::pos()), QSize(1, 16));
    // Input methods are off while the session is only being viewed.
    if (query == Qt::ImEnabled) return viewer_.canControl();
    return QWidget::inputMethodQuery(query);
}

void DesktopCanvas::focusOutEvent(QFocusEvent* event) {
    // Key releases no longer arrive here once the focus is gone, so whatever is held must be let
    // go now.
    input_.releaseInput();
    // Drops an unfinished composition, so it does not carry over to the next focus.
    if (auto* im = QGuiApplication::inputMethod()) im->reset();
    QWidget::focusOutEvent(event);
}

bool DesktopCanvas::focusNextPrevChild(bool) { return false; }  // Tab goes to the other computer

bool DesktopCanvas::event(QEvent* event) {
    // Keys pressed in the canvas are the other computer's, not this window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride && hasFocus() && viewer_.canControl()) {
        // Accepting makes Qt deliver the key as an ordinary press to keyPressEvent instead of
        // triggering a shortcut. Without control, the window's shortcuts work as usual.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void DesktopCanvas::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The top-level window can differ from one showing to the next if the canvas was moved to
    // another parent, so the filter moves along. The comparison keeps it from being installed
    // again on the same window.
    if (auto* top = window(); top && top != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        top->installEventFilter(this);
        watchedWindow_ = top;
    }
}

bool DesktopCanvas::eventFilter(QObject* watched, QEvent* event) {
    // Another window or program came forward: the keyboard goes back, the focus stays.
    if (watched == watchedWindow_ && event->type() == QEvent::WindowDeactivate) input_.releaseInput();
    // The event is only observed; the window still receives it.
    return QWidget::eventFilter(watched, event);
}

}  // namespace qm::host::viewer_window
