// Capability names that host and phone announce to each other. They travel as raw strings in
// lists; names a side does not know are dropped. Plain values; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::wire {

enum class HostFeature {
    perChannelSessions, presence, meshSessions, videoDatagrams, scrollPhases, relays, perChannelSources,
    thumbnails, sshSetup, restart, launcher, menus, scripts, sendFiles, captureReadiness,
    cursorVisibility, deviceList, resumeFiles, textFocus, vpnLog,
};

enum class PhoneFeature { receiveFiles, resumeFiles };

std::string_view rawValue(HostFeature feature);
std::string_view rawValue(PhoneFeature feature);
std::optional<HostFeature> hostFeatureFromRaw(std::string_view raw);
std::optional<PhoneFeature> phoneFeatureFromRaw(std::string_view raw);

// The raw values of every case, in declaration order.
const std::vector<std::string>& currentHostFeatures();
const std::vector<std::string>& currentPhoneFeatures();

std::set<HostFeature> parseHostFeatures(const std::vector<std::string>& names);
std::set<PhoneFeature> parsePhoneFeatures(const std::vector<std::string>& names);

}  // namespace qm::wire
