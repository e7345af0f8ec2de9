// The client of the relay's knock routes for one phone invite. Both the invited device and the
// inviting computer derive the same capabilities from the invite's id and the hash of its
// secret: the knock capability (bearer of every knock request) and the desktop-relay
// capability (the invite's relay room). The invited device knocks (posts the ports it listens
// on); the computer reads the routes ("address:port") the relay made of them.
// A value; the requests block the calling thread (never the main thread) for at most 4 s each.
// Capabilities are never logged: `traceID` tells invites apart in logs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/relay/rendezvous_socket.h"

namespace qm::relay {

// The knock client's own failures; transport and TLS failures pass on unchanged.
enum class KnockErrc {
    badServerResponse = 1,   // another status than expected, a redirect, or an answer over 2,048 bytes
    cannotParseResponse,     // routes that are not plausible addresses
    notConnectedToInternet,  // no usable port to knock with: nothing is sent
    timedOut,                // no answer within the time limit
};
const std::error_category& knock_category();
std::error_code make_error_code(KnockErrc code);

class InviteRendezvous {
public:
    // What the relay holds for an invite: the routes of the knocking device for the enrollment
    // path and for desktop sessions.
    struct Routes {
        std::vector<std::string> enrollment;
        std::vector<std::string> desktop;
        friend bool operator==(const Routes&, const Routes&) = default;
    };
    struct ReadResult {
        std::error_code error;
        std::optional<Routes> routes;  // none: the relay holds nothing yet
    };

    static constexpr std::chrono::seconds requestLimit{4};
    static constexpr std::size_t largestAnswer = 2048;
    static constexpr std::size_t portsPerList = 4;
    static constexpr std::uint16_t lowestPort = 1024;

    InviteRendezvous(std::string_view id, std::span<const std::uint8_t, 32> secretHash,
                     RendezvousOptions options = RendezvousOptions::fromSettings());
    // The same with the SHA-256 of the invite's secret.
    static InviteRendezvous fromSecret(std::string_view id, std::span<const std::uint8_t> secret,
                                       RendezvousOptions options = RendezvousOptions::fromSettings());
    ~InviteRendezvous();
    InviteRendezvous(const InviteRendezvous&) = default;
    InviteRendezvous& operator=(const InviteRendezvous&) = default;

    const std::string& capability() const { return capability_; }
    const std::array<std::uint8_t, 32>& relayCapability() const { return relayCapability_; }
    // The first 6 bytes of the SHA-256 of the capability's text, in lower-case hexadecimal.
    std::string traceID() const;

    // GET: the routes the relay holds. Routes the relay names are kept only when they are
    // literal addresses that may be probed (no loopback, unspecified, multicast, link-local or
    // overlay address, port at least 1024), written canonically; lists that are not plausible
    // candidates fail with cannotParseResponse.
    ReadResult read() const;
    // POST of the ports of this device's candidates ("host:port" texts).
    std::error_code knock(const std::vector<std::string>& enrollment, const std::vector<std::string>& desktop) const;
    // The same knock over the relay's WebSocket route on an IPv4-only connection; the relay
    // answers "ok".
    std::error_code knockIPv4(const std::vector<std::string>& enrollment, const std::vector<std::string>& desktop) const;

    // The distinct ports of the texts that split into host and port, at least 1024, at most four.
    static std::vector<std::uint16_t> ports(const std::vector<std::string>& candidates);
    // The knock body {"desktop":[..],"enrollment":[..]}; none when either list has no port.
    static std::optional<std::string> knockBody(const std::vector<std::string>& enrollment,
                                                const std::vector<std::string>& desktop);
    // Reads an answer to GET: JSON null (none), or a routes object whose lists pass the
    // candidate check; routes that may not be probed are dropped.
    static ReadResult parseRoutes(std::string_view body);

private:
    struct Answer {
        std::error_code error;
        unsigned status = 0;
        std::string body;
    };
    Answer send(const std::optional<std::string>& body) const;

    std::string capability_;
    std::array<std::uint8_t, 32> relayCapability_{};
    RendezvousOptions options_;
};

}  // namespace qm::relay

template <>
struct std::is_error_code_enum<qm::relay::KnockErrc> : std::true_type {};
