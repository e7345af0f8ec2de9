/*
 * Holds the decisions behind the invite form as functions on plain values, with no widgets and no
 * stored state beyond InviteForm. The form's scope and ticked devices go through inviteReach to
 * become the reach of an invite, and reachText turns a stored reach back into words.
 * mayAddOwnDevice is the single test for the own-device choice; InviteForm::ownDevice and
 * approvedOwnDevice both apply it, and ownDeviceExplanation words its result. The remaining
 * functions format the time left, check a pasted key and decide about the clipboard.
 */
#include "host/linking/invite_window/invite_options.h"

#include "host/wording/date_texts.h"
#include "host/wording/linux_words.h"
#include "kit/coding/base64.h"

#include <algorithm>
#include <cmath>

namespace qm::host::invite_window {

std::string_view rawValue(InviteScope scope) {
    switch (scope) {
        case InviteScope::thisMac: return "thisMac";
        case InviteScope::chosen: return "chosen";
        case InviteScope::allNow: return "allNow";
        case InviteScope::allAlways: return "allAlways";
    }
    // Reached only by a value outside the enum; it falls back to the narrowest scope.
    return "thisMac";
}

// Searches through rawValue instead of keeping a second table, so the two directions cannot drift
// apart.
std::optional<InviteScope> scopeFromText(std::string_view text) {
    for (auto scope : allScopes)
        if (rawValue(scope) == text) return scope;
    return std::nullopt;
}

std::string_view scopeTitle(InviteScope scope) {
    switch (scope) {
        case InviteScope::thisMac: return "This Mac only";
        case InviteScope::chosen: return "Choose devices\u2026";
        case InviteScope::allNow: return "All my devices";
        case InviteScope::allAlways: return "All, including ones I add later";
    }
    return "This Mac only";
}

// With own key K, chosen {A, B} and targets A and C, the chosen scope gives K, A: B is no longer a
// target and C was not ticked. For allNow the same targets give K, A, C, a fixed list that later
// devices do not join; allAlways names no keys and stays open.
std::optional<channel::InviteReach> inviteReach(InviteScope scope, const std::set<DeviceKey>& chosen,
                                                const std::vector<InviteTarget>& targets,
                                                const std::optional<DeviceKey>& ownKey) {
    std::vector<DeviceKey> keys;
    if (ownKey) keys.push_back(*ownKey);
    switch (scope) {
        case InviteScope::thisMac: return std::nullopt;
        case InviteScope::chosen: {
            // An empty `keys` can't serve as the test, because the own key may already be in it.
            // Without this flag a choice that matches nothing would become a list of this computer
            // alone.
            bool any = false;
            for (const auto& target : targets)
                if (chosen.count(target.deviceKey)) {
                    keys.push_back(target.deviceKey);
                    any = true;
                }
            if (!any) return std::nullopt;
            return channel::InviteReach::only(std::move(keys));
        }
        case InviteScope::allNow:
            if (targets.empty()) return std::nullopt;
            for (const auto& target : targets) keys.push_back(target.deviceKey);
            return channel::InviteReach::only(std::move(keys));
        case InviteScope::allAlways: return channel::InviteReach::all();
    }
    return std::nullopt;
}

std::string reachText(const std::optional<channel::InviteReach>& reach, const std::vector<InviteTarget>& targets,
                      const std::optional<DeviceKey>& ownKey) {
    if (!reach) return "Can reach: this Mac only";
    if (reach->kind == channel::InviteReach::Kind::all) return "Can reach: all your devices, including ones you add later";
    // This computer is named first and without a lookup, so its own key is skipped below to avoid
    // naming it twice.
    std::vector<std::string> names{"this Mac"};
    for (const auto& key : reach->devices) {
        if (ownKey && key == *ownKey) continue;
        const auto card = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.deviceKey == key; });
        names.push_back(card == targets.end() ? std::string("another Mac") : wording::givenName(card->name));
    }
    return "Can reach: " + views::joinedList(names);
}

std::string_view presetTitle(AccessPreset preset) {
    switch (preset) {
        case AccessPreset::viewOnly: return "View Only";
        case AccessPreset::fullControl: return "Full Control";
        case AccessPreset::vpnOnly: return "Private Network Only";
    }
    return "View Only";
}

// The flags are positional and all bool, so two swapped ones still compile; keep them in the order
// given below. Full control leaves the private network and the console off.
wire::DevicePermissions presetPermissions(AccessPreset preset) {
    // Arguments: control, clipboard, files, privateNetwork, console, screen, audio.
    switch (preset) {
        case AccessPreset::viewOnly: return {false, false, false, false, false, true, false};
        case AccessPreset::fullControl: return {true, true, true, false, false, true, true};
        case AccessPreset::vpnOnly: return {false, false, false, true, false, false, false};
    }
    return {};
}

wire::DevicePermissions startingPermissions() { return presetPermissions(AccessPreset::fullControl); }

// Access must never expire and be full. Then a host without a device list may add the device,
// while one with a list must also manage it. Keep the tests in step with ownDeviceExplanation.
bool mayAddOwnDevice(const pairing::HostPairingState& pairing, channel::AccessDuration duration,
                     const wire::DevicePermissions& permissions) {
    if (duration != channel::AccessDuration::never) return false;
    if (!permissions.isFullAccess()) return false;
    if (!pairing.deviceList) return true;
    return pairing.managesDeviceList();
}

// Tests the answer again against the pairing state of the moment, since the list or the
// permissions may have changed after the person gave it.
bool approvedOwnDevice(const pairing::HostPairingState& pairing, const wire::DevicePermissions& permissions,
                       bool answer) {
    return answer && mayAddOwnDevice(pairing, channel::AccessDuration::never, permissions);
}

// Gives the first obstacle in the order of mayAddOwnDevice: access that is both limited and
// expiring is explained by the expiry alone. The last text is for the allowed case.
std::string ownDeviceExplanation(const pairing::HostPairingState& pairing, channel::AccessDuration duration,
                                 const wire::DevicePermissions& permissions) {
    if (duration != channel::AccessDuration::never) return "Not for access that expires.";
    if (!permissions.isFullAccess()) return "Not for limited access: your own devices can do everything.";
    if (pairing.deviceList && !pairing.managesDeviceList())
        return "This Mac can't add devices to your list. On your iPhone, turn on \u201CMay add devices\u201D for this Mac.";
    return "It joins your devices: it can open your other Macs and add more devices. Leave this off for someone "
           "else's phone.";
}

void InviteForm::chooseDuration(channel::AccessDuration value) {
    duration = value;
    durationChosen = true;
}

// Choosing allNow moves the duration to a week and going back to thisMac returns it to never.
// After chooseDuration(never), choosing allNow leaves never in place.
void InviteForm::changeScope(InviteScope value) {
    scope = value;
    if (!durationChosen)
        duration = value == InviteScope::thisMac ? channel::AccessDuration::never : channel::AccessDuration::week;
}

// The stored answer survives a refusal: ticked, then a week chosen, gives no; back at never it
// gives yes again without a new tick.
bool InviteForm::ownDevice(const pairing::HostPairingState& pairing) const {
    if (!mayAddOwnDevice(pairing, duration, permissions)) return false;
    if (ownDeviceChoice) return *ownDeviceChoice;
    return pairing.peers.empty();
}

// Targets are tested as well as the scope, because a wider scope can stay selected after the last
// target has gone.
bool InviteForm::offersCanInvite(const std::vector<InviteTarget>& targets) const {
    return scope != InviteScope::thisMac && !targets.empty();
}

bool InviteForm::makeEnabled(bool sharingPaused) const {
    if (sharingPaused) return false;
    return !(scope == InviteScope::chosen && chosen.empty());
}

// Rounding up comes before the split, so 59.5 becomes 60 and reads "1m", and 60.2 becomes 61 and
// reads "1m 1s". Negative time is raised to 0 and reads "0s".
std::string remainingText(double seconds) {
    const auto whole = static_cast<long long>(std::max(0.0, std::ceil(seconds)));
    const long long minutes = whole / 60, rest = whole % 60;
    std::string text;
    if (minutes) text = std::to_string(minutes) + "m";
    if (rest) text += (text.empty() ? "" : " ") + std::to_string(rest) + "s";
    return text.empty() ? "0s" : text;
}

std::optional<DeviceKey> administratorKeyFromText(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Base64 writes 32 bytes as 11 groups of 4 characters, hence 44. Text of that length can also
    // decode to 31 or 33 bytes, depending on its padding, so the decoded size is tested too.
    if (text.size() != 44) return std::nullopt;
    auto bytes = coding::base64Decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

// Only decides; the caller does the clearing. An empty ID means no copy is being followed.
bool clearCopiedInvite(const std::string& copiedID, const std::vector<std::string>& outstandingIDs,
                       bool clipboardStillOurs) {
    if (copiedID.empty() || !clipboardStillOurs) return false;
    return std::find(outstandingIDs.begin(), outstandingIDs.end(), copiedID) == outstandingIDs.end();
}

}  // namespace qm::host::invite_window
