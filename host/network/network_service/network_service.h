// The host's one controller of the network daemon quillmered: it has the system run the daemon
// (DaemonServiceManager), watches the daemon's "status.json" every 2 s, writes the daemon's
// whole configuration "peers.json" from the memberships it keeps, records phones' knocks in
// "knocks.json", and links and unlinks the owner's computers. An observable model: every
// member runs on the main executor, hooks are called there synchronously, and observers hear
// of each change of a field.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/network/network_service/daemon_service_manager.h"
#include "host/network/network_service/daemon_status.h"
#include "host/network/network_service/memberships.h"
#include "kit/wire/mesh_types.h"
#include "kit/mesh/service_choice.h"
#include "kit/mesh/service_config.h"
#include "kit/runtime/executor.h"

namespace qm::settings {
class SettingsStore;
}

namespace qm::host {

// The settings key that holds the access rules of linked computers.
inline constexpr std::string_view meshAccessRulesKey = "meshAccessRules";

// Where the daemon's files are; each is a setting so a test can point at its own folder.
struct NetworkServicePaths {
    std::string serviceFolder;  // "peers.json", "knocks.json", "status.json"
    std::string daemonLog;
    std::string powerRoot = "/sys";
    uid_t statusOwner = 0;

    // The settings "networkServiceFolder", "networkDaemonLog" and "powerSupplyRoot", else the
    // system's places.
    static NetworkServicePaths fromSettings(const settings::SettingsStore& defaults);
};

struct NetworkServiceEnvironment {
    runtime::Executor& executor;
    settings::SettingsStore& defaults;
    DaemonServiceManager& manager;
    NetworkServicePaths paths;
    // This program's build, compared with the daemon's "host_build"; nothing when it has none.
    std::optional<std::string> hostBuild;
    // Whether this copy of the program may replace the daemon the system runs.
    std::function<bool()> isInstalledInApplications;
    std::function<void(std::string_view)> log;

    // The setting that names the service manager's backend: "systemd" (the default),
    // "external" or "memory".
    static constexpr std::string_view backendSetting = "networkServiceBackend";
    // The build this program was made as (the CMake setting QM_HOST_BUILD, as the daemon's).
    static std::optional<std::string> builtInHostBuild();
    // The application's own: paths from the settings, the built-in build, the installed-program
    // rule and the host log.
    static NetworkServiceEnvironment standard(runtime::Executor& executor, settings::SettingsStore& defaults,
                                              DaemonServiceManager& manager);
};

// The errors of the linking operations, with the texts shown to the user.
enum class NetworkServiceError {
    linkRefused,       // the network does not run, or the key cannot be a linked computer here
    linkNotSaved,      // the configuration could not be written: the link was undone
    invalidAccessRules,
};
std::string_view errorText(NetworkServiceError error);

class NetworkService {
public:
    enum class Role { automatic, overseer, never };  // stored as "auto", "overseer", "never"
    struct LinkedName {
        mesh::MeshPeer peer;
        std::string how;
    };

    static constexpr std::uint16_t daemonPort = 47200;
    static constexpr auto statusInterval = std::chrono::seconds(2);
    static constexpr auto startWait = std::chrono::seconds(15);
    static constexpr std::size_t maxMembers = 128;
    // At most this many knocks of one phone are recorded within `knockWindow`.
    static constexpr std::size_t knocksPerWindow = 4;
    static constexpr auto knockWindow = std::chrono::seconds(60);

    static constexpr std::string_view approvalText =
        "Approve Quillmere in the system's authorisation prompt to let it run the network service.";
    static constexpr std::string_view stillStartingText =
        "The private network is still starting. Check its status in Remote Access.";
    static constexpr std::string_view updateFailedPrefix = "Couldn't update the network service: ";
    static constexpr std::string_view turnOffFailedPrefix = "Couldn't turn off the private network: ";

    explicit NetworkService(NetworkServiceEnvironment environment);
    ~NetworkService();
    NetworkService(const NetworkService&) = delete;
    NetworkService& operator=(const NetworkService&) = delete;

    // ---- Registration and status ----
    void refresh();
    bool isRunning() const { return serviceStatus_ == ServiceStatus::enabled && daemon_.has_value(); }
    void turnOn();
    void turnOff();
    void registerService(bool force);
    std::vector<std::string> daemonCandidates() const;
    // The daemon's UDP port from a fresh "status.json", 47200 otherwise.
    std::uint16_t readDaemonStatus() const;

    ServiceStatus serviceStatus() const { return serviceStatus_; }
    const std::optional<DaemonStatus>& daemon() const { return daemon_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& startProblem() const { return startProblem_; }
    bool restarting() const { return restarting_; }
    bool checkedServiceBuild() const { return checkedServiceBuild_; }
    std::uint16_t reportedPort() const { return reportedPort_; }
    const std::vector<std::string>& reportedCandidates() const { return reportedCandidates_; }

    // Hooks the host server installs.
    std::function<void()> onReady;
    std::function<void()> onCandidatesChanged;
    std::function<void()> onTurnOff;
    std::function<void(bool allowed, std::uint64_t at)> onHeardAnswer;
    std::function<std::set<std::string>()> ownPhones;
    // A computer is unlinked: given its private-network addresses. Several services answer it
    // (desktop sharing, the desktop viewer): each adds itself with HostServices::chain.
    std::function<void(const std::string& overlayIPv4, const std::string& overlayIPv6)> onUnlinkComputer;

    // Called after any observed field changed. Returns an id for removeObserver.
    int addObserver(std::function<void()> observer);
    void removeObserver(int id);

    // ---- Configuration and knocks ----
    const std::vector<mesh::MeshPeer>& peers() const { return peers_; }
    Role role() const { return role_; }
    void setRole(Role role);
    bool reachableFromInternet() const { return reachableFromInternet_; }
    void setReachableFromInternet(bool value);
    const std::vector<std::string>& advertise() const { return advertise_; }
    void setAdvertise(std::vector<std::string> value);
    const mesh::ServiceChoice& relayChoice() const { return relayChoice_; }
    void setRelayChoice(mesh::ServiceChoice value);
    bool homeOnly() const { return homeOnly_; }
    void setHomeOnly(bool value);
    bool configNeedsWrite() const { return configNeedsWrite_; }
    bool repairedConfig() const { return repairedConfig_; }
    void setRepairedConfig(bool value) { repairedConfig_ = value; }

    void writeConfig(bool onlyIfChanged);
    // Records a phone's knock so the daemon calls it back; whether "knocks.json" was written.
    bool noteKnock(const std::string& deviceID, const std::vector<std::string>& addresses, coding::Date sent);
    bool isLighthouse() const;
    unsigned powerScore() const;
    bool isOnBatteryPower() const;

    // ---- Memberships ----
    const Memberships& membership() const { return membership_; }
    void updateMembers(const std::vector<mesh::MeshPeer>& members, const std::optional<Key>& selfKey,
                       const std::string& source, bool direct);
    void setAccountMembers(const std::vector<mesh::MeshPeer>& members);
    // A roster's computers as a linked computer sent them (its "macs", in order).
    void applyMacRoster(const std::vector<mesh::MeshPeer>& macs, const Key& sender);
    void setGrantComputers(const std::vector<mesh::MeshPeer>& computers);
    void setDeadline(const std::optional<coding::Date>& date, const std::string& source);
    void setMembershipEntries(const std::vector<std::string>& ports, const std::string& source);
    void setMembershipKeys(const std::map<std::string, std::vector<Key>>& reach);
    void setHelpers(const std::vector<mesh::ServiceConfig::Helper>& helpers);
    void updateDeviceAccess(const std::string& source);

    std::optional<std::string> membershipEntry(const Key& key) const;
    bool isComputerMember(const mesh::MeshPeer& peer) const;
    std::set<Key> computerKeys() const;
    std::set<Key> ownKeys() const;
    std::map<Key, coding::Date> accessDeadlines() const;
    std::map<Key, std::vector<Key>> reachByKey() const;
    std::map<Key, std::vector<std::string>> rulesByKey() const;
    // The daemon's key from its status, else the last one a status gave; nothing before any.
    std::optional<Key> ownKey() const;

    // ---- Linked computers ----
    std::optional<NetworkServiceError> linkComputer(const mesh::MeshPeer& peer);
    void unlinkComputer(const Key& key);
    std::optional<mesh::MeshPeer> meshIdentity(const std::string& name, bool preferPublic) const;
    std::vector<mesh::MeshPeer> linkedComputerPeers() const;
    std::vector<LinkedName> linkedComputerNames() const;
    std::vector<mesh::MeshPeer> linkedComputers() const;
    std::optional<mesh::MeshPeer> linkedComputer(const std::string& name) const;
    std::optional<mesh::DeviceHealth> peerSummary(const Key& key) const;
    std::optional<std::string> displayName(const std::string& hexKey) const;
    std::optional<NetworkServiceError> setAccessRules(const std::vector<std::string>& rules, const Key& computer);
    const std::map<Key, std::vector<std::string>>& accessRules() const { return accessRules_; }

private:
    struct Alive;

    void notify();
    // Stores a new value and tells the observers; an equal value changes nothing.
    template <class T>
    bool assign(T& field, T value) {
        if (field == value) return false;
        field = std::move(value);
        notify();
        return true;
    }
    void log(std::string_view message) const;
    std::chrono::system_clock::time_point wallNow() const { return env_.executor.wallNow(); }
    std::string file(std::string_view name) const;

    void watchStart();
    void registrationCheck(std::uint64_t generation, std::size_t waitsMade);
    void endRegistration();
    bool daemonBuildMatches() const;

    void commitMemberships(const std::optional<std::vector<mesh::MeshPeer>>& oldPeers,
                           const std::optional<std::map<Key, coding::Date>>& oldDeadlines,
                           const std::optional<std::set<Key>>& oldOffsite);
    std::set<Key> offsiteCandidates() const;
    void saveMemberships();
    void savePeers();
    void saveAccessRules();
    void loadAccessRules();
    bool overlayClashes(const Key& key, const std::vector<mesh::MeshPeer>& peers) const;

    NetworkServiceEnvironment env_;
    std::shared_ptr<Alive> alive_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 1;

    ServiceStatus serviceStatus_ = ServiceStatus::notRegistered;
    std::optional<DaemonStatus> daemon_;
    std::optional<Key> knownOwnKey_;
    std::vector<mesh::MeshPeer> peers_;
    std::optional<std::string> error_;
    Role role_ = Role::automatic;
    bool reachableFromInternet_ = false;
    std::vector<std::string> advertise_;
    Memberships membership_;
    runtime::TimerHandle timer_;
    std::shared_ptr<std::function<void()>> tickKeeper_;
    runtime::TimerHandle registrationTimer_;
    std::uint64_t registrationGeneration_ = 0;
    bool checkedServiceBuild_ = false;
    bool restarting_ = false;
    bool configNeedsWrite_ = false;
    std::optional<std::string> startProblem_;
    std::optional<std::chrono::system_clock::time_point> waitingSince_;
    bool repairedConfig_ = false;
    mesh::ServiceChoice relayChoice_;
    bool homeOnly_ = false;
    std::map<Key, std::vector<std::string>> accessRules_;
    std::uint16_t reportedPort_ = 0;
    std::vector<std::string> reportedCandidates_;
    std::map<std::string, std::deque<runtime::ContinuousTime>> knockTimes_;
};

}  // namespace qm::host
