/*
 * Turns a button's kind and its animated press and hover values into colours, sizes and strokes,
 * and runs the animations that supply those values. An event starts or reverses an animation,
 * whose steps ask for repaints; paintEvent() then gathers the values with faceState() and hands
 * them to the style's paint(), which takes its colours from face(). Layout and painting share
 * metrics() and labelWidth(), so new spacing in the label has to be added to labelWidth() as well
 * as to the drawing. The style stores just its kind; the moving state lives in the button's two
 * animations.
 */
#include "host/widgets/host_button_style.h"

#include <QEnterEvent>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace qm::host::widgets {

namespace {

constexpr int animationMilliseconds = 120;
constexpr int glyphSpacing = 5;
// Icons are drawn at this size for both button sizes; the button's iconSize() is not consulted.
constexpr int glyphSize = 12;
// The down chevron of a button that opens a menu, and the space before it.
constexpr double chevronWidth = 7;
constexpr double chevronHeight = 4;
constexpr double chevronSpacing = 6;

// Replaces the alpha the colour had, it does not multiply it. The clamp keeps the value in the
// range setAlphaF() accepts.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
    return color;
}

// Brightness as an offset added to every channel (−0.06 darkens by 6 % of full scale).
QColor brightened(const QColor& color, double amount) {
    if (amount == 0) return color;
    // Clamped per channel because fromRgbF() wants 0 to 1: white pressed goes from 1.0 to 0.94,
    // while black stays at 0 instead of falling to −0.06.
    const auto channel = [amount](float value) { return std::clamp(double(value) + amount, 0.0, 1.0); };
    QColor out = QColor::fromRgbF(float(channel(color.redF())), float(channel(color.greenF())),
                                  float(channel(color.blueF())), color.alphaF());
    return out;
}

double mix(double from, double to, double t) { return from + (to - from) * t; }

}  // namespace

// Reads the Active group whatever state the window is in, so buttons keep their accent when the
// window loses the focus.
QColor accentColor(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Highlight); }

QColor destructiveRed() { return QColor(255, 59, 48); }

// The values follow the order of the fields in Metrics: height, corner radius, margin, font
// pixels, weight. Reordering that struct would silently change them.
HostButtonStyle::Metrics HostButtonStyle::metrics() const {
    if (large()) return {36, 10, 16, 13, kind == Kind::primary ? QFont::DemiBold : QFont::Medium};
    return {26, 14, 12, 12, kind == Kind::quiet ? QFont::Medium : QFont::DemiBold};
}

HostButtonStyle::Face HostButtonStyle::face(const State& state, const QPalette& palette) const {
    const QColor foreground = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor accent = accentColor(palette);
    // A disabled button never shows the hover fill or brightening.
    const double hover = state.enabled ? state.hover : 0;
    Face face;
    switch (kind) {
    case Kind::primary:
        face.label = Qt::white;
        face.fill = accent;
        face.gradient = true;
        break;
    case Kind::secondary:
    case Kind::quiet:
        face.label = foreground;
        // The hover moves the opacity of the fill, not its hue: halfway through the animation it
        // is 0.06 + 0.04 * 0.5 = 0.08.
        face.fill = withAlpha(foreground, mix(0.06, 0.10, hover));
        face.border = withAlpha(foreground, 0.10);
        break;
    case Kind::pill:
        face.label = accent;
        face.fill = withAlpha(accent, mix(0.14, 0.22, hover));
        break;
    case Kind::destructive:
        face.label = destructiveRed();
        face.fill = withAlpha(destructiveRed(), mix(0.14, 0.22, hover));
        break;
    }
    // A kind that set no border still holds an invalid QColor, whose alpha means nothing.
    // Transparent gives paint() a real 0 to test, so pill and destructive get no outline.
    if (!face.border.isValid()) face.border = Qt::transparent;
    // Pressing wins over hovering; only primary brightens on hover.
    const double hoverBrightness = kind == Kind::primary ? 0.04 * hover : 0;
    // The press blends away from the hover value: a hovered primary button pressed halfway has
    // 0.04 + (−0.06 − 0.04) * 0.5 = −0.01, and a full press ends at −0.06 with or without hover.
    face.brightness = mix(hoverBrightness, -0.06, state.press);
    face.scale = mix(1.0, 0.97, state.press);
    face.opacity = state.enabled ? 1.0 : 0.45;
    return face;
}

// The base font gives the family and other traits; its size and weight are overridden, so a larger
// application font does not enlarge the label beyond the fixed height.
QFont HostButtonStyle::font(const QFont& base) const {
    const auto m = metrics();
    QFont font = base;
    font.setPixelSize(m.fontPixels);
    font.setWeight(m.weight);
    return font;
}

// For a text 40 wide with icon and chevron: 40 + 12 + 5 + 6 + 7 = 70. An icon without text adds no
// gap after itself. The text is measured in the style's font, the one paint() uses.
double HostButtonStyle::labelWidth(const QFont& base, const QString& text, bool hasIcon, bool opensMenu) const {
    const QFontMetricsF metrics(font(base));
    double width = metrics.horizontalAdvance(text);
    if (hasIcon) width += glyphSize + (text.isEmpty() ? 0 : glyphSpacing);
    if (opensMenu) width += chevronSpacing + chevronWidth;
    return width;
}

void HostButtonStyle::paint(QPainter& painter, const QRectF& rect, const State& state, const QPalette& palette,
                            const QFont& base, const QString& text, const QIcon& icon, bool opensMenu) const {
    const auto m = metrics();
    const Face f = face(state, palette);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Multiplied with the painter's present opacity, so a caller that already fades its drawing
    // keeps that effect.
    painter.setOpacity(painter.opacity() * f.opacity);
    const QPointF centre = rect.center();
    // Moving the centre to the origin before scaling, and back after, makes the face shrink
    // evenly: at 0.97 a button 100 wide loses 1.5 on each side.
    painter.translate(centre);
    painter.scale(f.scale, f.scale);
    painter.translate(-centre);

    // The face takes the kind's own height, centred in `rect`; a taller rectangle leaves empty
    // space above and below instead of stretching it.
    const QRectF body(rect.left(), rect.center().y() - m.height / 2.0, rect.width(), m.height);
    const double radius = std::min(m.cornerRadius, body.height() / 2);
    QPainterPath shape;
    shape.addRoundedRect(body, radius, radius);
    if (f.gradient) {
        // The accent's shadow (where the face does not cover it, so the opacity applies to the
        // button as a whole), then its gradient (lighter at the top), then a white top edge.
        QPainterPath shadow;
        shadow.addRoundedRect(body.translated(0, 1), radius, radius);
        painter.fillPath(shadow.subtracted(shape), withAlpha(brightened(f.fill, f.brightness), 0.30));
        QLinearGradient fill(body.topLeft(), body.bottomLeft());
        fill.setColorAt(0, brightened(f.fill.lighter(112), f.brightness));
        fill.setColorAt(1, brightened(f.fill.darker(106), f.brightness));
        painter.fillPath(shape, fill);
        QLinearGradient edge(body.topLeft(), QPointF(body.left(), body.center().y()));
        edge.setColorAt(0, withAlpha(Qt::white, 0.35));
        edge.setColorAt(1, withAlpha(Qt::white, 0));
        QPainterPath inner;
        inner.addRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
        painter.strokePath(inner, QPen(QBrush(edge), 1));
    } else {
        painter.fillPath(shape, brightened(f.fill, f.brightness));
        if (f.border.alpha() > 0) {
            QPainterPath inner;
            inner.addRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
            painter.strokePath(inner, QPen(brightened(f.border, f.brightness), 1));
        }
    }

    const QFont labelFont = font(base);
    painter.setFont(labelFont);
    const QFontMetricsF metrics(labelFont);
    const bool glyph = !icon.isNull();
    const double width = labelWidth(base, text, glyph, opensMenu);
    double x = body.center().x() - width / 2;
    // A label wider than the face (a caller that squeezed it) starts at the margin and is cut there.
    x = std::max(x, body.left() + m.margin);
    if (glyph) {
        const QRectF at(x, body.center().y() - glyphSize / 2.0, glyphSize, glyphSize);
        // QIcon paints into whole pixels, so the fractional position is widened to the enclosing
        // rectangle and the icon centred in it.
        icon.paint(&painter, at.toAlignedRect(), Qt::AlignCenter, state.enabled ? QIcon::Normal : QIcon::Disabled);
        x += glyphSize + glyphSpacing;
    }
    const QColor ink = brightened(f.label, f.brightness);
    painter.setPen(ink);
    const double reserved = opensMenu ? chevronSpacing + chevronWidth : 0;
    // Can come out negative when the button is narrower than its margins and chevron, hence the
    // floor at 0.
    const QRectF textArea(x, body.top(), std::max(0.0, body.right() - m.margin - reserved - x), body.height());
    const QString shown = metrics.elidedText(text, Qt::ElideRight, textArea.width());
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    if (opensMenu) {
        // Measured from the shortened text, so the chevron stays next to what is visible.
        const double left = x + metrics.horizontalAdvance(shown) + chevronSpacing, top = body.center().y() - chevronHeight / 2;
        QPainterPath chevron;
        chevron.moveTo(left, top);
        chevron.lineTo(left + chevronWidth / 2, top + chevronHeight);
        chevron.lineTo(left + chevronWidth, top);
        painter.strokePath(chevron, QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    painter.restore();
}

HostButton::HostButton(const QString& text, HostButtonStyle::Kind kind, QWidget* parent)
    : QPushButton(text, parent), style_(kind) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // In a dialog a push button is auto-default unless told otherwise, and Enter could then press
    // it though nobody made it the default.
    setAutoDefault(false);
    const auto animation = [this] {
        // The button is the parent and deletes the animation with itself; nothing else has to free
        // it.
        auto* a = new QVariantAnimation(this);
        a->setDuration(animationMilliseconds);
        a->setEasingCurve(QEasingCurve::OutCubic);
        a->setStartValue(0.0);
        a->setEndValue(0.0);
        QObject::connect(a, &QVariantAnimation::valueChanged, this, [this] { update(); });
        return a;
    };
    press_ = animation();
    hover_ = animation();
    const auto animate = [](QVariantAnimation* a, double to) {
        // Read before the end points change, since the current value is worked out from them. A
        // press let go at 0.6 therefore runs from 0.6 back to 0 without first jumping to 1.
        const double from = a->currentValue().toDouble();
        a->stop();
        a->setStartValue(from);
        a->setEndValue(to);
        a->start();
    };
    QObject::connect(this, &QPushButton::pressed, this, [this, animate] { animate(press_, 1.0); });
    QObject::connect(this, &QPushButton::released, this, [this, animate] { animate(press_, 0.0); });
    applyMetrics();
}

HostButton::~HostButton() = default;

void HostButton::setKind(HostButtonStyle::Kind kind) {
    style_.kind = kind;
    applyMetrics();
    update();
}

// Needed after each change of kind. From primary to secondary the height stays 36 but the weight
// changes the text's width, so the layout has to be told even when the fixed height is the same.
void HostButton::applyMetrics() {
    setFixedHeight(style_.metrics().height);
    updateGeometry();
}

HostButtonStyle::State HostButton::faceState() const {
    HostButtonStyle::State state;
    state.press = press_->currentValue().toDouble();
    // Disabling drops the hover to 0 at once here, even while its animation is still running down.
    state.hover = isEnabled() ? hover_->currentValue().toDouble() : 0;
    state.enabled = isEnabled();
    return state;
}

QSize HostButton::sizeHint() const {
    const auto m = style_.metrics();
    const double width = style_.labelWidth(font(), text(), !icon().isNull(), menu() != nullptr) + 2 * m.margin;
    // Rounding up and the 2 spare pixels keep fractional text widths from being elided: a label of
    // 40.3 with margins of 16 gives 73 + 2 = 75.
    return {int(std::ceil(width)) + 2, m.height};
}

QSize HostButton::minimumSizeHint() const { return sizeHint(); }

void HostButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style_.paint(painter, rect(), faceState(), palette(), font(), text(), icon(), menu() != nullptr);
    // Keyboard focus: a ring in the accent colour, so the button can be found without a pointer.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        const auto m = style_.metrics();
        // Set again because paint() restored the painter to its earlier state. For the same reason
        // the ring neither shrinks nor fades with the face.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withAlpha(accentColor(palette()), 0.6), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), m.cornerRadius - 1, m.cornerRadius - 1);
    }
}

void HostButton::setHovering(bool on) {
    // Only an enabled button follows the pointer.
    on = on && isEnabled();
    // Without this a repeated call would restart the animation and stretch it by another 120 ms.
    if (on == hovering_) return;
    hovering_ = on;
    const double from = hover_->currentValue().toDouble();
    hover_->stop();
    hover_->setStartValue(from);
    hover_->setEndValue(on ? 1.0 : 0.0);
    hover_->start();
}

void HostButton::enterEvent(QEnterEvent* event) {
    setHovering(true);
    QPushButton::enterEvent(event);
}

void HostButton::leaveEvent(QEvent* event) {
    setHovering(false);
    QPushButton::leaveEvent(event);
}

void HostButton::changeEvent(QEvent* event) {
    // No enter event comes when a button is enabled under a resting pointer, so underMouse() is
    // asked; disabling ends the hover here.
    if (event->type() == QEvent::EnabledChange) setHovering(isEnabled() && underMouse());
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
    QPushButton::changeEvent(event);
}

}  // namespace qm::host::widgets
