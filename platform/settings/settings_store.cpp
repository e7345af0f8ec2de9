// The file is one JSON object; each member is a one-member object whose name tags the kind:
// {"sharingPaused": {"bool": true}, "deviceGrants": {"data": "<Base64>"}, ...}. Arrays and
// dictionaries hold tagged values in turn, so every value reads back with the kind it was
// stored with. Reals that JSON cannot write (infinities, NaN) are tagged texts.
#include "platform/settings/settings_store.h"

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"

#include <nlohmann/json.hpp>

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

namespace qm::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A settings file is small; anything much larger is not one we wrote.
constexpr std::size_t max_file_size = 64 * 1024 * 1024;
// Bounds decodeValue's recursion. A member's value has depth 0, so a number inside 64 nested
// arrays, at depth 64, still decodes; inside 65 it is refused.
constexpr int max_depth = 64;

// Relative paths are passed over as if unset. With the variable at /cfg the result is
// /cfg/quillmere; without it, HOME=/home/u and ".config" give /home/u/.config/quillmere. With
// neither there is no folder.
std::optional<fs::path> xdgFolder(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return fs::path(value) / "quillmere";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / fallbackUnderHome / "quillmere";
    return std::nullopt;
}

// Wraps the value in an object whose one member names its kind, calling itself for the contents of
// arrays and dictionaries. The doubled braces matter: they make an object with one pair, where
// single ones would make a two-element array.
json encodeValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::boolean: return {{"bool", *value.boolean()}};
        case Value::Kind::integer: return {{"integer", *value.integer()}};
        case Value::Kind::real: {
            const double real = *value.real();
            // The JSON library would write these as null, losing the value, so they go out as
            // texts that decodeValue turns back.
            if (std::isnan(real)) return {{"real", "nan"}};
            if (std::isinf(real)) return {{"real", real > 0 ? "inf" : "-inf"}};
            return {{"real", real}};
        }
        case Value::Kind::string: return {{"string", *value.string()}};
        case Value::Kind::data: return {{"data", crypto::base64_encode(*value.data())}};
        case Value::Kind::array: {
            json items = json::array();
            for (const Value& item : *value.array()) items.push_back(encodeValue(item));
            return {{"array", std::move(items)}};
        }
        case Value::Kind::dictionary: {
            json members = json::object();
            for (const auto& [key, item] : *value.dictionary()) members[key] = encodeValue(item);
            return {{"dictionary", std::move(members)}};
        }
    }
    return nullptr;
}

// The reverse of encodeValue. Every failing path sets `problem` before returning nothing, which
// decode() relies on to tell failure from success. A known tag with a body of the wrong type falls
// through to the end: {"bool": 1} is reported as unknown kind "bool".
std::optional<Value> decodeValue(const json& tagged, int depth, std::string& problem) {
    if (depth > max_depth) {
        problem = "values nested too deeply";
        return std::nullopt;
    }
    if (!tagged.is_object() || tagged.size() != 1) {
        problem = "a value without its kind";
        return std::nullopt;
    }
    const auto member = tagged.begin();
    const std::string& tag = member.key();
    const json& body = member.value();
    if (tag == "bool" && body.is_boolean()) return Value(body.get<bool>());
    if (tag == "integer" && body.is_number_integer()) {
        // The parser holds non-negative integers as unsigned, and reading one as signed does not
        // check its range: 9223372036854775808, one above the limit, would come back negative.
        if (body.is_number_unsigned() && body.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            problem = "an integer out of range";
            return std::nullopt;
        }
        return Value(body.get<std::int64_t>());
    }
    if (tag == "real") {
        // A whole number is accepted too: {"real": 2} reads as 2.0.
        if (body.is_number()) return Value(body.get<double>());
        if (body == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
        if (body == "inf") return Value(std::numeric_limits<double>::infinity());
        if (body == "-inf") return Value(-std::numeric_limits<double>::infinity());
    }
    if (tag == "string" && body.is_string()) return Value(body.get<std::string>());
    if (tag == "data" && body.is_string()) {
        if (auto bytes = crypto::base64_decode(body.get_ref<const std::string&>())) return Value(Data(std::move(*bytes)));
        problem = "data that is not Base64";
        return std::nullopt;
    }
    if (tag == "array" && body.is_array()) {
        Value::Array items;
        for (const json& item : body) {
            auto decoded = decodeValue(item, depth + 1, problem);
            // One bad item fails the whole array, and its `problem` text is passed up unchanged;
            // dictionaries do the same.
            if (!decoded) return std::nullopt;
            items.push_back(std::move(*decoded));
        }
        return Value(std::move(items));
    }
    if (tag == "dictionary" && body.is_object()) {
        Value::Dictionary members;
        for (const auto& [key, item] : body.items()) {
            auto decoded = decodeValue(item, depth + 1, problem);
            if (!decoded) return std::nullopt;
            members.emplace(key, std::move(*decoded));
        }
        return Value(std::move(members));
    }
    problem = "a value of unknown kind \"" + tag + "\"";
    return std::nullopt;
}

// Renames the file to <name>.unreadable (or .unreadable.2, ...), never over an earlier one.
std::optional<fs::path> moveAside(const fs::path& file) {
    // Tries 99 names, from ".unreadable" to ".unreadable.99", and gives up when they are all
    // taken.
    for (int attempt = 1; attempt < 100; ++attempt) {
        fs::path target = file;
        target += attempt == 1 ? ".unreadable" : ".unreadable." + std::to_string(attempt);
        // The check for an existing target and the rename are one step in the kernel, so another
        // process cannot slip a file in between.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        // EINVAL means that the file system does not support the flag, ENOSYS that the kernel
        // lacks the call. Other errors would not go away under another name, so the search ends.
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // No RENAME_NOREPLACE here: link and unlink give the same guarantee.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
            return target;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

SettingsStore::SettingsStore(fs::path file, Sharing sharing, LogHook log)
    : file_(std::move(file)), sharing_(sharing), logHook_(std::move(log)) {}

std::optional<fs::path> SettingsStore::defaultsFile() {
    auto folder = xdgFolder("XDG_CONFIG_HOME", ".config");
    if (!folder) return std::nullopt;
    return *folder / "defaults.json";
}

std::optional<fs::path> SettingsStore::appGroupSuiteFile() {
    auto folder = xdgFolder("XDG_CONFIG_HOME", ".config");
    if (!folder) return std::nullopt;
    return *folder / "group.app.quillmere.json";
}

// Unlike the two functions above, this creates the folder, and returns it only if it is a real
// directory of this user with mode 0700.
std::optional<fs::path> SettingsStore::appGroupContainer() {
    auto folder = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (!folder) return std::nullopt;
    std::error_code error;
    fs::create_directories(*folder, error);
    const fs::path container = *folder / "group.app.quillmere";
    // An existing entry is accepted here because the checks below decide whether it will do.
    // Missing parents also show up here, which is why the error of create_directories is not
    // looked at.
    if (::mkdir(container.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    // lstat does not follow links, so a symbolic link in the container's place is refused even if
    // it leads to a suitable directory.
    if (::lstat(container.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    // The mask takes in the setuid, setgid and sticky bits: 0755 is tightened, and so is 02700,
    // which a directory gets from a setgid parent.
    if ((info.st_mode & 07777) != 0700 && ::chmod(container.c_str(), 0700) != 0) return std::nullopt;
    return container;
}

// Members come out sorted by key, so equal values give equal text. Keys and string values have to
// be valid UTF-8, as dump() throws on anything else.
std::string SettingsStore::encode(const Value::Dictionary& values) {
    json document = json::object();
    for (const auto& [key, value] : values) document[key] = encodeValue(value);
    return document.dump() + "\n";
}

// All or nothing: one bad member rejects the whole text, so a partly read set cannot later be
// written back over the rest. For {"a": {"bool": 1}} the problem reads: "a" holds a value of
// unknown kind "bool".
std::optional<Value::Dictionary> SettingsStore::decode(std::string_view text, std::string* problem) {
    std::string why;
    // With the last argument false, bad JSON gives a discarded value instead of an exception.
    json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
        why = "not JSON";
    } else if (!document.is_object()) {
        why = "not a JSON object";
    } else {
        Value::Dictionary values;
        for (const auto& [key, tagged] : document.items()) {
            auto value = decodeValue(tagged, 0, why);
            if (!value) {
                why = "\"" + key + "\" holds " + why;
                break;
            }
            values.emplace(key, std::move(*value));
        }
        // An empty text is the sign of success, so every failure above has to fill it in.
        if (why.empty()) return values;
    }
    if (problem != nullptr) *problem = why;
    return std::nullopt;
}

// Identifies the file's present version by device, inode, size and modification time in
// nanoseconds (5 s and 7 ns become 5000000007). The inode tells a file swapped in by a rename from
// the old one even when size and time agree. A missing file gives the default stamp.
SettingsStore::Stamp SettingsStore::stampOfFile() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) return {};
    return Stamp{true, std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
                 std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Brings values_ up to date with the file; the caller holds mutex_. Messages are gathered in
// `notes` so that they can be logged after the mutex is released.
void SettingsStore::refreshLocked(std::vector<std::string>& notes) const {
    // A store for this process alone reads the file once; later outside changes come in through
    // takeUpOutsideChangesLocked.
    if (loaded_ && sharing_ == Sharing::thisProcess) return;
    // Taken before the file is read: if it changes in between, the stored stamp is the older one
    // and the next check notices. Taken afterwards, it would hide that change.
    const Stamp stamp = stampOfFile();
    if (loaded_ && stamp == stamp_) return;
    // Set before the outcome is known, so that a file that fails to load is not tried again on
    // every access.
    loaded_ = true;
    stamp_ = stamp;
    values_.clear();
    // No file simply means no settings yet, which is not worth a note.
    if (!stamp.present) return;

    auto read = files::read_plain(file_.string(), max_file_size);
    std::string problem;
    if (read.ok()) {
        if (auto values = decode(*read.value, &problem)) {
            values_ = std::move(*values);
            return;
        }
    } else {
        // The file vanished between the stamp and the read, so it is treated as if it had been
        // missing all along.
        if (read.error.code == std::errc::no_such_file_or_directory) {
            stamp_ = {};
            return;
        }
        problem = read.error.text;
    }
    // Keep what cannot be read for a person to look at, and start empty.
    const std::string name = file_.filename().string();
    if (auto aside = moveAside(file_)) {
        notes.push_back("settings: " + name + " could not be read (" + problem + "); moved aside as " +
                        aside->filename().string() + ", starting with empty settings");
    } else {
        notes.push_back("settings: " + name + " could not be read (" + problem +
                        ") nor moved aside; starting with empty settings, changes will not be saved");
        // The unreadable file is still in its place, and the flag makes writeLocked refuse to
        // replace it. Changes then last in memory only.
        frozen_ = true;
        return;
    }
    // The path is normally empty now. Without a new stamp, the next check would take the move
    // itself for an outside change.
    stamp_ = stampOfFile();
}

// Writes the whole of values_, not just one key, so the caller must have refreshed it first. It
// holds mutex_ and, for a shared file, the file lock too.
bool SettingsStore::writeLocked(std::vector<std::string>& notes) {
    if (frozen_) return false;  // never overwrite a file that could not be read
    std::error_code error;
    const fs::path folder = file_.parent_path();
    if (!folder.empty() && !fs::exists(folder, error)) {
        // Parents get the default mode; the settings folder itself is made separately so that it
        // starts out private. EEXIST covers another process creating it in the meantime.
        if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            notes.push_back("settings: cannot create " + folder.string() + ": " + std::strerror(errno));
            return false;
        }
    }
    const auto status = files::replace_file(file_.string(), files::with_extension(file_.string(), "json.new"),
                                            encode(values_), 0600, true);
    if (status) {
        notes.push_back("settings: cannot write " + file_.filename().string() + ": " + status->text);
        return false;
    }
    // Keeps the store from taking its own write for an outside change.
    stamp_ = stampOfFile();
    return true;
}

// For a store that reads its file once: loads a version written by someone else and puts this
// process's unsaved changes on top. If "a" could not be saved and another program then wrote just
// "b", the result holds both. The caller holds mutex_.
void SettingsStore::takeUpOutsideChangesLocked(std::vector<std::string>& notes) {
    if (sharing_ != Sharing::thisProcess || !loaded_ || frozen_) return;
    if (stampOfFile() == stamp_) return;
    auto before = std::move(values_);
    const auto noted = notes.size();
    // Gets refreshLocked past its early return for a store that is already loaded.
    loaded_ = false;
    refreshLocked(notes);
    // refreshLocked adds notes just when the file could not be read, so a grown list marks that
    // case even if the file was moved aside and nothing is frozen.
    if (notes.size() != noted || frozen_) {
        values_ = std::move(before);  // the file could not be read: what it held before stays
        return;
    }
    // An empty optional stands for a removal that has not reached the file.
    for (const auto& [key, value] : unwritten_) {
        if (value) values_.insert_or_assign(key, *value);
        else values_.erase(key);
    }
}

// The one path for both set() and remove(), the latter passing no value. The change is made in
// memory before the write and stays there if the write fails, so value() can return something for
// which this returned false.
bool SettingsStore::change(std::string_view key, std::optional<Value> value) {
    std::vector<std::string> notes;
    bool written = false;
    {
        // Declared before the mutex guard, so it is released after it. Holding the file lock from
        // the refresh to the write keeps two processes from both starting at the same version and
        // the later one wiping out the earlier one's change.
        std::optional<files::Lock> lock;
        if (sharing_ == Sharing::lockedFile) {
            std::error_code error;
            fs::create_directories(file_.parent_path(), error);
            // The lock is on a file of its own because the settings file may be moved aside while
            // the lock is held.
            auto acquired = files::Lock::acquire(file_.string() + ".lock");
            if (!acquired.ok()) {
                // Nothing has been changed at this point, not even in memory, and no mutex is held
                // while logging.
                log({"settings: cannot lock " + file_.filename().string() + ": " + acquired.error.text});
                return false;
            }
            lock.emplace(std::move(*acquired.value));
        }
        std::lock_guard guard(mutex_);
        refreshLocked(notes);
        takeUpOutsideChangesLocked(notes);
        // Recorded before the write, so a failed one leaves the change here to be put back on top
        // of a newer file. The value is copied because it is moved into values_ below.
        unwritten_.insert_or_assign(std::string(key), value);
        const auto found = values_.find(key);
        if (value) {
            if (found != values_.end()) {
                found->second = std::move(*value);
            } else {
                values_.emplace(std::string(key), std::move(*value));
            }
        } else if (found != values_.end()) {
            values_.erase(found);
        } else {
            written = true;  // nothing to remove
            unwritten_.erase(unwritten_.find(key));
        }
        // A successful write contains all of values_, including changes whose own writes failed
        // earlier, so the whole list can be cleared.
        if (!written && (written = writeLocked(notes))) unwritten_.clear();
    }
    // Logged after both locks are released, so a hook may itself read or change settings without a
    // deadlock.
    log(notes);
    return written;
}

void SettingsStore::log(const std::vector<std::string>& notes) const {
    for (const auto& note : notes) {
        if (logHook_) {
            logHook_(note);
        } else {
            std::cerr << note << std::endl;
        }
    }
}

std::optional<Value> SettingsStore::value(std::string_view key) const {
    std::vector<std::string> notes;
    std::optional<Value> result;
    {
        std::lock_guard guard(mutex_);
        refreshLocked(notes);
        // Copied under the mutex, since a change or reload on another thread may replace the
        // stored value right after.
        if (const auto found = values_.find(key); found != values_.end()) result = found->second;
    }
    log(notes);
    return result;
}

std::vector<std::string> SettingsStore::keys() const {
    std::vector<std::string> notes;
    std::vector<std::string> result;
    {
        std::lock_guard guard(mutex_);
        refreshLocked(notes);
        for (const auto& [key, value] : values_) result.push_back(key);
    }
    log(notes);
    return result;
}

namespace {
// `get` returns a pointer that is null when the value is of another kind, so a wrong kind looks
// the same as a missing key: asking for a boolean where 3 is stored gives nothing. The item is
// copied because the value it points into is a temporary.
template <class T, class Get>
std::optional<T> typed(const std::optional<Value>& value, Get get) {
    if (!value) return std::nullopt;
    if (const auto* item = get(*value)) return T(*item);
    return std::nullopt;
}
}  // namespace

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    return typed<bool>(value(key), [](const Value& v) { return v.boolean(); });
}
std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    return typed<std::int64_t>(value(key), [](const Value& v) { return v.integer(); });
}
std::optional<double> SettingsStore::real(std::string_view key) const {
    const auto found = value(key);
    // A stored integer also counts as a real, 3 giving 3.0, though above 2^53 the result may be
    // rounded. The test is on the pointer, so a stored 0 is found as well. integer() does not
    // convert the other way.
    if (found && found->integer()) return double(*found->integer());
    return typed<double>(found, [](const Value& v) { return v.real(); });
}
std::optional<std::string> SettingsStore::string(std::string_view key) const {
    return typed<std::string>(value(key), [](const Value& v) { return v.string(); });
}
std::optional<Data> SettingsStore::data(std::string_view key) const {
    return typed<Data>(value(key), [](const Value& v) { return v.data(); });
}
std::optional<Value::Array> SettingsStore::array(std::string_view key) const {
    return typed<Value::Array>(value(key), [](const Value& v) { return v.array(); });
}
std::optional<Value::Dictionary> SettingsStore::dictionary(std::string_view key) const {
    return typed<Value::Dictionary>(value(key), [](const Value& v) { return v.dictionary(); });
}

// True means that the file differs from the version last seen, not that its values differ or could
// be read.
bool SettingsStore::reloadIfChanged() {
    std::vector<std::string> notes;
    bool reloaded = false;
    {
        std::lock_guard guard(mutex_);
        // Before the first load there is nothing to reload, as the first access will read the
        // current file anyway.
        if (!loaded_ || frozen_ || stampOfFile() == stamp_) return false;
        // For a store of this process alone, refreshLocked would return at once, so the other
        // function is needed; it also keeps the unsaved changes.
        if (sharing_ == Sharing::thisProcess) takeUpOutsideChangesLocked(notes);
        else refreshLocked(notes);
        reloaded = true;
    }
    log(notes);
    return reloaded;
}

bool SettingsStore::set(std::string_view key, Value value) { return change(key, std::move(value)); }

bool SettingsStore::remove(std::string_view key) { return change(key, std::nullopt); }

}  // namespace qm::settings
