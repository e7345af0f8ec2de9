// The short, user-visible history of what devices did: newest first, at most 100 entries,
// kept under the setting "deviceActivity" as the JSON array of its entries (stored as data).
// Runs on the main executor; the list is only touched there.
#pragma once

#include "kit/coding/json_coding.h"
#include "platform/settings/settings_store.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::host {

struct DeviceActivity {
    coding::Uuid id;
    coding::Date date;
    std::string device;  // a device's name, or a label such as "This Mac" or "Invite"
    std::string action;  // a short sentence such as "Permissions updated"

    static constexpr std::string_view codingName = "DeviceActivity";
    static constexpr auto codingFields() {
        using Self = DeviceActivity;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("date", date), QM_FIELD("device", device),
                                 QM_FIELD("action", action));
    }
    QM_RECORD_EQUALITY(DeviceActivity)
};

class DeviceActivityList {
public:
    static constexpr std::size_t limit = 100;
    static constexpr std::string_view settingKey = "deviceActivity";

    // Reads the stored list; one that cannot be decoded is logged and the list starts empty
    // (the setting is left as it is until the next record).
    DeviceActivityList(settings::SettingsStore& settings, std::function<coding::Date()> now = coding::Date::now,
                       std::function<void(const std::string&)> log = {});

    const std::vector<DeviceActivity>& entries() const { return entries_; }
    // Called after each observable change of the list.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    // Adds an entry at the front (one change), drops the oldest beyond 100 (a second change)
    // and stores the whole list.
    void record(std::string device, std::string action);

private:
    void notify() const {
        if (observer_) observer_();
    }

    settings::SettingsStore& settings_;
    std::function<coding::Date()> now_;
    std::function<void()> observer_;
    std::vector<DeviceActivity> entries_;
};

}  // namespace qm::host
