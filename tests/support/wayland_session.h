// A headless GNOME Wayland session for tests: a private session bus with no activatable services,
// PipeWire with WirePlumber, and mutter (headless, Wayland only, one virtual monitor); with the
// desktop portal (xdg-desktop-portal with its GNOME back-end and the permission store) when asked.
// Everything lives in a temporary runtime folder and is stopped, by process, when the value goes.
// A person at the screen is played through mutter's own input API (mutter_input.py), which asks
// for no consent; a small GTK window logs what reaches it (event_log.py).
//
// About 3 s to start (4 s with the portal); mutter takes about 1.4 cores while a screen cast
// streams a changing screen. One session per test program where the tests allow. The portal may
// instead be left to the bus to start on the first call (as on a fresh desktop session), with
// back-ends of the test's own; GNOME Shell may stand in for bare mutter (its top bar, its tray,
// and an extension of the tests' own that tells what it shows).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

namespace qm::test {

class WaylandSession {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        bool portal = true;
        // False: only the session bus, PipeWire and WirePlumber (no compositor, no portal).
        bool compositor = true;
        // The portal is not started: the bus starts it (and its back-end and permission store)
        // on the first call, as on a fresh desktop session.
        bool portalActivatable = false;
        // The portal's back-ends as .portal files (XDG_DESKTOP_PORTAL_DIR): name to content. Empty:
        // the installed ones.
        std::vector<std::pair<std::string, std::string>> portalBackends;
        // The virtual monitor's refresh rate (0: the compositor's own, 60 Hz).
        int refresh = 0;
        // GNOME Shell (headless, with its top bar and the AppIndicator extension for a tray)
        // instead of bare mutter. It needs root: a private /run/systemd (mount namespace).
        bool shell = false;
    };

    explicit WaylandSession(Options options);
    WaylandSession() : WaylandSession(Options{}) {}
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // Empty when the session runs; otherwise why it could not start (for a test's skip).
    const std::string& unavailable() const { return unavailable_; }

    // NAME=value settings that put a program into the session (for "env").
    std::vector<std::string> environment() const;
    // argv run inside the session ("env", the settings, argv).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    std::string busAddress() const;
    const std::string& runtimeDir() const { return runtime_; }

    // Steps as a person at the screen takes them ("click:X,Y", "move:X,Y", "key:ff0d",
    // "text:word"); false when they could not be taken.
    bool act(const std::vector<std::string>& steps);
    // The GTK window that logs what reaches it, full screen, its halves in two colours (SIGUSR1
    // swaps them); none when it did not map.
    std::unique_ptr<ChildProcess> startEventLog(const std::string& left = "#2050c0", const std::string& right = "");
    // What the event log's text field holds now (its last ENTRY line); empty when nothing was typed.
    static std::string typedText(const std::string& eventLog);
    // The screen as a person sees it, as a PNG (needs GStreamer's PipeWire source and
    // ImageMagick); false when none could be taken.
    bool screenshot(const std::string& path);
    // Waits until the GNOME portal's dialog (in the middle of the screen) is drawn: a person
    // answers what they see. False when it did not show within `limit`.
    bool waitForDialog(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Answers the GNOME portal's dialog as a person does, looking at it between the steps: the
    // monitor is chosen, "Allow remote interaction" turned on where asked (the remote desktop's
    // dialog), and Share clicked once it can be; true once the dialog is gone after that.
    bool answerDialog(bool allowRemoteInteraction, std::chrono::milliseconds limit = std::chrono::seconds(40));
    // Whether `name` has an owner on the session bus.
    bool nameOwned(const std::string& name) const;
    // What GNOME Shell shows now, as the tests' shell probe extension tells it: a JSON object
    // (activeWorkspace, workspaces, windows [{title, app, minimized, workspace, focused}],
    // overview, appGrid, searchFocused, searchText, notificationList, showBanners, locked); empty
    // without the shell or its answer.
    std::string shellState() const;
    // The process that owns `name` on the session bus; 0 for none.
    pid_t nameOwnerProcess(const std::string& name) const;
    // A program's log file in the session's folder.
    std::string logFile(const std::string& name) const { return dir_.file(name + ".log"); }

    const int width;
    const int height;
    const bool shell;

private:
    // A pixel of a screenshot; nothing when it cannot be read.
    std::optional<std::array<int, 3>> pixel(const std::string& png, int x, int y) const;
    bool startProcess(const std::string& name, const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra = {});
    bool waitFor(const std::string& what, std::chrono::milliseconds limit, const std::function<bool()>& ready);
    bool startShell(const std::string& size);

    TempDir dir_;
    std::string runtime_;
    std::string unavailable_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;  // stopped newest first
    std::vector<std::string> activated_;                    // names the bus may start
    ChildProcess* shellProcess_ = nullptr;
};

}  // namespace qm::test
