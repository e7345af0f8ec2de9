/*
 * Lets a person choose what one linked computer may reach on this Mac, and shows the choice as a
 * button's caption. Clicking the button reads the rules afresh and opens an editor under it; the
 * editor turns its two radio buttons and port field into a rule list, hands that to the save
 * callback and then calls done, which closes it and refreshes the caption. An empty rule list
 * stands for "Everything", so "Only some ports" without a port has to be refused.
 */
#include "host/linking/computer_link_window/access_rules_editor.h"
#include "host/widgets/host_button_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>

#include <memory>

#include "kit/mesh/access_rules.h"
#include "host/widgets/qt_text.h"

namespace qm::host::link {



namespace {

// The rules as the field shows them: TCP rules as their bare port or range.
std::string fieldText(const std::vector<std::string>& rules) {
    // {"tcp:22", "udp:5353"} becomes "22, udp:5353": the four characters of "tcp:" are cut and
    // other prefixes stay. No rules give an empty string, which lets the placeholder show.
    std::string out;
    for (const auto& rule : rules) {
        if (!out.empty()) out += ", ";
        out += rule.starts_with("tcp:") ? rule.substr(4) : rule;
    }
    return out;
}

}  // namespace

AccessRulesEditor::AccessRulesEditor(const std::string& name, const std::vector<std::string>& rules, Save save,
                                     std::function<void()> done, QWidget* parent)
    : QWidget(parent), save_(std::move(save)), done_(std::move(done)) {
    setFixedWidth(340);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(18, 18, 18, 18);
    v->setSpacing(14);
    auto* title = new QLabel("What can \u201C" + app::given(name) + "\u201D reach on this Mac?");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    v->addWidget(title);
    auto* note = new QLabel("Over the private network. Other devices aren\u2019t affected.");
    note->setWordWrap(true);
    v->addWidget(note);
    everything = new QRadioButton("Everything");
    some = new QRadioButton("Only some ports");
    v->addWidget(everything);
    v->addWidget(some);
    portsBox_ = new QWidget;
    auto* box = new QVBoxLayout(portsBox_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(6);
    ports = new QLineEdit(app::text(fieldText(rules)));
    ports->setPlaceholderText("22, 8765");
    ports->setObjectName("ports");
    ports->setProperty("layoutArea", true);  // where the program's layout reports place it
    box->addWidget(ports);
    auto* hint = new QLabel(
        "TCP ports by number; write udp:5353 or any:8765 for UDP. A range is 5900-5910. Everything else, ping "
        "included, is blocked.");
    hint->setWordWrap(true);
    box->addWidget(hint);
    v->addWidget(portsBox_);
    problem_ = new QLabel;
    problem_->setWordWrap(true);
    problem_->setStyleSheet("QLabel { background: rgba(255,149,0,31); border-radius: 8px; padding: 10px; }");
    v->addWidget(problem_);
    auto* row = new QHBoxLayout;
    auto* cancel = new widgets::HostButton("Cancel", widgets::HostButtonStyle::Kind::quiet);
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    saveButton = new widgets::HostButton("Save", widgets::HostButtonStyle::Kind::pill);
    saveButton->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(saveButton);
    v->addLayout(row);
    (rules.empty() ? everything : some)->setChecked(true);

    // Connected after the first choice is set, so the constructor calls update() itself at its
    // end. One radio button is enough to watch: the two share a parent and exclude each other, so
    // either choice toggles this one.
    connect(everything, &QRadioButton::toggled, this, [this] { update(); });
    connect(ports, &QLineEdit::textChanged, this, [this] { update(); });
    // Return reaches saveChoice() even while Save is disabled, so saveChoice() checks the field
    // again and says what is wrong with it.
    connect(ports, &QLineEdit::returnPressed, this, [this] { saveChoice(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { saveChoice(); });
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (done_) done_();
    });
    problem_->hide();
    update();
}

bool AccessRulesEditor::limited() const { return some->isChecked(); }
// Empty also while the editor itself is not on screen, since isVisible() needs shown ancestors.
QString AccessRulesEditor::problem() const { return problem_->isVisible() ? problem_->text() : QString(); }

// Under "Only some ports" a list that parses but is empty is refused: stored, it would mean
// everything.
bool AccessRulesEditor::canSave() const {
    if (!limited()) return true;
    const auto parsed = mesh::MeshAccessRules::parse(ports->text().toStdString());
    return parsed && !parsed->empty();
}

// Hides QWidget::update(), so a bare update() in this class refits the editor and does not ask for
// a repaint.
void AccessRulesEditor::update() {
    portsBox_->setVisible(limited());
    saveButton->setEnabled(canSave());
    adjustSize();
}

// With "Everything" chosen the field is ignored and the empty list is saved. A failed parse or
// save leaves the editor open with its text, and done_ is not called.
void AccessRulesEditor::saveChoice() {
    std::vector<std::string> rules;
    if (limited()) {
        const auto parsed = mesh::MeshAccessRules::parse(ports->text().toStdString());
        const char* problem = nullptr;
        if (parsed && parsed->empty()) problem = "Type at least one port, like 22.";
        if (!parsed) problem = "That isn\u2019t a list of ports. Write numbers like 22, 8765, or udp:5353.";
        if (problem) {
            problem_->setText(problem);
            problem_->show();
            adjustSize();
            return;
        }
        rules = *parsed;
    }
    if (save_) {
        if (auto error = save_(rules)) {
            problem_->setText("Couldn\u2019t save it: " + app::text(*error));
            problem_->show();
            adjustSize();
            return;
        }
    }
    // Comes last, as done_ may close the editor and schedule its deletion.
    if (done_) done_();
}

ComputerAccessButton::ComputerAccessButton(std::string name, std::function<std::vector<std::string>()> rules,
                                           AccessRulesEditor::Save save, QWidget* parent,
                                           std::function<void(QWidget*)> shown)
    : widgets::LinkButton({}, parent), name_(std::move(name)), rules_(std::move(rules)), save_(std::move(save)),
      shown_(std::move(shown)) {
    setToolTip("What " + app::given(name_) + " may reach on this Mac over the private network");
    connect(this, &QPushButton::clicked, this, [this] {
        if (editor_ && editor_->isVisible()) return;
        // One the person closed by clicking elsewhere goes; each opening starts afresh. The
        // editor belongs to the window, not to the button: a window that redraws its rows (as
        // the settings window does on every change of the network) keeps it open.
        if (editor_) editor_->deleteLater();
        // The editor's parent is the window, so it can outlive this button: self is null then, and
        // the callback still closes the editor. held is shared because the callback is built
        // before the editor exists and gets its pointer afterwards.
        QPointer<ComputerAccessButton> self(this);
        auto held = std::make_shared<QPointer<AccessRulesEditor>>();
        auto* editor = new AccessRulesEditor(name_, rules_(), save_, [self, held] {
            if (*held) {
                (*held)->close();
                (*held)->deleteLater();
            }
            if (!self) return;
            self->editor_ = nullptr;
            self->refresh();
        }, window());
        *held = editor;
        editor_ = editor;
        // A popup closes on a click outside it but is not deleted, so editor_ can point at a
        // hidden editor until the next click here. The flags come before show() because changing
        // them hides a widget.
        editor->setWindowFlags(Qt::Popup);
        editor->move(mapToGlobal(QPoint(0, height())));
        editor->show();
        if (shown_) {
            shown_(editor);
            // The port list comes and goes with the choice: told again then.
            connect(editor->some, &QRadioButton::toggled, editor, [shown = shown_, editor] { shown(editor); });
        }
    });
    refresh();
}

void ComputerAccessButton::refresh() { setText("Access: " + app::text(mesh::MeshAccessRules::summary(rules_()))); }

}  // namespace qm::host::link
