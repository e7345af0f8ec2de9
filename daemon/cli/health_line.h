// The words of a device's connection in the status report: a connection text and, when the
// device has no direct path, a hint at what could change that. A thin adapter from the status
// entry and the configuration to core/health, which owns the texts. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/daemon_config/daemon_config.h"
#include "daemon/status/status.h"

namespace quillmered::cli {

struct HealthLine {
    std::string connection;
    std::optional<std::string> hint;
};

HealthLine health_line(const quillmere_net::daemon::PeerStatus& entry,
                       const quillmere_net::daemon::DaemonConfig& config);

// A device name for display; the same as quillmere_net::health::shown_name.
std::string shown_name(std::string_view name);

}  // namespace quillmered::cli
