/*
 * Ties Qt widgets to the capture registry. A show event creates the top level's native window, so
 * it has a number, and registers it with readers the registry calls whenever it needs the current
 * state. The registry then calls back through observers, and each PrivateFromCapture looks its own
 * number up in the confirmed set to choose between content and placeholder. The registry is shared
 * by the whole process, so each wrapper has to take its observer out when it goes.
 */
#include "host/sharing/privacy/private_from_capture.h"

#include "host/sharing/privacy/capture_privacy.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>

namespace qm::host::privacy {

namespace {

// The window's number in the captures' exclusion, read without creating the native window: its
// XID on X. A Wayland compositor gives windows no number another program could name: there a
// window has a number of ours.
std::uint64_t captureNumber(const QPointer<QWindow>& window) {
    // A window that is gone or has no native handle yet reads as 0, which windowNumber rejects, so
    // it can't count as confirmed. Testing the handle first also keeps winId from creating the
    // window here.
    if (!window || !window->handle()) return 0;
    if (QGuiApplication::platformName() != QLatin1String("wayland")) return std::uint64_t(window->winId());
    static const char* property = "quillmereCaptureNumber";
    if (!window->property(property).isValid()) {
        // The counter is raised before use, so the first window gets 0x51000001. The number is
        // stored on the window itself, and later reads return the same one.
        static std::uint32_t next = 0x51000000;
        window->setProperty(property, QVariant::fromValue(++next));
    }
    return window->property(property).toUInt();
}

// Creates the native window of the widget's top level (not mapping it) and registers it.
QWindow* registerTopLevel(QWidget* widget) {
    QWidget* top = widget->window();
    top->winId();  // the native window exists (and has its number) before it is mapped
    QWindow* window = top->windowHandle();
    if (window) PrivateFromCapture::registerWindow(window);
    return window;
}

class ShowWatcher : public QObject {
public:
    // The watcher is a child of the widget it filters, so the two are deleted together.
    explicit ShowWatcher(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A widget's show event comes before its top level is mapped.
        if (event->type() == QEvent::Show) registerTopLevel(static_cast<QWidget*>(watched));
        // Returning false lets the widget handle the event as usual.
        return false;
    }
};

}  // namespace

void PrivateFromCapture::registerWindow(QWindow* window) {
    if (!window) return;
    auto& registry = CapturePrivacy::shared();
    // Stopping here for a known window also avoids connecting its signals a second time, which
    // would make each change refresh twice.
    if (registry.isRegistered(window)) {
        registry.refresh();
        return;
    }
    // The readers outlive this call inside the registry. Once the window is destroyed the guard
    // turns null, and they answer 0 or false instead of touching freed memory.
    QPointer<QWindow> guarded(window);
    CapturePrivacy::Window reader;
    reader.number = [guarded] { return captureNumber(guarded); };
    reader.parentNumber = [guarded] {
        return guarded ? captureNumber(QPointer<QWindow>(guarded->transientParent())) : 0;
    };
    reader.shown = [guarded] { return guarded && guarded->isVisible(); };
    // A plain address serves as the key, compared but never dereferenced, so it still works when
    // destroyed is emitted. Removing the entry then matters because a later window could be given
    // the same address.
    const void* identity = window;
    QObject::connect(window, &QObject::destroyed, [identity] { CapturePrivacy::shared().windowClosed(identity); });
    QObject::connect(window, &QWindow::visibleChanged, [] { CapturePrivacy::shared().refresh(); });
    QObject::connect(window, &QWindow::screenChanged, [] { CapturePrivacy::shared().refresh(); });
    registry.registerWindow(identity, std::move(reader));
}

PrivateFromCapture::PrivateFromCapture(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    placeholder_ = new QWidget(this);
    placeholder_->setObjectName("privatePlaceholder");
    placeholder_->setMinimumSize(220, 220);
    placeholder_->setStyleSheet("#privatePlaceholder { background: rgba(127, 127, 127, 24); border-radius: 10px; }");
    auto* column = new QVBoxLayout(placeholder_);
    auto* symbol = new QLabel(QString::fromUtf8("\xF0\x9F\x91\x81\xE2\x83\xA0"), placeholder_);  // an eye, struck
    auto* text = new QLabel(QString::fromUtf8(hidingText), placeholder_);
    for (auto* label : {symbol, text}) {
        label->setAlignment(Qt::AlignCenter);
        label->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(label);
    }
    QFont big = symbol->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    symbol->setFont(big);
    column->setAlignment(Qt::AlignCenter);
    stack_ = new QStackedLayout(this);
    // The first widget added to a stacked layout becomes its current one, so the placeholder has
    // to come before the content for the secret to start out hidden.
    stack_->addWidget(placeholder_);
    stack_->addWidget(content_);
    observer_ = CapturePrivacy::shared().observe([this] { update(); });
    update();
}

// The observer holds a bare this, so it must be gone before the widget is.
PrivateFromCapture::~PrivateFromCapture() { CapturePrivacy::shared().unobserve(observer_); }

void PrivateFromCapture::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWindow* window = registerTopLevel(this);
    // Registering can notify observers while window_ still holds the old value, so the choice is
    // made again once the new window is stored. This also covers a widget moved to another top
    // level between two shows.
    if (window != window_) {
        window_ = window;
        update();
    }
}

bool PrivateFromCapture::showsContent() const { return stack_->currentWidget() == content_; }

void PrivateFromCapture::update() {
    bool confirmed = false;
    // With no window or no number yet, confirmed stays false and the placeholder is shown.
    if (auto number = windowNumber(captureNumber(window_)))
        confirmed = CapturePrivacy::shared().protectedIDs().count(*number) != 0;
    stack_->setCurrentWidget(confirmed ? content_ : placeholder_);
}

void excludedFromCapture(QWidget* widget) {
    if (!widget) return;
    // The widget owns the watcher, so the pointer isn't kept.
    new ShowWatcher(widget);
    // A widget already on the screen has had its show event, so it is registered now.
    if (widget->isVisible()) registerTopLevel(widget);
}

}  // namespace qm::host::privacy
