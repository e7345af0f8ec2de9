// State a client application shares with its extensions through the app-group settings suite:
// the suite itself, a one-time move of settings into it, the list of saved Macs the extensions
// may offer and the outcome of the last command an extension ran. Each record is one value under
// one key, replaced whole; the suite's file is written by a locked read-modify-write, so writers
// of different keys never lose each other's keys. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/files/saved_mac.h"
#include "platform/settings/settings_store.h"

namespace qm::files {

struct SharedDefaults {
    static constexpr std::string_view appGroup = "group.app.quillmere";
    static constexpr std::string_view migratedKey = "migratedFromStandardDefaults";

    // The app-group suite, opened anew on each call; the process's own settings when the suite
    // has no place; nothing when neither has.
    static std::unique_ptr<settings::SettingsStore> group();
    // Copies the listed settings the destination lacks from the source, once.
    static void migrate(const std::vector<std::string>& keys, const settings::SettingsStore& from,
                        settings::SettingsStore& to);
};

struct SharedMacList {
    std::vector<SavedMac> macs;

    static constexpr std::string_view key = "sharedMacList";
    static SharedMacList load(const settings::SettingsStore& defaults);
    void save(settings::SettingsStore& defaults) const;

    static constexpr std::string_view codingName = "SharedMacList";
    static constexpr auto codingFields() {
        using Self = SharedMacList;
        return coding::fieldList(QM_FIELD("macs", macs));
    }
    QM_RECORD_EQUALITY(SharedMacList)
};

struct LastCommandResult {
    std::string macName;
    bool ok = false;
    std::string message;
    coding::Date date;

    static constexpr std::string_view key = "lastCommandResult";
    static std::optional<LastCommandResult> load(const settings::SettingsStore& defaults);
    void save(settings::SettingsStore& defaults) const;
    // Less than 60 seconds old, or dated in the future.
    bool isFresh(coding::Date now) const;

    static constexpr std::string_view codingName = "LastCommandResult";
    static constexpr auto codingFields() {
        using Self = LastCommandResult;
        return coding::fieldList(QM_FIELD("macName", macName), QM_FIELD("ok", ok), QM_FIELD("message", message),
                                 QM_FIELD("date", date));
    }
    QM_RECORD_EQUALITY(LastCommandResult)
};

}  // namespace qm::files
