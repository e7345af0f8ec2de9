// Consoles, SSH key set-up and scripts for devices with Console access: the message kinds, the
// per-session adapter the console hub sends through, and what ends them when a device's access
// goes (removal, console withdrawn, an access deadline, console turned off, sharing paused), and
// the SSH connections devices open through the session network to this computer's own sshd.
// The dispatcher has already refused devices without Console access; everything here runs on
// the main executor, and the shells, scripts and authorized-keys changes answer through it.
#include "host/wiring/host_services.h"

#include "host/services/device_console/console_requests.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/wiring/network_parts.h"
#include "host/services/ssh/ssh_mesh_relay.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"

#include <algorithm>
#include <map>
#include <set>

namespace qm::host::services {

namespace {

// A session's channel as the consoles see it. Shell threads send through it; it holds the
// channel weakly, so a shell outliving its session sends nowhere until a device reattaches.
class SessionConsoleChannel final : public console::ConsoleChannel {
public:
    explicit SessionConsoleChannel(const Channel& channel)
        : channel_(channel), name_(server::HostServer::shownName(channel->peerName())) {}

    void send(const wire::msg::ConsoleOutput& message) override { forward(message); }
    void send(const wire::msg::ConsoleEnded& message) override { forward(message); }
    void send(const wire::msg::Consoles& message) override { forward(message); }
    std::size_t pendingSendBytes() const override {
        const auto channel = channel_.lock();
        return channel ? std::size_t(std::max<std::int64_t>(0, channel->pendingSendBytes())) : 0;
    }
    std::string peerName() const override { return name_; }

private:
    template <class M>
    void forward(const M& message) {
        if (const auto channel = channel_.lock()) channel->send(message);
    }

    std::weak_ptr<channel::SecureChannel> channel_;
    std::string name_;
};

// The user's home folder: the services' own, else $HOME, else the password entry's.
std::filesystem::path homeFolder(const ServiceEnvironment& env) {
    if (!env.home.empty()) return env.home;
    return ssh::homeFolder();
}

class ConsoleService : public std::enable_shared_from_this<ConsoleService> {
public:
    explicit ConsoleService(HostServices& services) : services_(services), home_(homeFolder(services.environment())) {
        console::ConsoleHub::Settings settings;
        settings.consoleAllowed = [this] {
            if (services_.attached()) return services_.server().allowConsole();
            const auto* store = services_.environment().settings;
            return store ? store->boolean("allowConsole").value_or(true) : true;
        };
        settings.shell.home = home_.string();
        hub_ = console::ConsoleHub::make(std::move(settings));
        runner_ = std::make_shared<scripts::ScriptRunner>();
        requests_ = std::make_unique<device_console::ConsoleRequests>(hub_, runner_, home_);
    }
    ~ConsoleService() { gate_->close(); }

    void install() {
        const auto on = [this](std::string_view kind, auto work) {
            services_.handle(kind, [this, work](const wire::WireMessage& message, const Channel& channel) {
                work(message, channel, deviceOf(channel));
            });
        };
        on("consoleOpen", [this](const wire::WireMessage& message, const Channel& channel, const device_console::Device& device) {
            if (const auto* open = message.as<wire::msg::ConsoleOpen>()) requests_->consoleOpen(*open, device, hooksFor(channel));
        });
        on("consoleInput", [this](const wire::WireMessage& message, const Channel&, const device_console::Device& device) {
            if (const auto* input = message.as<wire::msg::ConsoleInput>()) requests_->consoleInput(*input, device);
        });
        on("consoleResize", [this](const wire::WireMessage& message, const Channel&, const device_console::Device& device) {
            if (const auto* resize = message.as<wire::msg::ConsoleResize>()) requests_->consoleResize(*resize, device);
        });
        on("consoleClose", [this](const wire::WireMessage& message, const Channel&, const device_console::Device& device) {
            if (const auto* close = message.as<wire::msg::ConsoleClose>()) requests_->consoleClose(*close, device);
        });
        on("consoleList", [this](const wire::WireMessage&, const Channel& channel, const device_console::Device& device) {
            requests_->consoleList(device, hooksFor(channel));
        });
        on("sshSetup", [this](const wire::WireMessage& message, const Channel& channel, const device_console::Device& device) {
            if (const auto* setup = message.as<wire::msg::SshSetup>()) requests_->sshSetup(*setup, device, hooksFor(channel));
        });
        on("runScript", [this](const wire::WireMessage& message, const Channel& channel, const device_console::Device& device) {
            if (const auto* script = message.as<wire::msg::RunScript>()) requests_->runScript(*script, device, hooksFor(channel));
        });

        auto& hooks = services_.hookSet();
        HostServices::chain(hooks.closeConsoles, [this](std::string_view reason) {
            hub_->closeAll(std::string(reason));
            // Console turned off (also when it already was, as sharing is paused): no device key stays.
            if (services_.attached() && !services_.server().allowConsole()) {
                requests_->allKeysWithdrawn();
                retryKeyRemovalsLater();
            }
        });
        HostServices::chain(hooks.cancelScripts, [this] { runner_->cancelAll(); });
        HostServices::chain(hooks.cutRelayedConnections, [this] {
            sshRelay().relay().cutAll();
            sshRelay().stopRecheckIfIdle();
        });
        HostServices::chain(hooks.cutRelayedConnection, [this](const service_relay::Connection& connection) {
            sshRelay().relay().cut(connection.id);
            sshRelay().stopRecheckIfIdle();
        });
        HostServices::chain(hooks.cutDeviceRelayedConnections,
                            [this](const std::string& fingerprint) { cutRelayedSSH(fingerprint); });
        HostServices::chain(hooks.accessShortened, [this](const channel::TrustedPeer& peer) {
            requests_->keyWithdrawn(peer.id());
            retryKeyRemovalsLater();
        });
        HostServices::chain(hooks.deviceRemoved, [this](const channel::TrustedPeer& peer) { accessRemoved(peer.id()); });
        HostServices::chain(hooks.permissionsWithdrawn,
                            [this](const channel::TrustedPeer& peer, const wire::DevicePermissions& before,
                                   const wire::DevicePermissions& now) {
                                if (before.console() && !now.console()) accessRemoved(peer.id());
                            });
        HostServices::chain(hooks.sessionEnded, [this](const Channel& channel, bool) {
            const auto found = channels_.find(channel.get());
            if (found == channels_.end()) return;
            hub_->detach(found->second.get());
            channels_.erase(found);
        });
        services_.sshStreams() = [this](std::shared_ptr<mesh::MeshStreamTransport> stream,
                                        const std::array<std::uint8_t, 32>& peer) { acceptSSH(std::move(stream), peer); };
        services_.sshConnections().list = [this] { return sshRelay().relay().connections(); };
        sweepKeysOnceTrusted(0);
    }

private:
    device_console::Device deviceOf(const Channel& channel) const {
        auto& server = services_.server();
        device_console::Device device;
        device.fingerprint = channel->peerFingerprint();
        device.name = server::HostServer::shownName(channel->peerName());
        device.consoleAllowed = server.permissionFlags(device.fingerprint).console() && server.allowConsole();
        for (const auto& peer : server.pairing().peers) {
            if (peer.id() != device.fingerprint) continue;
            device.permanentAccess = !peer.accessExpires.has_value();
            break;
        }
        return device;
    }

    bool consoleStillAllowed(const std::weak_ptr<channel::SecureChannel>& weak, const std::string& fingerprint) const {
        const auto channel = weak.lock();
        if (!channel || !services_.attached()) return false;
        auto& server = services_.server();
        return server.isConnected(*channel) && server.allowConsole() && server.permissionFlags(fingerprint).console();
    }

    std::shared_ptr<console::ConsoleChannel> consoleChannel(const Channel& channel) {
        auto& held = channels_[channel.get()];
        if (!held) held = std::make_shared<SessionConsoleChannel>(channel);
        return held;
    }

    device_console::Hooks hooksFor(const Channel& channel) {
        std::weak_ptr<channel::SecureChannel> weak = channel;
        std::weak_ptr<ConsoleService> self = weak_from_this();
        const std::string fingerprint = channel->peerFingerprint();
        device_console::Hooks hooks;
        hooks.channel = consoleChannel(channel);
        hooks.sendSshInfo = [weak](const wire::msg::SshInfo& info) {
            if (const auto c = weak.lock()) c->send(info);
        };
        hooks.sendScriptResult = [weak](const wire::msg::ScriptResult& result) {
            if (const auto c = weak.lock()) c->send(result);
        };
        hooks.isConnected = [self, weak] {
            const auto service = self.lock();
            const auto c = weak.lock();
            return service && c && service->services_.attached() && service->services_.server().isConnected(*c);
        };
        hooks.stillAllowed = [self, weak, fingerprint] {
            const auto service = self.lock();
            return service && service->consoleStillAllowed(weak, fingerprint);
        };
        hooks.recordActivity = [self](const std::string& device, const std::string& action) {
            const auto service = self.lock();
            if (service && service->services_.attached()) service->services_.server().recordActivity(device, action);
        };
        // Answers leave from the main executor, and only while the service exists: a script or a
        // key change that ends after it went posts nothing.
        hooks.post = [gate = gate_, self](std::function<void()> work) {
            gate->post([self, work = std::move(work)] {
                if (self.lock()) work();
            });
        };
        return hooks;
    }

    // A device that may no longer use the console here: shells, scripts, relayed SSH and its key.
    void accessRemoved(const std::string& fingerprint) {
        requests_->accessRemoved(fingerprint);
        retryKeyRemovalsLater();
        cutRelayedSSH(fingerprint);
    }

    void cutRelayedSSH(const std::string& fingerprint) {
        sshRelay().relay().cutDevice(fingerprint);
        sshRelay().stopRecheckIfIdle();
    }

    struct SSHDevice {
        std::string fingerprint;
        std::string name;
    };

    // Console, access from away and sharing as a whole allow SSH through the session network.
    bool sshOpen() const {
        if (!services_.attached()) return false;
        const auto& server = services_.server();
        return server.allowConsole() && networkParts(services_).remote->enabled() && !server.sharingPaused();
    }

    bool mayUseConsole(const channel::TrustedPeer& peer) const {
        const auto& server = services_.server();
        return server.isTrusted(peer.publicKey) && server.permissionFlags(peer.id()).console();
    }

    // The device whose network key this is, when it may use SSH here now.
    std::optional<SSHDevice> sshPeer(const std::array<std::uint8_t, 32>& networkKey) const {
        if (!sshOpen()) return std::nullopt;
        for (const auto& peer : services_.server().pairing().peers) {
            if (mesh::SessionNode::peerKey(peer.publicKey) != networkKey) continue;
            if (!mayUseConsole(peer)) return std::nullopt;
            return SSHDevice{peer.id(), server::HostServer::shownName(peer.name)};
        }
        return std::nullopt;
    }

    // Whether a device with relayed connections may keep them (asked every few seconds).
    bool consoleAllowed(const std::string& fingerprint) const {
        if (!sshOpen()) return false;
        for (const auto& peer : services_.server().pairing().peers) {
            if (peer.id() == fingerprint) return mayUseConsole(peer);
        }
        return false;
    }

    void acceptSSH(std::shared_ptr<mesh::MeshStreamTransport> stream, const std::array<std::uint8_t, 32>& networkKey) {
        const auto device = sshPeer(networkKey);
        if (!device) {
            services_.log(ssh::refusedWithoutConsole);
            stream->cancel();
            return;
        }
        std::weak_ptr<ConsoleService> self = weak_from_this();
        const bool taken = sshRelay().accept(std::move(stream), device->fingerprint, device->name,
                                             [self](const std::string& fingerprint) {
                                                 const auto service = self.lock();
                                                 return service && service->consoleAllowed(fingerprint);
                                             });
        if (taken) services_.server().recordActivity(device->name, std::string(ssh::sshActivity));
    }

    ssh::SSHMeshRelay& sshRelay() {
        if (!sshRelay_) {
            sshRelay_ = ssh::SSHMeshRelay::make(*services_.environment().executor);
            sshRelay_->onChange = [this] {
                if (services_.sshConnections().changed) services_.sshConnections().changed();
            };
        }
        return *sshRelay_;
    }

    // After a key removal: a minute later, and every minute while any removal failed, the
    // failed ones are tried again until the keys are gone.
    void retryKeyRemovalsLater() {
        if (retryArmed_) return;
        retryArmed_ = true;
        std::weak_ptr<ConsoleService> self = weak_from_this();
        services_.environment().executor->postAfter(std::chrono::seconds(60), [self] {
            const auto service = self.lock();
            if (!service) return;
            service->retryArmed_ = false;
            if (service->requests_->pendingKeyRemovals().empty()) return;
            service->requests_->retryKeyRemovals();
            service->retryKeyRemovalsLater();
        });
    }

    // Keys of devices that lost the console while the host was not running leave
    // authorized_keys once the trusted devices are known; never before, or every key would go.
    void sweepKeysOnceTrusted(int attempt) {
        std::weak_ptr<ConsoleService> self = weak_from_this();
        auto sweep = [self, attempt] {
            const auto service = self.lock();
            if (!service) return;
            if (!service->services_.attached() || !service->services_.server().trustReady()) {
                if (attempt < 600) service->sweepKeysOnceTrusted(attempt + 1);
                return;
            }
            auto& server = service->services_.server();
            std::set<std::string> keep;
            if (server.allowConsole()) {
                for (const auto& peer : server.pairing().peers) {
                    if (server.isTrusted(peer.publicKey) && server.permissionFlags(peer.id()).console()) keep.insert(peer.id());
                }
            }
            service->requests_->sweepKeys(
                [keep = std::move(keep)](std::string_view device) { return keep.count(std::string(device)) != 0; });
        };
        auto* executor = services_.environment().executor;
        if (attempt == 0) executor->post(std::move(sweep));
        else executor->postAfter(std::chrono::seconds(1), std::move(sweep));
    }

    HostServices& services_;
    // Shells, scripts and the authorized-keys queue report through it; closed when the service goes.
    std::shared_ptr<runtime::ExecutorGate> gate_ = runtime::ExecutorGate::make(*services_.environment().executor);
    std::filesystem::path home_;
    std::shared_ptr<console::ConsoleHub> hub_;
    std::shared_ptr<scripts::ScriptRunner> runner_;
    std::unique_ptr<device_console::ConsoleRequests> requests_;
    std::shared_ptr<ssh::SSHMeshRelay> sshRelay_;
    bool retryArmed_ = false;
    std::map<const channel::SecureChannel*, std::shared_ptr<SessionConsoleChannel>> channels_;
};

}  // namespace

void installConsole(HostServices& services) {
    auto& service = services.keep(std::make_shared<ConsoleService>(services));
    service.install();
}

}  // namespace qm::host::services
