/*
 * Rewrites widget texts through the wording table by watching events of the whole application. One
 * filter object on the QApplication sees each widget being polished or shown, reads its text,
 * passes it through the table and writes it back if it changed. The windows need no code of their
 * own for this.
 */
#include "host/shell/app/linux_words_filter.h"

#include "host/wording/linux_words.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QWidget>

namespace qm::host::app {

namespace {

QString reworded(const QString& value) {
    if (value.isEmpty()) return value;
    return QString::fromStdString(wording::linuxWords(value.toStdString()));
}

template <class Get, class Set>
void reword(Get get, Set set) {
    const QString before = get();
    const QString after = reworded(before);
    // Setting a text makes the widget lay out and repaint again, so an unchanged one is not set.
    if (after != before) set(after);
}

class LinuxWordsFilter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Polish && event->type() != QEvent::Show) return false;
        auto* widget = qobject_cast<QWidget*>(object);
        if (!widget) return false;
        // The first matching type decides which text is reworded; for a line edit that is the
        // placeholder, never what the person typed.
        if (auto* label = qobject_cast<QLabel*>(widget))
            reword([label] { return label->text(); }, [label](const QString& t) { label->setText(t); });
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            reword([button] { return button->text(); }, [button](const QString& t) { button->setText(t); });
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
            reword([group] { return group->title(); }, [group](const QString& t) { group->setTitle(t); });
        else if (auto* line = qobject_cast<QLineEdit*>(widget))
            reword([line] { return line->placeholderText(); }, [line](const QString& t) { line->setPlaceholderText(t); });
        else if (auto* tabs = qobject_cast<QTabBar*>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                reword([tabs, i] { return tabs->tabText(i); }, [tabs, i](const QString& t) { tabs->setTabText(i, t); });
        // Outside the chain above, so widgets of other types get their tooltip reworded too.
        reword([widget] { return widget->toolTip(); }, [widget](const QString& t) { widget->setToolTip(t); });
        if (widget->isWindow())
            reword([widget] { return widget->windowTitle(); }, [widget](const QString& t) { widget->setWindowTitle(t); });
        // The event is only observed; returning true would keep it from the widget.
        return false;
    }
};

}  // namespace

// The application owns the filter as its QObject parent and deletes it.
void installLinuxWords(QApplication& application) { application.installEventFilter(new LinuxWordsFilter(&application)); }

}  // namespace qm::host::app
