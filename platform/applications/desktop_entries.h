// The applications this computer offers: XDG desktop entries found in the data folders in
// precedence order (the user's first), each known by its desktop-file id. Reading and scanning
// only; launching lives in app_launch.h. Any thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform_applications {

// The [Desktop Entry] group of one file, with its escapes undone. Localised keys are ignored.
struct DesktopEntry {
    std::string type;
    std::string name;
    std::string icon;
    std::string exec;
    std::string tryExec;
    bool noDisplay = false;
    bool hidden = false;

    // An application a person may be shown: Type=Application with a name and a command, neither
    // NoDisplay nor Hidden.
    bool listable() const;
};

// Nothing when the text has no [Desktop Entry] group or is not UTF-8.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

struct DesktopApp {
    std::string id;    // the desktop-file id: "org.example.App" for .../applications/org.example.App.desktop
    std::string path;  // the file it was read from
    DesktopEntry entry;
};

// Where entries are looked for, most important first: $XDG_DATA_HOME (else ~/.local/share),
// then each of $XDG_DATA_DIRS (else /usr/local/share:/usr/share), each with "applications".
std::vector<std::string> applicationFolders();

// The listable applications of `folders`, scanned recursively; an id is decided by the first
// folder that holds it, so a hidden entry of the user's hides the system's. Unreadable folders
// and files are skipped. Sorted by id.
std::vector<DesktopApp> scanApplications(const std::vector<std::string>& folders);

// The id a file under an applications folder has: its relative path without ".desktop", with
// "/" turned into "-". Nothing for names not ending in ".desktop".
std::optional<std::string> desktopFileID(std::string_view relativePath);

// Whether a requested id can name a catalog entry at all: no path separators, no "..", not
// empty, no control bytes.
bool plausibleID(std::string_view id);

// The program an Exec= line starts (its first word, quotes undone), or empty.
std::string execProgram(std::string_view exec);

}  // namespace qm::platform_applications
