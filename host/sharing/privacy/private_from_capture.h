// Qt views of capture privacy. PrivateFromCapture wraps a widget that shows a secret: it registers
// its top-level window with CapturePrivacy::shared() before the window is first mapped, and shows
// the secret only while that window is confirmed left out of every capture, a placeholder
// ("Hiding this window\nfrom phones…") until then. excludedFromCapture only registers a widget's
// window. Main (GUI) thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <QWindow>

class QStackedLayout;

namespace qm::host::privacy {

class PrivateFromCapture : public QWidget {
public:
    // Takes `content` as its child.
    explicit PrivateFromCapture(QWidget* content, QWidget* parent = nullptr);
    ~PrivateFromCapture() override;

    // Registers a window with CapturePrivacy::shared(), once per window: it stays out of the
    // captures while it exists. Its close, visibility and screen changes refresh the registry.
    static void registerWindow(QWindow* window);

    // Whether the content (not the placeholder) is shown.
    bool showsContent() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void update();

    QWidget* content_;
    QWidget* placeholder_;
    QStackedLayout* stack_;
    QPointer<QWindow> window_;
    int observer_ = 0;
};

// Registers the window `widget` ends up in as soon as it is shown (before it is mapped).
void excludedFromCapture(QWidget* widget);

// The placeholder's text.
inline constexpr const char* hidingText = "Hiding this window\nfrom phones\u2026";

}  // namespace qm::host::privacy
