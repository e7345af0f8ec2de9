#include "host/shell/app/app_windows.h"

#include "host/widgets/attention.h"
#include "host/widgets/button_rule.h"
#include "host/widgets/menu_row.h"
#include "host/wording/linux_words.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qm::host::app {

void reportWindowLayout(QWidget* window, const std::string& scene) {
    if (!std::getenv("QUILLMERE_TEST_LAYOUT")) return;
    QPointer<QWidget> guard(window);
    QTimer::singleShot(200, window, [guard, scene] {
        if (!guard || !guard->isVisible()) return;
        const std::string prefix = "window " + scene + " ";
        std::string lines = prefix + "begin\n";
        for (const auto* label : guard->findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !label->isVisibleTo(guard)) continue;
            lines += prefix + "label " + reportedLabel(label->text()) + "\n";
        }
        for (const auto* button : guard->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(guard)) continue;
            const auto* check = qobject_cast<const QCheckBox*>(button);
            const QPoint centre = clickPoint(button);
            lines += prefix + (check ? "check " : "button ") + std::to_string(centre.x()) + " " +
                     std::to_string(centre.y()) + " " +
                     (check ? (check->isChecked() ? "on " : "off ") : (button->isEnabled() ? "enabled " : "disabled ")) +
                     reportedText(button) + "\n";
            if (!widgets::followsButtonStyle(button)) lines += prefix + "unstyled " + reportedText(button) + "\n";
        }
        // Widgets that ask for it report their rectangle on the screen (x y width height).
        for (const auto* area : guard->findChildren<QWidget*>()) {
            if (!area->property("layoutArea").toBool() || !area->isVisibleTo(guard)) continue;
            const QPoint origin = area->mapToGlobal(QPoint(0, 0));
            lines += prefix + "area " + std::to_string(origin.x()) + " " + std::to_string(origin.y()) + " " +
                     std::to_string(area->width()) + " " + std::to_string(area->height()) + " " +
                     area->objectName().toStdString() + "\n";
        }
        for (const auto* bar : guard->findChildren<QTabBar*>()) {
            for (int i = 0; i < bar->count(); ++i) {
                const QPoint centre = bar->mapToGlobal(bar->tabRect(i).center());
                lines += prefix + "tab " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " " +
                         (i == bar->currentIndex() ? "chosen " : "other ") + reportedText(bar->tabText(i)) + "\n";
            }
        }
        // The window's frame on the screen, and the screen's size.
        const QRect frame = guard->frameGeometry();
        lines += prefix + "frame " + std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " +
                 std::to_string(frame.width()) + " " + std::to_string(frame.height()) + "\n";
        if (const auto* screen = guard->screen())
            lines += prefix + "screen " + std::to_string(screen->geometry().width()) + " " +
                     std::to_string(screen->geometry().height()) + "\n";
        std::fputs((lines + prefix + "end\n").c_str(), stdout);
        std::fflush(stdout);
    });
}

std::string reportedText(const QString& text) { return wording::withoutNameMarks(text.toStdString()); }

std::string reportedText(const QAbstractButton* button) {
    if (const auto* row = dynamic_cast<const widgets::MenuRow*>(button)) return reportedText(row->rowText());
    return reportedText(button->text());
}

std::string reportedLabel(const QString& text) {
    auto shown = reportedText(QTextDocumentFragment::fromHtml(text).toPlainText());
    for (auto& c : shown)
        if (c == '\n') c = ' ';
    return shown;
}

QPoint clickPoint(const QAbstractButton* button) {
    const bool boxed = qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button);
    return button->mapToGlobal(boxed ? QPoint(8, button->height() / 2) : button->rect().center());
}

void requestAttention() {
    for (auto* window : QApplication::topLevelWidgets()) widgets::askForAttention(window);
}

bool redrawAfterRelease(QWidget* window, std::function<void()> redraw) {
    const auto held = [window] {
        const auto buttons = window->findChildren<QAbstractButton*>();
        return std::any_of(buttons.begin(), buttons.end(), [](const QAbstractButton* b) { return b->isDown(); });
    };
    if (!held()) return false;
    constexpr const char* waiting = "qmRedrawWaiting";
    if (window->property(waiting).toBool()) return true;  // one redraw waits already
    window->setProperty(waiting, true);
    auto* poll = new QTimer(window);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    QObject::connect(poll, &QTimer::timeout, window, [window, poll, held, giveUp, redraw = std::move(redraw)] {
        if (held() && std::chrono::steady_clock::now() < giveUp) return;
        poll->stop();
        poll->deleteLater();
        window->setProperty(waiting, false);
        redraw();
    });
    poll->start(20);
    return true;
}

QVBoxLayout* replaceContent(QScrollArea* scroll, QWidget*& content, int left, int top, int right, int bottom, int spacing) {
    if (content) {
        scroll->takeWidget();
        content->hide();
        content->deleteLater();
    }
    content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace qm::host::app
