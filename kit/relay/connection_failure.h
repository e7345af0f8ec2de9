// What a failed connection to the relay service means, in a sentence a person can act on: the
// name not found, the relay refusing or silent, no route, a secure connection that could not be
// set up. The system's own wording of the error ("Host not found (non-authoritative), try again
// later") is for logs, not for windows. Plain function; any thread.
#pragma once

#include <string>
#include <system_error>

namespace qm::relay {

std::string connectionFailureSentence(const std::error_code& error);

}  // namespace qm::relay
