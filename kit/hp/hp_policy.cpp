#include "kit/hp/hp_policy.h"

#include <algorithm>
#include <limits>

namespace qm::hp {

namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

bool offersSRP(std::span<const std::uint8_t> offered) {
    return std::any_of(offered.begin(), offered.end(), [](std::uint8_t t) { return t == 33 || t == 36; });
}

}  // namespace

HPPolicy::MacRecord HPPolicy::record(const std::string& mac) const {
    auto it = macs.find(mac);
    return it == macs.end() ? MacRecord{} : it->second;
}

bool HPPolicy::supportsHP(std::span<const std::uint8_t> offered) { return offersSRP(offered); }

HPMode HPPolicy::startingMode(const std::string& mac, std::optional<std::span<const std::uint8_t>> offered) const {
    const MacRecord r = record(mac);
    if (!enabled || r.disabled) return HPMode::classic;
    if (offered && !offersSRP(*offered)) return HPMode::classic;
    if (!mediaEnabled) return HPMode::framebuffer;
    return r.mediaFailures.value_or(0) < maxFailures ? HPMode::media : HPMode::framebuffer;
}

bool HPPolicy::downgradeSuspected(const std::string& mac, std::span<const std::uint8_t> offered) const {
    auto it = macs.find(mac);
    return it != macs.end() && it->second.sawSRP && !offersSRP(offered);
}

void HPPolicy::noteOffered(std::span<const std::uint8_t> offered, const std::string& mac) {
    if (offersSRP(offered)) macs[mac].sawSRP = true;
}

std::optional<HPMode> HPPolicy::recordFailure(const std::string& mac, HPMode mode, HPStage) {
    if (mode == HPMode::classic) return std::nullopt;
    MacRecord& r = macs[mac];
    r.consecutiveFailures += 1;
    r.disabled = r.disabled || r.consecutiveFailures >= maxFailures;
    if (r.disabled) return HPMode::classic;
    return fallback(mode);
}

void HPPolicy::recordSuccess(const std::string& mac, HPMode mode) {
    MacRecord& r = macs[mac];
    if (mode != HPMode::classic) r.consecutiveFailures = 0;
    r.lastGoodMode = mode;
}

void HPPolicy::recordMediaFailure(const std::string& mac) {
    MacRecord& r = macs[mac];
    r.mediaFailures = r.mediaFailures.value_or(0) + 1;
}

void HPPolicy::recordMediaSuccess(const std::string& mac) {
    MacRecord& r = macs[mac];
    r.lastGoodMode = HPMode::media;
    r.mediaFailures = 0;
}

void HPPolicy::reset(const std::string& mac) {
    MacRecord& r = macs[mac];
    r.consecutiveFailures = 0;
    r.disabled = false;
    r.mediaFailures.reset();
}

Expected<std::vector<std::uint8_t>, coding::CodingError> HPPolicy::encoded() const {
    coding::WriteSession session;
    coding::Writer root = session.root();
    root.member("enabled").boolean(enabled);
    root.member("mediaEnabled").boolean(mediaEnabled);
    root.member("maxFailures").signedInteger(maxFailures);
    coding::Writer list = root.member("macs");
    list.emptyObject();
    for (const auto& [mac, r] : macs) {
        coding::Writer w = list.member(mac);
        w.member("consecutiveFailures").signedInteger(r.consecutiveFailures);
        w.member("disabled").boolean(r.disabled);
        if (r.lastGoodMode) w.member("lastGoodMode").signedInteger(rawValue(*r.lastGoodMode));
        w.member("sawSRP").boolean(r.sawSRP);
        if (r.mediaFailures) w.member("mediaFailures").signedInteger(*r.mediaFailures);
    }
    return session.finish();
}

Expected<HPPolicy, coding::CodingError> HPPolicy::decode(std::span<const std::uint8_t> json) {
    coding::ReadSession session(json);
    coding::Reader root = session.root();
    HPPolicy p;
    if (root.expectObject()) {
        p.enabled = root.member("enabled").boolean();
        p.mediaEnabled = root.member("mediaEnabled").boolean();
        p.maxFailures = root.member("maxFailures").signedInteger(int64Min, int64Max);
        coding::Reader list = root.member("macs");
        for (const std::string& mac : list.memberNames()) {
            coding::Reader r = list.member(mac);
            if (!r.expectObject()) break;
            MacRecord record;
            record.consecutiveFailures = r.member("consecutiveFailures").signedInteger(int64Min, int64Max);
            record.disabled = r.member("disabled").boolean();
            record.sawSRP = r.member("sawSRP").boolean();
            if (auto mode = r.optionalMember("lastGoodMode")) {
                const auto raw = mode->signedInteger(int64Min, int64Max);
                record.lastGoodMode = modeFromRaw(raw);
                if (!mode->failed() && !record.lastGoodMode) {
                    mode->fail(coding::ErrorKind::dataCorrupted, "Cannot initialize HPMode from invalid Int value " +
                                                                     std::to_string(raw));
                }
            }
            if (auto failures = r.optionalMember("mediaFailures")) {
                record.mediaFailures = failures->signedInteger(int64Min, int64Max);
            }
            p.macs.emplace(mac, record);
        }
    }
    if (session.failed()) return unexpected(session.error());
    return p;
}

}  // namespace qm::hp
