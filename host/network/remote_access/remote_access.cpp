/*
 * Works out how other machines can reach this one, and keeps the answer, the sleep assertions and
 * the relay choice current. A refresh hands the run to the leases, which give it a revision; the
 * run asks the router for port mappings and IPv6 pinholes, asks STUN for the public address, has
 * the verdict judge the facts, then publishes and plans its own renewal. Blocking exchanges go to
 * short-lived threads while members are read and written on the executor, so the run tests its
 * revision between steps and stops when a newer one has taken over. Lease keys begin with the
 * gateway, client and daemon port, which is how a later run tells the mappings it may renew from
 * those to release.
 */
#include "host/network/remote_access/remote_access.h"

#include <algorithm>
#include <array>
#include <thread>

#include "host/server/log/host_log.h"
#include "kit/router/gateway_control.h"
#include "platform/crypto/crypto.h"
#include "platform/settings/settings_store.h"

namespace qm::host {
namespace {

using reach::ReachableEndpoint;
using reach::NetworkInfo;
using reach::PortMapping;

// Runs blocking work on a thread of its own and resumes the awaiting task on its executor with
// the result; nothing when the task was cancelled first.
template <class T>
runtime::Task<std::optional<T>> offMain(std::function<T()> work) {
    // Named locals only: temporaries inside a co_await expression are not safe with every compiler.
    std::function<void(std::function<void(T)>)> start = [work](std::function<void(T)> reply) {
        // The thread is detached and may outlast the task that waits for it, so it owns copies of
        // the work and of the reply. Work passed in should hold values of its own rather than
        // references to the caller's locals.
        std::thread([work, reply] { reply(work()); }).detach();
    };
    auto awaiter = runtime::awaitCallback<T>(std::move(start));
    std::optional<T> result = co_await awaiter;
    co_return result;
}

// The two layers of optional mean different things: the outer is empty when the wait was
// cancelled, the inner when the lookup found nothing. An unset function counts as a lookup that
// found nothing. Callers test both layers before they use the text.
runtime::Task<std::optional<std::optional<std::string>>> lookUp(std::function<std::optional<std::string>()> f) {
    std::function<std::optional<std::string>()> job = [f] { return f ? f() : std::optional<std::string>(); };
    auto task = offMain(std::move(job));
    auto result = co_await std::move(task);
    co_return result;
}

std::string hostPort(const std::string& host, std::uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Both mappingContext and run build their text here, so the two compare equal while the network is
// the same. A missing part becomes "-": with neither gateway nor client and port 47200 the result
// is "-|-|47200".
std::string contextFor(const std::optional<std::string>& gateway, const std::optional<std::string>& client,
                       std::uint16_t daemonPort) {
    return gateway.value_or("-") + "|" + client.value_or("-") + "|" + std::to_string(daemonPort);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one matches at every
// position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// The text goes between the quotes as it is, without escaping. The return after the switch covers
// a value outside the four cases.
std::string RemoteAccess::Status::description() const {
    switch (which) {
        case Case::reachable: return "reachable(\"" + text + "\")";
        case Case::localOnly: return "localOnly(\"" + text + "\")";
        case Case::off: return "off";
        case Case::checking: return "checking";
    }
    return "checking";
}

RemoteAccess::Environment RemoteAccess::Environment::system(const settings::SettingsStore& settings) {
    Environment env;
    env.interfaceAddresses = [] { return NetworkInfo::interfaceAddresses(); };
    env.defaultGateway = [] { return NetworkInfo::defaultGateway(); };
    env.defaultIPv6Gateway = [] { return NetworkInfo::defaultIPv6Gateway(); };
    env.hardwareAddress = [](std::string_view interface) { return NetworkInfo::hardwareAddress(interface); };
    env.wakeInterface = []() -> std::optional<std::string> {
        auto addresses = NetworkInfo::interfaceAddresses();  // the default route's interface first
        if (addresses.empty()) return std::nullopt;
        return addresses.front().interface;
    };
    // No port is given here, so currentDaemonPort falls back to 47200 as long as this function
    // stays in place.
    env.daemonPort = [] { return std::optional<std::uint16_t>(); };
    env.stunServers = stunServersFrom(settings);
    env.log = [](std::string_view line) { hostLog(line); };
    env.power = systemPowerAssertions();
    return env;
}

std::vector<reach::STUN::Server> RemoteAccess::Environment::stunServersFrom(const settings::SettingsStore& settings) {
    const auto list = settings.array(stunServersSetting);
    // Only the absence of a list selects the built-in servers. A list whose entries are all left
    // out gives an empty result, and the run then goes without a STUN address.
    if (!list) {
        return reach::STUN::publicServers(settings.string(reach::STUN::firstServerSetting).value_or(""),
                                          settings.string(reach::STUN::secondServerSetting).value_or(""));
    }
    std::vector<reach::STUN::Server> servers;
    for (const auto& item : *list) {
        const auto* text = item.string();
        if (!text) continue;
        // The last colon parts host and port: "[::1]:3478" gives "[::1]" and "3478". A bare "::1"
        // would split into ":" and "1", and the colon left in the host gets it refused below.
        const auto colon = text->rfind(':');
        if (colon == std::string::npos) continue;
        std::string host = text->substr(0, colon);
        // The size test sends "[]" to the other branch, where its brackets get the entry dropped
        // instead of leaving an empty host.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        else if (host.find_first_of(":[]") != std::string::npos) continue;  // an IPv6 address goes in brackets
        const std::string port = text->substr(colon + 1);
        // At most five characters, all of them digits, means std::stoi can neither throw nor
        // overflow. The range test after it refuses what still passes here, such as 0 or 70000.
        if (host.empty() || port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int number = std::stoi(port);
        if (number < 1 || number > 65535) continue;
        servers.push_back({std::move(host), static_cast<std::uint16_t>(number)});
    }
    return servers;
}

// Building the object loads the stored choices but starts no run; that waits for refresh. The
// hardware address for waking is read once here and changes later only through setWakeMAC. The
// sleep assertion comes last because it depends on the enabled and keep-awake flags set before it.
RemoteAccess::RemoteAccess(runtime::Executor& executor, settings::SettingsStore& settings, std::uint16_t port,
                           bool testHost, Environment environment)
    : executor_(executor), settings_(settings), env_(std::move(environment)), testHost_(testHost), port_(port),
      leases_(executor) {
    // An empty function stands in for a missing log, so the rest of the class can log without
    // testing for one. The other environment functions are tested where they are used.
    if (!env_.log) env_.log = [](std::string_view) {};
    if (env_.wakeInterface && env_.hardwareAddress) {
        if (auto interface = env_.wakeInterface()) wakeMAC_ = env_.hardwareAddress(*interface);
    }
    // A test host starts switched off with a default service choice, whatever the settings hold,
    // and serviceDidChange does not save its choice. The relay flag further down is read for both
    // kinds of host.
    if (testHost_) {
        enabled_ = false;
        keepAwakeForRemote_ = false;
        service_ = mesh::ServiceChoice{};
    } else {
        enabled_ = settings_.boolean(enabledKey).value_or(true);
        keepAwakeForRemote_ = settings_.boolean(keepAwakeKey).value_or(false);
        service_ = mesh::ServiceChoice::load(settings_, mesh::ServiceChoice::legacySettingKey);
    }
    relayForOtherMacs_ = settings_.boolean(relayForOtherMacsKey).value_or(true);
    updateSleepAssertion();
}

// The renewal task holds only a weak pointer to this flag and reads it after its sleep, before it
// touches the object. Setting it first makes a task that has already woken end there, even if the
// cancel comes too late for it.
RemoteAccess::~RemoteAccess() {
    *alive_ = false;
    renewTask_.cancel();
}

// A run clears the endpoint when it begins and sets it again from its verdict, so the list is also
// empty while a run is under way.
std::vector<std::string> RemoteAccess::publicEndpoints() const {
    if (enabled_ && relayForOtherMacs_ && sessionMeshEndpoint_) return {*sessionMeshEndpoint_};
    return {};
}

// The flag changes before the run is spawned because both the run and keepWork read it: when off,
// keepWork keeps no mapping and the run publishes only the local network endpoints. A run already
// waiting on the network tests the flag again before it publishes.
void RemoteAccess::setEnabled(bool enabled) {
    enabled_ = enabled;
    settings_.set(enabledKey, enabled);
    updateSleepAssertion();
    runtime::spawn(executor_, refresh());
}

void RemoteAccess::setKeepAwakeForRemote(bool keep) {
    keepAwakeForRemote_ = keep;
    settings_.set(keepAwakeKey, keep);
    updateSleepAssertion();
}

// No new run is needed, since publicEndpoints reads the flag at each call; listeners only have to
// be told to ask again.
void RemoteAccess::setRelayForOtherMacs(bool relay) {
    relayForOtherMacs_ = relay;
    settings_.set(relayForOtherMacsKey, relay);
    changed();
}

void RemoteAccess::setService(mesh::ServiceChoice choice) {
    // The old choice is copied before the change because serviceDidChange compares the two to
    // decide whether anything happened. The other methods that alter the choice follow the same
    // pattern.
    const auto previous = service_;
    service_ = std::move(choice);
    serviceDidChange(previous);
}

void RemoteAccess::adoptServiceChoice(const mesh::ServiceAnswer& answer) {
    const auto previous = service_;
    service_.hear(answer, coding::Date::now());
    serviceDidChange(previous);
}

void RemoteAccess::setUsedHere(bool use) {
    const auto previous = service_;
    service_.setUsedHere(use, coding::Date::now());
    serviceDidChange(previous);
}

void RemoteAccess::giveServiceAnswer(bool allowed) {
    const auto previous = service_;
    service_.answer(allowed, coding::Date::now());
    serviceDidChange(previous);
}

void RemoteAccess::refreshServiceChoice() {
    const auto previous = service_;
    service_.allowAsBefore();
    serviceDidChange(previous);
}

// An unchanged choice is neither saved nor announced, so repeating an answer is harmless. A test
// host still announces its changes but leaves the stored choice alone.
void RemoteAccess::serviceDidChange(const mesh::ServiceChoice& previous) {
    if (service_ == previous) return;
    if (!testHost_) {
        service_.save(settings_);
        // The plain yes or no is written beside the full choice, under the same key that the
        // constructor hands to load, so the two stay in step.
        settings_.set(mesh::ServiceChoice::legacySettingKey, service_.used());
    }
    changed();
}

// An id of 0 means that no assertion is held. Testing it makes repeated calls harmless: at most
// one assertion is created, and it is released once. Call this after any change to the enabled or
// keep-awake flag, since both must be on.
void RemoteAccess::updateSleepAssertion() {
    if (keepAwakeForRemote_ && enabled_) {
        if (standingAssertion_ == 0 && env_.power)
            standingAssertion_ = env_.power->create(PowerAssertions::Kind::preventIdleSystemSleep, systemSleepName);
    } else if (standingAssertion_ != 0) {
        if (env_.power) env_.power->release(standingAssertion_);
        standingAssertion_ = 0;
    }
}

// This display assertion is separate from the standing one and does not depend on the enabled
// flag. Calls are not counted: after two calls with true, a single call with false releases it.
void RemoteAccess::setRemoteSessionActive(bool active) {
    if (active) {
        if (sleepAssertion_ == 0 && env_.power)
            sleepAssertion_ = env_.power->create(PowerAssertions::Kind::preventIdleDisplaySleep, displaySleepName);
    } else if (sleepAssertion_ != 0) {
        if (env_.power) env_.power->release(sleepAssertion_);
        sleepAssertion_ = 0;
    }
}

// A missing port and a port of 0 are treated alike, so the result is never 0 and can go straight
// into mapping requests and endpoint texts.
std::uint16_t RemoteAccess::currentDaemonPort() const {
    if (env_.daemonPort) {
        if (auto port = env_.daemonPort(); port && *port != 0) return *port;
    }
    return defaultDaemonPort;
}

// Reads the network as it is at the moment of the call. Its parts must stay the same as those run
// passes to contextFor; if they differed, no lease key would match and each refresh would release
// mappings it could have renewed.
std::string RemoteAccess::mappingContext() const {
    const auto gateway = env_.defaultGateway ? env_.defaultGateway() : std::nullopt;
    const auto client = gateway ? reach::GatewayControl::sourceAddressToward(*gateway) : std::nullopt;
    return contextFor(gateway, client, currentDaemonPort());
}

reach::RouterLeases::Work RemoteAccess::runWork() {
    return [this](coding::Uuid revision) { return run(revision); };
}

// The bar after the context makes the port compare as a whole: a context ending in "|4720" must
// not match a key that goes on with "|47200|". Switching remote access off makes this false for
// every key.
reach::RouterLeases::Keep RemoteAccess::keepWork() {
    return [this](const std::string& key) { return enabled_ && key.starts_with(mappingContext() + "|"); };
}

// The waiting renewal is dropped first, because the run started here plans its own when it
// finishes; otherwise two timers could be pending.
runtime::Task<void> RemoteAccess::refresh() {
    renewTask_.cancel();
    renewTask_ = {};
    // Mappings whose gateway, internal client and daemon port are unchanged are renewed in
    // place by the run; only the others are released first.
    auto cycle = leases_.refresh(runWork(), keepWork());
    co_await std::move(cycle);
}

// The renewal is cancelled before the shutdown so that its timer cannot ask for another run while
// the mappings are being released.
runtime::Task<void> RemoteAccess::quit() {
    renewTask_.cancel();
    renewTask_ = {};
    auto stopping = leases_.shutdown();
    co_await std::move(stopping);
}

// Tries NAT-PMP and turns to UPnP only when that brings no mapping, so a port gets one mapping at
// most per call. Success records the granted lifetime for scheduleRenewal and tracks a release
// under the context, the method, the protocol and the port, for example
// "-|-|47200|natpmp|udp|47021". An empty result means that neither way worked or that the wait was
// cancelled.
runtime::Task<std::optional<PortMapping>> RemoteAccess::mapPort(std::uint16_t internalPort, bool udp,
                                                               std::string gateway, std::optional<std::string> client,
                                                               std::string context) {
    const std::string proto = udp ? "udp" : "tcp";
    // Copied on the executor so that the thread's work reads no member of this object.
    const std::uint32_t lifetime = env_.mappingLifetime;
    std::function<reach::MappingResult<PortMapping>()> askNATPMP = [gateway, internalPort, udp, lifetime] {
        return udp ? reach::NATPMP::mapUDP(gateway, reach::NATPMP::port, internalPort, lifetime, exchangeTimeout)
                   : reach::NATPMP::mapTCP(gateway, reach::NATPMP::port, internalPort, lifetime, exchangeTimeout);
    };
    auto natpmpTask = offMain(std::move(askNATPMP));
    auto natpmp = co_await std::move(natpmpTask);
    // The first test is for a cancelled wait, the second for a refusal by the router; hence the
    // double dereference below.
    if (natpmp && *natpmp) {
        const PortMapping granted = **natpmp;
        lifetimes_.push_back(granted.lifetime);
        leases_.track([udp, internalPort, granted, gateway] {
            reach::GatewayControl::releaseNATPMP(udp, internalPort, granted, gateway);
        }, context + "|natpmp|" + proto + "|" + std::to_string(internalPort));
        co_return granted;
    }
    using UPnPResult = reach::MappingResult<std::pair<PortMapping, reach::GatewayControl::Release>>;
    std::function<UPnPResult()> askUPnP = [gateway, internalPort, client, udp, lifetime] {
        return reach::GatewayControl::upnpMap(gateway, internalPort, client, lifetime, udp);
    };
    auto upnpTask = offMain(std::move(askUPnP));
    auto upnp = co_await std::move(upnpTask);
    if (upnp && *upnp) {
        auto [granted, release] = **upnp;
        lifetimes_.push_back(granted.lifetime);
        leases_.track([release] { reach::GatewayControl::sendRelease(release); },
                      context + "|upnp|" + proto + "|" + std::to_string(internalPort));
        co_return granted;
    }
    co_return std::nullopt;
}

// Opens pinholes for the first address only and returns true when at least one of the three was
// opened. PCP is asked of the IPv6 gateway and UPnP of the IPv4 one, so either can be missing
// without ruling out the other. A superseded run gets false even if some were opened; those are
// already tracked by the leases.
runtime::Task<bool> RemoteAccess::openPinholes(std::vector<std::string> addresses, coding::Uuid revision,
                                               std::string context) {
    if (addresses.empty()) co_return false;
    const std::string address = addresses.front();
    auto gateway6Task = lookUp(env_.defaultIPv6Gateway);
    auto gateway6 = co_await std::move(gateway6Task);
    auto gateway4Task = lookUp(env_.defaultGateway);
    auto gateway4 = co_await std::move(gateway4Task);
    bool opened = false;
    struct Pinhole {
        std::uint16_t port;
        bool udp;
    };
    const std::array<Pinhole, 3> pinholes{Pinhole{port_, false}, Pinhole{sessionMeshPort, true},
                                          Pinhole{enrollmentPort, true}};
    for (const Pinhole& pinhole : pinholes) {
        if (!leases_.isCurrent(revision)) co_return false;
        const auto proto = pinhole.udp ? reach::PCP::Proto::udp : reach::PCP::Proto::tcp;
        const std::string key = context + "|pinhole|" + (pinhole.udp ? "udp" : "tcp") + "|" +
                                std::to_string(pinhole.port) + "|" + address;
        // PCP ties a mapping to the nonce it was made with, and a renewal or removal must carry
        // the same one. The nonce is therefore looked up by key, and a fresh random one is made
        // only for a pinhole not yet known.
        reach::PCP::Nonce nonce{};
        auto known = std::find_if(pcpNonces_.begin(), pcpNonces_.end(), [&](const auto& e) { return e.first == key; });
        if (known != pcpNonces_.end()) nonce = known->second;
        else crypto::random_bytes(nonce);
        if (gateway6 && *gateway6) {
            const std::string server = **gateway6;
            const std::uint16_t port = pinhole.port;
            std::function<reach::MappingResult<reach::PCP::MapResponse>()> askPCP = [=] {
                return reach::PCP::map(server, address, proto, port, pcpLifetime, exchangeTimeout, nonce);
            };
            auto pcpTask = offMain(std::move(askPCP));
            auto answer = co_await std::move(pcpTask);
            if (answer && *answer) {
                lifetimes_.push_back((*answer)->lifetime);
                // A PCP request with lifetime 0 removes the mapping, so the release repeats the
                // request with the same address, port and nonce.
                leases_.track([=] { (void)reach::PCP::map(server, address, proto, port, 0, exchangeTimeout, nonce); },
                              key);
                if (known == pcpNonces_.end()) pcpNonces_.emplace_back(key, nonce);
                opened = true;
                continue;
            }
        }
        // Reached when there is no IPv6 gateway or PCP gave no mapping; without an IPv4 gateway
        // there is nobody left to ask for this pinhole.
        if (!gateway4 || !*gateway4) continue;
        const std::string gateway = **gateway4;
        const std::uint16_t port = pinhole.port;
        const bool udp = pinhole.udp;
        std::function<reach::MappingResult<reach::GatewayControl::Release>()> askPinhole = [=] {
            return reach::GatewayControl::upnpPinhole(gateway, address, port, udp, pinholeLease);
        };
        auto pinholeTask = offMain(std::move(askPinhole));
        auto release = co_await std::move(pinholeTask);
        if (release && *release) {
            // The UPnP call hands back only a release request, not a granted time, so the
            // requested lease is what counts for the renewal.
            lifetimes_.push_back(pinholeLease);
            auto request = **release;
            // The suffix keeps this lease apart from a PCP lease for the same pinhole, while the
            // key still begins with the context that keepWork looks for.
            leases_.track([request] { reach::GatewayControl::sendRelease(request); }, key + "|upnp");
            opened = true;
        }
    }
    co_return opened;
}

// One whole reachability run. The mapping results are cleared at once, but the endpoint lists keep
// their earlier values until the new ones are ready. Each return for an outdated revision comes
// before publishing, so a superseded run leaves the lists as they were and plans no renewal.
runtime::Task<void> RemoteAccess::run(coding::Uuid revision) {
    lifetimes_.clear();
    mapping_.reset();
    meshMapping_.reset();
    sessionMeshMapping_.reset();
    enrollmentEndpoint_.reset();
    sessionMeshEndpoint_.reset();

    const auto addresses = env_.interfaceAddresses ? env_.interfaceAddresses()
                                                   : std::vector<NetworkInfo::InterfaceAddress>{};
    std::vector<ReachableEndpoint> list;
    for (const auto& a : addresses)
        if (!a.isIPv6 && NetworkInfo::isLocal(a.address)) list.push_back({a.address, port_, ReachableEndpoint::Kind::lan});
    // Local network entries come first in the list, and this count marks where they end, so the
    // branch for switched-off access can publish them without the IPv6 ones.
    const std::size_t lanCount = list.size();
    const auto ipv6 = NetworkInfo::globalIPv6(addresses);
    for (const auto& a : ipv6) list.push_back({a, port_, ReachableEndpoint::Kind::ipv6});
    const std::uint16_t daemonPort = currentDaemonPort();

    // Switched off, the run asks neither router nor STUN. The lifetimes were cleared above and
    // scheduleRenewal is not reached, so nothing runs again until the next refresh.
    if (!enabled_) {
        reachableFromInternet_ = false;
        meshEndpoints_.clear();
        for (std::size_t i = 0; i < lanCount; ++i) meshEndpoints_.push_back(hostPort(list[i].host, daemonPort));
        endpoints_.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(lanCount));
        status_ = Status{Status::Case::off, {}};
        env_.log("remote access: " + status_.description());
        changed();
        co_return;
    }

    // Listeners are not called for this state; they hear of the run once its verdict is in.
    status_ = Status{Status::Case::checking, {}};
    auto lookUpTask = lookUp(env_.defaultGateway);
    auto lookedUp = co_await std::move(lookUpTask);
    std::optional<std::string> gateway;
    if (lookedUp) gateway = *lookedUp;
    // The internal client is the address the kernel uses towards the gateway, not whichever
    // interface comes first (a container bridge or a VPN must not get the public ports).
    const auto source = gateway ? reach::GatewayControl::sourceAddressToward(*gateway) : std::nullopt;
    std::optional<std::string> client = source;
    // The fallback address is only what the router is asked to forward to. The context below takes
    // the kernel's answer instead, because mappingContext knows no such fallback and the two must
    // agree.
    if (!client && !list.empty()) client = list.front().host;
    const std::string context = contextFor(gateway, source, daemonPort);

    std::optional<PortMapping> enrollmentResult;
    if (gateway) {
        // The ports are asked for one after another with a revision test between them, so a
        // superseded run starts no further mapping once its current one returns.
        auto daemonTask = mapPort(daemonPort, true, *gateway, client, context);
        auto daemonResult = co_await std::move(daemonTask);
        if (!leases_.isCurrent(revision)) co_return;
        auto sessionMeshTask = mapPort(sessionMeshPort, true, *gateway, client, context);
        sessionMeshMapping_ = co_await std::move(sessionMeshTask);
        if (!leases_.isCurrent(revision)) co_return;
        auto enrollmentTask = mapPort(enrollmentPort, true, *gateway, client, context);
        enrollmentResult = co_await std::move(enrollmentTask);
        if (!leases_.isCurrent(revision)) co_return;
        auto sessionTask = mapPort(port_, false, *gateway, client, context);
        mapping_ = co_await std::move(sessionTask);
        meshMapping_ = daemonResult;
    }
    if (!leases_.isCurrent(revision)) co_return;
    auto pinholeTask = openPinholes(ipv6, revision, context);
    const bool pinholes = co_await std::move(pinholeTask);

    std::optional<std::string> stunAddress;
    // The first server that answers settles the public address, and only its host part is used. If
    // none answers, the address stays empty and the verdict judges without it.
    for (const auto& server : env_.stunServers) {
        if (!leases_.isCurrent(revision)) co_return;
        std::function<Expected<reach::STUN::Address, reach::STUN::Failure>()> askSTUN = [server] {
            return reach::STUN::query(server.host, server.port, exchangeTimeout);
        };
        auto stunTask = offMain(std::move(askSTUN));
        auto answer = co_await std::move(stunTask);
        if (answer && *answer) {
            stunAddress = (*answer)->host;
            break;
        }
    }
    // The enabled flag is tested again because it can be switched off while the run waits for the
    // network.
    if (!leases_.isCurrent(revision) || !enabled_) co_return;

    using Verdict = reach::ReachabilityVerdict;
    // On a network at all: a gateway, or an address beside loopback, link-local and our own overlay.
    const bool connected = gateway.has_value() || std::any_of(addresses.begin(), addresses.end(), [](const auto& a) {
        const std::string& address = a.address;
        return address != "::1" && address.rfind("127.", 0) != 0 && address.rfind("fe80:", 0) != 0 &&
               address.rfind("169.254.", 0) != 0 && !NetworkInfo::isQuillmereNetwork(address);
    });
    // The verdict takes one TCP and one UDP mapping at a time, so it is asked three times. The
    // first call decides the status; the other two leave the TCP place empty and serve only to get
    // the public endpoints of the session mesh and enrollment ports.
    const auto a = Verdict::decide({mapping_, meshMapping_, stunAddress, ipv6, port_, connected});
    const auto b = Verdict::decide({std::nullopt, sessionMeshMapping_, stunAddress, ipv6, port_});
    const auto c = Verdict::decide({std::nullopt, enrollmentResult, stunAddress, ipv6, port_});
    if (a.mappedEndpoint) list.push_back(*a.mappedEndpoint);
    sessionMeshEndpoint_ = b.mappedMeshEndpoint;
    enrollmentEndpoint_ = c.mappedMeshEndpoint;
    endpoints_ = list;
    meshEndpoints_.clear();
    // Mapped entries are skipped because their public port belongs to the session port's mapping,
    // not to the daemon. The daemon's own public endpoint, if there is one, is added after the
    // loop.
    for (const auto& e : endpoints_)
        if (e.kind != ReachableEndpoint::Kind::mapped) meshEndpoints_.push_back(hostPort(e.host, daemonPort));
    if (a.mappedMeshEndpoint) meshEndpoints_.push_back(*a.mappedMeshEndpoint);
    reachableFromInternet_ = a.reachableFromInternet;
    if (a.kind.which == Verdict::Kind::Case::localOnly) {
        status_ = Status{Status::Case::localOnly, a.kind.text};
    } else if (pinholes && !a.mappedEndpoint) {
        // With pinholes open and no mapped endpoint, the end of the verdict's text is exchanged
        // for the firewall wording. If the text lacks that ending, it stays as it is.
        status_ = Status{Status::Case::reachable,
                         replaceAll(a.kind.text, Verdict::ipv6RouteTail, "the router opened its IPv6 firewall")};
    } else {
        status_ = Status{Status::Case::reachable, a.kind.text};
    }
    if (a.natProblem) env_.log("remote access: router mapping not usable: " + a.natProblem->description());
    env_.log("remote access: " + status_.description());
    // Listeners are called only after all results are set, so whatever they read back belongs to
    // the same run.
    changed();
    scheduleRenewal();
}

// Plans the next run at half the shortest lease, so mappings are renewed while still valid:
// lifetimes of 7200 and 3600 seconds give a delay of 1800 seconds. Lifetimes of 0 are skipped, as
// they would start the next run at once. With no lease there is nothing to renew and no timer.
void RemoteAccess::scheduleRenewal() {
    std::optional<std::uint32_t> shortest;
    for (auto l : lifetimes_)
        if (l != 0 && (!shortest || l < *shortest)) shortest = l;
    if (!shortest) return;
    // Half a second per second of lease, in milliseconds. The product is made in 64 bits because a
    // long lease times 500 does not fit in 32.
    const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(*shortest) * 500);
    // The values go in as parameters, not captures: a coroutine copies its parameters into its own
    // frame, while captures would vanish with the temporary lambda before the sleep is over.
    renewTask_ = runtime::spawn(executor_, [](RemoteAccess* self, std::weak_ptr<bool> alive,
                                              runtime::Duration delay) -> runtime::Task<void> {
        if (!co_await runtime::sleepFor(delay)) co_return;
        auto living = alive.lock();
        if (!living || !*living) co_return;
        // The handle names this very task, so it is cleared and the leases are asked directly;
        // going through refresh would cancel the task that is making the call.
        self->renewTask_ = {};
        auto cycle = self->leases_.refresh(self->runWork(), self->keepWork());
        co_await std::move(cycle);
    }(this, alive_, delay));
}

}  // namespace qm::host
