/*
 * Computes the popover's texts, colours and sizes from fact structures, without state or widgets.
 * The away summary is made first and handed in with the header facts, where its title, colour and
 * detail feed the status line, the dot, the link and the help text. The header functions recognise
 * the host's state by the beginning of its status text, "Ready" or "Couldn't", so a change to
 * those words changes what they return.
 */
#include "host/shell/popover/popover_model.h"

#include "host/wording/linux_words.h"

#include "kit/reach/hole_punching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qm::host::popover {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    // compare limits the length to the text's own, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lower case for the summary titles, which are ASCII.
std::string lowered(std::string text) {
    // Changes only the bytes A to Z and does not depend on the locale, so bytes of other UTF-8
    // characters stay intact.
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

AwaySummary awaySummary(const RemoteAccess::Status& status, bool noteBoard, const std::optional<std::string>& natKind) {
    using Case = RemoteAccess::Status::Case;
    constexpr std::string_view available = "Away access available to test";
    constexpr std::string_view mayNotWork = "Away from home may not work";
    switch (status.which) {
    case Case::reachable:
        return {std::string(available), StateColor::secondary, status.text};
    case Case::localOnly: {
        // Being reachable only locally is not yet a failure: a likely hole punch gives the same
        // title and colour as a reachable computer, with another explanation. A blocked one shows
        // its own reason, and any other outlook keeps the status text.
        const auto outlook = reach::HolePunching::outlook(noteBoard, natKind);
        using Outlook = reach::HolePunching::Outlook::Case;
        if (outlook.which == Outlook::likely) {
            return {std::string(available), StateColor::secondary, std::string(reach::HolePunching::explanation)};
        }
        if (outlook.which == Outlook::blocked) return {std::string(mayNotWork), StateColor::orange, outlook.reason};
        return {std::string(mayNotWork), StateColor::orange, status.text};
    }
    case Case::off:
        return {"This network only", StateColor::secondary, std::nullopt};
    case Case::checking:
        break;
    }
    return {"Checking your router\u2026", StateColor::secondary, std::nullopt};
}

std::string statusText(const HeaderFacts& facts) {
    // The order is the priority: a paused host with a pending request reads "Sharing paused", and
    // a request hides the count of connected devices.
    if (facts.sharingPaused) return "Sharing paused";
    if (facts.pendingRequests > 0) return "A device wants to pair";
    if (facts.connectedDevices == 1) return "1 device connected";
    if (facts.connectedDevices >= 2) return std::to_string(facts.connectedDevices) + " devices connected";
    // The rest of a status that begins with "Ready" is replaced by the away title, as in "Ready ·
    // this network only".
    if (startsWith(facts.status, "Ready")) return "Ready \u00b7 " + lowered(facts.away.title);
    return facts.status;
}

// Pausing and pending requests come first, as in statusText. Green follows anyConnection and not
// the device count that the text uses.
StateColor statusColor(const HeaderFacts& facts) {
    if (facts.sharingPaused) return StateColor::dimmed;
    if (facts.pendingRequests > 0) return StateColor::orange;
    if (facts.anyConnection) return StateColor::green;
    if (startsWith(facts.status, "Ready")) {
        // Orange here comes from the away summary alone, so a ready, idle computer shows it when
        // access from outside may not work.
        return facts.away.color == StateColor::orange ? StateColor::orange : StateColor::dimmed;
    }
    if (startsWith(facts.status, "Couldn't")) return StateColor::red;
    return StateColor::dimmed;
}

bool awayNeedsAttention(const HeaderFacts& facts) {
    return startsWith(facts.status, "Ready") && !facts.sharingPaused && facts.pendingRequests == 0 &&
           facts.connectedDevices == 0 && facts.away.color == StateColor::orange;
}

std::string statusHelp(const HeaderFacts& facts) {
    // The detail wins even while the line is a button; the button's own help appears only when the
    // summary has none.
    if (facts.away.detail) return *facts.away.detail;
    return awayNeedsAttention(facts) ? "Open Remote Access settings" : "";
}

// Counts each device once across the private network and the trusted list. With one routed
// membership computer on a running network, another peer whose entry is "A", and "A" and "B"
// trusted, the total is 1 + 1 + 1 = 3; with no connected devices the result is "1 online", because
// an online count hides the total.
std::optional<std::string> devicesSummary(const DevicesFacts& facts) {
    std::size_t computers = 0, online = 0;
    std::vector<const MeshPeerFacts*> others;
    for (const auto& peer : facts.meshPeers) {
        if (peer.admittedByMembership) {
            ++computers;
            if (facts.networkRunning && peer.routed) ++online;
        } else {
            // The pointers refer into facts.meshPeers, which is not changed during the call. These
            // peers add to the total only, never to the online count.
            others.push_back(&peer);
        }
    }
    // A trusted device already standing in the private network as a membership entry counts once.
    const auto represented = [&](const std::string& fingerprint) {
        // A peer without an entry matches no fingerprint, because an empty optional is unequal to
        // every string.
        return std::any_of(others.begin(), others.end(),
                           [&](const MeshPeerFacts* peer) { return peer->membershipEntry == fingerprint; });
    };
    const auto trustedApart = std::count_if(facts.trustedFingerprints.begin(), facts.trustedFingerprints.end(),
                                            [&](const std::string& fingerprint) { return !represented(fingerprint); });
    const std::size_t total = computers + others.size() + std::size_t(trustedApart);
    const std::size_t connected = facts.connectedDevices + online;
    if (connected >= 1) return std::to_string(connected) + " online";
    if (total >= 1) return std::to_string(total);
    return std::nullopt;
}

double maxContentHeight(std::optional<double> visibleHeight) {
    if (!visibleHeight) return 620;
    // A visible height of 768 gives 588; 300 would give 120 and is raised to 200, and 1200 would
    // give 1020 and is cut to 900.
    return std::min(std::max(*visibleHeight - 180, 200.0), 900.0);
}

double panelHeightLimit(std::optional<double> visibleHeight, PanelFrame frame) {
    // A title bar (about 30 points); on Wayland also a panel of the desktop's (about 45).
    const double frameRoom = frame == PanelFrame::popup ? 0 : frame == PanelFrame::window ? 40 : 100;
    // Adds back the 180 that maxContentHeight takes off, less 20 and the frame's room. For a
    // visible height of 768 that is 748 as a popup, 708 as a window and 648 on Wayland.
    return maxContentHeight(visibleHeight) + 180 - 20 - frameRoom;
}

std::string desktopAccessTitle(std::size_t sessions) {
    if (sessions == 0) return "Desktop Access\u2026";
    return "Desktop Access (" + std::to_string(sessions) + ")\u2026";
}

std::string dropLabel(const std::vector<std::string>& receivingPhones) {
    // A name is used only when there is exactly one phone, which also keeps front() away from an
    // empty list.
    if (receivingPhones.size() == 1) return "Send to " + wording::givenName(receivingPhones.front());
    return "Send to iPhone";
}

std::string pairingCountdownText(double secondsLeft) {
    // NaN fails the comparison and infinity the finite test, so both count as 0 before the cast.
    // 125.9 seconds becomes 125 and reads "2:05"; minutes do not roll over into hours, so 3600
    // reads "60:00".
    const long whole = secondsLeft > 0 && std::isfinite(secondsLeft) ? long(secondsLeft) : 0;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
    return buffer;
}

std::string pairingBannerHint(const std::string& displayName) {
    return "On your iPhone or iPad, open Quillmere, tap +, and pick \u201c" + wording::givenName(displayName) +
           "\u201d.";
}

std::optional<std::string> versionLine(const std::optional<std::string>& shortVersion,
                                       const std::optional<std::string>& build) {
    // One known part is not enough: a version without a build gives no line at all.
    if (!shortVersion || !build) return std::nullopt;
    return "Version " + *shortVersion + " \u00b7 Build " + *build;
}

}  // namespace qm::host::popover
