/*
 * Builds the permission choices and the own-device choice as two reusable widgets that report
 * through callbacks. In the first, value_ is the truth and the check boxes mirror it: a preset or
 * a toggled box produces a whole new value, which goes through write to the boxes and then to the
 * callback. The second leaves its answer in the check box itself, while update sets only whether
 * it is usable and what its caption says.
 */
#include "host/linking/invite_window/device_options.h"
#include "host/widgets/host_button_style.h"
#include "host/wording/linux_words.h"
#include "host/wording/rights.h"

#include "host/linking/invite_window/invite_options.h"
#include "kit/pairing/host_pairing_state.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qm::host::widgets {

namespace {

QString qtext(std::string_view text) { return QString::fromStdString(wording::linuxWords(text)); }

}  // namespace

// The label has no parent until the caller adds it to a layout. The size is nine tenths of the
// default font, so 10 points become 9.
QLabel* captionLabel(const QString& text, bool secondary) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    if (secondary) label->setStyleSheet("color: #6e6e6e;");
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

DevicePermissionOptions::DevicePermissionOptions(const wire::DevicePermissions& value, bool vpnAvailable, Changed changed,
                                                 QWidget* parent)
    : QWidget(parent), value_(value), changed_(std::move(changed)) {
    using invite_window::AccessPreset;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // A pull-down: the face in the quiet kind, with the chevron of a button that opens a menu.
    auto* preset = new HostButton("Access Preset", HostButtonStyle::Kind::quiet);
    auto* menu = new QMenu(preset);
    for (auto kind : invite_window::allPresets) {
        auto* action = menu->addAction(qtext(invite_window::presetTitle(kind)));
        // Availability is read once, at construction; a later change needs a new widget.
        action->setEnabled(kind != AccessPreset::vpnOnly || vpnAvailable);
        QObject::connect(action, &QAction::triggered, this, [this, kind] { write(invite_window::presetPermissions(kind)); });
    }
    preset->setMenu(menu);
    column->addWidget(preset, 0, Qt::AlignLeft);
    for (const auto& right : wording::rights()) {
        auto* box = new QCheckBox(qtext(right.sentence));
        // The right is recognised by its setter. Only the enabled state changes: a private-network
        // permission already in the value still shows as ticked.
        if (right.set == &wire::DevicePermissions::setPrivateNetwork) {
            box->setEnabled(vpnAvailable);
            box->setToolTip(qtext(wording::privateNetworkHint));
        }
        // The setter runs on a copy, so value_ changes only in write, together with the boxes.
        QObject::connect(box, &QCheckBox::toggled, this, [this, set = right.set](bool on) {
            auto now = value_;
            (now.*set)(on);
            write(now);
        });
        column->addWidget(box);
        // The getter is kept beside its box so setValue can refresh the boxes without knowing
        // which right each one stands for.
        boxes_.push_back({box, right.get});
    }
    // Must follow the loop, since it fills the boxes just made.
    setValue(value_);
}

void DevicePermissionOptions::setValue(const wire::DevicePermissions& value) {
    value_ = value;
    for (const auto& [box, get] : boxes_) {
        // setChecked emits toggled on a change, which would lead back into write and report a
        // half-updated value. The blocker lasts for one turn of the loop.
        const QSignalBlocker quiet(box);
        box->setChecked((value_.*get)());
    }
}

void DevicePermissionOptions::write(const wire::DevicePermissions& value) {
    // The boxes show what was written, also where a setter changed a second flag.
    setValue(value);
    // This runs inside a signal of one of the child controls, so a receiver that wants to replace
    // this widget has to put that off until the signal has returned.
    if (changed_) changed_(value_);
}

OwnDeviceOption::OwnDeviceOption(bool on, std::function<void(bool)> changed, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    box_ = new QCheckBox("This is one of my own devices");
    // Set before the connection below, so the starting state is not reported as a person's choice.
    box_->setChecked(on);
    QObject::connect(box_, &QCheckBox::toggled, this, [changed = std::move(changed)](bool now) {
        if (changed) changed(now);
    });
    column->addWidget(box_);
    caption_ = captionLabel({});
    column->addWidget(caption_);
}

void OwnDeviceOption::update(const pairing::HostPairingState& pairing, channel::AccessDuration duration,
                             const wire::DevicePermissions& permissions) {
    // The tick is left alone, so a disabled box can stay ticked; isOn reports the tick, not
    // whether it is allowed.
    box_->setEnabled(invite_window::mayAddOwnDevice(pairing, duration, permissions));
    caption_->setText(qtext(invite_window::ownDeviceExplanation(pairing, duration, permissions)));
}

bool OwnDeviceOption::isOn() const { return box_->isChecked(); }

}  // namespace qm::host::widgets
