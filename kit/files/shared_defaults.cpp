/*
 * Turns whole records into single settings values and back through the JSON coder, and fills the
 * shared store once from another one. The record types' load and save go through loadRecord and
 * saveRecord, so a missing value and one that fails to decode look alike: SharedMacList becomes an
 * empty list, LastCommandResult becomes nothing.
 */
#include "kit/files/shared_defaults.h"

namespace qm::files {

namespace {

template <class T>
std::optional<T> loadRecord(const settings::SettingsStore& defaults, std::string_view key) {
    auto bytes = defaults.data(key);
    if (!bytes) return std::nullopt;
    auto value = coding::decode<T>(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

template <class T>
void saveRecord(settings::SettingsStore& defaults, std::string_view key, const T& value) {
    auto bytes = coding::encode(value);
    // A record that cannot be encoded clears the key, so a later load does not take the previous
    // record for the current one.
    if (bytes) defaults.set(key, settings::Value(std::move(*bytes)));
    else defaults.remove(key);
}

}  // namespace

std::unique_ptr<settings::SettingsStore> SharedDefaults::group() {
    if (auto suite = settings::SettingsStore::appGroupSuiteFile())
        return std::make_unique<settings::SettingsStore>(*suite, settings::SettingsStore::Sharing::lockedFile);
    if (auto own = settings::SettingsStore::defaultsFile())
        return std::make_unique<settings::SettingsStore>(*own, settings::SettingsStore::Sharing::lockedFile);
    return nullptr;
}

void SharedDefaults::migrate(const std::vector<std::string>& keys, const settings::SettingsStore& from,
                             settings::SettingsStore& to) {
    // Two store objects can be open on one file, as when group() fell back to the process's own
    // settings. No marker is written then, so the move can still happen once a separate suite
    // exists.
    if (&from == &to || from.file() == to.file()) return;
    if (to.boolean(migratedKey) == std::optional<bool>(true)) return;
    for (const auto& key : keys) {
        // A value the destination already holds wins over the source.
        if (to.value(key)) continue;
        if (auto v = from.value(key)) to.set(key, std::move(*v));
    }
    // Set last: a run cut short before this line is repeated, and the check above keeps what was
    // already copied.
    to.set(migratedKey, settings::Value(true));
}

SharedMacList SharedMacList::load(const settings::SettingsStore& defaults) {
    return loadRecord<SharedMacList>(defaults, key).value_or(SharedMacList{});
}

void SharedMacList::save(settings::SettingsStore& defaults) const { saveRecord(defaults, key, *this); }

std::optional<LastCommandResult> LastCommandResult::load(const settings::SettingsStore& defaults) {
    return loadRecord<LastCommandResult>(defaults, key);
}

void LastCommandResult::save(settings::SettingsStore& defaults) const { saveRecord(defaults, key, *this); }

bool LastCommandResult::isFresh(coding::Date now) const { return now.secondsSinceReference - date.secondsSinceReference < 60; }

}  // namespace qm::files
