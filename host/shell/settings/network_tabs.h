// The texts and row conditions of the settings window's Remote Access and Advanced tabs, and the
// private network row both show. Plain values; main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/network/network_service/daemon_service_manager.h"
#include "host/network/network_service/daemon_status.h"
#include "host/shell/popover/popover_model.h"
#include "host/network/remote_access/remote_access.h"
#include "kit/mesh/service_choice.h"

namespace qm::host::views {

struct Tinted {
    std::string text;
    popover::StateColor color = popover::StateColor::secondary;
    friend bool operator==(const Tinted&, const Tinted&) = default;
};

// The detail under "Reach this Mac away from home".
Tinted awayToggleDetail(const RemoteAccess::Status& status, const popover::AwaySummary& summary);
// The detail under "Use Quillmere’s relay as a last resort".
std::string relayToggleDetail(const RemoteAccess::Status& status, bool enabled, const mesh::ServiceChoice& choice);
// "Stop Using the Relay on All My Devices" shows while the owner's newest answer allows the relay.
bool showsStopRelayButton(const mesh::ServiceChoice& choice);

struct PrivateNetworkRow {
    Tinted detail;          // secondary colour stands for the default colour where the row says so
    std::string button;     // "Approve…", "Turn Off", "Turn On"
    bool buttonEnabled = true;
    std::optional<std::string> error;  // red, under the row
    friend bool operator==(const PrivateNetworkRow&, const PrivateNetworkRow&) = default;
};
PrivateNetworkRow privateNetworkRow(ServiceStatus status, bool running, const std::optional<std::string>& error,
                                    const std::optional<std::string>& startProblem, bool installed);

// The Advanced tab's private network rows; nothing when it reads "Not running.".
struct NetworkStatusRows {
    std::vector<std::pair<std::string, std::string>> rows;  // label, value
    bool lighthouse = false;
};
std::optional<NetworkStatusRows> networkStatusRows(const std::optional<DaemonStatus>& daemon, ServiceStatus status);

struct PeerRow {
    std::string name;
    std::optional<std::string> hint;
    std::string route;
    friend bool operator==(const PeerRow&, const PeerRow&) = default;
};
std::vector<PeerRow> peerRows(const std::optional<DaemonStatus>& daemon, ServiceStatus status,
                              const std::function<std::optional<std::string>(const std::string&)>& nameForKey);

// The lighthouse role choices in order, with their stored names.
struct RoleChoice {
    const char* title;
    const char* stored;
};
inline constexpr RoleChoice roleChoices[] = {{"Automatic", "auto"}, {"Overseer (always)", "overseer"}, {"Never", "never"}};

}  // namespace qm::host::views
