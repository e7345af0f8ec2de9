// The three ways a viewer can show a Mac (media, framebuffer, classic), the steps at which an
// attempt can fail, and the ladder that walks one attempt down to plainer modes after failures.
// Values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::hp {

enum class HPMode : std::int64_t { classic = 0, framebuffer = 1, media = 2 };

inline constexpr std::array<HPMode, 3> allModes{HPMode::classic, HPMode::framebuffer, HPMode::media};
constexpr std::int64_t rawValue(HPMode m) { return static_cast<std::int64_t>(m); }
std::optional<HPMode> modeFromRaw(std::int64_t raw);
// The next plainer mode; nothing below classic.
std::optional<HPMode> fallback(HPMode mode);

enum class HPStage {
    connect,
    securityTypes,
    login,
    prelude,
    rekey,
    records,
    display,
    clipboard,
    mediaOffer,
    mediaStream,
    decode,
};

inline constexpr std::array<HPStage, 11> allStages{
    HPStage::connect, HPStage::securityTypes, HPStage::login,      HPStage::prelude,
    HPStage::rekey,   HPStage::records,       HPStage::display,    HPStage::clipboard,
    HPStage::mediaOffer, HPStage::mediaStream, HPStage::decode,
};
std::string_view rawValue(HPStage stage);
// Exact, case-sensitive.
std::optional<HPStage> stageFromRaw(std::string_view raw);

struct HPLadder {
    struct Event {
        enum class Kind { failed, succeeded };
        Kind kind = Kind::succeeded;
        HPStage stage = HPStage::connect;  // failed only

        static Event failed(HPStage stage) { return {Kind::failed, stage}; }
        static Event succeeded() { return {Kind::succeeded, HPStage::connect}; }
        friend bool operator==(const Event& a, const Event& b) {
            return a.kind == b.kind && (a.kind == Kind::succeeded || a.stage == b.stage);
        }
    };

    HPMode mode;
    std::vector<HPMode> history;  // the start, then every mode moved to

    explicit HPLadder(HPMode start) : mode(start), history{start} {}
    // The mode for the next try: the same after a success, the next plainer one after a failure,
    // nothing once classic has failed.
    std::optional<HPMode> handle(const Event& event);

    friend bool operator==(const HPLadder&, const HPLadder&) = default;
};

}  // namespace qm::hp
