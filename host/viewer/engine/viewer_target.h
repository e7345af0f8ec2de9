// The computer the desktop viewer shows: its name for status texts, where to reach its desktop
// listener, and, for a screen offer, the key it must present and the offer's token. Plain value;
// any thread.
#pragma once

#include "kit/files/endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::host::viewer {

// The desktop listener's port, and the service type it is advertised under.
inline constexpr std::uint16_t desktopPort = 47021;
inline constexpr const char* desktopServiceType = "_qm-desktop._tcp";

struct Target {
    std::string name;
    // A host and port, or a service found on the local network.
    files::Endpoint endpoint;
    // The Ed25519 signing key the answering computer must present (a screen offer's).
    std::optional<std::vector<std::uint8_t>> expectedKey;
    // A screen offer's token, redeemed after the code comparison.
    std::optional<std::string> invitation;
    // For a service endpoint: the address and port the browser resolved it to.
    std::optional<files::Endpoint::HostPort> resolved;

    // The target's identity in lists, and the key of its pinned signing key: the endpoint's
    // text ("host:port", "[v6]:port" or "name._qm-desktop._tcp.local.").
    std::string id() const { return endpoint.text(); }

    Target withoutInvitation() const {
        Target copy = *this;
        copy.invitation.reset();
        return copy;
    }

    // A computer reached at an address (a typed one, or a linked computer's private address).
    static Target atAddress(std::string name, std::string host, std::uint16_t port = desktopPort) {
        return Target{std::move(name), files::Endpoint::hostPort(std::move(host), port), std::nullopt, std::nullopt,
                      std::nullopt};
    }
    // A computer that offered this one its screen: it must answer with `key`, and `token` is
    // redeemed once the codes were compared.
    static Target forOffer(std::string name, std::string host, std::vector<std::uint8_t> key, std::string token) {
        Target target = atAddress(std::move(name), std::move(host));
        target.expectedKey = std::move(key);
        target.invitation = std::move(token);
        return target;
    }
    // A computer the browser found, under its service name, reached where it was resolved.
    static Target nearby(std::string name, std::string serviceName, std::string address, std::uint16_t port) {
        files::Endpoint endpoint{files::Endpoint::Service{std::move(serviceName), desktopServiceType, "local."}};
        return Target{std::move(name), std::move(endpoint), std::nullopt, std::nullopt,
                      files::Endpoint::HostPort{std::move(address), port}};
    }

    friend bool operator==(const Target&, const Target&) = default;
};

}  // namespace qm::host::viewer
