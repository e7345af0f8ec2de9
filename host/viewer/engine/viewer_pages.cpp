/*
 * Derives the window's page, texts and buttons from the viewer's state and keeps none of its own.
 * pageFor picks the page from the pending code, the mode and the target; the text functions then
 * mostly sort by the status string, compared with the shared texts or by its opening words. The
 * wording of a status is therefore part of the logic: a changed text can move a case into another
 * branch. endedTexts and endButtons sort the same statuses separately and must stay in step, so
 * that the buttons fit the message above them.
 */
#include "host/viewer/engine/viewer_pages.h"

#include "host/viewer/engine/desktop_viewer.h"
#include "host/wording/linux_words.h"

#include <algorithm>
#include <cctype>

namespace qm::host::viewer {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string quoted(const std::string& name) { return "“" + name + "”"; }

bool endedByHost(const std::string& status) { return status == texts::sharingEnded || status == texts::hostEnded; }

}  // namespace

// Matches in any letter case, so "Waiting for Approval" counts. The lambda takes unsigned char
// because tolower is undefined for negative values, which the bytes of non-ASCII text can be.
bool mentionsApproval(std::string_view status) {
    std::string lower(status);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower.find("approval") != std::string::npos;
}

// The order of the tests decides: a code waiting to be compared hides the mode, and a live or
// connecting session outranks window.choosing. With mode "view" and choosing set, the page is
// still live; choosing brings up the list only when none of the earlier cases holds.
ViewerPage pageFor(const DesktopViewer& viewer, const WindowState& window) {
    if (viewer.code()) return ViewerPage::codeCheck;
    if (viewer.mode() == "view" || viewer.mode() == "control") return ViewerPage::live;
    if (viewer.mode() == "connecting" || viewer.mode() == "reconnecting") return ViewerPage::connecting;
    if (!viewer.target() || window.choosing) return ViewerPage::list;
    return ViewerPage::ended;
}

// The computer's own name as given, or the system's words for it.
std::string computerName(const DesktopViewer& viewer) {
    if (viewer.peerName()) return wording::givenName(*viewer.peerName());
    if (viewer.target()) return wording::givenName(viewer.target()->name);
    return "the computer";
}

std::string subtitle(const DesktopViewer& viewer, ViewerPage page) {
    if (!viewer.target() || page == ViewerPage::list) return {};
    std::string text = computerName(viewer);
    if (viewer.mode() == "control") text += " · Controlling · ⌃⌥⎋ releases the keyboard";
    else if (viewer.mode() == "view") text += " · Viewing";
    return text;
}

PageTexts connectingTexts(const DesktopViewer& viewer) {
    const std::string name = computerName(viewer);
    const std::string& status = viewer.status();
    // Tested before the title is built, so a status about approval gives the waiting page even
    // while reconnecting.
    if (mentionsApproval(status))
        return {"", "Waiting for " + quoted(name), "Someone at " + quoted(name) + " needs to allow it."};
    const std::string title = (viewer.mode() == "reconnecting" ? "Reconnecting to " : "Connecting to ") + name;
    // Routine progress texts would only repeat the title, so they give way to a general sentence;
    // any other status is shown word for word as the detail.
    const bool usual = startsWith(status, "Connecting to") || startsWith(status, "Reconnecting to") ||
                       status == texts::waitingForHost;
    return {"", title, usual ? "This usually takes a few seconds." : status};
}

PageTexts codeCheckTexts(const DesktopViewer& viewer) {
    return {"checkmark.shield", "Check the Code",
            quoted(computerName(viewer)) +
                " should show this same code. If it doesn’t, cancel: you may not be reaching the computer you expect."};
}

PageTexts endedTexts(const DesktopViewer& viewer) {
    const std::string name = computerName(viewer);
    const std::string& status = viewer.status();
    if (status == texts::identityChanged)
        return {"exclamationmark.shield", "This Computer’s Identity Changed",
                quoted(name) +
                    " answered with a different identity than last time. That happens after it’s reinstalled or reset, "
                    "or when another device pretends to be it. Check with whoever uses it before you trust it again.",
                true};
    if (status == texts::disconnected)
        return {"display", "Disconnected", "You’re no longer viewing " + quoted(name) + "."};
    if (endedByHost(status)) return {"display", "Session Ended", quoted(name) + " stopped sharing its screen."};
    // Any status not recognised above is taken as a failure, and its own text becomes the detail.
    return {"exclamationmark.triangle", "Couldn’t Show " + quoted(name), status, true};
}

// The flag is true only for a changed identity, where the button forgets the saved key instead of
// connecting again.
EndButtons endButtons(const DesktopViewer& viewer) {
    const std::string& status = viewer.status();
    if (status == texts::identityChanged) return {"Forget Identity…", true};
    if (status == texts::disconnected || endedByHost(status)) return {"Reconnect", false};
    return {"Try Again", false};
}

// Takes the name from the target alone, not from the name the answering computer gave; without a
// target the quotes stay empty.
std::string forgetTitle(const DesktopViewer& viewer) {
    return "Forget the saved identity of “" + (viewer.target() ? wording::givenName(viewer.target()->name) : std::string()) +
           "”?";
}

// The display text is left out here because pictureNotice shows it in the centre.
std::optional<std::string> statusNote(std::string_view status) {
    if (status.empty() || startsWith(status, "Viewing ") || startsWith(status, "Controlling ") ||
        startsWith(status, "Display unavailable"))
        return std::nullopt;
    return std::string(status);
}

std::string pictureNotice(const DesktopViewer& viewer) {
    if (startsWith(viewer.status(), "Display unavailable")) return viewer.status();
    return "Waiting for the picture…";
}

// Disabled while controlling and also while the status speaks of approval, so a request still
// waiting for an answer is not repeated.
ControlButton controlButton(const DesktopViewer& viewer) {
    const bool controlling = viewer.mode() == "control";
    return {controlling ? "Controlling" : "Request Control", !controlling && !mentionsApproval(viewer.status()),
            controlling ? "You’re using its keyboard and pointer. ⌃⌥⎋ gives the keyboard back to this Mac."
                        : "Ask the other computer to let you use its keyboard and pointer."};
}

// Describes what switching would do, not the present state: at actual size it offers to fit.
std::string actualSizeHelp(bool actualSize) {
    return actualSize ? "Fit the screen to the window" : "Show the screen at actual size (Option-scroll to move around)";
}

wire::KeyModifiers appSwitcherModifier(input::HostPlatform platform) {
    return wire::KeyModifiers(platform == input::HostPlatform::windows ? wire::KeyModifiers::option
                                                                        : wire::KeyModifiers::command);
}

}  // namespace qm::host::viewer
