#include "host/shell/settings/setup_steps.h"

#include "host/shell/settings/run_program.h"
#include "kit/hosted_relay/hosted_relay.h"

#include <sys/wait.h>

#include <cstring>

namespace qm::host::views {

namespace {

// Runs a command with its own argument vector and waits; why it failed, when it did.
std::optional<std::string> runReportingError(const std::vector<std::string>& command) {
    auto run = runProgram(command, true);
    if (!run.started()) return command.front() + ": " + std::strerror(run.spawnError);
    if (run.succeeded()) return std::nullopt;
    // The last line the helper wrote says why; else how it ended.
    auto& errors = run.errors;
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    if (const auto at = errors.rfind('\n'); at != std::string::npos) errors.erase(0, at + 1);
    if (errors.size() > 200) errors.resize(200);
    if (!errors.empty()) return errors;
    if (WIFEXITED(run.waitStatus)) return "the copy ended with status " + std::to_string(WEXITSTATUS(run.waitStatus));
    return std::string("the copy was stopped");
}

}  // namespace

std::vector<SetupStep> setupSteps(const SetupFacts& facts) {
    std::vector<SetupStep> steps;
    if (!facts.installed) {
        steps.push_back({1, "Move to Applications",
                         "Quillmere needs to live in your Applications folder to run its background service.", false,
                         StepAction::move, true, std::nullopt});
    }
    // What the steps say under their rows: the desktop's own dialogs (what to answer, what a
    // refusal does, and that it did), why asking failed, or why this desktop cannot give the
    // permission at all (then there is nothing to ask).
    struct Notes {
        const char* open;
        const char* refused;
        const char* failed;
        const char* unavailable;
        const char* unavailableEffect;
    };
    const auto note = [](bool open, bool refused, const std::optional<std::string>& failure,
                         const std::optional<std::string>& unavailable,
                         const Notes& notes) -> std::optional<std::string> {
        if (unavailable) return notes.unavailable + *unavailable + notes.unavailableEffect;
        if (open) return notes.open;
        if (failure) return notes.failed + *failure + askAgainNote;
        if (refused) return notes.refused;
        return std::nullopt;
    };
    const Notes screenNotes{screenDialogNote, screenRefusedNote, screenFailedNote, screenUnavailableNote,
                            screenUnavailableEffect};
    const Notes inputNotes{inputDialogNote, inputRefusedNote, inputFailedNote, inputUnavailableNote,
                           inputUnavailableEffect};
    const auto screenNote = [&](bool dialogs) {
        return note(dialogs && facts.screenDialogOpen, dialogs && facts.screenRefused, facts.screenFailure,
                    facts.screenUnavailable, screenNotes);
    };
    const auto inputNote = [&](bool dialogs) {
        return note(dialogs && facts.accessibilityDialogOpen, dialogs && facts.accessibilityRefused,
                    facts.accessibilityFailure, facts.accessibilityUnavailable, inputNotes);
    };
    if (facts.systemDialogs) {
        steps.push_back({2, "Screen Recording",
                         "Lets your phone see this computer's screen. The system asks once which screen to share.",
                         facts.screenRecording, StepAction::allowScreen,
                         !facts.screenDialogOpen && !facts.screenUnavailable, screenNote(true)});
        steps.push_back({3, "Accessibility",
                         "Lets your phone move the pointer and type. The system asks each time Quillmere Host starts.",
                         facts.accessibility, StepAction::allowAccessibility,
                         !facts.accessibilityDialogOpen && !facts.accessibilityUnavailable, inputNote(true)});
    } else if (facts.grantedHere) {
        // GNOME: the person allows both here, once; the host keeps the grant, so the screen and
        // control are there after a restart with nobody at the computer, until they withdraw it
        // here or stop the sharing from the top bar.
        const auto held = [&](std::optional<std::string> otherwise) -> std::optional<std::string> {
            if (facts.stoppedAtDesktop && !facts.screenUnavailable)
                return "Stopped from GNOME's top bar: phones see and control nothing until you allow it again.";
            return otherwise;
        };
        steps.push_back({2, "Screen sharing",
                         "Lets your phone see this computer's screen, also with nobody at the computer, once you "
                         "allow it here (and until you withdraw it). GNOME's top bar shows while a phone watches.",
                         facts.screenRecording, StepAction::allowScreen, !facts.screenUnavailable,
                         held(screenNote(false))});
        steps.push_back({3, "Remote control",
                         "Lets your phone move the pointer, type and share the clipboard, also with nobody at the "
                         "computer, once you allow it here (and until you withdraw it).",
                         facts.accessibility, StepAction::allowAccessibility, !facts.accessibilityUnavailable,
                         held(inputNote(false))});
    } else if (facts.wayland) {
        // A compositor that offers the host its own screen copy and input asks nobody either.
        steps.push_back({2, "Screen Recording",
                         "Lets your phone see this computer's screen, which the desktop gives Quillmere Host, also "
                         "with nobody at the computer: nothing to allow.",
                         facts.screenRecording, StepAction::allowScreen, true, screenNote(false)});
        steps.push_back({3, "Accessibility",
                         "Lets your phone move the pointer, type and share the clipboard, through the desktop's own "
                         "input: nothing to allow.",
                         facts.accessibility, StepAction::allowAccessibility, true, inputNote(false)});
    } else {
        // X11 asks nobody: the screen is read from the display and input goes through its XTEST
        // extension, so there is nothing to allow and nothing to reopen; the step's button looks
        // again.
        steps.push_back({2, "Screen Recording",
                         "Lets your phone see this computer's screen, read from the X display: nothing to allow.",
                         facts.screenRecording, StepAction::allowScreen, true, screenNote(false)});
        steps.push_back({3, "Accessibility",
                         "Lets your phone move the pointer and type, through the X server's XTEST extension.",
                         facts.accessibility, StepAction::allowAccessibility, true, inputNote(false)});
    }
    SetupStep relay{4, "Reach this Mac from other networks",
                    std::string(mesh::HostedRelay::explanation) + " " + std::string(mesh::HostedRelay::oneAnswer),
                    !facts.relay.unasked(), StepAction::answerRelay, true, std::nullopt};
    if (relay.done) {
        relay.note = facts.relay.used()
                         ? "Quillmere\u2019s relay is allowed. You can change this in Quillmere Host\u2019s settings, "
                           "with \u201cReach this Mac away from home\u201d on."
                         : "This Mac doesn\u2019t use Quillmere\u2019s relay. You can change this in Quillmere Host\u2019s "
                           "settings, with \u201cReach this Mac away from home\u201d on.";
    }
    steps.push_back(std::move(relay));
    steps.push_back({5, "Pair your iPhone or iPad", "Scan the code with Quillmere on your phone to open this Mac.",
                     facts.pairedDevices > 0, StepAction::showPairingCode, !facts.sharingPaused, std::nullopt});
    // The rows shown count from 1 in order, whichever are left out.
    for (std::size_t i = 0; i < steps.size(); ++i) steps[i].number = int(i + 1);
    return steps;
}

bool allStepsDone(const SetupFacts& facts) {
    // A permission this desktop cannot give at all leaves nothing to do: it does not keep setup
    // open for good.
    return facts.installed && (facts.screenRecording || facts.screenUnavailable) &&
           (facts.accessibility || facts.accessibilityUnavailable) && !facts.relay.unasked() && facts.pairedDevices > 0;
}

std::string finishTitle(const SetupFacts& facts) { return allStepsDone(facts) ? "Done" : "Finish Later"; }

wire::DevicePermissions initialInvitePermissions(bool installed) {
    // control, clipboard, files, privateNetwork, console, screen, audio
    return wire::DevicePermissions(true, true, true, installed, false, true, true);
}

std::vector<std::string> moveCommand(const MoveSettings& settings, const std::string& program) {
    return {settings.pkexec, settings.installer, "-D", "-m", "0755", "--", program, movedProgram(settings)};
}

std::string movedProgram(const MoveSettings& settings) { return settings.target + "/bin/quillmere-host"; }

std::string moveErrorText(const std::string& reason) {
    return "Couldn't copy to Applications: " + reason + ". Drag Quillmere Host there in Finder instead.";
}

std::optional<std::string> moveToApplications(const MoveSettings& settings, const std::string& program) {
    if (program.empty() || program.front() != '/') return moveErrorText("the program's own path is unknown");
    if (settings.target.empty() || settings.target.front() != '/') return moveErrorText("the target is not an absolute path");
    if (const auto failure = runReportingError(moveCommand(settings, program))) return moveErrorText(*failure);
    return std::nullopt;
}

}  // namespace qm::host::views
