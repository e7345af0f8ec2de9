// The symbols the views name ("iphone", "laptopcomputer", "pause.circle", …), drawn from the
// program's own set of SVG drawings in a colour of the caller's choice; a name the set lacks is
// looked up in the desktop's icon theme instead. Main thread (Qt painting).
#pragma once

#include <QColor>
#include <QPixmap>

#include <string_view>

namespace qm::host::widgets {

// Whether the program's own set draws `name`.
bool hasBundledSymbol(std::string_view name);
// `name` drawn `size` points square at `ratio` device pixels per point, in `colour`; the theme's
// icon of the nearest meaning when the set lacks the name; a null pixmap when neither has it.
QPixmap symbolPixmap(std::string_view name, int size, const QColor& colour, qreal ratio);

}  // namespace qm::host::widgets
