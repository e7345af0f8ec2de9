/*
 * Keeps the autostart entry that starts the program at login, with the file itself as the only
 * state. Reading scans the entry for a `Hidden` key, and writing goes through a temporary file
 * that is renamed over the entry. The upgrade and the switch helper both build on `setEnabled`, so
 * they share its error reporting.
 */
#include "host/shell/settings/login_item.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qm::host::views {

namespace {

// Desktop entries quote an Exec argument holding blanks or reserved characters in double quotes,
// with ", `, $ and \ escaped by a backslash (and the backslash itself doubled again by the
// entry's string rules).
std::string execArgument(const std::string& program) {
    const bool plain = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
    if (plain) return program;
    std::string out = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$') out += "\\";
        // Three backslashes here and the character itself below make four for each one in the
        // path.
        if (c == '\\') out += "\\\\\\";
        out += c;
    }
    return out + "\"";
}

// A path as a desktop entry's string value: its backslashes, line breaks, tabs and a leading
// blank escaped.
std::string stringValue(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> LoginItem::defaultPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored like an unset one, and HOME decides.
    if (config && *config == '/') base = config;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".config";
    else return std::nullopt;
    return base / "autostart" / "quillmere-host.desktop";
}

LoginItem::LoginItem(std::filesystem::path file, std::string program) : file_(std::move(file)), program_(std::move(program)) {}

bool LoginItem::enabled() const {
    std::ifstream in(file_);
    // A file that can't be opened counts as off, the same as a missing one.
    if (!in) return false;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        // Each group header switches the flag, so a `Hidden` key in another group, such as a
        // desktop action, has no effect.
        if (!line.empty() && line.front() == '[') inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.rfind("Hidden", 0) == 0) {
            auto at = line.find('=');
            if (at == std::string::npos) continue;
            std::string value = line.substr(at + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            // The prefix test above also lets longer keys through, so the trimmed key is compared
            // in full. "Hidden = true" gives "Hidden" and "true" and turns the item off.
            std::string key = line.substr(0, at);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            if (key == "Hidden" && value == "true") return false;
        }
    }
    return true;
}

std::string LoginItem::entryText(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere Host\n"
           "Comment=Lets your phones and computers use this computer\n"
           "Exec=" + execArgument(program) + "\n"
           // Once the program is gone (the package purged), the session skips the entry.
           "TryExec=" + stringValue(program) + "\n"
           "Icon=quillmere-host\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> LoginItem::setEnabled(bool on) {
    std::error_code error;
    if (!on) {
        // `remove` returns false without an error when the file is already absent, so switching
        // off twice succeeds.
        if (!std::filesystem::remove(file_, error) && error) return error.message();
        return std::nullopt;
    }
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) return error.message();
    // The temporary file sits in the entry's own folder so that the rename stays within one file
    // system and replaces the entry in one step. Until then the former entry is untouched.
    const auto temporary = file_.parent_path() / (file_.filename().string() + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return std::string(std::strerror(errno ? errno : EIO));
        out << entryText(program_);
        // Buffered text may fail only when it reaches the disk, so the stream is flushed before
        // its state is tested. The block then closes the file before the rename.
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return std::string("could not write the autostart entry");
        }
    }
    std::filesystem::rename(temporary, file_, error);
    if (error) {
        // A separate code for the cleanup keeps the rename's reason in `error` for the return
        // below.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error.message();
    }
    return std::nullopt;
}

// Rebuilds the older text by cutting the TryExec line, with its line break, out of today's text
// and compares it byte for byte with the file. One changed byte, such as an added Hidden line,
// leaves the file alone. A missing file is no error and stays missing, so an item that is off is
// not switched on here.
std::optional<std::string> LoginItem::upgradeEntry() {
    std::string earlier = entryText(program_);
    const auto tryExec = earlier.find("TryExec=");
    earlier.erase(tryExec, earlier.find('\n', tryExec) + 1 - tryExec);
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str() != earlier) return std::nullopt;
    return setEnabled(true);
}

LoginSwitchOutcome switchLoginItem(LoginItem& item, bool wanted) {
    // After a failure the file is read again, because the wanted value may not be what it holds.
    if (auto error = item.setEnabled(wanted)) return {item.enabled(), "Couldn't change the login item: " + *error};
    return {wanted, std::nullopt};
}

}  // namespace qm::host::views
