// The remote screen in the viewer window: paints the last decoded picture into the picture's
// rectangle and forwards pointer, wheel, key and input-method events to CanvasInput. A click
// takes the keyboard; losing focus, the window going inactive or Control-Option-Escape gives it
// back. GUI thread only; pictures arrive from the renderer's worker through a queued call.
#pragma once

#include "host/viewer/engine/canvas_input.h"
#include "kit/media/pixel_buffer.h"

#include <QImage>
#include <QWidget>

#include <memory>

namespace qm::host::viewer {
class DesktopViewer;
}

namespace qm::host::viewer_window {

class DesktopCanvas final : public QWidget {
public:
    explicit DesktopCanvas(viewer::DesktopViewer& viewer, QWidget* parent = nullptr);
    ~DesktopCanvas() override;

    // The surface update: the viewer's picture size and scale mode.
    void surfaceUpdate();
    void showPicture(std::shared_ptr<const media::PixelBuffer> picture);
    viewer::CanvasView view() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    viewer::KeyPress keyPress(const QKeyEvent& event) const;

    viewer::DesktopViewer& viewer_;
    viewer::CanvasInput input_;
    std::shared_ptr<const media::PixelBuffer> picture_;
    QImage image_;
    QObject* watchedWindow_ = nullptr;
};

}  // namespace qm::host::viewer_window
