/*
 * Checks a button's own type first and then its direct parent, as a control's inner buttons are
 * known by their owner.
 */
#include "host/widgets/button_rule.h"

#include "host/widgets/borderless_buttons.h"
#include "host/widgets/host_button_style.h"
#include "host/widgets/menu_row.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QToolBar>

namespace qm::host::widgets {

bool followsButtonStyle(const QAbstractButton* button) {
    if (!button) return true;
    // These four classes declare no Q_OBJECT, so qobject_cast cannot tell them apart; dynamic_cast
    // can.
    if (dynamic_cast<const HostButton*>(button) || dynamic_cast<const MenuRow*>(button) ||
        dynamic_cast<const LinkButton*>(button) || dynamic_cast<const SymbolButton*>(button))
        return true;
    if (qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button)) return true;
    // Grandparents are not looked at; without a parent the casts give null and the answer is
    // false.
    const QObject* parent = button->parent();
    return qobject_cast<const QToolBar*>(parent) || qobject_cast<const QTabBar*>(parent) ||
           qobject_cast<const QLineEdit*>(parent) || qobject_cast<const QAbstractSpinBox*>(parent);
}

}  // namespace qm::host::widgets
