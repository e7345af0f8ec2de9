// The computer list's rules: a typed text as a target, a linked computer's reach, and which
// nearby computers the list shows.
#include "host/viewer/engine/viewer_pages.h"

#include "kit/wire/pairing_records.h"
#include "platform/crypto/digests.h"

#include <algorithm>

namespace qm::host::viewer {

namespace {

// Narrows the view from both ends and copies once at the end, so the result doesn't depend on the
// caller's buffer. Text of nothing but whitespace comes back empty.
std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// Blank input gives no target. Otherwise linked computers are tried before the text is taken as a
// plain address; an empty `linked` function skips that step.
std::optional<Target> typedTarget(std::string_view typed, const LinkedLookup& linked) {
    const std::string text = trimmed(typed);
    if (text.empty()) return std::nullopt;
    const auto split = pairing::PairingInvite::splitAddress(text);
    const std::uint16_t port = split ? split->second : desktopPort;
    if (linked) {
        // The whole text is tried before its host part, so a name that also happens to split as an
        // address still matches. A match here uses desktopPort; only the host-part match below
        // keeps the typed port.
        if (auto computer = linked(text)) return Target::atAddress(computer->name, computer->overlayAddress, desktopPort);
        if (split) {
            if (auto computer = linked(split->first))
                return Target::atAddress(computer->name, computer->overlayAddress, port);
        }
    }
    return Target::atAddress(text, split ? split->first : text, port);
}

Reach reachOf(const std::vector<std::uint8_t>& key, bool networkRunning,
              const std::optional<std::vector<DaemonPeer>>& daemonPeers) {
    if (!networkRunning) return {"Private network is off", false};
    if (!daemonPeers) return {"Not reachable right now", false};
    // Peer keys are compared as text, so only lowercase hex matches; peers without a key are
    // passed over.
    const std::string hex = crypto::hex_lower(key);
    const auto found = std::find_if(daemonPeers->begin(), daemonPeers->end(),
                                    [&](const DaemonPeer& p) { return p.publicKey && *p.publicKey == hex; });
    if (found == daemonPeers->end()) return {"Not reachable right now", false};
    if (found->path == "direct") return {"Reachable", true};
    if (found->path == "relay") return {"Reachable through a relay", true};
    // Any other path value counts as unreachable, so a new kind of path needs its own branch
    // above.
    return {"Not reachable right now", false};
}

std::vector<channel::DiscoveredHost> nearbyComputers(const std::vector<channel::DiscoveredHost>& nearby,
                                                     const std::optional<std::string>& ownServiceName,
                                                     const std::set<std::string>& reachableLinkedNames) {
    std::vector<channel::DiscoveredHost> shown;
    for (const auto& host : nearby) {
        // The own entry is matched by the raw service name, linked computers by display name.
        if (ownServiceName && host.name == *ownServiceName) continue;
        if (reachableLinkedNames.contains(host.displayName())) continue;
        shown.push_back(host);
    }
    return shown;
}

}  // namespace qm::host::viewer
