// What the "Invite a Phone" window decides, without widgets: the reach scopes and the reach they
// give, the access presets, whether an invited phone may be one of the person's own devices and
// why not, the texts of an outstanding invite (reach, time left), the make button's state, the
// scope-to-duration link, the administrator key a person pastes, and when a copied invite must
// leave the clipboard. Plain values; main thread in practice, any thread allowed.
#pragma once

#include "kit/channel/trusted_peer.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/wire/permissions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host::invite_window {

using DeviceKey = std::vector<std::uint8_t>;

// A linked computer an invite can reach: its name as shown and its device key.
struct InviteTarget {
    std::string name;
    DeviceKey deviceKey;
    friend bool operator==(const InviteTarget&, const InviteTarget&) = default;
};

enum class InviteScope { thisMac, chosen, allNow, allAlways };
inline constexpr std::array<InviteScope, 4> allScopes{InviteScope::thisMac, InviteScope::chosen, InviteScope::allNow,
                                                      InviteScope::allAlways};
std::string_view rawValue(InviteScope scope);
// Exactly one of the four raw texts; anything else (another capitalisation too) is none.
std::optional<InviteScope> scopeFromText(std::string_view text);
// The picker's title of a scope ("This Mac only", …).
std::string_view scopeTitle(InviteScope scope);

// The reach an invite of `scope` gets. None: this computer only. A list of devices starts with
// `ownKey` when it is known; chosen keys whose computer is no longer a target do not count.
std::optional<channel::InviteReach> inviteReach(InviteScope scope, const std::set<DeviceKey>& chosen,
                                                const std::vector<InviteTarget>& targets,
                                                const std::optional<DeviceKey>& ownKey);

// "Can reach: …" for the reach stored with an invite; a key no target has is "another Mac".
std::string reachText(const std::optional<channel::InviteReach>& reach, const std::vector<InviteTarget>& targets,
                      const std::optional<DeviceKey>& ownKey);

enum class AccessPreset { viewOnly, fullControl, vpnOnly };
inline constexpr std::array<AccessPreset, 3> allPresets{AccessPreset::viewOnly, AccessPreset::fullControl,
                                                        AccessPreset::vpnOnly};
std::string_view presetTitle(AccessPreset preset);
wire::DevicePermissions presetPermissions(AccessPreset preset);
// What a new window starts with: screen, audio, control, clipboard and files.
wire::DevicePermissions startingPermissions();

// Whether a phone with this access may be one of the person's own devices.
bool mayAddOwnDevice(const pairing::HostPairingState& pairing, channel::AccessDuration duration,
                     const wire::DevicePermissions& permissions);
// The own-device flag a pairing approved now passes: the person's answer, while the answer is
// still allowed for access that never expires with these permissions.
bool approvedOwnDevice(const pairing::HostPairingState& pairing, const wire::DevicePermissions& permissions,
                       bool answer);
// The line under "This is one of my own devices".
std::string ownDeviceExplanation(const pairing::HostPairingState& pairing, channel::AccessDuration duration,
                                 const wire::DevicePermissions& permissions);

// The form's answers while no invite is shown. Starts from the fixed defaults each time the
// window opens.
struct InviteForm {
    wire::DevicePermissions permissions = startingPermissions();
    channel::AccessDuration duration = channel::AccessDuration::never;
    std::optional<bool> ownDeviceChoice;
    InviteScope scope = InviteScope::thisMac;
    bool durationChosen = false;
    bool canInvite = false;
    std::set<DeviceKey> chosen;

    // The person picked a duration: scope changes no longer touch it.
    void chooseDuration(channel::AccessDuration value);
    // A new scope; until a duration was picked, this computer alone means "Never" and any wider
    // reach "7 days".
    void changeScope(InviteScope value);
    // The own-device answer in effect: no while the own-device test says no, else the person's
    // answer, else yes exactly when no device is trusted yet.
    bool ownDevice(const pairing::HostPairingState& pairing) const;
    // "Can invite others" is offered only for a reach beyond this computer, with targets.
    bool offersCanInvite(const std::vector<InviteTarget>& targets) const;
    // "Make Invite": not while sharing is paused, nor for "Choose devices…" with none ticked.
    bool makeEnabled(bool sharingPaused) const;
};

// The time an invite has left, rounded up to a whole second, in minutes and seconds with zero
// parts left out ("5m", "1m 1s", "59s").
std::string remainingText(double seconds);

// A pasted administrator key: 44 characters of standard Base64 (blanks around it allowed) that
// decode to 32 bytes; none otherwise.
std::optional<DeviceKey> administratorKeyFromText(std::string_view text);

// A copied invite leaves the clipboard once it is no longer outstanding, and only while the
// clipboard still holds what we put there.
bool clearCopiedInvite(const std::string& copiedID, const std::vector<std::string>& outstandingIDs,
                       bool clipboardStillOurs);

inline constexpr const char* ownerReason = "make an invite that reaches your other Macs";
inline constexpr const char* administratorReason = "let an administrator make invites for this Mac over SSH";

}  // namespace qm::host::invite_window
