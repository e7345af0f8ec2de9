// Connections a device opened to this computer through the private network, carried on to a
// service of the computer itself: admitted under a per-device and a total limit, spliced, listed
// and cut on request. Runs on the executor given at creation (the host's main executor): every
// member is called there, and each connection's end is reported there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kit/channel/channel_transport.h"
#include "kit/coding/uuid.h"
#include "kit/reach/network_info.h"
#include "kit/runtime/executor.h"

namespace qm::service_relay {

class TransportSplice;

struct Connection {
    coding::Uuid id;
    std::string device;
    std::string name;
    std::chrono::system_clock::time_point since;
    std::int64_t order = 0;
    friend bool operator==(const Connection&, const Connection&) = default;
};

enum class Refusal { tooMany, noService };

class ServiceRelay : public std::enable_shared_from_this<ServiceRelay> {
public:
    using Transport = std::shared_ptr<channel::ChannelTransport>;
    using OnEnd = std::function<void(const Connection&, std::uint64_t fromDevice, std::uint64_t toDevice)>;

    static std::shared_ptr<ServiceRelay> make(std::int64_t perDevice, std::int64_t total, runtime::Executor& main);

    std::variant<Connection, Refusal> open(Transport transport, const std::string& device, const std::string& name,
                                           const std::function<Transport()>& connect, OnEnd onEnd);
    std::vector<Connection> connections() const;
    std::size_t count() const { return live_.size(); }
    std::set<std::string> devices() const;
    void cut(const coding::Uuid& id);
    void cutDevice(const std::string& device);
    void cutAll();

private:
    ServiceRelay(std::int64_t perDevice, std::int64_t total, runtime::Executor& main)
        : perDevice_(perDevice), total_(total), main_(main) {}

    std::int64_t perDevice_, total_;
    runtime::Executor& main_;
    std::int64_t opened_ = 0;
    std::map<coding::Uuid, std::pair<Connection, std::shared_ptr<TransportSplice>>> live_;
};

// Finding this computer's own address for the onward connection, and making it.
struct ServiceForward {
    // The first usable address: loopback, link-local and unspecified ones dropped, IPv4 before
    // IPv6, otherwise in the given order (the interface policy's, default route first).
    static std::optional<std::string> ownAddress(const std::vector<reach::NetworkInfo::InterfaceAddress>& among);
    static ServiceRelay::Transport connectToOwnService(std::uint16_t port, const std::optional<std::string>& address);
};

}  // namespace qm::service_relay
