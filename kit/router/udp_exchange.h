// One UDP request and at most one answer, raced against a time limit on the continuous clock:
// the exchange under NAT-PMP, PCP and STUN. The socket is connected to the server, so only its
// datagrams count; an ICMP unreachable (reported at once on Linux as a refused connection) does
// not end the wait, which lasts until an answer or the limit. Blocking; any thread; each call
// owns its socket and closes it before returning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/coding/expected.h"

namespace qm::reach {

struct ExchangeFailure {
    enum class Kind { timeout, network };
    Kind kind = Kind::timeout;
    std::error_code error;  // network only: the system's error (name resolution, socket, send)
    friend bool operator==(const ExchangeFailure&, const ExchangeFailure&) = default;
};

// `host` is a numeric address (an IPv6 one may carry "%zone") or a name, resolved first.
Expected<std::vector<std::uint8_t>, ExchangeFailure> udpExchange(std::string_view host, std::uint16_t port,
                                                                 std::span<const std::uint8_t> request,
                                                                 double timeoutSeconds);

}  // namespace qm::reach
