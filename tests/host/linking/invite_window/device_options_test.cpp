// The permission and own-device options as the pairing panels and the invite window use them:
// the preset menu and the seven boxes write whole values, the private network waits for an
// installed program, and the own-device box follows the permissions and the device list.
#include "host/linking/invite_window/device_options.h"
#include "host/linking/invite_window/invite_options.h"
#include "kit/pairing/host_pairing_state.h"
#include "tests/host/widgets/widgets_app.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>

namespace qm::host::widgets {
namespace {

using testing::application;

QCheckBox* box(QWidget& parent, const QString& title) {
    for (auto* check : parent.findChildren<QCheckBox*>())
        if (check->text() == title) return check;
    return nullptr;
}

QAction* preset(QWidget& parent, const QString& title) {
    for (auto* action : parent.findChild<QPushButton*>()->menu()->actions())
        if (action->text() == title) return action;
    return nullptr;
}

TEST(DevicePermissionOptions, BoxesAndPresetsWriteTheWholeValue) {
    application();
    std::optional<wire::DevicePermissions> written;
    DevicePermissionOptions options(invite_window::startingPermissions(), false,
                                    [&](const wire::DevicePermissions& now) { written = now; });
    const char* titles[] = {"See the screen", "Control the mouse and keyboard", "Share the clipboard", "Send and receive files",
                            "Hear the sound", "Open a console", "Use the private network"};
    for (const char* title : titles) ASSERT_TRUE(box(options, title)) << title;
    EXPECT_TRUE(box(options, "See the screen")->isChecked());
    EXPECT_FALSE(box(options, "Open a console")->isChecked());
    // Not installed: no private network, by box or by preset.
    EXPECT_FALSE(box(options, "Use the private network")->isEnabled());
    EXPECT_FALSE(preset(options, "Private Network Only")->isEnabled());

    // Screen off takes control with it, in the value and in the boxes.
    box(options, "See the screen")->setChecked(false);
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->screen());
    EXPECT_FALSE(written->control());
    EXPECT_FALSE(box(options, "Control the mouse and keyboard")->isChecked());
    EXPECT_TRUE(written->audio());
    // Control on brings the screen back.
    box(options, "Control the mouse and keyboard")->setChecked(true);
    EXPECT_TRUE(written->screen() && written->control());
    preset(options, "View Only")->trigger();
    EXPECT_EQ(*written, invite_window::presetPermissions(invite_window::AccessPreset::viewOnly));
    EXPECT_FALSE(box(options, "Send and receive files")->isChecked());

    DevicePermissionOptions installed(invite_window::startingPermissions(), true, {});
    EXPECT_TRUE(box(installed, "Use the private network")->isEnabled());
    EXPECT_TRUE(preset(installed, "Private Network Only")->isEnabled());
}

TEST(OwnDeviceOption, FollowsThePermissionsAndTheDeviceList) {
    application();
    std::optional<bool> answer;
    OwnDeviceOption own(false, [&](bool on) { answer = on; });
    auto* check = own.findChild<QCheckBox*>();
    auto* caption = own.findChild<QLabel*>();
    pairing::HostPairingState state;
    const auto full = invite_window::startingPermissions();
    own.update(state, channel::AccessDuration::never, full);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_TRUE(caption->text().startsWith("It joins your devices"));
    check->setChecked(true);
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(invite_window::approvedOwnDevice(state, full, true));

    // Control off: the box stays ticked but can't be used, and the approval passes false.
    auto limited = full;
    limited.setControl(false);
    own.update(state, channel::AccessDuration::never, limited);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(own.isOn());
    EXPECT_EQ(caption->text(), "Not for limited access: your own devices can do everything.");
    EXPECT_FALSE(invite_window::approvedOwnDevice(state, limited, true));
    EXPECT_FALSE(invite_window::approvedOwnDevice(state, full, false));
}

}  // namespace
}  // namespace qm::host::widgets
