// Starting Quillmere Host when the person logs in: the desktop's autostart entry
// $XDG_CONFIG_HOME/autostart/quillmere-host.desktop (else ~/.config/autostart/...). The item is
// on while the file exists and does not say Hidden=true. Reads and writes the file system on
// each call; main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::host::views {

class LoginItem {
public:
    // The autostart entry of this user (from XDG_CONFIG_HOME, else HOME); nothing without either.
    static std::optional<std::filesystem::path> defaultPath();

    LoginItem(std::filesystem::path file, std::string program);

    const std::filesystem::path& file() const { return file_; }
    bool enabled() const;
    // Writes or removes the entry; the reason when that failed (the entry is then as it was).
    std::optional<std::string> setEnabled(bool on);
    // An entry that an earlier version wrote for this program, untouched since (the same text
    // without its TryExec line), is written again in today's form; any other file is left as it
    // is. The reason when the rewrite failed.
    std::optional<std::string> upgradeEntry();
    // The entry's text: a desktop entry that starts `program` (an absolute path) with no
    // arguments, and only while that program is there.
    static std::string entryText(const std::string& program);

private:
    std::filesystem::path file_;
    std::string program_;
};

// The value a login switch shows after the person moved it: theirs when the change was made,
// else what the entry really says, with the reason to show.
struct LoginSwitchOutcome {
    bool shown = false;
    std::optional<std::string> error;
};
LoginSwitchOutcome switchLoginItem(LoginItem& item, bool wanted);

}  // namespace qm::host::views
