// The host server: the one object that owns the host side of a run. It loads this computer's
// identity and pairing state, listens for phones (TCP 47020) and desktop sessions (TCP 47021),
// advertises them on the local network, admits or refuses every authenticated channel, keeps
// the pairing window and the pairing requests the user decides on, the permissions and access
// deadlines of trusted devices, and each admitted channel's receive loop.
//
// Every member runs on the main executor (env.executor); listener and channel callbacks post
// there first. Services built by other parts of the host reach in and are reached through
// HostHooks; each hook left empty gives the behaviour of a host without that service.
#pragma once

#include "host/server/sessions/host_hooks.h"
#include "host/server/sessions/shell_hooks.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/trusted_peer.h"
#include "kit/coding/date.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/channel/pairing_code.h"
#include "kit/wire/pairing_records.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"
#include "kit/wire/permissions.h"
#include "kit/wire/session_types.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::channel {
class HostListener;
class SecureChannel;
class IdentityStore;
struct ChannelEvent;
class EventStream;
}  // namespace qm::channel
namespace qm::settings {
class SettingsStore;
}
namespace qm::secret_store {
class SecretStore;
}
namespace qm::service_discovery {
class ServiceDiscovery;
}
namespace qm::host {
class DeviceActivityList;
}
namespace qm::pairing {
struct GrantChanges;
}

namespace qm::host::server {

class PairingStorage;

using Key = std::vector<std::uint8_t>;
using Channel = std::shared_ptr<channel::SecureChannel>;

// Where the server lives: its executor, stores and ports. Tests give port 0, a loopback bind
// address and no discovery.
struct HostEnvironment {
    runtime::Executor* executor = nullptr;
    settings::SettingsStore* settings = nullptr;
    std::shared_ptr<secret_store::SecretStore> secrets;
    // None: nothing is advertised.
    std::shared_ptr<service_discovery::ServiceDiscovery> discovery;
    // Host log lines; hostLog when empty.
    std::function<void(std::string_view)> log;
    std::uint16_t phonePort = 47020;
    std::uint16_t desktopPort = 47021;
    std::string bindAddress;
    // The computer's name; read from the system when empty (see systemName()).
    std::string systemName;
    // Where an unreadable saved grant book is kept aside; the secret store's folder when empty.
    std::filesystem::path pairingSideDirectory;
    // The application's process-wide hooks; none in a program without a shell.
    ShellHooks* shell = nullptr;
};

struct ConnectedDevice {
    const channel::SecureChannel* id = nullptr;  // the channel key
    std::string device;                          // the peer key's fingerprint
    coding::Date connectedAt;
    std::string name;
};

// A connected phone that takes files, by its newest channel.
struct FileReceivingPhone {
    std::string id;  // the peer key's fingerprint
    std::string name;
    Channel channel;
    bool supportsResume = false;
};

struct PendingPairing {
    std::string id;  // the peer key's fingerprint
    std::string name;
    std::optional<pairing::PairingCode> code;
    Channel channel;
    bool phoneConfirmed = false;
    bool macAccepted = false;
    wire::DevicePermissions permissions = defaultPermissions();
    bool remember = true;
    bool ownDevice = false;

    // Screen, audio, control, clipboard and files; no private network, no console.
    static wire::DevicePermissions defaultPermissions() { return {true, true, true, false, false, true, true}; }
};

struct RefusedPairing {
    std::string name;
    coding::Date at;
};

// Why every connection is being ended: the pause switch, or a pairing state that can no longer
// be stored. Each has its own log line and console text.
enum class DisconnectReason { sharingPaused, storageUnavailable };

class HostServer {
public:
    static constexpr std::string_view startingStatus = "Starting\u2026";
    static constexpr std::string_view storageUnavailableStatus =
        "Pairing storage unavailable. Make sure the secret store (~/.local/share/quillmere/secrets) can be read, then "
        "restart Quillmere Host.";
    // A save that could not be written (a full disk): the devices stay as last saved.
    static constexpr std::string_view storageWriteFailedStatus =
        "Couldn't save the last change to your devices. Make room on the disk and try again.";
    static constexpr std::chrono::seconds expirySaveRetry{60};
    static constexpr std::size_t maxPendingRequests = 8;
    // Pairing requests from one IPv4 address or IPv6 /64, so that one machine cannot take them all.
    static constexpr std::size_t maxPendingRequestsPerAddress = 2;
    static constexpr std::size_t maxAwaitingInvite = 15;
    static constexpr std::chrono::seconds pairingWindow{300};
    static constexpr std::chrono::seconds requestLifetime{300};
    static constexpr std::chrono::seconds inviteWait{15};
    static constexpr std::size_t maxAwaitingInvitePerAddress = 2;
    static constexpr std::chrono::seconds inviteLifetime{300};
    static constexpr std::size_t maxInviteAddresses = 12;
    static constexpr std::chrono::seconds busyAfterSession{600};

    // Reads the settings and builds the service objects; opens nothing, reads no secret.
    HostServer(HostEnvironment env, HostHooks hooks = {});
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Loads the identity and the pairing state, opens and advertises the listeners. Failures
    // end in status() "Couldn't start: ..." and a "start failed: " log line. Runs once; nothing
    // retries a failed start.
    void start();

    // Every authenticated channel, from whichever listener, comes through here.
    void admit(Channel channel);

    // Pairing window and requests.
    bool isPairingOpen() const;
    void openPairing();
    void closePairing();
    void declinePairing(const std::string& id);
    void approvePairing(const std::string& id, wire::DevicePermissions permissions, bool ownDevice,
                        bool remember = true);
    void completePairing(const std::string& id);

    // Permissions and trust.
    wire::DevicePermissions permissionFlags(const std::string& fingerprint) const;
    bool isTrusted(std::span<const std::uint8_t> key) const;
    bool isConnected(const channel::SecureChannel& channel) const;

    // A trusted device's new permissions (not for a device granted through another computer):
    // stored, then each withdrawn permission's effects, new flags to its sessions, a reconnect
    // when screen or audio changed.
    void setPermissions(wire::DevicePermissions flags, const channel::TrustedPeer& peer);
    // The flags as a device is told them: console only while console is allowed on this computer,
    // control only where this desktop takes input (HostHooks::controlUnavailable).
    wire::DevicePermissions shownPermissions(const wire::DevicePermissions& flags) const;
    // Tells every session its device's flags again, as shown now: after a change of what this
    // computer allows or offers rather than of the device's own permissions.
    void showPermissionsAgain();
    // The device detail's permission edit: setPermissions, which also takes the right to add
    // devices from a device whose access here becomes limited.
    void demoteLimitedDevice(wire::DevicePermissions flags, const channel::TrustedPeer& peer) {
        setPermissions(flags, peer);
    }

    // The person's own devices (device_list_rights.cpp). This computer's signing key, or nothing
    // before the identity is loaded.
    std::optional<Key> identityPublicKey() const;
    // Makes a device paired here one of the person's own devices: only one with full access that
    // never ends, not from the device list nor already on it, and while this computer has no
    // device list or manages it. Its open sessions are then offered the list.
    void markOwnDevice(const channel::TrustedPeer& peer);
    // Lets a member of the device list add and remove devices, or stops it; the changed list goes
    // to the connected devices.
    void setDeviceListManager(const Key& key, bool manager);
    // This computer leaves the person's device list at once (the Devices tab's "Leave My Devices").
    void leaveDeviceList();
    // The other computers a device reaches through this computer's grants: "all your devices",
    // or a name per computer other than this one ("a Mac no longer linked" for one without a
    // card). Nothing without a reach or when no other computer is named.
    std::optional<std::vector<std::string>> grantSourceText(const channel::TrustedPeer& peer) const;

    // Access deadlines and the one way the pairing state is stored.
    void setAccessDuration(channel::AccessDuration duration, const channel::TrustedPeer& peer);
    void expireAccess();
    void scheduleExpiryTimer();
    // Stores the pairing state without the devices whose access has ended, again every minute
    // while that cannot be written.
    void saveWithoutExpired();
    bool savePairing(pairing::HostPairingState state);

    // Phone invites made here. None while trust is not ready, sharing is paused, no identity is
    // loaded, or a phone would have no way to reach this computer (no address, no enrollment
    // candidate, no relay); none also when the pairing state cannot be stored.
    std::optional<pairing::PairingInvite> makeInvite(const std::string& origin,
                                                     const wire::DevicePermissions& permissions,
                                                     std::optional<channel::AccessDuration> accessDuration,
                                                     bool ownDevice, std::optional<channel::InviteReach> reach,
                                                     bool canInvite);
    // Why the last makeInvite gave none; none once one was made.
    enum class InviteRefusal { notReady, sharingPaused, noWayIn, noWayInFromAway, notSaved };
    const std::optional<InviteRefusal>& inviteRefusal() const { return inviteRefusal_; }
    // "host:port" texts an invite offers: the remote-access endpoints, then this computer's local
    // IPv4 addresses with the phones' port, then (while away from home is on, as only then are
    // connections over it let in) its addresses in the private network; no repeats, at most 12.
    std::vector<std::string> inviteAddresses() const;
    // The invite mesh listener's candidates while access from away is on and the phones' session
    // node has a local candidate; otherwise none.
    std::vector<std::string> enrollmentCandidates() const;
    // A device redeems an invite on this channel: true when it is now (or still) admitted. A new
    // device is stored and announced; a known one renews its access.
    bool redeemInvite(const Channel& channel, std::string_view id, std::span<const std::uint8_t> secret);

    // Status, naming and disconnection.
    void setStatus(std::string text);
    void disconnectAll(DisconnectReason reason);
    void updateInviteMesh();
    // Sets or clears the administrator who may make invites over SSH (a 32-byte key); clearing
    // or changing it cancels the invites made from the command line. True when stored.
    bool setInviteAdministrator(std::optional<Key> key);
    std::string displayName() const;
    std::optional<channel::DeviceIdentity> signingIdentity() const;
    // The linked computer whose grant added the device; nothing for a device paired here.
    std::optional<std::string> addedByName(const channel::TrustedPeer& peer) const;
    // Grants of the person's other computers: stores a pairing state in which the grant
    // exchange's courier was applied, then acts on each added, changed and removed device
    // (sessions of a suspended device end, permission and deadline changes take effect, a
    // device whose grant ended is removed). False when nothing needed storing or it failed.
    bool adoptGrantChanges(pairing::HostPairingState state, const pairing::GrantChanges& changes,
                           bool courierStateChanged);
    // A grant presented on this channel is looked at only while trust is ready, sharing runs,
    // and the channel is local or access from away is on.
    bool mayTakePresentedGrant(const channel::SecureChannel& channel) const;
    void setNickname(std::string_view text);
    void setSharingPaused(bool paused);
    void setAllowConsole(bool allowed);

    // A removed or expired device: forgotten, its connections closed, its activity recorded.
    void removeDevices(const channel::TrustedPeer& peer, std::optional<coding::Date> expiredAt, bool elsewhere,
                       bool inviteEnded);
    // Ends one channel's session bookkeeping; safe for a channel that never had a session.
    void endSession(const Channel& channel, bool revoked);
    void recordActivity(std::string device, std::string action);

    // One control message of a connected device: its permission gate, the answers known here
    // (pong, refusals) and the hand-over to the services through HostHooks::dispatch.
    void dispatch(const wire::WireMessage& message, const Channel& channel);
    // The features this host announces, in their fixed order.
    std::vector<std::string> hostFeatureNames() const;
    // Trust is ready and the key belongs to a trusted device whose access runs and is not suspended.
    bool hasAccess(std::span<const std::uint8_t> key) const { return isTrusted(key); }
    // The timers every running session shares exist only while a device is connected.
    bool hasSessionTimers() const { return repeatTimer_ != nullptr || qualityTimer_ != nullptr; }

    // This computer's state told to every session whose device may see it now (its permissions
    // looked up afresh for each send): copied text (clipboard), the screen lock (screen), the
    // prompts on screen (control), the focused text field on the display each device controls
    // (control and screen), the application in front (screen).
    void broadcastClipboard(const std::string& text);
    void broadcastLockState(bool locked);
    void broadcastPrompts(const std::vector<wire::MacPrompt>& prompts);
    void broadcastTextFocus(const FocusedElement& focus);
    void broadcastFrontApp(const std::string& id, const std::string& name);
    // The prompts a session is sent are the dialogs on screen (the list broadcastPrompts or
    // sendPrompts was last given, none once the last session ends), then the host's own prompts
    // to that session. sendPrompts sends one session its list with `onScreen` as the dialogs.
    void sendPrompts(const Channel& channel, const std::vector<wire::MacPrompt>& onScreen);
    // A prompt of the host's own to one session (an action it asked for that was not done, say),
    // shown until the device answers it, and shown once a session for its id: false when the
    // session had it before, has ended or may not control.
    bool addSessionPrompt(const Channel& channel, wire::MacPrompt prompt);
    // The device answers a prompt of the host's own: it leaves the session's list, which is sent
    // again. False when `id` is not one of them (a dialog's, for the watcher to answer).
    bool answerSessionPrompt(const Channel& channel, std::string_view id);

    // The connected devices once each (the oldest channel of a device), and the phones that
    // announced they take files and may have them (the newest channel of each).
    std::vector<ConnectedDevice> connectedDeviceIDs() const;
    std::vector<FileReceivingPhone> fileReceivingPhones() const;
    // Every channel admitted into a session, also one whose opening is still under way.
    std::vector<Channel> admittedChannels() const;
    // A session runs, or one was let in (a pairing approved, a trusted device admitted) and
    // starts on the next turn: what must wait for no session at all (an update's install).
    bool sessionsActiveOrStarting() const { return !connected_.empty() || sessionsStarting_ > 0; }

    // The user ends connections: every session not on this computer's networks (access from
    // away was turned off), one device's session from the menu, one relayed SSH connection.
    void endRemoteSessions();
    void endSessionByOwner(const ConnectedDevice& device);
    void sshConnectionEnded(const service_relay::Connection& connection);

    // Observed state (read on the executor). onChange runs after every change of it.
    void setObserver(std::function<void()> onChange) { observer_ = std::move(onChange); }
    const std::string& status() const { return status_; }
    bool trustReady() const { return trustReady_; }
    const pairing::HostPairingState& pairing() const { return pairing_; }
    const std::vector<PendingPairing>& pending() const { return pending_; }
    const std::vector<ConnectedDevice>& connected() const { return connected_; }
    const std::optional<RefusedPairing>& refusedPairing() const { return refusedPairing_; }
    std::optional<coding::Date> pairingOpenUntil() const { return pairingOpenUntil_; }
    const std::optional<channel::DeviceIdentity>& identity() const { return identity_; }
    const std::optional<std::string>& desktopServiceName() const { return desktopServiceName_; }
    const std::string& nickname() const { return nickname_; }
    const std::string& systemName() const { return systemName_; }
    bool sharingPaused() const { return sharingPaused_; }
    bool allowConsole() const { return allowConsole_; }
    const std::map<std::string, wire::DevicePermissions>& deviceGrants() const { return deviceGrants_; }
    const std::set<Key>& revokedIdentities() const { return revokedIdentities_; }
    const std::set<Key>& sessionOnlyTrust() const { return sessionOnlyTrust_; }
    const std::vector<Channel>& activeChannels() const { return activeChannels_; }
    std::uint16_t listeningPort() const;
    std::uint16_t desktopPort() const;
    bool hasDesktopListener() const { return desktopListener_ != nullptr; }
    std::size_t awaitingInviteCount() const { return awaitingInvite_.size(); }
    const DeviceActivityList& activity() const { return *activity_; }

    // The name a peer gave, as the host shows and stores it: valid UTF-8, no control, format or
    // bidi characters, at most 64 characters.
    static std::string shownName(std::string_view peerName);

private:
    // The device's flags when its trusted peer (the first with its key, or none) is known.
    wire::DevicePermissions permissionFlags(const std::string& fingerprint, const channel::TrustedPeer* peer) const;
    // A channel admitted only to redeem an invite, with its wait.
    struct AwaitingInvite {
        Channel channel;
        runtime::TimerHandle timer;
    };

    void log(std::string_view line) const;
    void changed() const {
        if (observer_) observer_();
    }
    coding::Date now() const;
    std::string nameOf(const channel::SecureChannel& channel) const;
    bool isLocal(const channel::SecureChannel& channel) const;
    bool awayFromHome() const;
    void stopStarting(std::string localized, std::string full);
    void startDesktopListener();

    // Admission's follow-ups. A session starts on the executor's next turn, counted as starting
    // until then.
    void postSessionStart(Channel channel);
    void startSession(Channel channel);
    void sendOpeningMessages(const Channel& channel, std::optional<HostHooks::CaptureStart> capture);
    void startSessionTimers();
    void applyPermissionChange(const wire::DevicePermissions& now, const wire::DevicePermissions& old,
                               const channel::TrustedPeer& peer);
    void sendNetworkFacts(const Channel& channel);
    void sendTextFocus(const Channel& channel, const FocusedElement& focus);
    void sendPromptsTo(const Channel& channel);
    // Sends `message` to every active channel whose device's flags pass `may`.
    template <class Message, class May>
    void broadcast(const Message& message, May may);
    void saveDeviceGrants();
    void stopSessionTimers();
    std::shared_ptr<bool> startRepeating(runtime::Duration interval, std::function<void()> tick);
    void receiveLoop(Channel channel, std::string fingerprint);
    void awaitInviteRedemption(Channel channel, std::string fingerprint);
    void dropPairingRequestLater(Channel channel);
    void stopWaitingForInvite(const channel::SecureChannel& channel);
    void handleRedeemInvite(const Channel& channel, std::string id, std::vector<std::uint8_t> secret);
    // One event of a loop; false when the loop ends.
    bool handleEvent(const Channel& channel, const std::string& fingerprint, channel::ChannelEvent event,
                     std::function<void()> readOn);
    void readNext(Channel channel, std::string fingerprint, std::shared_ptr<channel::EventStream> stream);
    void endLoop(const Channel& channel, std::optional<std::string> error);
    void storeRevokedIdentities();
    PendingPairing* pendingFor(const channel::SecureChannel& channel);

    HostEnvironment env_;
    HostHooks hooks_;
    bool started_ = false;
    std::function<void()> observer_;
    // Set to false when the server is destroyed; timers and callbacks check it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // What the listeners' and channels' threads post through; closed first when the server goes,
    // so nothing they report later reaches an executor that may be gone with it.
    std::shared_ptr<runtime::ExecutorGate> gate_;

    std::vector<PendingPairing> pending_;
    std::vector<ConnectedDevice> connected_;
    pairing::HostPairingState pairing_;
    bool trustReady_ = false;
    runtime::TimerHandle expiryTimer_;
    std::optional<std::string> statusBeforeSaveFailure_;  // shown again once a save succeeds
    std::map<std::string, wire::DevicePermissions> deviceGrants_;
    std::unique_ptr<DeviceActivityList> activity_;
    std::map<const channel::SecureChannel*, Channel> admittedChannels_;
    std::set<Key> revokedIdentities_;
    std::string status_{startingStatus};
    std::optional<coding::Date> pairingOpenUntil_;
    runtime::TimerHandle pairingCloser_;
    std::optional<RefusedPairing> refusedPairing_;
    std::map<const channel::SecureChannel*, std::unique_ptr<AwaitingInvite>> awaitingInvite_;
    bool sharingPaused_ = false;
    bool allowConsole_ = true;
    std::string systemName_;
    std::string nickname_;
    std::unique_ptr<channel::IdentityStore> store_;
    std::unique_ptr<PairingStorage> storage_;
    std::set<Key> sessionOnlyTrust_;
    // Permissions chosen for devices allowed for this run only, by fingerprint.
    std::map<std::string, wire::DevicePermissions> sessionOnlyPermissions_;
    std::optional<channel::DeviceIdentity> identity_;
    std::optional<InviteRefusal> inviteRefusal_;
    std::unique_ptr<channel::HostListener> desktopListener_;
    std::optional<std::string> desktopServiceName_;
    std::unique_ptr<channel::HostListener> listener_;
    std::vector<Channel> activeChannels_;
    // Devices told in the log that their input is not taken (no control on this desktop).
    std::set<std::string> inputRefusedLogged_;
    // Each device's kinds refused as not sent by devices, logged once (device, kind).
    std::set<std::pair<std::string, std::string_view>> unroutedLogged_;
    std::size_t sessionsStarting_ = 0;  // starts posted and not yet run
    // Channels whose receive loop runs, so that each ends exactly once.
    std::set<const channel::SecureChannel*> loops_;
    // Channels that had a session while their loop ran (presence is marked busy only for them).
    std::set<const channel::SecureChannel*> hadSession_;
    // The dialogs on screen as last told; each session's own prompts, and every id it was shown.
    std::vector<wire::MacPrompt> promptsOnScreen_;
    struct SessionPrompts {
        std::vector<wire::MacPrompt> shown;
        std::set<std::string> told;
    };
    std::map<const channel::SecureChannel*, SessionPrompts> sessionPrompts_;
    // What each phone said it can do (phoneFeatures), by channel.
    std::map<const channel::SecureChannel*, std::vector<std::string>> phoneFeatures_;
    // The shared key-repeat and quality timers: each runs while its flag holds.
    std::shared_ptr<bool> repeatTimer_;
    std::shared_ptr<bool> qualityTimer_;
};

// What a window says when no invite could be made: "Couldn't make " + `what` + ": " and what is
// missing, and what the person can do about it.
std::string inviteRefusalText(HostServer::InviteRefusal refusal, std::string_view what = "an invite");

}  // namespace qm::host::server
