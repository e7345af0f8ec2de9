// Asking for the person's attention with a window (the taskbar marks it; the window manager's
// "demands attention"). Main thread only.
#pragma once

#include <chrono>

class QWidget;

namespace qm::host::widgets {

// How long after a window lost the focus the toolkit may still count it as active.
inline constexpr std::chrono::milliseconds focusLag{5000};

// Asks for attention with `window` unless it is the active window. The toolkit hears that a window
// lost the focus a moment after it did (later still on a busy computer): a request that comes
// while `window` still counts as active asks as soon as it stops being active, if that comes
// within `focusLag`.
void askForAttention(QWidget* window);

}  // namespace qm::host::widgets
