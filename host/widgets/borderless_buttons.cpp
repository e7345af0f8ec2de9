/*
 * Draws two flat buttons by hand, a text link and a square symbol. Enter and leave events record
 * the hover in a flag and ask for a repaint; the paint code reads it together with the pressed and
 * enabled states. Neither calls the base class's painting, so whatever should be visible has to be
 * drawn here.
 */
#include "host/widgets/borderless_buttons.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace qm::host::widgets {

namespace {

constexpr int symbolPadding = 4;

// Gives 85 % of the size passed in, so 10 pt becomes 8.5 pt. The link applies it once, in its
// constructor; applying it to its own font again would shrink the text further.
QFont captionOf(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

}  // namespace

LinkButton::LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFont(captionOf(font()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2, metrics.height() + 2};
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont shown = font();
    // The underline goes on a copy: setting it on the widget's own font would send a font change
    // from inside painting.
    shown.setUnderline(hovering_ && isEnabled());
    painter.setFont(shown);
    QColor colour = palette().color(QPalette::Active, QPalette::Link);
    if (!isEnabled()) colour.setAlphaF(0.45f);
    else if (isDown()) colour = colour.darker(130);
    painter.setPen(colour);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void LinkButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QPushButton::enterEvent(event);
}

void LinkButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

SymbolButton::SymbolButton(const QString& symbol, const QString& name, QWidget* parent) : QPushButton(symbol, parent) {
    setFlat(true);
    setAutoDefault(false);
    setAttribute(Qt::WA_Hover);
    setToolTip(name);
    setAccessibleName(name);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int side = std::max(metrics.horizontalAdvance(text()), metrics.height()) + 2 * symbolPadding;
    return {side, side};
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    // isDown() counts too, so a press from the keyboard shows without the pointer.
    QColor colour = (hovering_ || isDown()) && isEnabled() ? colours.color(QPalette::Active, QPalette::WindowText)
                                                          : colours.color(QPalette::Active, QPalette::PlaceholderText);
    if (!isEnabled()) colour.setAlphaF(0.45f);
    painter.setPen(colour);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void SymbolButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QPushButton::enterEvent(event);
}

void SymbolButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

}  // namespace qm::host::widgets
