// What the settings window's frame and its General tab show: the chosen tab as it is stored, the
// rule that brings the Devices tab forward for a new pairing request, the status line under the
// computer's name and when a nickname may be saved. Plain values; main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::host::views {

enum class SettingsTab { general, devices, remote, advanced };

inline constexpr std::string_view settingsTabKey = "settingsTab";

// "general", "devices", "remote", "advanced"; any other text reads as general.
SettingsTab settingsTabFromRaw(std::string_view raw);
std::string_view rawValue(SettingsTab tab);
// The segmented control's titles in order.
std::string_view tabTitle(SettingsTab tab);

// Follows the number of pending pairing requests: the first observation only sets the start,
// and a change from none to some asks for the Devices tab.
class PendingFollower {
public:
    // The tab to switch to, when this observation calls for one.
    std::optional<SettingsTab> observe(std::size_t pendingCount);

private:
    std::optional<std::size_t> last_;
};

// "Sharing paused"; "Ready · " with the away summary's title in lower case when the status
// begins with "Ready"; else the status as it is.
std::string generalStatusLine(bool sharingPaused, std::string_view status, std::string_view awayTitle);

// "Save" is enabled for a text that differs from the stored nickname (exactly), is shorter than
// 64 UTF-8 bytes and holds no control character.
bool nicknameSaveEnabled(std::string_view edited, std::string_view stored);

}  // namespace qm::host::views
