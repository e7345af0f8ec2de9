/*
 * Keeps the activity history in memory and writes the whole list back to the settings after each
 * new entry.
 */
#include "host/server/activity/device_activity.h"

namespace qm::host {

DeviceActivityList::DeviceActivityList(settings::SettingsStore& settings, std::function<coding::Date()> now,
                                       std::function<void(const std::string&)> log)
    : settings_(settings), now_(std::move(now)) {
    const auto stored = settings_.data(settingKey);
    if (!stored) return;
    auto decoded = coding::decode<std::vector<DeviceActivity>>(*stored);
    if (decoded) {
        entries_ = std::move(*decoded);
        // Cuts a stored list that is too long in memory only; 130 stored entries stay in the
        // setting until the next record.
        if (entries_.size() > limit) entries_.resize(limit);
    } else if (log) {
        log("activity: the stored list could not be read (" + decoded.error().text() + "); starting empty");
    }
}

void DeviceActivityList::record(std::string device, std::string action) {
    entries_.insert(entries_.begin(), DeviceActivity{coding::Uuid::random(), now_(), std::move(device), std::move(action)});
    notify();
    if (entries_.size() > limit) {
        entries_.resize(limit);
        notify();
    }
    // Stored after the cut, so the setting gets at most 100 entries; if encoding fails, the
    // earlier value stays.
    if (auto encoded = coding::encode(entries_)) settings_.set(settingKey, settings::Data(std::move(*encoded)));
}

}  // namespace qm::host
