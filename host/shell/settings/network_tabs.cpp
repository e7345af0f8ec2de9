/*
 * Chooses the texts, colours and buttons for the remote access and private network settings. Each
 * function is a pure mapping from the state it is given to what is shown, so it can be called
 * again after any change. Most of the care lies in the order of the tests, since several
 * conditions can hold at once and the first match decides the wording.
 */
#include "host/shell/settings/network_tabs.h"

#include "kit/hosted_relay/hosted_relay.h"

namespace qm::host::views {

using Case = RemoteAccess::Status::Case;

Tinted awayToggleDetail(const RemoteAccess::Status& status, const popover::AwaySummary& summary) {
    switch (status.which) {
    case Case::checking:
        return {"Checking your router\u2026", popover::StateColor::secondary};
    case Case::off:
        return {"Only phones on this network can connect.", popover::StateColor::secondary};
    case Case::reachable:
    case Case::localOnly:
        break;
    }
    // Reachable and local-only states use the summary's own colour, and its title when it has no
    // detail.
    return {summary.detail.value_or(summary.title), summary.color};
}

// Joins two parts: what the relay is for, then what flipping the switch would do. The first part
// depends on the router status and the switch, the second only on the stored choice.
std::string relayToggleDetail(const RemoteAccess::Status& status, bool enabled, const mesh::ServiceChoice& choice) {
    const std::string explanation(mesh::HostedRelay::explanation);
    // The line about outside connections needs both conditions. With the relay off, even a
    // local-only Mac gets the line that it isn't contacted.
    std::string text = status.which == Case::localOnly && enabled
                           ? "This Mac can\u2019t accept connections from outside on this network. " + explanation
                           : explanation + " While this is off, this Mac doesn\u2019t contact it.";
    text += " ";
    // Tested first, because an allowed relay that is in use here must not reach the next branch,
    // which says this Mac was taken out.
    if (choice.used()) {
        text += "Turning it off here takes only this Mac out.";
    } else if (choice.person && choice.person->allowed) {
        text += "Your other devices use it; this Mac was taken out here, until you turn it back on or allow the relay "
                "again on one of your devices.";
    } else if (choice.before) {
        // Also when the owner's newest answer refuses while the older consent holds: turning it
        // on then allows it everywhere, which the next line would promise too, but this one is
        // what this Mac's own state says.
        text += "Turning it on puts this Mac back.";
    } else {
        text += "Turning it on allows it for all your devices: each hears your answer from the others.";
    }
    return text;
}

// Follows the person's answer and not this Mac's use of the relay, so the button stays while this
// Mac alone is taken out.
bool showsStopRelayButton(const mesh::ServiceChoice& choice) { return choice.person && choice.person->allowed; }

PrivateNetworkRow privateNetworkRow(ServiceStatus status, bool running, const std::optional<std::string>& error,
                                    const std::optional<std::string>& startProblem, bool installed) {
    PrivateNetworkRow row;
    // Set before the switch so that each return below carries the error.
    row.error = error;
    switch (status) {
    case ServiceStatus::requiresApproval:
        row.detail = {"Approve \u201cQuillmere\u201d in System Settings \u2192 General \u2192 Login Items.",
                      popover::StateColor::orange};
        row.button = "Approve\u2026";
        return row;
    case ServiceStatus::enabled:
        // A running service wins over a leftover start problem. The problem is worded here only
        // when there is no `error`, which the row already carries; with both, the detail falls
        // back to the waiting line.
        if (running) row.detail = {"On. Works even before anyone logs in.", popover::StateColor::green};
        else if (startProblem && !error)
            row.detail = {"The VPN service can't start: " + *startProblem, popover::StateColor::orange};
        else row.detail = {"Waiting for the VPN service to report its status.", popover::StateColor::secondary};
        row.button = "Turn Off";
        return row;
    default:
        break;
    }
    // Covers the remaining service states. Until the program is installed the button is visible
    // but disabled, and the detail names the step that comes first.
    row.detail = {installed ? "Gives this Mac an address only your devices can reach, even before anyone logs in."
                            : "Move Quillmere Host to Applications first.",
                  popover::StateColor::secondary};
    row.button = "Turn On";
    row.buttonEnabled = installed;
    return row;
}

std::optional<NetworkStatusRows> networkStatusRows(const std::optional<DaemonStatus>& daemon, ServiceStatus status) {
    // A daemon status can still be at hand when the service is no longer enabled; it is then
    // ignored rather than shown as current.
    if (!daemon || status != ServiceStatus::enabled) return std::nullopt;
    NetworkStatusRows out;
    out.rows.emplace_back("Address", daemon->overlay_ip);
    // An absent address and an empty one are treated alike, so no blank row appears.
    if (daemon->overlay_ip6 && !daemon->overlay_ip6->empty()) out.rows.emplace_back("IPv6 address", *daemon->overlay_ip6);
    out.rows.emplace_back("Interface", daemon->interface);
    out.rows.emplace_back("Service build", daemon->host_build.value_or("Updating\u2026"));
    out.lighthouse = daemon->lighthouse;
    return out;
}

std::vector<PeerRow> peerRows(const std::optional<DaemonStatus>& daemon, ServiceStatus status,
                              const std::function<std::optional<std::string>(const std::string&)>& nameForKey) {
    std::vector<PeerRow> rows;
    if (!daemon || status != ServiceStatus::enabled) return rows;
    for (const auto& peer : daemon->peers) {
        // A peer without a health summary gets one derived from its path, so both the hint and the
        // route come from the same kind of value.
        const auto health = peer.health ? *peer.health : mesh::DeviceHealth::fromPath(peer.path);
        rows.push_back({peer.name, health.hintText(), health.routeText(nameForKey)});
    }
    return rows;
}

}  // namespace qm::host::views
