// A headless sway (wlroots) session for tests: sway refuses to run as root, so a test run as root
// starts it as the unprivileged user quillmere-tests (scripts/bootstrap makes it), with a runtime
// folder of that user's in the test's temporary folder; run by anyone else, as that user. The
// programs of the test (the host, its windows) reach it as themselves through the socket's full
// path, with a runtime folder and a session bus of their own. Outputs are headless, no device is
// attached, Xwayland is off. Stopped by process when the value goes. About 0.3 s to start.
//
// A person at the screen is played with sway's own commands (swaymsg) and a virtual keyboard
// (wtype); grim takes screenshots through the same screen copy the host reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qm::test {

class SwaySession {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        // Lines added to sway's configuration.
        std::vector<std::string> config;
    };

    explicit SwaySession(Options options);
    SwaySession() : SwaySession(Options{}) {}
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Empty when the session runs; otherwise why it could not start (for a test's skip).
    const std::string& unavailable() const { return unavailable_; }

    // NAME=value settings that put a program into the session (for "env").
    std::vector<std::string> environment() const;
    // argv run inside the session ("env", the settings, argv).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    std::string busAddress() const;
    // The compositor's socket, as a full path.
    std::string socket() const;

    // One sway command (swaymsg); its output, nothing when it failed.
    std::optional<std::string> command(const std::string& text) const;
    // sway's tree of outputs, workspaces and windows (swaymsg -t get_tree, JSON).
    std::string tree() const;
    // Types text as a person at the keyboard does (wtype).
    bool type(const std::string& text) const;
    // A screenshot of the whole layout (grim), as a PNG.
    bool screenshot(const std::string& path) const;
    // The GTK window that logs what reaches it (tests/support/wayland/event_log.py), full screen,
    // its halves in two colours; none when it did not map.
    std::unique_ptr<ChildProcess> startEventLog(const std::string& left = "#2050c0", const std::string& right = "");
    std::string logFile(const std::string& name) const { return dir_.file(name + ".log"); }
    // Waits until `ready` holds, looking every 50 ms.
    static bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& ready);

    const int width;
    const int height;

private:
    TempDir dir_;
    std::string userRuntime_;  // sway's
    std::string runtime_;      // the test's programs'
    std::string socket_;
    std::string swaySocket_;
    std::string unavailable_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;  // stopped newest first
};

}  // namespace qm::test
