// The options that say what a device may do and whether it is one of the person's own devices,
// as the pairing panels and the invite window show them: an "Access Preset" menu with the seven
// permission check boxes, and the own-device check box with its explanation. Each writes the whole
// value through its callback at once. Main thread only.
#pragma once

#include "kit/channel/trusted_peer.h"
#include "kit/wire/permissions.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;

namespace qm::pairing {
class HostPairingState;
}

namespace qm::host::widgets {

class DevicePermissionOptions : public QWidget {
public:
    using Changed = std::function<void(const wire::DevicePermissions&)>;
    // `vpnAvailable`: the private-network choice (and the "Private Network Only" preset) may be made.
    DevicePermissionOptions(const wire::DevicePermissions& value, bool vpnAvailable, Changed changed,
                            QWidget* parent = nullptr);

    const wire::DevicePermissions& value() const { return value_; }
    // Puts `value` in the boxes without reporting it.
    void setValue(const wire::DevicePermissions& value);

private:
    void write(const wire::DevicePermissions& value);

    wire::DevicePermissions value_;
    Changed changed_;
    struct Box {
        QCheckBox* box;
        bool (wire::DevicePermissions::*get)() const;
    };
    std::vector<Box> boxes_;
};

class OwnDeviceOption : public QWidget {
public:
    OwnDeviceOption(bool on, std::function<void(bool)> changed, QWidget* parent = nullptr);
    // The check box is usable only while the own-device test allows these choices; the caption
    // says why not, or what it means. The answer stays as the person left it.
    void update(const pairing::HostPairingState& pairing, channel::AccessDuration duration,
                const wire::DevicePermissions& permissions);
    bool isOn() const;

private:
    QCheckBox* box_ = nullptr;
    QLabel* caption_ = nullptr;
};

// A caption line: smaller, wrapping, in the secondary colour unless told otherwise.
QLabel* captionLabel(const QString& text, bool secondary = true);

}  // namespace qm::host::widgets
