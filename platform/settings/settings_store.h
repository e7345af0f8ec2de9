// The host's settings, standing where the platform's user defaults stood: a typed store kept in
// one JSON file of ours (mode 0600, folder 0700), rewritten whole through a temporary file and a
// rename, so a writer killed at any moment leaves the previous or the new file, never a torn
// one. A file that cannot be read is moved aside (".unreadable") and never overwritten; the
// store then starts empty and says so through its log hook.
//
// Two uses: the application's own store ("defaults.json", read once and cached) and the
// app-group suite shared with the other programs of the user ("group.app.quillmere.json"), which
// is re-read when another process changed it and written by a read-modify-write under a flock.
// A write of the application's own store re-reads a file changed since it was read (the person
// edited it by hand), so only the key written changes and no other is written back stale.
// Any thread: one mutex guards the cached values; the log hook is called without it held.
#pragma once

#include "platform/settings/settings_value.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::settings {

class SettingsStore {
public:
    enum class Sharing {
        thisProcess,  // only this process writes the file: loaded once, then cached
        lockedFile,   // other processes write it too: re-read on change, writes under a flock
    };
    using LogHook = std::function<void(const std::string& line)>;

    // Touches nothing until the first read or write. Without a hook, notes go to standard error.
    explicit SettingsStore(std::filesystem::path file, Sharing sharing = Sharing::thisProcess, LogHook log = {});

    // $XDG_CONFIG_HOME/quillmere/defaults.json (else ~/.config/...); nothing without either.
    static std::optional<std::filesystem::path> defaultsFile();
    // $XDG_CONFIG_HOME/quillmere/group.app.quillmere.json, the app-group suite.
    static std::optional<std::filesystem::path> appGroupSuiteFile();
    // $XDG_DATA_HOME/quillmere/group.app.quillmere (else ~/.local/share/...), the app-group
    // folder for shared files, created 0700 on the call; nothing when it cannot be made.
    static std::optional<std::filesystem::path> appGroupContainer();

    const std::filesystem::path& file() const { return file_; }

    std::optional<Value> value(std::string_view key) const;
    // Typed reads: nothing when absent or of another kind. A real reads an integer too.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Data> data(std::string_view key) const;
    std::optional<Value::Array> array(std::string_view key) const;
    std::optional<Value::Dictionary> dictionary(std::string_view key) const;
    std::vector<std::string> keys() const;

    // Stores the value and writes the file; false when the file could not be written (the
    // value is then kept for this process only).
    bool set(std::string_view key, Value value);
    // Removes the key (true when there was nothing to remove); false when the write failed.
    bool remove(std::string_view key);
    // Reads the file again when someone else changed it since it was read or written (the
    // person, by hand); whether it did.
    bool reloadIfChanged();

    // The file's form, for tests and tools: one object whose members are tagged values.
    static std::string encode(const Value::Dictionary& values);
    // Nothing when the text is not one the store wrote (bad JSON, an untagged member, bad Base64).
    static std::optional<Value::Dictionary> decode(std::string_view text, std::string* problem = nullptr);

private:
    struct Stamp {
        bool present = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedNanos = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    // Loads the file when needed (first use; lockedFile: when it changed). Caller holds mutex_;
    // notes to log are appended to `notes`.
    void refreshLocked(std::vector<std::string>& notes) const;
    // Before a write: takes up a file changed by someone else since it was read or written,
    // keeping the changes of this process whose write failed; a changed file that cannot be read
    // leaves the values as they were (it is moved aside, as at the first read).
    void takeUpOutsideChangesLocked(std::vector<std::string>& notes);
    bool writeLocked(std::vector<std::string>& notes);
    bool change(std::string_view key, std::optional<Value> value);
    void log(const std::vector<std::string>& notes) const;
    Stamp stampOfFile() const;

    std::filesystem::path file_;
    Sharing sharing_;
    LogHook logHook_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable Stamp stamp_;
    mutable Value::Dictionary values_;
    // This process's changes that could not be written yet (nothing: removed).
    std::map<std::string, std::optional<Value>, std::less<>> unwritten_;
    // The file could not be read nor moved aside: it is never written over.
    mutable bool frozen_ = false;
};

}  // namespace qm::settings
