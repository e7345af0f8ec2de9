// The one button style of the host application: five kinds (primary, secondary, pill, quiet,
// destructive) in two sizes, drawn on a rounded face that answers hover, press and the disabled
// state with small changes of brightness, scale and opacity. `HostButtonStyle` says what a face
// looks like in a given state (plain values, testable without a display); `HostButton` is the push
// button every window uses, drawn with it. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPushButton>

class QPainter;
class QVariantAnimation;

namespace qm::host::widgets {

class HostButtonStyle {
public:
    enum class Kind { primary, secondary, pill, quiet, destructive };

    // Sizes in pixels: primary and secondary are large, the others compact (capsules).
    struct Metrics {
        int height = 0;
        double cornerRadius = 0;
        int margin = 0;  // on each side of the label
        int fontPixels = 0;
        QFont::Weight weight = QFont::Normal;
    };

    // The button's state. `press` and `hover` run from 0 to 1 as their 0.12 s ease-out
    // animations go (0 or 1 when settled).
    struct State {
        double press = 0;
        double hover = 0;
        bool enabled = true;
    };

    // What is drawn, state included: brightness, scale and opacity apply to everything.
    struct Face {
        QColor label;
        QColor fill;    // the gradient's base colour for primary
        QColor border;  // transparent: none
        bool gradient = false;  // the accent gradient with a white top edge, and a shadow
        double brightness = 0;
        double scale = 1;
        double opacity = 1;
    };

    explicit HostButtonStyle(Kind kind) : kind(kind) {}

    Kind kind;

    bool large() const { return kind == Kind::primary || kind == Kind::secondary; }
    Metrics metrics() const;
    Face face(const State& state, const QPalette& palette) const;
    QFont font(const QFont& base) const;
    // Draws the face with its label (an icon 5 pixels before the text, when there is one) in `rect`;
    // a button that opens a menu shows a small down chevron after its text.
    void paint(QPainter& painter, const QRectF& rect, const State& state, const QPalette& palette, const QFont& base,
               const QString& text, const QIcon& icon, bool opensMenu = false) const;
    // The label's width: text, icon and chevron with their spacing, without the margins.
    double labelWidth(const QFont& base, const QString& text, bool hasIcon, bool opensMenu) const;
};

// The system colours the style uses where the platform has no named one.
QColor accentColor(const QPalette& palette);
QColor destructiveRed();

class HostButton : public QPushButton {
public:
    HostButton(const QString& text, HostButtonStyle::Kind kind, QWidget* parent = nullptr);
    ~HostButton() override;

    HostButtonStyle::Kind kind() const { return style_.kind; }
    void setKind(HostButtonStyle::Kind kind);
    // What the face shows now (for tests and the accessibility layer's readers).
    HostButtonStyle::State faceState() const;
    bool hovering() const { return hovering_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setHovering(bool on);
    void applyMetrics();

    HostButtonStyle style_;
    bool hovering_ = false;
    QVariantAnimation* press_ = nullptr;
    QVariantAnimation* hover_ = nullptr;
};

}  // namespace qm::host::widgets
