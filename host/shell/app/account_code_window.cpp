#include "host/shell/app/account_code_window.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>

#include "host/shell/app/app_windows.h"
#include "host/widgets/host_button_style.h"
#include "host/linking/invite_window/invite_window.h"
#include "host/sharing/privacy/private_from_capture.h"

namespace qm::host::app {

namespace {
using Kind = widgets::HostButtonStyle::Kind;
}

void showAccountCodeWindow(QWidget* parent, const std::function<std::optional<std::string>()>& code,
                           std::function<std::string(const std::string&)> join) {
    auto* window = new QDialog(parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle("Join My Account");
    // The margins and spacing of the host's other windows (the invite window's): the text does
    // not start under the title bar.
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(12);
    auto* intro = new QLabel(
        "Your computers find each other through your account. On your other computer, open Settings \u203a Devices "
        "\u203a Join My Account and paste this code, or read the QR code with it.");
    intro->setWordWrap(true);
    column->addWidget(intro);

    const auto text = code ? code() : std::nullopt;
    if (text) {
        auto* field = new QLineEdit(QString::fromStdString(*text));
        field->setReadOnly(true);
        field->setCursorPosition(0);
        auto* copy = new widgets::HostButton("Copy Code", Kind::secondary);
        QObject::connect(copy, &QPushButton::clicked, window,
                         [value = *text] { QGuiApplication::clipboard()->setText(QString::fromStdString(value)); });
        auto* line = new QHBoxLayout;
        auto* hidden = new privacy::PrivateFromCapture(field);
        hidden->setFixedHeight(field->sizeHint().height());
        line->addWidget(hidden, 1);
        line->addWidget(copy);
        column->addLayout(line);
        if (const auto image = invite_window::qrImage(*text, 200)) {
            auto* qr = new QLabel;
            qr->setPixmap(QPixmap::fromImage(*image));
            qr->setAlignment(Qt::AlignCenter);
            qr->setStyleSheet("QLabel { background: white; padding: 8px; }");
            column->addWidget(new privacy::PrivateFromCapture(qr), 0, Qt::AlignCenter);
        }
        auto* secret = new QLabel("Whoever has this code can read and change your account's notes: give it only to "
                                  "your own computers.");
        secret->setWordWrap(true);
        secret->setStyleSheet("color: #6e6e6e;");
        column->addWidget(secret);
    } else {
        column->addWidget(new QLabel("This computer's account can't be kept in its secret store."));
    }

    column->addSpacing(8);
    column->addWidget(new QLabel("<b>Join another computer's account</b>"));
    auto* paste = new QLineEdit;
    paste->setPlaceholderText("quillmere-account:1:\u2026");
    auto* joinButton = new widgets::HostButton("Join", Kind::primary);
    auto* outcome = new QLabel;
    outcome->setWordWrap(true);
    auto* line = new QHBoxLayout;
    line->addWidget(paste, 1);
    line->addWidget(joinButton);
    column->addLayout(line);
    column->addWidget(outcome);
    QObject::connect(joinButton, &QPushButton::clicked, window, [paste, outcome, join = std::move(join)] {
        const auto problem = join ? join(paste->text().toStdString()) : std::string("The note board is off.");
        outcome->setText(QString::fromStdString(problem.empty() ? "Joined. This computer is now on that account."
                                                                : problem));
        if (problem.empty()) paste->clear();
    });
    auto* done = new widgets::HostButton("Done", Kind::secondary);
    QObject::connect(done, &QPushButton::clicked, window, &QDialog::close);
    column->addWidget(done, 0, Qt::AlignRight);
    window->setMinimumWidth(460);
    window->show();
    reportWindowLayout(window, "account");
}

}  // namespace qm::host::app
