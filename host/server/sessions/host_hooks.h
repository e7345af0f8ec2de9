// The seams between the host server and the services other parts of the host build: what the
// server asks of them and tells them. Every hook is optional; an empty one behaves as a host
// without that service would (named beside each). All hooks are called on the main executor.
#pragma once

#include "host/server/sessions/text_focus.h"
#include "kit/coding/date.h"
#include "kit/input/geometry.h"
#include "kit/wire/scroll_phase.h"
#include "kit/pairing/invite_ledger.h"
#include "kit/wire/permissions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::channel {
class SecureChannel;
struct TrustedPeer;
}  // namespace qm::channel
namespace qm::wire {
class WireMessage;
class DevicePermissions;
}
namespace qm::service_relay {
struct Connection;
}

namespace qm::host::server {

struct HostHooks {
    using Channel = std::shared_ptr<channel::SecureChannel>;

    // Session start: called once the server has sent a new session's opening messages and logged
    // its start. Empty: nothing more.
    std::function<void(const Channel&)> sessionStarted;

    // The session's opening messages come from the services that own them; each empty hook
    // leaves its message out or sends the answer of a host without that service.
    // The screen capture of a viewer that may see the screen: its size and status. The hook
    // calls `done` once, on the main executor (possibly before it returns); session start waits
    // for it and sends nothing more when the session ended meanwhile. Empty: the capture is
    // unavailable (sourceUnavailable, no size).
    struct CaptureStart {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::uint32_t displayId = 0;
        wire::CaptureStatus status = wire::CaptureStatus::sourceUnavailable;  // ready: it runs
    };
    std::function<void(const Channel&, std::function<void(CaptureStart)> done)> attachCapture;
    // Local user activity just before a screen viewer's capture starts: wakes the display.
    // Empty: nothing.
    std::function<void()> declareUserActivity;
    // The display rectangle of the channel's input mapper (the attached capture's area; it
    // changes with the chosen source); nothing without a mapper. Empty: no channel has one, so
    // no `textFocus` is sent.
    std::function<std::optional<input::Rect>(const Channel&)> inputScreen;
    // The focused element as the text-focus watcher last saw it, sent to a new screen viewer
    // once its mapper exists. Empty or nothing: no `textFocus` at session start. Later changes
    // go through HostServer::broadcastTextFocus.
    std::function<std::optional<FocusedElement>()> currentTextFocus;
    // Reachability, relay offer, away-from-home, hosted relay and mesh identity for a channel.
    // Empty: an empty `reachability`, and `awayFromHome` for a device with current access.
    std::function<void(const Channel&, bool currentAccess)> sendReachabilityFacts;
    // The trackpad gestures phones should offer now, as this desktop's settings make them (sent
    // at session start; later changes go out with the quality tick). Empty: the usual ones.
    std::function<input::TrackpadGestures()> trackpadGestures;
    // Whether the screen is locked. Empty: `macLocked` is not sent.
    std::function<std::optional<bool>()> screenLocked;
    // The frontmost application (its id and name). Empty or nothing: no `frontApp`. Changes go
    // through HostServer::broadcastFrontApp.
    std::function<std::optional<std::pair<std::string, std::string>>()> frontApplication;
    // Brings the device into the device list and sends the list. Empty: nothing.
    std::function<void(const Channel&)> offerDeviceList;
    // Sends every admitted channel its device-list messages where they changed (after a
    // removal here or a device losing its right to add devices). Empty: nothing.
    std::function<void()> pushDeviceLists;
    // This computer leaves the device list: the devices that came only with it are removed.
    // Empty: nothing (no device list service).
    std::function<void()> leaveDeviceList;
    // The session mesh node's local candidates. Empty: an empty list.
    std::function<std::vector<std::string>()> sessionMeshCandidates;
    // Sends `grantedMacs` to each active channel whose list changed. Empty: nothing.
    std::function<void()> updateGrantedMacs;
    // Whether presence publishing has a rendezvous phones can read, and the presence key for a
    // device. Empty: no rendezvous, no key.
    std::function<bool()> presenceHasRendezvous;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string& fingerprint)> presenceKey;
    // Sends the prompts shown now to one channel. Empty: nothing.
    std::function<void(const Channel&)> sendCurrentPrompts;
    // Remote access learns whether a session runs. Empty: nothing.
    std::function<void(bool active)> remoteSessionActive;
    // The ticks of the timers all sessions share: key repeat (15 ms) and stream quality (1 s).
    std::function<void()> repeatTick;
    std::function<void()> qualityTick;
    // A device lost permissions: the services let go of what it may no longer use. Empty: nothing.
    std::function<void(const channel::TrustedPeer&, const wire::DevicePermissions& before,
                       const wire::DevicePermissions& now)>
        permissionsWithdrawn;
    // A device's grants are signed: renewed after a change of its permissions or access, or with
    // the network key the device told (a network grant added, nothing renewed). Empty: no grant
    // courier.
    std::function<void(const std::vector<std::uint8_t>& key, const std::optional<std::vector<std::uint8_t>>& network,
                       bool renew)>
        signGrants;
    // A viewing computer holds control of this desktop: the phones' input is dropped. Empty: never.
    std::function<bool()> remoteControlActive;
    // Why this computer takes no input from devices now (its desktop offers no keyboard or
    // pointer to control, or the person has not allowed remote control, or took it back);
    // nothing while it does. Devices are then told they have no control here, and their input is
    // not taken. Empty: control is offered.
    std::function<std::optional<std::string>()> controlUnavailable;
    // A connected device's control message that passed the away-from-home and pause gates.
    // Empty: dropped.
    std::function<void(const wire::WireMessage&, const Channel&)> dispatch;
    // A connected device's file data record (the loop lets them through without the gates'
    // exceptions; see the receive loop). The loop reads the channel's next event only once the
    // hook has called `next` (once, on the main executor, possibly before it returns): a device
    // cannot send records faster than they are taken. Empty: dropped.
    std::function<void(std::vector<std::uint8_t>, const Channel&, std::function<void()> next)> fileData;
    // The rest of a session's end after the server's own bookkeeping (viewers, input, uploads,
    // consoles, timers). Empty: nothing more.
    std::function<void(const Channel&, bool revoked)> sessionEnded;
    // No device is connected any more: the watchers of the running sessions stop (clipboard,
    // screen cover, lock, prompts, text focus). Empty: nothing.
    std::function<void()> lastSessionEnded;
    // The rest of a device's removal (grants, consoles, SSH keys, device lists). Empty: nothing.
    std::function<void(const channel::TrustedPeer&)> deviceRemoved;

    // A presented grant token, answered and closed by the hook; empty: goodbye.
    std::function<void(const Channel&, std::string token)> acceptPresentedGrant;
    // Invites made here. The remote-access service's reachable endpoints as "host:port", sorted
    // by kind (local network, IPv6, mapped, public address); empty: none. The invite mesh
    // listener's enrollment candidates; empty: none. Whether the hosted relay is in use; empty:
    // not.
    std::function<std::vector<std::string>()> remoteAccessAddresses;
    // This computer's own IPv4 addresses an invite may offer besides: on its local networks
    // (empty: NetworkInfo::interfaceAddresses) and in the private network (empty:
    // NetworkInfo::privateNetworkAddresses).
    std::function<std::vector<std::string>()> localAddresses;
    std::function<std::vector<std::string>()> privateNetworkAddresses;
    std::function<std::vector<std::string>()> inviteMeshCandidates;
    std::function<bool()> hostedRelayInUse;
    // An invite grants the private network: the network service is turned on when this copy may
    // register it and it is not registered. Empty: nothing.
    std::function<void()> privateNetworkWanted;
    // An invite with a reach: the grant exchange runs a round, or one more after the running
    // one. Empty: nothing.
    std::function<void()> grantRoundWanted;
    // A notification to the user (the body is plain text: the hook escapes it). Empty: none.
    std::function<void(std::string_view title, std::string_view body)> notifyUser;
    // Presence is published now (not asleep), so that a new device's note exists. Empty: nothing.
    std::function<void()> publishPresence;
    // The number of owners in the grant book, when the grant exchange holds a courier. Empty:
    // no courier.
    std::function<std::optional<std::size_t>()> grantBookOwners;

    // The name on the grant exchange courier's card of a linked computer. Empty, or nothing:
    // no courier, or no such card.
    std::function<std::optional<std::string>(const std::vector<std::uint8_t>& deviceKey)> courierCardName;
    // The linked computers a phone invite can reach (name and device key each), from the grant
    // exchange's courier. Empty, or an empty list: no courier, or none.
    std::function<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>()> inviteTargets;

    // Desktop sharing takes a desktop-session channel. Empty: the channel is closed.
    std::function<void(const Channel&)> desktopAccept;
    // Sharing was paused: every computer's desktop session ends and is told, and no offer stays
    // open. Empty: nothing.
    std::function<void()> stopDesktopSharing;
    // The screen-capture permission, checked without asking. Empty: not granted.
    std::function<bool()> captureAllowed;
    // Away-from-home access. Empty: the setting "remoteAccessEnabled", true when absent.
    std::function<bool()> awayFromHomeEnabled;
    // Whether an address lies on one of this computer's local networks. Empty: NetworkInfo.
    std::function<bool(std::string_view address)> isOnSameLAN;

    // The server is ready (identity and pairing loaded, listeners up): the phones' session node
    // starts. Empty: no session node.
    std::function<void()> startSessionNetwork;
    // The server is ready: the grant exchange starts with the courier of the stored pairing state
    // and the courier's grants are applied once. Empty: no grant exchange.
    std::function<void()> startGrantExchange;
    // The phones' session node takes a newly paired phone. Empty: no session node.
    std::function<void(const std::vector<std::uint8_t>& identityKey)> sessionNodeAddPeer;
    std::function<void()> publishMeshCandidates;
    // The invite mesh listener's and desktop relay listener's current work. Empty: none.
    std::function<void(std::vector<pairing::InviteLedger::Record> records)> inviteMeshUpdate;
    // The private network service: a device's access deadline, and the daemon configuration
    // after a stored change. Empty: no network service.
    std::function<void(const std::string& fingerprint, std::optional<coding::Date> deadline)> networkAccessDeadline;
    std::function<void()> writeNetworkConfig;
    // Presence marks this computer busy until then. Empty: no presence.
    std::function<void(coding::Date)> presenceBusyUntil;
    // What ends with every connection: consoles (with the reason shown), scripts, relayed SSH.
    std::function<void(std::string_view reason)> closeConsoles;
    std::function<void()> cancelScripts;
    std::function<void()> cutRelayedConnections;
    // One relayed SSH connection cut by the user, and the relay's recheck stopped when idle.
    // Empty: nothing.
    std::function<void(const service_relay::Connection&)> cutRelayedConnection;
    // Every relayed SSH connection of one device (by key fingerprint) cut, its grant suspended.
    // Empty: nothing.
    std::function<void(const std::string& fingerprint)> cutDeviceRelayedConnections;
    // Access from away was turned off: desktop sharing ends each session whose channel is not
    // local (`isLocal`) with "Sharing ended.". Empty: nothing.
    std::function<void(const std::function<bool(const channel::SecureChannel&)>& isLocal)> endRemoteDesktopSessions;
    // A device's access got an end: its SSH keys go, its grants are signed again.
    std::function<void(const channel::TrustedPeer&)> accessShortened;
    // The updater may install now that no device is connected. Empty: no updater.
    std::function<void()> installUpdateIfIdle;
    // The platform's request for the user's critical attention. Empty: none.
    std::function<void()> requestAttention;
    // Quitting: stop renewing the router port leases and release them, then call `done`.
    // Empty: `done` at once.
    std::function<void(std::function<void()> done)> releaseRouterLeases;
    // A cloud notification: presence reads the knocks, the account membership refreshes.
    // Empty: nothing more than the log line.
    std::function<void()> cloudPush;
};

}  // namespace qm::host::server
