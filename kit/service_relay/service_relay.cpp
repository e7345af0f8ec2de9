#include "kit/service_relay/service_relay.h"

#include <algorithm>
#include <cctype>

#include "kit/channel/tcp_transport.h"
#include "kit/service_relay/transport_splice.h"

namespace qm::service_relay {

std::shared_ptr<ServiceRelay> ServiceRelay::make(std::int64_t perDevice, std::int64_t total, runtime::Executor& main) {
    return std::shared_ptr<ServiceRelay>(new ServiceRelay(perDevice, total, main));
}

std::variant<Connection, Refusal> ServiceRelay::open(Transport transport, const std::string& device,
                                                      const std::string& name, const std::function<Transport()>& connect,
                                                      OnEnd onEnd) {
    const auto mine = std::count_if(live_.begin(), live_.end(), [&](const auto& e) { return e.second.first.device == device; });
    if (static_cast<std::int64_t>(live_.size()) >= total_ || mine >= perDevice_) {
        transport->cancel();
        return Refusal::tooMany;
    }
    auto service = connect();
    if (!service) {
        transport->cancel();
        return Refusal::noService;
    }
    ++opened_;
    const Connection connection{coding::Uuid::random(), device, name, std::chrono::system_clock::now(), opened_};
    auto splice = TransportSplice::make(std::move(transport), std::move(service), "quillmere.service-relay");
    live_[connection.id] = {connection, splice};
    std::weak_ptr<ServiceRelay> weak = weak_from_this();
    runtime::Executor* main = &main_;
    splice->start([weak, main, splice, connection, onEnd = std::move(onEnd)] {
        main->post([weak, splice, connection, onEnd] {
            if (auto self = weak.lock()) self->live_.erase(connection.id);
            if (onEnd) onEnd(connection, splice->aToB(), splice->bToA());
        });
    });
    return connection;
}

std::vector<Connection> ServiceRelay::connections() const {
    std::vector<Connection> out;
    for (const auto& [id, entry] : live_) out.push_back(entry.first);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    return out;
}

std::set<std::string> ServiceRelay::devices() const {
    std::set<std::string> out;
    for (const auto& [id, entry] : live_) out.insert(entry.first.device);
    return out;
}

void ServiceRelay::cut(const coding::Uuid& id) {
    const auto found = live_.find(id);
    if (found == live_.end()) return;
    auto splice = found->second.second;
    live_.erase(found);
    splice->close();
}

void ServiceRelay::cutDevice(const std::string& device) {
    std::vector<coding::Uuid> ids;
    for (const auto& [id, entry] : live_) {
        if (entry.first.device == device) ids.push_back(id);
    }
    for (const auto& id : ids) cut(id);
}

void ServiceRelay::cutAll() {
    std::vector<coding::Uuid> ids;
    for (const auto& [id, entry] : live_) ids.push_back(id);
    for (const auto& id : ids) cut(id);
}

std::optional<std::string> ServiceForward::ownAddress(const std::vector<reach::NetworkInfo::InterfaceAddress>& among) {
    std::vector<reach::NetworkInfo::InterfaceAddress> kept;
    for (const auto& entry : among) {
        std::string lower = entry.address;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry.isIPv6) {
            if (lower.starts_with("fe80") || lower == "::1" || lower.starts_with("::ffff:127.") || lower == "::") continue;
        } else if (lower.starts_with("127.") || lower.starts_with("169.254.") || lower == "0.0.0.0") {
            continue;
        }
        if (reach::NetworkInfo::isQuillmereNetwork(lower)) continue;
        kept.push_back(entry);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return !a.isIPv6 && b.isIPv6; });
    if (kept.empty()) return std::nullopt;
    return kept.front().address;
}

ServiceRelay::Transport ServiceForward::connectToOwnService(std::uint16_t port, const std::optional<std::string>& address) {
    if (!address || port == 0) return nullptr;
    return channel::TcpTransport::outgoing(*address, port);
}

}  // namespace qm::service_relay
