/*
 * Creates each button without a parent and hands it to the box, which takes ownership.
 */
#include "host/widgets/dialog_buttons.h"

namespace qm::host::widgets {

// Such a button has no StandardButton value; compare clickedButton() with the returned pointer.
HostButton* addDialogButton(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role, HostButtonStyle::Kind kind) {
    auto* button = new HostButton(text, kind);
    box.addButton(button, role);
    return button;
}

HostButton* addDialogButton(QDialogButtonBox& box, const QString& text, QDialogButtonBox::ButtonRole role,
                            HostButtonStyle::Kind kind) {
    auto* button = new HostButton(text, kind);
    box.addButton(button, role);
    return button;
}

}  // namespace qm::host::widgets
