/*
 * Lays out and paints a menu-like row in two directions: the parts on the right are placed from
 * the edge inwards, the icon from the left, and the title is elided into the space between. The
 * detail and key hint pass through the wording conversion when they are stored, so measuring,
 * painting and rowText() see the same words. Hovering is kept as a flag that highlighted()
 * combines with the enabled state at each paint.
 */
#include "host/widgets/menu_row.h"

#include "host/widgets/host_button_style.h"
#include "host/wording/linux_words.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace qm::host::widgets {

namespace {

constexpr double cornerRadius = 6;
const QString chevronGlyph = QStringLiteral("\u203A");

QString rowWords(const QString& text) {
    return text.isEmpty() ? text : QString::fromStdString(wording::linuxWords(text.toStdString()));
}

QColor rowAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

}  // namespace

// The base class is initialised before parts_, so it has taken the title by the time `parts` is
// moved from. From then on text() is what is shown as the title, and it is not converted.
MenuRow::MenuRow(Parts parts, QWidget* parent) : QPushButton(parts.title, parent), parts_(std::move(parts)) {
    parts_.detail = rowWords(parts_.detail);
    parts_.shortcut = rowWords(parts_.shortcut);
    setFlat(true);
    setAttribute(Qt::WA_Hover);
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(text());
}

void MenuRow::setDetail(const QString& detail) {
    parts_.detail = rowWords(detail);
    // The detail counts in sizeHint(), so the layout must measure again; update() alone would
    // redraw at the old width.
    updateGeometry();
    update();
}

// With title "Open", shortcut "Ctrl+O" and no detail the result is "Open    Ctrl+O": an empty part
// leaves no blanks behind.
QString MenuRow::rowText() const {
    QString row = text();
    for (const QString& part : {parts_.detail, parts_.shortcut, parts_.chevron ? chevronGlyph : QString()})
        if (!part.isEmpty()) row += "    " + part;
    return row;
}

QFont MenuRow::captionFont() const {
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    return caption;
}

// Each part on the right brings its gap with it. Title 60, detail 30 and an icon 16 wide give 60 +
// 6 + 30 + 16 + 8 + 2 * 8 = 136. The tallest of the fonts and the icon sets the height, plus 5
// above and below.
QSize MenuRow::sizeHint() const {
    const QFontMetrics row(font()), caption(captionFont());
    int width = row.horizontalAdvance(text());
    const auto add = [&](int part) { width += spacing + part; };
    if (!parts_.detail.isEmpty()) add(caption.horizontalAdvance(parts_.detail));
    if (!parts_.shortcut.isEmpty()) add(row.horizontalAdvance(parts_.shortcut));
    if (parts_.chevron) add(caption.horizontalAdvance(chevronGlyph));
    int height = std::max(row.height(), caption.height());
    if (!icon().isNull()) {
        width += iconSize().width() + iconSpacing;
        height = std::max(height, iconSize().height());
    }
    height += 2 * verticalInset;
    return {width + 2 * horizontalInset, height};
}

// Room for one wide letter and an ellipsis, so a layout may squeeze the row and let paintEvent()
// elide the title; the height does not give way.
QSize MenuRow::minimumSizeHint() const {
    const QSize hint = sizeHint();
    return {2 * horizontalInset + fontMetrics().horizontalAdvance(QStringLiteral("M\u2026")), hint.height()};
}

void MenuRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const bool lit = highlighted();
    if (lit) {
        QPainterPath face;
        face.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.fillPath(face, accentColor(colours));
    }
    const QColor secondary = colours.color(QPalette::Active, QPalette::PlaceholderText);
    const QColor title = lit ? QColor(Qt::white)
                             : (isEnabled() ? colours.color(QPalette::Active, QPalette::WindowText) : secondary);
    const QColor detail = lit ? rowAlpha(Qt::white, 0.75) : secondary;
    const QColor chevron = lit ? rowAlpha(Qt::white, 0.85) : secondary;

    // From the right edge inwards: chevron, key hint, detail; the title takes what is left.
    QRect area = rect().adjusted(horizontalInset, verticalInset, -horizontalInset, -verticalInset);
    // QRect::right() is the last pixel inside, hence the + 1 in the sums below. In a row 200 wide
    // it starts at 191; a part 30 wide fills 162 to 191 and moves it to 155, leaving 6 free.
    int right = area.right();
    const auto drawRight = [&](const QString& part, const QFont& font, const QColor& colour) {
        // Returning before `right` moves means a missing part takes neither width nor gap.
        if (part.isEmpty()) return;
        const int width = QFontMetrics(font).horizontalAdvance(part);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRect(right - width + 1, area.top(), width, area.height()), Qt::AlignRight | Qt::AlignVCenter, part);
        right -= width + spacing;
    };
    QFont chevronFont = captionFont();
    chevronFont.setWeight(QFont::DemiBold);
    if (parts_.chevron) drawRight(chevronGlyph, chevronFont, chevron);
    drawRight(parts_.shortcut, font(), detail);
    drawRight(parts_.detail, captionFont(), detail);
    int left = area.left();
    if (!icon().isNull()) {
        const QSize size = iconSize();
        // The + 1 makes up for QRect::center() rounding down: in an area from 5 to 20 the centre
        // is 12, and an icon 16 high starts at 12 − 8 + 1 = 5.
        const QRect at(left, area.center().y() - size.height() / 2 + 1, size.width(), size.height());
        icon().paint(&painter, at, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        left += size.width() + iconSpacing;
    }
    painter.setFont(font());
    painter.setPen(title);
    // Long parts on the right can pass the title's start, so the width is held at 0 or more.
    const QRect titleArea(left, area.top(), std::max(0, right - left + 1), area.height());
    painter.drawText(titleArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, titleArea.width()));
}

void MenuRow::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QPushButton::enterEvent(event);
}

void MenuRow::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

void MenuRow::changeEvent(QEvent* event) {
    // hovering_ stays as it was: a row disabled under the pointer loses its highlight at this
    // repaint and regains it when enabled again.
    if (event->type() == QEvent::EnabledChange) update();
    if (event->type() == QEvent::FontChange) updateGeometry();
    QPushButton::changeEvent(event);
}

}  // namespace qm::host::widgets
