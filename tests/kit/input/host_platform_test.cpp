#include "kit/input/host_platform.h"

#include <set>

#include <gtest/gtest.h>

#include "kit/coding/json_coding.h"
#include "kit/channel/pairing_code.h"

namespace qm::input {
namespace {

using wire::KeyModifiers;
using wire::MacAction;

TEST(HostPlatform, NamesAndAnnouncedFeatures) {
    using namespace host_platform;
    EXPECT_EQ(fromAnnounced({}), HostPlatform::mac);
    EXPECT_EQ(fromAnnounced({"Platform.Windows", "platform.windows "}), HostPlatform::mac);
    EXPECT_EQ(fromAnnounced({"screen", "platform.windows", "files"}), HostPlatform::windows);
    EXPECT_EQ(fromRawValue("mac"), HostPlatform::mac);
    EXPECT_EQ(fromRawValue("windows"), HostPlatform::windows);
    EXPECT_FALSE(fromRawValue("Mac"));
    for (auto p : allCases) EXPECT_EQ(fromRawValue(rawValue(p)), p);
    // Stored and sent as the raw text; any other text fails to decode.
    auto text = [](std::string_view t) { return coding::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
    EXPECT_EQ(coding::decode<HostPlatform>(text("\"windows\"")).value(), HostPlatform::windows);
    EXPECT_FALSE(coding::decode<HostPlatform>(text("\"Windows\"")).has_value());
    auto encoded = coding::encode(HostPlatform::mac);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(std::string(encoded->begin(), encoded->end()), "\"mac\"");
    EXPECT_EQ(noun(HostPlatform::mac), "Computer");
    EXPECT_EQ(noun(HostPlatform::windows), "PC");
}

TEST(HostPlatform, ModifierSymbolsInTheirFixedOrder) {
    EXPECT_EQ(modifierSymbols(KeyModifiers(0x7F)), "\u2303\u2325\u21E7\u2318\u229E");
    EXPECT_EQ(modifierSymbols(KeyModifiers::of({KeyModifiers::command, KeyModifiers::shift})), "\u21E7\u2318");
    EXPECT_EQ(modifierSymbols(KeyModifiers(KeyModifiers::function)), "");
    EXPECT_EQ(modifierSymbols(KeyModifiers(KeyModifiers::capsLock)), "");
    EXPECT_EQ(modifierSymbols(KeyModifiers()), "");
    EXPECT_EQ(KeyModifiers::shortcut, KeyModifiers::control | KeyModifiers::option | KeyModifiers::command |
                                          KeyModifiers::function | KeyModifiers::windows);
}

TEST(HostPlatform, ActionTitlesPerPlatform) {
    const std::set<MacAction> notOnPC{MacAction::appExpose,    MacAction::sleepDisplay,   MacAction::hideApp,
                                      MacAction::brightnessUp, MacAction::brightnessDown, MacAction::doNotDisturb};
    for (int i = 0; i <= static_cast<int>(MacAction::notificationCenter); ++i) {
        auto a = static_cast<MacAction>(i);
        EXPECT_TRUE(isActionAvailable(a, HostPlatform::mac)) << i;
        EXPECT_EQ(isActionAvailable(a, HostPlatform::windows), !notOnPC.contains(a)) << i;
    }
    struct Case {
        MacAction action;
        const char* mac;
        const char* pc;
    } cases[] = {
        {MacAction::missionControl, "Overview", "Task View"},
        {MacAction::spotlight, "Search", "Start"},
        {MacAction::launchpad, "Applications", "Start"},
        {MacAction::lockScreen, "Lock Screen", "Lock PC"},
        {MacAction::quitApp, "Quit App", "Close App"},
        {MacAction::forceQuit, "Force Quit", "Task Manager"},
        {MacAction::dictation, "Dictation", "Voice Typing"},
        {MacAction::playPause, "Play/Pause", "Play/Pause"},
        {MacAction::notificationCenter, "Notifications", "Notifications"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(actionTitle(c.action, HostPlatform::mac), c.mac);
        EXPECT_EQ(actionTitle(c.action, HostPlatform::windows), c.pc);
    }
}

TEST(HostPlatform, PairingCommandKeepsLeadingZeros) {
    auto code = pairing::PairingCode::make("004217");
    ASSERT_TRUE(code);
    EXPECT_EQ(PairingCommand::forPC(*code), "quillmere-host pair 004217");
}

}  // namespace
}  // namespace qm::input
