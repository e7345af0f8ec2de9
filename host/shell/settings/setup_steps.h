// The first-run setup window as values: its numbered steps and when each is done, the footer
// button, the relay note, and copying the program to the system's place. Main thread, except
// where a function says it blocks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/network/network_service/daemon_service_manager.h"
#include "kit/mesh/service_choice.h"
#include "kit/wire/permissions.h"

namespace qm::host::views {

inline constexpr const char* setupTitle = "Quillmere Setup";
inline constexpr const char* setupCompleteKey = "setupComplete";
// What the person is told while the system's dialog for a permission is open.
inline constexpr const char* screenDialogNote =
    "Answer the system\u2019s dialog: choose this computer\u2019s screen and click Share. If you cancel, phones see a "
    "test pattern instead of the screen.";
inline constexpr const char* inputDialogNote =
    "Answer the system\u2019s dialog: turn on \u201cAllow remote interaction\u201d and click Share. If you cancel, "
    "phones can watch but not control this computer until you allow it here.";
// What the person is told once the system's dialog was cancelled (or remote control ended).
inline constexpr const char* screenRefusedNote =
    "The screen is not shared: phones see a test pattern instead. Click Allow… to be asked again.";
inline constexpr const char* inputRefusedNote =
    "Remote control is off: phones can watch but not control this computer. Click Allow… to be asked again.";
// What the person is told when asking failed, with the reason after the opening words, and when
// this desktop cannot give the permission at all (the reason, then what that means).
inline constexpr const char* screenFailedNote = "Couldn\u2019t ask for screen sharing: ";
inline constexpr const char* inputFailedNote = "Couldn\u2019t ask for remote control: ";
inline constexpr const char* askAgainNote = ". Click Allow\u2026 to try again.";
inline constexpr const char* screenUnavailableNote = "This desktop can\u2019t share its screen: ";
inline constexpr const char* inputUnavailableNote = "This desktop offers no remote control: ";
inline constexpr const char* screenUnavailableEffect = ". Phones see a test pattern instead.";
inline constexpr const char* inputUnavailableEffect = ". Phones can watch but not control this computer.";

struct SetupFacts {
    bool installed = false;  // runs from a root-owned prefix
    bool screenRecording = false;
    bool accessibility = false;
    mesh::ServiceChoice relay;
    std::size_t pairedDevices = 0;
    bool sharingPaused = false;
    ServiceStatus serviceStatus = ServiceStatus::notRegistered;
    // The desktop asks the person in dialogs of its own (a Wayland portal's), which is open, and
    // which the person cancelled last time.
    bool systemDialogs = false;
    bool screenDialogOpen = false;
    bool accessibilityDialogOpen = false;
    bool screenRefused = false;
    bool accessibilityRefused = false;
    // Why the last request failed, and why this desktop cannot give it at all.
    std::optional<std::string> screenFailure;
    std::optional<std::string> accessibilityFailure;
    std::optional<std::string> screenUnavailable;
    std::optional<std::string> accessibilityUnavailable;
    // The person allows both in the host's own window, which keeps the grant (GNOME), and why
    // both are held now after they stopped the sharing with the desktop's indicator.
    bool grantedHere = false;
    std::optional<std::string> stoppedAtDesktop;
    // A Wayland desktop (where nobody is asked: one whose compositor offers the host its own
    // screen copy and input, as on sway and KDE Plasma).
    bool wayland = false;
};

enum class StepAction { move, allowScreen, allowAccessibility, answerRelay, showPairingCode };

struct SetupStep {
    int number = 0;  // its place among the steps shown, from 1
    std::string title;
    std::string detail;
    bool done = false;
    StepAction action = StepAction::move;
    bool actionEnabled = true;
    std::optional<std::string> note;  // under the row: the relay step once done, a system dialog while open or refused
};

std::vector<SetupStep> setupSteps(const SetupFacts& facts);
bool allStepsDone(const SetupFacts& facts);
// "Done" when every step is done, else "Finish Later".
std::string finishTitle(const SetupFacts& facts);
// The access a phone invited from the setup gets at first.
wire::DevicePermissions initialInvitePermissions(bool installed);
// The approval button shows while the private network's registration waits for the person.
inline bool showsApproveButton(const SetupFacts& facts) { return facts.serviceStatus == ServiceStatus::requiresApproval; }

// Copying the running program to the system's place through the polkit helper: the helper is
// started with an argument vector (never a shell) that installs `program` as
// <target>/bin/quillmere-host. Both paths come from settings so tests use their own.
struct MoveSettings {
    std::string pkexec = "/usr/bin/pkexec";
    std::string installer = "/usr/bin/install";
    std::string target = "/opt/quillmere-host";
};
std::vector<std::string> moveCommand(const MoveSettings& settings, const std::string& program);
// The copy's program file.
std::string movedProgram(const MoveSettings& settings);
// Runs the copy and waits (blocks); nothing when it was made, else the text to show:
// "Couldn't copy to Applications: " + reason + ". Drag Quillmere Host there in Finder instead."
std::optional<std::string> moveToApplications(const MoveSettings& settings, const std::string& program);
std::string moveErrorText(const std::string& reason);

}  // namespace qm::host::views
