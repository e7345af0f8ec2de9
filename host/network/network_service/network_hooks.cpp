/*
 * Carries state both ways between the network service and the remote-access model. Answers the
 * service hears go through heardAnswer, which adopts one only when it beats the held choice;
 * syncNetworkService copies the model's settings the other way through the service's setters.
 */
#include "host/network/network_service/network_hooks.h"

#include "host/network/network_service/network_service.h"

namespace qm::host {

NetworkHooks::NetworkHooks(NetworkService& network, RemoteAccessSeam* remote, Log log, Clock now)
    : network_(network), remote_(remote), log_(std::move(log)), now_(std::move(now)) {}

void NetworkHooks::install() {
    // The handler holds a bare `this`, so the hooks must live as long as the network service can
    // call it.
    network_.onHeardAnswer = [this](bool allowed, std::uint64_t at) { heardAnswer(allowed, at); };
}

bool NetworkHooks::heardAnswer(bool allowed, std::uint64_t at) {
    if (!remote_) return false;
    const auto heard = mesh::ServiceAnswer{allowed, at}.heardAt(now_ ? now_() : coding::Date::now());
    const auto person = remote_->service().person;
    if (!heard.beats(person)) return false;
    if (log_)
        log_(std::string(heardLogPrefix) + (heard.allowed ? "allowed" : "not allowed") + ")");
    remote_->adoptServiceChoice(heard.allowed, heard.at);
    return true;
}

void NetworkHooks::syncNetworkService() {
    if (!remote_) return;
    network_.setRelayChoice(remote_->service());
    network_.setHomeOnly(!remote_->enabled());
    network_.setReachableFromInternet(remote_->reachableFromInternet());
    network_.setAdvertise(remote_->meshEndpoints());
    if (!network_.repairedConfig()) {
        // Set before the write, so later calls skip this step even when the write fails;
        // writeConfig then keeps its own mark to try again.
        network_.setRepairedConfig(true);
        network_.writeConfig(true);
    }
}

std::set<std::string> NetworkHooks::ownPhones(const std::vector<StoredPeerFacts>& peers) {
    std::set<std::string> out;
    for (const auto& peer : peers)
        if (peer.ownDevice && !peer.accessExpires) out.insert(peer.fingerprint);
    return out;
}

}  // namespace qm::host
