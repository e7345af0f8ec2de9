// The two-line text that names what a set of device permissions allows and what it does not,
// as the host shows it and writes it in its grant report. Pure function; any thread.
#pragma once

#include "kit/wire/permissions.h"

#include <string>

namespace qm::host {

std::string permissionSummary(const wire::DevicePermissions& permissions);

}  // namespace qm::host
