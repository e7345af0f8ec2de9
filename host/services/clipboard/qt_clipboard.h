// The clipboard watcher's clipboard and timer in the Qt application: the CLIPBOARD selection
// through QClipboard (which follows the X server's selection-owner events), with our own change
// counter raised on every dataChanged, and a QTimer. Create on the GUI thread after the
// QGuiApplication; Qt stays behind this header.
#pragma once

#include <memory>

#include "host/services/clipboard/clipboard_watcher.h"

namespace qm::host::clipboard {

// Whether a Qt GUI application with a real window system runs in this process.
bool guiAvailable();

std::unique_ptr<Pasteboard> makeQtPasteboard();
std::unique_ptr<Ticker> makeQtTicker();

}  // namespace qm::host::clipboard
