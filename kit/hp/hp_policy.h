// Which mode to try first for each Mac, and what happened with it before: consecutive failures of
// the high-performance modes (switched off after maxFailures), media failures, the last mode that
// worked, and whether the Mac ever offered an SRP login (a Mac that did and no longer does may be
// having its offer stripped). A plain value with a JSON form the viewer stores; no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "kit/hp/hp_modes.h"

namespace qm::hp {

struct HPPolicy {
    struct MacRecord {
        std::int64_t consecutiveFailures = 0;
        bool disabled = false;
        std::optional<HPMode> lastGoodMode;
        bool sawSRP = false;
        std::optional<std::int64_t> mediaFailures;
        friend bool operator==(const MacRecord&, const MacRecord&) = default;
    };

    bool enabled = true;
    bool mediaEnabled = false;
    std::int64_t maxFailures = 3;
    std::map<std::string, MacRecord> macs;

    HPPolicy() = default;
    HPPolicy(bool enabled, bool mediaEnabled, std::int64_t maxFailures)
        : enabled(enabled), mediaEnabled(mediaEnabled), maxFailures(maxFailures) {}

    MacRecord record(const std::string& mac) const;
    // The list holds 33 or 36.
    static bool supportsHP(std::span<const std::uint8_t> offered);
    // An absent offer skips the check of the security types.
    HPMode startingMode(const std::string& mac, std::optional<std::span<const std::uint8_t>> offered) const;
    bool downgradeSuspected(const std::string& mac, std::span<const std::uint8_t> offered) const;

    void noteOffered(std::span<const std::uint8_t> offered, const std::string& mac);
    // The mode to retry in (classic once the Mac is switched off); nothing for classic.
    std::optional<HPMode> recordFailure(const std::string& mac, HPMode mode, HPStage stage);
    void recordSuccess(const std::string& mac, HPMode mode);
    void recordMediaFailure(const std::string& mac);
    void recordMediaSuccess(const std::string& mac);
    void reset(const std::string& mac);

    // {"enabled", "mediaEnabled", "maxFailures", "macs": {mac: record}}; a record leaves out an
    // absent "lastGoodMode" and "mediaFailures".
    Expected<std::vector<std::uint8_t>, coding::CodingError> encoded() const;
    // Every required member must be there and of its type; "lastGoodMode" 0-2.
    static Expected<HPPolicy, coding::CodingError> decode(std::span<const std::uint8_t> json);

    friend bool operator==(const HPPolicy&, const HPPolicy&) = default;
};

}  // namespace qm::hp
