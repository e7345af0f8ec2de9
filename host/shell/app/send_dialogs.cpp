/*
 * Builds a window for each kind of hand-in question and for alerts, shows it and returns at once.
 * The callback is wrapped in a shared pointer that the window's finished handler holds, and
 * settle() empties it before calling, so one window gives one answer. The answer is an index into
 * the choices: 0 for sending or for OK, 1 for keeping, the row for a phone, and no value when the
 * phone list is cancelled.
 */
#include "host/shell/app/send_dialogs.h"
#include "host/widgets/qt_text.h"
#include "host/widgets/dialog_buttons.h"

#include "kit/transfers/hand_in.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <memory>

namespace qm::host::app {

namespace {

using Kind = widgets::HostButtonStyle::Kind;

// Above other windows, in front, with the keyboard.
void bringForward(QWidget* window) {
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The window frees itself when closed, so the builders below create it with plain new and keep
    // no pointer to it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    window->raise();
    window->activateWindow();
}

// Calls `answer` once, whichever way the window closes.
using Answer = std::shared_ptr<std::function<void(std::optional<std::size_t>)>>;
void settle(const Answer& answer, std::optional<std::size_t> value) {
    if (!*answer) return;
    // Taken out and cleared before the call: if the callback leads back here, the test above finds
    // nothing left to call. An alert passes an empty function and ends at that test too.
    auto call = std::move(*answer);
    *answer = nullptr;
    call(value);
}

void confirm(const transfers::HandInDialog& dialog, Answer answer) {
    auto* box = new QMessageBox(QMessageBox::Question, "Quillmere Host", text(dialog.title));
    box->setInformativeText(text(dialog.message));
    // The dialog may bring its own button titles: the first choice is the agreeing one, the second
    // the refusing one. With a single choice the second button keeps its built-in title.
    auto* send = widgets::addDialogButton(*box, text(dialog.choices.size() > 0 ? dialog.choices[0] : "Send"),
                                          QMessageBox::AcceptRole, Kind::primary);
    auto* keep = widgets::addDialogButton(*box, text(dialog.choices.size() > 1 ? dialog.choices[1] : "Don't Send"),
                                          QMessageBox::RejectRole, Kind::secondary);
    // Agreeing takes a click on "Send": Return alone does not send.
    box->setDefaultButton(keep);
    // Escape and the window's close button count as a click on this button, so they answer 1, not
    // "no value".
    box->setEscapeButton(keep);
    QObject::connect(box, &QMessageBox::finished, box, [box, send, answer] {
        settle(answer, box->clickedButton() == send ? std::optional<std::size_t>(0) : std::optional<std::size_t>(1));
    });
    bringForward(box);
}

void choosePhone(const transfers::HandInDialog& dialog, Answer answer) {
    auto* window = new QDialog;
    window->setWindowTitle("Quillmere Host");
    auto* layout = new QVBoxLayout(window);
    auto* title = new QLabel(text(dialog.title));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    layout->addWidget(new QLabel(text(dialog.message)));
    auto* phones = new QComboBox;
    phones->setAccessibleName("Device");
    for (const auto& name : dialog.choices) phones->addItem(given(name));
    phones->setFixedSize(240, 26);
    layout->addWidget(phones);
    auto* buttons = new QDialogButtonBox;
    auto* send = widgets::addDialogButton(*buttons, "Send", QDialogButtonBox::AcceptRole, Kind::primary);
    widgets::addDialogButton(*buttons, "Cancel", QDialogButtonBox::RejectRole, Kind::secondary);
    send->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, window, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::reject);
    // The number of choices is copied because the dialog passed in may be gone by the time the
    // window closes. An empty list leaves the index at -1, and accepting then answers with no
    // value, as cancelling does.
    QObject::connect(window, &QDialog::finished, window, [phones, answer, count = dialog.choices.size()](int result) {
        const int index = phones->currentIndex();
        if (result == QDialog::Accepted && index >= 0 && std::size_t(index) < count) settle(answer, std::size_t(index));
        else settle(answer, std::nullopt);
    });
    bringForward(window);
}

void notice(QMessageBox::Icon icon, const std::string& title, const std::string& message, Answer answer) {
    auto* box = new QMessageBox(icon, "Quillmere Host", text(title));
    box->setInformativeText(text(message));
    auto* ok = widgets::addDialogButton(*box, "OK", QMessageBox::AcceptRole, Kind::primary);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    QObject::connect(box, &QMessageBox::finished, box, [answer] { settle(answer, 0); });
    bringForward(box);
}

}  // namespace

void presentHandInDialog(const transfers::HandInDialog& dialog, std::function<void(std::optional<std::size_t>)> done) {
    auto answer = std::make_shared<std::function<void(std::optional<std::size_t>)>>(std::move(done));
    switch (dialog.kind) {
    case transfers::HandInDialog::Kind::confirm: confirm(dialog, answer); return;
    case transfers::HandInDialog::Kind::choosePhone: choosePhone(dialog, answer); return;
    case transfers::HandInDialog::Kind::noPhone: notice(QMessageBox::Information, dialog.title, dialog.message, answer); return;
    }
}

void presentAlert(const std::string& title, const std::string& message) {
    notice(QMessageBox::Warning, title, message, std::make_shared<std::function<void(std::optional<std::size_t>)>>());
}

}  // namespace qm::host::app
