// What this computer keeps about the hosted relay service: the owner's newest dated answer
// known here, a mark that the service was switched off on this computer alone, and the
// allowance of the earlier single on/off setting; stored as JSON under "serviceChoice" in the
// settings. Plain value; any thread (the host keeps its one on the main executor).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/coding/date.h"
#include "kit/wire/mesh_types.h"

namespace qm::settings {
class SettingsStore;
}

namespace qm::mesh {

// Whole seconds since 1970 of a date; dates before 1970 count as 0.
std::uint64_t unixSecondsOf(coding::Date date);

struct ServiceChoice {
    static constexpr std::string_view settingKey = "serviceChoice";
    static constexpr std::string_view legacySettingKey = "hostedRelayAllowed";

    std::optional<ServiceAnswer> person;
    std::optional<std::uint64_t> offHere;
    bool before = false;

    // Whether the relay service is in use on this computer.
    bool used() const;
    bool unasked() const { return !person && !offHere && !before; }

    // The owner answers on this computer.
    void answer(bool allowed, coding::Date now);
    // Switches the use of the service on this computer on or off.
    void setUsedHere(bool use, coding::Date now);
    void allowAsBefore();
    // Adopts an answer another device reports (dated at most a day ahead of `now`, see
    // ServiceAnswer::heardAt) when it is dated and beats the one held; whether it did.
    bool hear(const ServiceAnswer& heard, coding::Date now);

    // The stored choice; else the legacy Boolean setting; else nothing known.
    static ServiceChoice load(const settings::SettingsStore& store, std::string_view legacyKey = legacySettingKey);
    void save(settings::SettingsStore& store) const;

    static constexpr std::string_view codingName = "ServiceChoice";
    static constexpr auto codingFields() {
        using Self = ServiceChoice;
        return coding::fieldList(QM_FIELD("person", person), QM_FIELD("offHere", offHere), QM_FIELD("before", before));
    }
    QM_RECORD_EQUALITY(ServiceChoice)
};

}  // namespace qm::mesh
