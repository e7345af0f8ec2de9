#include <gtest/gtest.h>

#include "tests/kit/wire/text_bytes.h"

#include "kit/wire/features.h"
#include "kit/wire/input_types.h"
#include "kit/wire/permissions.h"
#include "kit/wire/screen_types.h"
#include "kit/wire/session_types.h"

namespace qm::wire {
namespace {

TEST(WireKeyModifiers, SetOperationsKeepUnnamedBits) {
    auto m = KeyModifiers::of({KeyModifiers::shift, KeyModifiers::command});
    EXPECT_EQ(m.rawValue, 0x09);
    EXPECT_FALSE(m.remove(KeyModifiers::control));
    EXPECT_EQ(m.rawValue, 0x09);
    EXPECT_EQ(m.remove(KeyModifiers::command | KeyModifiers::option)->rawValue, 0x08);
    EXPECT_TRUE(m.insert(KeyModifiers::capsLock).first);
    EXPECT_EQ(m.insert(KeyModifiers::capsLock), std::make_pair(false, KeyModifiers(KeyModifiers::capsLock)));
    EXPECT_EQ(m.update(KeyModifiers::shift | KeyModifiers::control)->rawValue, KeyModifiers::shift);
    EXPECT_FALSE(m.update(KeyModifiers::function));
    KeyModifiers high(0xC1);
    EXPECT_EQ(high.subtracting(KeyModifiers(KeyModifiers::shift)).rawValue, 0xC0);
    EXPECT_TRUE(KeyModifiers(0x01).isSubset(high));
    EXPECT_TRUE(high.isSuperset(KeyModifiers(0x40)));
    EXPECT_TRUE(high.isDisjoint(KeyModifiers(0x02)));
    EXPECT_EQ(high.symmetricDifference(KeyModifiers(0x41)).rawValue, 0x80);
    EXPECT_EQ(str(*coding::encode(KeyModifiers(0xFF))), "255");
    EXPECT_EQ(coding::decode<KeyModifiers>(bytes("255"))->rawValue, 0xFF);
    EXPECT_FALSE(coding::decode<KeyModifiers>(bytes("256")));
}

TEST(WireEnums, RawValuesAreExact) {
    EXPECT_EQ(*coding::decode<MouseButton>(bytes("2")), MouseButton::middle);
    EXPECT_FALSE(coding::decode<MouseButton>(bytes("3")));
    EXPECT_FALSE(mouseButtonFromRaw(3));
    EXPECT_FALSE(coding::decode<MacAction>(bytes("\"MissionControl\"")));
    EXPECT_EQ(*coding::decode<MacAction>(bytes("\"notificationCenter\"")), MacAction::notificationCenter);
    EXPECT_EQ(coding::EnumNames<MacAction>::names.size(), 28u);
    EXPECT_EQ(*coding::decode<CaptureStatus>(bytes("\"permissionRequired\"")), CaptureStatus::permissionRequired);
    EXPECT_EQ(str(*coding::encode(StreamQuality::dataSaver)), "\"dataSaver\"");
}

TEST(WireDevicePermissions, InvariantAndJson) {
    DevicePermissions p(true, false, false, false, false, false, false);
    EXPECT_TRUE(p.screen());
    p.setScreen(false);
    EXPECT_FALSE(p.control());
    DevicePermissions q;
    q.setControl(true);
    EXPECT_TRUE(q.screen());
    q.setControl(false);
    EXPECT_TRUE(q.screen());

    const auto& net = DevicePermissions::networkOnly();
    EXPECT_TRUE(net.isVPNOnly());
    EXPECT_TRUE(net.grantsAnything());
    EXPECT_FALSE(net.isFullAccess());

    struct Case {
        const char* json;
        bool ok;
        bool screen = false, audio = false, control = false;
    };
    const Case cases[] = {
        {R"({"control":true,"clipboard":false,"files":false,"privateNetwork":false,"console":false})", true, true, true, true},
        {R"({"screen":false,"control":true,"clipboard":false,"files":false,"privateNetwork":false,"console":false})", true, true, true, true},
        {R"({"screen":false,"audio":null,"control":false,"clipboard":false,"files":false,"privateNetwork":false,"console":false})", true, false, true, false},
        {R"({})", false},
        {R"({"control":false,"clipboard":false,"files":false,"privateNetwork":false})", false},
    };
    for (const auto& c : cases) {
        auto r = coding::decode<DevicePermissions>(bytes(c.json));
        ASSERT_EQ(bool(r), c.ok) << c.json;
        if (!r) continue;
        EXPECT_EQ(r->screen(), c.screen) << c.json;
        EXPECT_EQ(r->audio(), c.audio) << c.json;
        EXPECT_EQ(r->control(), c.control) << c.json;
    }
    EXPECT_EQ(coding::decode<DevicePermissions>(bytes("{}")).error().pathText(), "control");
    DevicePermissions none(false, false, false, false, false, false, false);
    EXPECT_FALSE(none.grantsAnything());
    EXPECT_EQ(str(*coding::encode(none)),
              R"({"audio":false,"clipboard":false,"console":false,"control":false,"files":false,"privateNetwork":false,"screen":false})");
}

TEST(WireFeatures, ParseAndCurrent) {
    EXPECT_EQ(currentHostFeatures().size(), 20u);
    EXPECT_EQ(currentHostFeatures().front(), "sessions.perChannel");
    EXPECT_EQ(currentHostFeatures().back(), "diagnostics.vpnLog");
    EXPECT_EQ(currentPhoneFeatures(), (std::vector<std::string>{"files.receive", "files.resume"}));
    EXPECT_EQ(parseHostFeatures({"files.resume", "nope", "files.resume"}), std::set<HostFeature>{HostFeature::resumeFiles});
    EXPECT_TRUE(parseHostFeatures({}).empty());
    EXPECT_EQ(hostFeatureFromRaw("files.toPhone"), HostFeature::sendFiles);
    EXPECT_FALSE(phoneFeatureFromRaw("files.toPhone"));
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(hostFeatureFromRaw(rawValue(static_cast<HostFeature>(i))), static_cast<HostFeature>(i));
}

TEST(WireRecords, OptionalMembersAndEmptyBytes) {
    auto prompt = coding::decode<MacPrompt>(bytes(R"({"id":"1","app":"a","title":"t","message":"m","buttons":["OK"],"fields":[]})"));
    ASSERT_TRUE(prompt);
    EXPECT_FALSE(prompt->defaultButton);
    EXPECT_EQ(str(*coding::encode(*prompt)).find("defaultButton"), std::string::npos);
    auto ssh = coding::decode<SSHInfo>(bytes(R"({"username":"u","remoteLogin":false,"hostKeys":[],"keyInstalled":true,"problem":null})"));
    ASSERT_TRUE(ssh);
    EXPECT_FALSE(ssh->problem);
    SourceThumbnail t{3, {}};
    EXPECT_EQ(str(*coding::encode(t)), R"({"displayID":3,"jpeg":""})");
    EXPECT_TRUE(coding::decode<SourceThumbnail>(bytes(R"({"displayID":3,"jpeg":""})"))->jpeg.empty());
}

TEST(WireRecords, HashAgreesWithEquality) {
    DisplayInfo composed{1, "caf\xc3\xa9", 10, 20, false};
    DisplayInfo decomposed{1, "cafe\xcc\x81", 10, 20, false};
    ASSERT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<DisplayInfo>{}(composed), std::hash<DisplayInfo>{}(decomposed));
    EXPECT_NE(std::hash<DisplayInfo>{}(composed), std::hash<DisplayInfo>{}(DisplayInfo{2, "cafe", 10, 20, false}));
    MacPrompt::Field zero{"x", false};
    EXPECT_EQ(std::hash<MacPrompt::Field>{}(zero), std::hash<MacPrompt::Field>{}(MacPrompt::Field{"x", false}));
    EXPECT_EQ(std::hash<StreamSource>{}(StreamSource::window(3)), std::hash<StreamSource>{}(StreamSource::window(3)));
    EXPECT_EQ(std::hash<DevicePermissions>{}(DevicePermissions::networkOnly()),
              std::hash<DevicePermissions>{}(DevicePermissions(false, false, false, true, false, false, false)));
}

}  // namespace
}  // namespace qm::wire
