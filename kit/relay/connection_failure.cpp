#include "kit/relay/connection_failure.h"

#include "kit/relay/rendezvous_socket.h"

#include <string_view>

namespace qm::relay {

std::string connectionFailureSentence(const std::error_code& error) {
    const std::string_view category = error.category().name();
    if (category == "asio.netdb" || category == "asio.addrinfo")
        return "The relay's name can't be looked up. Check that this computer is connected to the internet.";
    if (category.starts_with("asio.ssl"))
        return "A secure connection to the relay couldn't be set up: its certificate isn't trusted here, or something "
               "on the way cut the connection.";
    if (error == RendezvousErrc::timedOut || error == std::errc::timed_out) return "The relay didn't answer in time.";
    if (error == std::errc::connection_refused) return "The relay refused the connection. It may be down for a while.";
    if (error == std::errc::network_unreachable || error == std::errc::host_unreachable || error == std::errc::network_down)
        return "This computer has no route to the relay. Check that it's connected to the internet.";
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted || error == std::errc::broken_pipe ||
        error == RendezvousErrc::closed)
        return "The connection to the relay broke off before it answered.";
    if (error == std::errc::operation_canceled) return "The request to the relay was given up.";
    return "The relay can't be reached right now.";
}

}  // namespace qm::relay
