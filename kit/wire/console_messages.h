// A phone's use of the Mac through its session: consoles, SSH set-up, the application launcher,
// the front application's menus, and scripts. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/launcher_records.h"
#include "kit/wire/kind_macros.h"
#include "kit/wire/session_types.h"

namespace qm::wire::msg {

QM_WIRE_EMPTY_KIND(ConsoleList, "consoleList");
QM_WIRE_SINGLE_KIND(Consoles, "consoles", std::vector<ConsoleInfo>, consoles);

// Opens a console or takes up one whose output the device holds in part. The received count uses
// the same scale as ConsoleOutput's offset: 500 means bytes 0 to 499 are held and the next one
// wanted is at 500.
struct ConsoleOpen {
    coding::Uuid id;
    // This record sets no range for the size, so zero, negative and very large values can be
    // represented. Check before narrowing to a terminal's own type.
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::uint64_t received = 0;  // output bytes the device already holds
    QM_WIRE_KIND_HEAD(ConsoleOpen, "consoleOpen")
    static constexpr auto codingFields() {
        using Self = ConsoleOpen;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("cols", cols), QM_FIELD("rows", rows),
                                 QM_FIELD("received", received));
    }
};

// Input is raw bytes rather than text, so control sequences and partly sent UTF-8 characters fit.
struct ConsoleInput {
    coding::Uuid id;
    std::vector<std::uint8_t> data;
    QM_WIRE_KIND_HEAD(ConsoleInput, "consoleInput")
    static constexpr auto codingFields() {
        using Self = ConsoleInput;
        // The wire name of data is "_1" here, while ConsoleOutput uses "data". Renaming it would
        // break the exchange with peers that use the present key.
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("_1", data));
    }
    std::string logDescription() const;
    // Runs for every copy, each of which owns its own buffer. Code that moves data out takes over
    // the duty of wiping it, since the vector left behind no longer holds the bytes.
    ~ConsoleInput() { coding::wipeSecret(data); }
};

// Carries the same size fields as ConsoleOpen; the id says which console they are for.
struct ConsoleResize {
    coding::Uuid id;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    QM_WIRE_KIND_HEAD(ConsoleResize, "consoleResize")
    static constexpr auto codingFields() {
        using Self = ConsoleResize;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("cols", cols), QM_FIELD("rows", rows));
    }
};

struct ConsoleClose {
    coding::Uuid id;
    QM_WIRE_KIND_HEAD(ConsoleClose, "consoleClose")
    static constexpr auto codingFields() {
        using Self = ConsoleClose;
        return coding::fieldList(QM_FIELD("id", id));
    }
};

// A piece of output that can be placed without knowing the pieces before it. Offset 100 with 20
// bytes covers positions 100 to 119, so a device already holding 110 bytes needs only the last 10.
struct ConsoleOutput {
    coding::Uuid id;
    std::uint64_t offset = 0;  // position of data's first byte in all the console's output
    std::vector<std::uint8_t> data;
    QM_WIRE_KIND_HEAD(ConsoleOutput, "consoleOutput")
    static constexpr auto codingFields() {
        using Self = ConsoleOutput;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("offset", offset), QM_FIELD("data", data));
    }
    std::string logDescription() const;
};

// An absent status is not the same as status 0, which is a normal exit. Test for presence before
// reading the value.
struct ConsoleEnded {
    coding::Uuid id;
    std::optional<std::int32_t> status;  // present when the shell exited normally
    std::optional<std::string> reason;
    QM_WIRE_KIND_HEAD(ConsoleEnded, "consoleEnded")
    static constexpr auto codingFields() {
        using Self = ConsoleEnded;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("status", status), QM_FIELD("reason", reason));
    }
};

namespace console_text {
// Full sentences for a person to read, each with its own full stop.
inline constexpr std::string_view enableConsole = "Enable Console for this device in Quillmere Host.";
inline constexpr std::string_view consoleOff = "Console is turned off in Quillmere Host on this computer.";
// Why the open shells ended.
inline constexpr std::string_view consoleTurnedOff = "Console was turned off in Quillmere Host on this computer.";
inline constexpr std::string_view sharingPaused = "Sharing was paused on this computer.";
inline constexpr std::string_view storageUnavailable = "Pairing storage is unavailable on this computer.";
// The escape is the single right-pointing angle mark, written this way to keep the source plain
// ASCII.
inline constexpr std::string_view scriptsOff =
    "Scripts are turned off on this computer (Quillmere Host \u203A Allow Console and scripts).";
inline constexpr std::string_view otherDevice = "That shell belongs to another device.";
inline constexpr std::string_view notRunning = "This shell isn't running on this computer any more.";
inline constexpr std::string_view tooManyShells = "Too many shells open on this computer. Close one first.";
// Ends in a colon and a space so that the cause can be appended directly.
inline constexpr std::string_view couldNotStartPrefix = "Couldn't start a shell: ";
inline constexpr std::string_view accessRemoved = "Console access was removed on this computer.";
inline constexpr std::string_view temporaryAccessNoKey =
    "This device's access to this computer is temporary, so it can't add an SSH key.";
// From here on the texts are short lower-case reasons, not sentences like those above.
inline constexpr std::string_view noApp = "no app";
inline constexpr std::string_view noMenu = "no menu";
inline constexpr std::string_view accessibility = "accessibility";
inline constexpr std::string_view notFound = "not found";
inline constexpr std::string_view disabled = "disabled";
}  // namespace console_text

// A key that is present but empty differs from an absent one, so test the optional and not the
// string's length.
struct SshSetup {
    std::optional<std::string> authorizedKey;  // absent: only the SSH state is asked for
    QM_WIRE_KIND_HEAD(SshSetup, "sshSetup")
    static constexpr auto codingFields() {
        using Self = SshSetup;
        return coding::fieldList(QM_FIELD("authorizedKey", authorizedKey));
    }
};

// The two names differ only in case: SshInfo is the message kind and SSHInfo the record it
// carries.
QM_WIRE_SINGLE_KIND(SshInfo, "sshInfo", SSHInfo, info);

// An empty list is a normal value and means that no icons are known yet.
struct ListApps {
    std::vector<std::string> knownIcons;
    QM_WIRE_KIND_HEAD(ListApps, "listApps")
    static constexpr auto codingFields() {
        using Self = ListApps;
        return coding::fieldList(QM_FIELD("knownIcons", knownIcons));
    }
};

// The logged form of the macro leaves logDescription to console_messages.cpp, which prints only
// the number of entries. The same holds for AppIcons.
QM_WIRE_SINGLE_KIND_LOGGED(Apps, "apps", std::vector<files::MacApp>, apps);
QM_WIRE_SINGLE_KIND_LOGGED(AppIcons, "appIcons", std::vector<files::AppIcon>, icons);

struct LaunchApp {
    std::string bundleID;
    QM_WIRE_KIND_HEAD(LaunchApp, "launchApp")
    static constexpr auto codingFields() {
        using Self = LaunchApp;
        return coding::fieldList(QM_FIELD("bundleID", bundleID));
    }
};

QM_WIRE_EMPTY_KIND(ListMenu, "listMenu");

// The log names the application but only counts the entries, so menu titles stay out of it.
struct Menu {
    std::string bundleID;
    std::vector<files::MenuEntry> items;
    QM_WIRE_KIND_HEAD(Menu, "menu")
    static constexpr auto codingFields() {
        using Self = Menu;
        return coding::fieldList(QM_FIELD("bundleID", bundleID), QM_FIELD("items", items));
    }
    std::string logDescription() const;
};

// Describes the menu item twice, by texts and by positions. Nothing in this record makes the two
// lists equally long, so compare their sizes before walking them together.
struct PerformMenu {
    std::string bundleID;
    std::vector<std::string> path;
    std::vector<std::int64_t> indexPath;
    QM_WIRE_KIND_HEAD(PerformMenu, "performMenu")
    static constexpr auto codingFields() {
        using Self = PerformMenu;
        return coding::fieldList(QM_FIELD("bundleID", bundleID), QM_FIELD("path", path),
                                 QM_FIELD("indexPath", indexPath));
    }
};

// Starts as a failure, so a result nobody filled in does not read as success.
struct MenuResult {
    bool ok = false;
    std::optional<std::string> reason;
    QM_WIRE_KIND_HEAD(MenuResult, "menuResult")
    static constexpr auto codingFields() {
        using Self = MenuResult;
        return coding::fieldList(QM_FIELD("ok", ok), QM_FIELD("reason", reason));
    }
};

// The id comes back in ScriptResult and pairs the answer with its request. The source may hold
// secrets, so the log gives only its size.
struct RunScript {
    coding::Uuid id;
    files::ScriptKind kind = files::ScriptKind::shell;
    std::string source;
    // In seconds, with fractions allowed.
    double timeoutSeconds = 0;
    QM_WIRE_KIND_HEAD(RunScript, "runScript")
    static constexpr auto codingFields() {
        using Self = RunScript;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("kind", kind), QM_FIELD("source", source),
                                 QM_FIELD("timeoutSeconds", timeoutSeconds));
    }
    std::string logDescription() const;
};

// Keeps the tail of the output: of 70,000 bytes the first 4,464 are dropped and 65,536 remain. As
// the cut is made by bytes, the kept part can begin in the middle of a UTF-8 character.
struct ScriptResult {
    coding::Uuid id;
    // Absent when there is no exit code to give, which is distinct from 0.
    std::optional<std::int32_t> exitCode;
    std::vector<std::uint8_t> output;  // at most the last 65,536 bytes
    bool truncated = false;
    std::optional<std::string> error;
    QM_WIRE_KIND_HEAD(ScriptResult, "scriptResult")
    static constexpr auto codingFields() {
        using Self = ScriptResult;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("exitCode", exitCode), QM_FIELD("output", output),
                                 QM_FIELD("truncated", truncated), QM_FIELD("error", error));
    }
    std::string logDescription() const;
};

}  // namespace qm::wire::msg
