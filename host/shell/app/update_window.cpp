/*
 * Shows the result of an update check in a message box that does not block, and runs the caller's
 * function if the person chooses to check again. The box deletes itself when closed.
 */
#include "host/shell/app/update_window.h"

#include "host/shell/app/app_windows.h"
#include "host/widgets/qt_text.h"
#include "host/widgets/dialog_buttons.h"
#include "host/shell/settings/feed_updates.h"

#include <QMessageBox>
#include <QPointer>

namespace qm::host::app {

void presentUpdateReport(const views::UpdateCheckReport& report, std::function<void()> checkAgain) {
    // A QPointer turns null when its box is deleted, so a report that comes after the person
    // closed the last one finds nothing to close.
    static QPointer<QMessageBox> open;
    if (open) open->close();
    const auto icon = report.kind == views::UpdateCheckReport::Kind::failed ? QMessageBox::Warning : QMessageBox::Information;
    auto* box = new QMessageBox(icon, "Software Update", text(report.title));
    open = box;
    box->setInformativeText(text(report.detail));
    using Kind = widgets::HostButtonStyle::Kind;
    auto* again = widgets::addDialogButton(*box, "Check Again", QMessageBox::ActionRole, Kind::secondary);
    auto* done = widgets::addDialogButton(*box, "OK", QMessageBox::AcceptRole, Kind::primary);
    box->setDefaultButton(done);
    // Escape and the title bar's close act as OK, so they end the dialog without another check.
    box->setEscapeButton(done);
    // While an update waits there is nothing to check again.
    again->setVisible(report.kind != views::UpdateCheckReport::Kind::updateReady);
    // The box is the connection's context, so the captured pointers live as long as the handler
    // can run.
    QObject::connect(box, &QMessageBox::finished, box, [box, again, checkAgain = std::move(checkAgain)] {
        if (box->clickedButton() == again && checkAgain) checkAgain();
    });
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    box->raise();
    box->activateWindow();
    reportWindowLayout(box, "update");
}

}  // namespace qm::host::app
