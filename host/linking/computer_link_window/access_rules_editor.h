// What a linked computer may reach on this one over the private network: a link-style button
// "Access: <summary>" that opens a small editor ("Everything" or "Only some ports" with a list
// of ports), saved through the network service's access rules. Qt Widgets; main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "host/widgets/borderless_buttons.h"

class QLabel;
class QLineEdit;
class QRadioButton;

namespace qm::host::link {

class AccessRulesEditor : public QWidget {
public:
    // `save` stores the rules; the error's text when that failed.
    using Save = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

    AccessRulesEditor(const std::string& name, const std::vector<std::string>& rules, Save save,
                      std::function<void()> done, QWidget* parent = nullptr);

    // The save action (the Save button and Return in the field).
    void saveChoice();
    QString problem() const;
    bool limited() const;
    bool canSave() const;

    QRadioButton* everything = nullptr;
    QRadioButton* some = nullptr;
    QLineEdit* ports = nullptr;
    QPushButton* saveButton = nullptr;

private:
    void update();

    Save save_;
    std::function<void()> done_;
    QWidget* portsBox_ = nullptr;
    QLabel* problem_ = nullptr;
};

class ComputerAccessButton : public widgets::LinkButton {
public:
    // The rules now (an empty list: everything) and how to store new ones; `shown` is told of
    // each editor that opens (the program's layout reports).
    ComputerAccessButton(std::string name, std::function<std::vector<std::string>()> rules, AccessRulesEditor::Save save,
                         QWidget* parent = nullptr, std::function<void(QWidget*)> shown = {});
    // Reads the rules again.
    void refresh();
    AccessRulesEditor* editor() const { return editor_.data(); }

private:
    std::string name_;
    std::function<std::vector<std::string>()> rules_;
    AccessRulesEditor::Save save_;
    std::function<void(QWidget*)> shown_;
    QPointer<AccessRulesEditor> editor_;
};

}  // namespace qm::host::link
