/*
 * Sorts a failed connection attempt into a refusal of local-network access or the system's own
 * error.
 */
#include "kit/wire/reach_types.h"

#include <cctype>
#include <cstdlib>

namespace qm::reach {

std::variant<ConnectError, std::error_code> ConnectError::classify(std::error_code error, std::optional<PathState> path) {
    if (path && path->unsatisfied && path->deniedLocalNetwork) return ConnectError::localNetworkDenied();
    // Compares the number alone, whatever the error's category.
    if (error.value() == dnsPolicyDenied) return ConnectError::localNetworkDenied();
    return error;
}

}  // namespace qm::reach
