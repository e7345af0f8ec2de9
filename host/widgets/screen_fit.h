// Keeps the program's windows within the screen's available area (the screen without the
// desktop's panels): a window that comes up, or grows (a page of the "Add Computer" window
// taller than the one before), past an edge moves back in, and one taller or wider than the area
// shrinks to it where its layout lets it. A window the person placed is left where it is while it
// fits. Whatever the window system, it goes by the area Qt reports for the window's screen. Main
// thread only.
#pragma once

#include <QRect>

class QApplication;
class QWidget;

namespace qm::host::widgets {

// Where a window whose frame is `frame` goes so that it lies within `area`: moved the least it
// must; a frame larger than the area starts at its top left corner. `frame` unchanged when it fits.
QRect fittedFrame(const QRect& frame, const QRect& area);

// Where a panel `width` wide that wants to be `height` high pops up beside `anchor` (the tray
// icon's rectangle, or the pointer's point) within `area`: under an anchor in the area's upper
// half, over one in its lower half, `popUpGap` pixels off it, centred on it and kept from the
// area's sides, and no higher than the room on that side, so the panel never covers the anchor or
// its panel.
QRect popUpFrame(const QRect& anchor, int width, int height, const QRect& area);
inline constexpr int popUpGap = 4;

// Moves (and where it must, shrinks) `window` into its screen's available area.
void fitWindowToScreen(QWidget* window);

// Fits every top-level window of the application each time it is shown or changes its size.
void keepWindowsOnScreen(QApplication& application);

}  // namespace qm::host::widgets
