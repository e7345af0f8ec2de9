/*
 * Keeps the daemon's registration, status and configuration file in step with the host's state.
 * The hub is refresh: it runs at construction, on a repeating timer and after registration
 * changes, reads what the daemon reports and calls the callbacks. Setters store a value and call
 * writeConfig, which builds the peers file from the held state; a failed write stays marked, and
 * refresh tries it again while the daemon runs. A registration is a chain of timer steps that
 * carry a generation number, which turnOff raises to end the chain. Nothing here takes a lock.
 */
#include "host/network/network_service/network_service.h"

#include "host/server/log/host_log.h"
#include "kit/mesh/callable_address.h"
#include "kit/mesh/mac_card.h"
#include "kit/mesh/service_knocks.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"
#include "platform/install_location/install_location.h"
#include "platform/power/power_sources.h"
#include "platform/settings/settings_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qm::host {

namespace {

constexpr std::string_view roleKey = "meshRole";
constexpr std::string_view peersKey = "meshPeers";
constexpr std::string_view pendingKey = "pendingNetworkServiceRegistration";
constexpr std::string_view remoteAccessKey = "remoteAccessEnabled";
constexpr std::chrono::seconds registrationWaits[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4), std::chrono::seconds(8),
                                                       std::chrono::seconds(16)};

std::string_view roleText(NetworkService::Role role) {
    switch (role) {
    case NetworkService::Role::overseer: return "overseer";
    case NetworkService::Role::never: return "never";
    case NetworkService::Role::automatic: break;
    }
    return "auto";
}

// An empty setting counts as unset, so that value_or in fromSettings falls back to the default
// path.
std::optional<std::string> settingText(const settings::SettingsStore& store, std::string_view key) {
    auto text = store.string(key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

// An empty tag whose lifetime stands for the service's: timer callbacks hold a weak pointer to it
// and return once it has expired, before they touch `this`.
struct NetworkService::Alive {};

std::string_view errorText(NetworkServiceError error) {
    switch (error) {
    case NetworkServiceError::linkRefused:
        return "This computer can't be linked now. Make sure the private network is on and try again.";
    case NetworkServiceError::linkNotSaved:
        return "The link couldn't be saved for the network service. Try again.";
    case NetworkServiceError::invalidAccessRules:
        return "These access rules aren't valid. Use port numbers or ranges, with tcp:, udp: or any: in front.";
    }
    return {};
}

NetworkServicePaths NetworkServicePaths::fromSettings(const settings::SettingsStore& defaults) {
    NetworkServicePaths paths;
    paths.serviceFolder = settingText(defaults, "networkServiceFolder").value_or(std::string(qm::paths::service_folder));
    paths.daemonLog = settingText(defaults, "networkDaemonLog").value_or(std::string(qm::paths::log_file));
    paths.powerRoot = settingText(defaults, "powerSupplyRoot").value_or("/sys");
    return paths;
}

std::optional<std::string> NetworkServiceEnvironment::builtInHostBuild() {
    const std::string_view build = QM_HOST_BUILD;
    // An empty build becomes nothing, the same form daemonBuildMatches gives to the daemon's empty
    // text, so that the two can be compared.
    if (build.empty()) return std::nullopt;
    return std::string(build);
}

NetworkServiceEnvironment NetworkServiceEnvironment::standard(runtime::Executor& executor,
                                                              settings::SettingsStore& defaults,
                                                              DaemonServiceManager& manager) {
    return NetworkServiceEnvironment{executor,
                                     defaults,
                                     manager,
                                     NetworkServicePaths::fromSettings(defaults),
                                     builtInHostBuild(),
                                     [] { return install::isInstalledInApplications(); },
                                     [](std::string_view line) { hostLog(line); }};
}

NetworkService::NetworkService(NetworkServiceEnvironment environment)
    : env_(std::move(environment)), alive_(std::make_shared<Alive>()) {
    auto& defaults = env_.defaults;
    membership_ = Memberships::decoded(defaults.data(Memberships::settingKey));
    relayChoice_ = mesh::ServiceChoice::load(defaults);
    // Only a stored false means home only. When the setting is absent, homeOnly_ is false as well.
    homeOnly_ = defaults.value(remoteAccessKey).has_value() && defaults.boolean(remoteAccessKey) == false;
    loadAccessRules();
    const auto role = defaults.string(roleKey);
    role_ = role == "overseer" ? Role::overseer : role == "never" ? Role::never : Role::automatic;
    if (const auto stored = defaults.data(peersKey)) {
        if (auto list = coding::decode<std::vector<mesh::MeshPeer>>(*stored)) peers_ = std::move(*list);
    }
    // The callbacks can't be set yet, so a daemon that already runs is not announced through
    // onReady here; the owner has to look at the state itself after construction.
    refresh();
    commitMemberships(std::nullopt, std::nullopt, std::nullopt);

    std::weak_ptr<Alive> weak = alive_;
    auto schedule = std::make_shared<std::function<void()>>();
    *schedule = [this, weak, schedule]() {
        if (weak.expired()) return;
        refresh();
        if (weak.expired()) return;
        std::weak_ptr<std::function<void()>> next = schedule;
        timer_ = env_.executor.postAfter(statusInterval, [next]() {
            if (auto again = next.lock()) (*again)();
        });
    };
    timer_ = env_.executor.postAfter(statusInterval, [schedule]() { (*schedule)(); });
    tickKeeper_ = schedule;
}

NetworkService::~NetworkService() {
    // Cancelling stops the waiting timers; dropping alive_ makes a callback that is already on its
    // way return without using the service.
    timer_.cancel();
    registrationTimer_.cancel();
    alive_.reset();
}

// ---- Observation -----------------------------------------------------------------------------

int NetworkService::addObserver(std::function<void()> observer) {
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void NetworkService::removeObserver(int id) { observers_.erase(id); }

void NetworkService::notify() {
    // Called from a copy, so an observer may add or remove observers without breaking the loop.
    // One removed during the round is still called in that round.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers)
        if (observer) observer();
}

void NetworkService::log(std::string_view message) const {
    if (env_.log) env_.log(message);
}

std::string NetworkService::file(std::string_view name) const { return env_.paths.serviceFolder + "/" + std::string(name); }

// ---- Registration and status -----------------------------------------------------------------

void NetworkService::refresh() {
    // Taken before any state changes; the comparisons with isRunning() further down use it to
    // notice that the daemon has just started.
    const bool wasRunning = isRunning();
    assign(serviceStatus_, env_.manager.status());

    if (serviceStatus_ == ServiceStatus::enabled) {
        auto status = DaemonFiles::readStatus(file(qm::paths::status_file), wallNow(), env_.paths.statusOwner);
        assign(daemon_, status);
        if (status) {
            // Kept apart from daemon_, so the own key stays known after the status goes stale or
            // the service is off. Text that is not the hex of 32 bytes leaves the earlier key in
            // place.
            if (auto key = mesh::bytesFromHex(status->public_key); key && key->size() == 32) knownOwnKey_ = std::move(*key);
        }
        if (status && status->service) {
            const auto& heard = *status->service;
            const auto& person = relayChoice_.person;
            // The later answer wins, and at equal times a refusal beats a permission: "not
            // allowed" at 100 replaces "allowed" at 100, but not the other way round. The daemon's
            // status repeats the same answer on every read, so once it is held it no longer counts
            // as newer.
            const bool newer = !person || heard.at > person->at ||
                               (heard.at == person->at && !heard.allowed && person->allowed);
            if (newer && onHeardAnswer) onHeardAnswer(heard.allowed, heard.at);
        }
    } else {
        assign(daemon_, std::optional<DaemonStatus>{});
    }

    // Reported only when the list differs from the last one reported; a status that disappears
    // counts as an empty list.
    if (auto candidates = daemonCandidates(); candidates != reportedCandidates_) {
        assign(reportedCandidates_, std::move(candidates));
        if (onCandidatesChanged) onCandidatesChanged();
    }

    const bool installed = env_.isInstalledInApplications && env_.isInstalledInApplications();
    // A registration left pending in the settings is taken up again here. It is forced,
    // unregistering first, only when the service is enabled but its daemon is of another build or
    // gave no status to tell.
    if (!checkedServiceBuild_ && installed && env_.defaults.boolean(pendingKey).value_or(false)) {
        registerService(serviceStatus_ == ServiceStatus::enabled && !daemonBuildMatches());
    }
    if (!checkedServiceBuild_ && installed && isRunning() && env_.hostBuild) {
        // Set before the comparison, so a daemon that keeps reporting another build does not cause
        // a new registration on every refresh.
        assign(checkedServiceBuild_, true);
        if (!daemonBuildMatches() && env_.manager.status() == ServiceStatus::enabled && !restarting_)
            registerService(true);
    }

    // Cleared before the pending write below, so that an error from that write stays visible.
    if (!wasRunning && isRunning()) assign(error_, std::optional<std::string>{});
    watchStart();
    if (configNeedsWrite_ && isRunning()) writeConfig(false);

    if (daemon_ && daemon_->listen_port != 0) {
        bool portChanged = false;
        const auto port = daemon_->listen_port;
        // A reportedPort_ of 0 means that none was reported yet, so going from 0 to 47200 is not a
        // change, and onReady then comes from the start alone. Going from 47200 to 47201 while
        // running calls onReady again.
        if (isRunning() && reportedPort_ != 0 && reportedPort_ != port) portChanged = true;
        if (reportedPort_ != port) assign(reportedPort_, port);
        if (((!wasRunning && isRunning()) || portChanged) && onReady) onReady();
    } else if (!wasRunning && isRunning() && onReady) {
        onReady();
    }
}

bool NetworkService::daemonBuildMatches() const {
    const std::optional<std::string> daemonBuild = daemon_ ? daemon_->host_build : std::nullopt;
    // The daemon writes an empty text when it has no build.
    const auto normalized = daemonBuild && daemonBuild->empty() ? std::nullopt : daemonBuild;
    // Two missing builds match, even when no status was read at all. That is why registrationCheck
    // asks isRunning() as well.
    return normalized == env_.hostBuild;
}

void NetworkService::watchStart() {
    if (serviceStatus_ == ServiceStatus::enabled && !daemon_ && !restarting_) {
        // Marks the first refresh that found the service enabled but without a status. After
        // startWait it also bounds the log search: a log not modified since then gives no
        // startProblem_.
        if (!waitingSince_) waitingSince_ = wallNow();
        if (wallNow() - *waitingSince_ >= startWait)
            assign(startProblem_, DaemonFiles::lastDaemonFailure(env_.paths.daemonLog, *waitingSince_));
        return;
    }
    waitingSince_.reset();
    assign(startProblem_, std::optional<std::string>{});
}

std::vector<std::string> NetworkService::daemonCandidates() const {
    if (!daemon_ || !daemon_->candidates) return {};
    return *daemon_->candidates;
}

std::uint16_t NetworkService::readDaemonStatus() const {
    return DaemonFiles::listenPort(file(qm::paths::status_file), wallNow());
}

void NetworkService::registerService(bool force) {
    if (restarting_) return;
    // These marks come before any work: restarting_ bars a second registration and keeps
    // watchStart quiet, checkedServiceBuild_ keeps refresh from starting another, and the stored
    // pendingKey lets a later run of the host finish one that was cut short.
    assign(restarting_, true);
    assign(checkedServiceBuild_, true);
    env_.defaults.set(pendingKey, true);
    // A check compares this number with the current one and returns when they differ, so a step
    // left over from an ended registration does nothing.
    const auto generation = ++registrationGeneration_;
    // Only the unregistering happens here; registering again is left to the first check, one
    // second later. A failure ends the attempt but leaves pendingKey set.
    if (force) {
        if (auto failure = env_.manager.unregisterService()) {
            assign(error_, std::optional<std::string>(*failure));
            assign(restarting_, false);
            return;
        }
    }
    std::weak_ptr<Alive> weak = alive_;
    registrationTimer_ = env_.executor.postAfter(registrationWaits[0], [this, weak, generation]() {
        if (weak.expired() || generation != registrationGeneration_) return;
        registrationCheck(generation, 0);
    });
}

// One step of the chain. waitsMade is 0 in the first check, made after 1 s, and the following
// waits are 2, 4, 8 and 16 s, so checks fall at about 1, 3, 7, 15 and 31 s. With waitsMade at 4 no
// wait is left (5 < 5 fails) and the attempt ends with stillStartingText.
void NetworkService::registrationCheck(std::uint64_t generation, std::size_t waitsMade) {
    const auto status = env_.manager.status();
    if (status == ServiceStatus::requiresApproval) {
        assign(error_, std::optional<std::string>(approvalText));
        endRegistration();
        return;
    }
    // A failure to register is shown but does not end the chain: the next check tries again while
    // the status is not enabled.
    if (status != ServiceStatus::enabled) {
        if (auto failure = env_.manager.registerService()) assign(error_, std::optional<std::string>(*failure));
    }
    refresh();
    if (isRunning() && daemonBuildMatches()) {
        // Within the chain the mark goes only on success. After a refused approval or the last
        // check it stays, so the registration still counts as wanted.
        env_.defaults.remove(pendingKey);
        assign(error_, std::optional<std::string>{});
        endRegistration();
        return;
    }
    if (waitsMade + 1 < std::size(registrationWaits)) {
        std::weak_ptr<Alive> weak = alive_;
        registrationTimer_ =
            env_.executor.postAfter(registrationWaits[waitsMade + 1], [this, weak, generation, waitsMade]() {
                if (weak.expired() || generation != registrationGeneration_) return;
                registrationCheck(generation, waitsMade + 1);
            });
        return;
    }
    assign(error_, std::optional<std::string>(stillStartingText));
    endRegistration();
}

void NetworkService::endRegistration() { assign(restarting_, false); }

void NetworkService::turnOn() {
    if (auto failure = env_.manager.registerService()) assign(error_, std::optional<std::string>(*failure));
    else assign(error_, std::optional<std::string>{});
    refresh();
    if (serviceStatus_ == ServiceStatus::requiresApproval) {
        // requestApproval asks the user directly, so the text of the failed registration is taken
        // away first.
        assign(error_, std::optional<std::string>{});
        env_.manager.requestApproval();
    }
}

void NetworkService::turnOff() {
    // A running registration ends as its wait would by cancellation.
    registrationTimer_.cancel();
    // Covers a check that cancel came too late for: it finds another generation and returns.
    ++registrationGeneration_;
    assign(restarting_, false);
    // Left in place, the mark could make refresh register the service that was just turned off.
    env_.defaults.remove(pendingKey);
    // The system may refuse (polkit): then the service runs on, the window says so and why, and
    // nothing is told that it stopped.
    if (auto failure = env_.manager.unregisterService()) {
        assign(error_, std::optional<std::string>(std::string(turnOffFailedPrefix) + *failure));
        log("network: couldn't turn the network service off: " + *failure);
        refresh();
        return;
    }
    assign(error_, std::optional<std::string>{});
    if (onTurnOff) onTurnOff();
    refresh();
}

// ---- Configuration and knocks ----------------------------------------------------------------

void NetworkService::setRole(Role role) {
    assign(role_, role);
    // Saved and written even when the role is unchanged, unlike the setters below, which write
    // only when assign reports a change.
    env_.defaults.set(roleKey, std::string(roleText(role)));
    writeConfig(false);
}

void NetworkService::setReachableFromInternet(bool value) {
    if (assign(reachableFromInternet_, value)) writeConfig(false);
}

void NetworkService::setAdvertise(std::vector<std::string> value) {
    if (assign(advertise_, std::move(value))) writeConfig(false);
}

void NetworkService::setRelayChoice(mesh::ServiceChoice value) {
    if (assign(relayChoice_, std::move(value))) writeConfig(false);
}

void NetworkService::setHomeOnly(bool value) {
    if (assign(homeOnly_, value)) writeConfig(false);
}

bool NetworkService::isLighthouse() const {
    // A fixed role decides alone; only the automatic one follows whether this computer can be
    // reached from the internet.
    switch (role_) {
    case Role::overseer: return true;
    case Role::never: return false;
    case Role::automatic: break;
    }
    return reachableFromInternet_;
}

unsigned NetworkService::powerScore() const { return power::PowerSources(env_.paths.powerRoot).powerScore(); }

bool NetworkService::isOnBatteryPower() const {
    return power::PowerSources(env_.paths.powerRoot).isOnBatteryPower();
}

void NetworkService::savePeers() {
    // When the list can't be encoded the stored one is removed, so that an outdated list is not
    // loaded at the next start.
    if (auto bytes = coding::encode(peers_)) env_.defaults.set(peersKey, settings::Data(bytes->begin(), bytes->end()));
    else env_.defaults.remove(peersKey);
}

std::set<Key> NetworkService::offsiteCandidates() const {
    auto keys = computerKeys();
    for (const auto& [source, key] : membership_.direct) keys.insert(key);
    return keys;
}

void NetworkService::writeConfig(bool onlyIfChanged) {
    // Marked first and cleared only when the file is written or found to be equal already, so each
    // failure below leaves the write pending for refresh.
    assign(configNeedsWrite_, true);
    savePeers();

    mesh::ServiceConfig::Inputs in;
    in.port = daemonPort;
    in.lighthouse = isLighthouse();
    in.score = powerScore();
    in.capable = reachableFromInternet_;
    in.role = std::string(roleText(role_));
    in.advertise = advertise_;
    in.peers = peers_;
    // The daemon refuses a list that holds itself; a peer taken in before its key was known stays
    // out of the file.
    if (const auto self = ownKey()) {
        const auto overlay = mesh::MeshConfig::overlayAddress(*self);
        // Compared by the overlay address derived from each key, so a peer with another key but
        // the same address is left out too.
        std::erase_if(in.peers, [&](const mesh::MeshPeer& p) { return mesh::MeshConfig::overlayAddress(p.publicKey) == overlay; });
    }
    in.rules = rulesByKey();
    // Without a relay choice in use, or when home only, the list stays empty whatever the
    // memberships hold.
    if (relayChoice_.used() && !homeOnly_) in.offsite = offsiteCandidates();
    in.deadlines = accessDeadlines();
    in.reach = reachByKey();
    in.helpers = membership_.helpers.value_or(std::vector<mesh::ServiceConfig::Helper>{});
    in.service = relayChoice_;
    in.homeOnly = homeOnly_;
    in.own = ownKeys();

    std::optional<std::string> failure;
    const auto document = mesh::ServiceConfig::json(in);
    if (!document) {
        failure = document.error();
    } else {
        for (const auto& line : document->skipped) log("network: peers.json: " + line);
        const std::string path = file(qm::paths::peers_file);
        if (onlyIfChanged) {
            const auto current = files::read_plain(path, qm::paths::foreign_file_limit);
            if (current.ok()) {
                // With exceptions turned off, broken JSON gives a value that is no object, and the
                // file is then rewritten. Comparing the parsed values means that spacing and the
                // order of keys on disk cause no write.
                const auto onDisk = nlohmann::json::parse(*current.value, nullptr, false);
                const auto fresh = nlohmann::json::parse(document->text, nullptr, false);
                if (onDisk.is_object() && fresh.is_object() && onDisk == fresh) {
                    assign(configNeedsWrite_, false);
                    assign(error_, std::optional<std::string>{});
                    return;
                }
            }
        }
        // For the daemon and the service group only: the folder gives the file its group.
        if (auto written = files::replace_file(path, path + ".host-new", document->text, 0640, true))
            failure = written->text;
    }
    if (!failure) {
        assign(configNeedsWrite_, false);
        assign(error_, std::optional<std::string>{});
        return;
    }
    // While the daemon isn't running the failure is not shown; the write stays marked and refresh
    // makes it once the daemon is up.
    if (isRunning()) assign(error_, std::optional<std::string>(std::string(updateFailedPrefix) + *failure));
}

bool NetworkService::noteKnock(const std::string& deviceID, const std::vector<std::string>& addresses,
                               coding::Date sent) {
    // Every check up to the rate limit comes before the file is touched: a running daemon, at
    // least one callable address, a direct key for this device, and that key among the current
    // peers. Being vouched for in membership_ is not enough by itself.
    if (!isRunning()) return false;
    if (std::none_of(addresses.begin(), addresses.end(), mesh::ServiceKnocks::isCallable)) return false;
    const auto entry = membership_.direct.find(deviceID);
    if (entry == membership_.direct.end()) return false;
    const Key& key = entry->second;
    if (std::none_of(peers_.begin(), peers_.end(), [&](const auto& p) { return p.publicKey == key; })) return false;

    // Each knock makes the daemon, as root, send to up to 16 addresses: a phone gets a few per minute.
    auto& times = knockTimes_[deviceID];
    // The rate window runs on the executor's clock, while the dates in the file use the wall
    // clock. The times are in the order they were added, so expired ones are dropped from the
    // front alone.
    const auto now = env_.executor.now();
    while (!times.empty() && now - times.front() >= knockWindow) times.pop_front();
    if (times.size() >= knocksPerWindow) {
        log("network: knock from " + deviceID + " not recorded: too many in a minute");
        return false;
    }

    const std::string path = file(qm::paths::knocks_file);
    std::optional<std::string> existing;
    // A file that is absent, unreadable or over the limit counts as holding no knocks, and the new
    // text then replaces it.
    if (auto current = files::read_plain(path, qm::paths::knocks_file_limit); current.ok()) existing = *current.value;
    const auto text = mesh::ServiceKnocks::adding(addresses, key, sent, existing,
                                                  coding::Date::fromSystemClock(wallNow()));
    if (!text) return false;
    // replace_file returns a value only on failure.
    if (files::replace_file(path, path + ".host-new", *text, 0640, true)) return false;
    // Only a knock that reached the file counts towards the limit, so a failed write can be tried
    // again at once.
    times.push_back(now);
    return true;
}

}  // namespace qm::host
