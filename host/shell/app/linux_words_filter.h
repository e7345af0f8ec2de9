// Puts the host's windows in Linux words (host/wording): each label, button, group title, tab,
// tooltip and window title is passed through the one table as its widget is first shown. Texts
// that change later come through text() (qt_text.h), which applies the same table. Main thread.
#pragma once

class QApplication;

namespace qm::host::app {

void installLinuxWords(QApplication& application);

}  // namespace qm::host::app
