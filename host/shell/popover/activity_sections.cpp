/*
 * Turns plain facts about permissions, pairing, the relay and file transfers into the rows, flags
 * and texts of the popover's activity sections. The functions keep no state between calls; beyond
 * their arguments, only the time texts depend on the process's time zone and locale.
 * receivedDetail builds on connectionTime and treats its empty result as "no time to show".
 */
#include "host/shell/popover/activity_sections.h"

#include "host/wording/linux_words.h"
#include "host/wording/rights.h"

#include <cmath>
#include <ctime>

namespace qm::host::popover {

std::vector<AttentionRow> attentionRows(const AttentionFacts& facts) {
    std::vector<AttentionRow> rows;
    // These three cases share one row, and the first that holds wins: with sharing stopped at the
    // desktop and a permission missing, only "Allow Again" shows. The checks after them are
    // independent and add their rows below.
    if (facts.stoppedAtDesktop) {
        rows.push_back({"You stopped screen sharing at the desktop: nothing is shared until you allow it again.",
                        "Allow Again", AttentionAction::allowSharingAgain});
    } else if (!facts.screenRecording || !facts.accessibility) {
        rows.push_back({"Quillmere needs a permission to share this Mac.", "Fix\u2026", AttentionAction::fix});
    } else if (facts.streamingTestPattern) {
        rows.push_back({"Phones see a test pattern until Screen Recording is allowed.", std::nullopt, AttentionAction::none});
    }
    if (facts.serviceNeedsApproval) {
        rows.push_back({"Approve \u201cQuillmere\u201d in Login Items to start the private network.", "Open\u2026",
                        AttentionAction::openLoginItems});
    }
    // The question is left out once it has been answered, now or earlier, or the relay was turned
    // off here, and it waits until setup is complete and away access is on.
    if (!facts.relayAnswered && !facts.relayBefore && !facts.relayOffHere && facts.awayEnabled && facts.setupComplete) {
        rows.push_back({"One question: may your devices use Quillmere\u2019s relay to reach this Mac from other networks?",
                        "Answer\u2026", AttentionAction::answer});
    }
    // Shown for ten minutes after the attempt (strictly less than 600 seconds ago).
    if (facts.refusedName && !facts.pairingOpen && -facts.refusedSecondsAgo > -600) {
        rows.push_back({"\u201c" + wording::givenName(*facts.refusedName) + "\u201d tried to pair with this Mac.",
                        "Allow Pairing", AttentionAction::allowPairing});
    }
    return rows;
}

bool showsPairingBanner(bool pairingOpen, std::size_t pendingRequests, bool sharingPaused) {
    return pairingOpen && pendingRequests == 0 && !sharingPaused;
}

std::string permissionLine(const wire::DevicePermissions& flags, bool allowConsole) {
    // Works on a copy and can only take console away; a device without the right does not gain it
    // when allowConsole is true.
    auto shown = flags;
    if (!allowConsole) shown.setConsole(false);
    return wording::rightNouns(shown, true, " \u00b7 ");
}

bool showsFileHint(std::size_t receivingPhones, std::size_t transfers) {
    return receivingPhones > 0 && transfers == 0;
}

std::string connectionTime(const coding::Date& at) {
    // Whole seconds down: half a second before midnight is still the day before.
    const double seconds = std::floor(at.unixSeconds());
    // Converting a double that does not fit time_t is undefined, so infinities, NaN and huge
    // values are turned away before the cast.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return {};
    const auto whole = std::time_t(seconds);
    std::tm local{};
    if (!::localtime_r(&whole, &local)) return {};
    char buffer[64];
    // strftime returns 0 when the text does not fit and then leaves the buffer unspecified, so the
    // string is built from the length and not from a terminator.
    const auto length = std::strftime(buffer, sizeof buffer, "%X", &local);
    return std::string(buffer, length);
}

std::string receivedDetail(const std::string& folder, const coding::Date& at, const std::string& home) {
    std::string shown = folder;
    // A home of "/" is skipped: without its slash it would be an empty prefix, and "/tmp" would be
    // shown as "~/tmp".
    if (!home.empty() && home != "/") {
        const std::string base = home.back() == '/' ? home.substr(0, home.size() - 1) : home;
        // The character after the prefix has to be a slash, so for home "/home/u" the folder
        // "/home/u/Downloads" becomes "~/Downloads" while "/home/u2" stays whole. The size test
        // comes first because it keeps that index inside the string.
        if (folder == base) shown = "~";
        else if (folder.size() > base.size() && folder.compare(0, base.size(), base) == 0 && folder[base.size()] == '/')
            shown = "~" + folder.substr(base.size());
    }
    const auto time = connectionTime(at);
    return "Saved in " + wording::givenName(shown) + (time.empty() ? std::string() : " at " + time);
}

std::string connectedAtLabel(const std::string& time) {
    return "Connected at " + time;
}

std::string desktopCardStatus(bool control) { return control ? "Controlling" : "Viewing"; }

std::string sshDisconnectLabel(const std::string& name) {
    return "Disconnect " + wording::givenName(name) + "'s SSH connection";
}

}  // namespace qm::host::popover
