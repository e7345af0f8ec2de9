// Buttons of the message boxes and dialogs the host shows (alerts, the hand-in's questions, the
// update report), added in the one button style in place of the platform's own. Main thread only.
#pragma once

#include "host/widgets/host_button_style.h"

#include <QDialogButtonBox>
#include <QMessageBox>

namespace qm::host::widgets {

HostButton* addDialogButton(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role, HostButtonStyle::Kind kind);
HostButton* addDialogButton(QDialogButtonBox& box, const QString& text, QDialogButtonBox::ButtonRole role,
                            HostButtonStyle::Kind kind);

}  // namespace qm::host::widgets
